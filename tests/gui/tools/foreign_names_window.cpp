// The real window on files named in Greek, Cyrillic and emoji: folder A and B compared, the missing file
// copied, B mirrored from A; and a scanned folder's duplicates quarantined or hard-linked. On files named in
// Finnish, Japanese, Korean and Chinese: the Review list, a finding's detail and the confirmation dialog
// photographed, and what each character of the names is drawn with. The test binary runs this before main
// when TARVO_FOREIGN_WINDOW_RUN names the run ("compare", "quarantine", "hardlink" or "cjk")
// and TARVO_FOREIGN_WINDOW_DIR its folder: it drives the window, writes what it saw and the names now on disk
// into report.txt there, and exits. Linux runs it from foreign_names_window_test.cpp, the Windows build
// under Wine from scripts/test-windows.sh; both expect the same report.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "../../support/foreign_names.hpp"
#include "../../support/own_log.hpp"
#include "../../support/window_driver.hpp"
#include "gui/runner/runner.hpp"

namespace tarvo {
namespace {

// Pairs of copies named in Finnish and Japanese (Kanji and Kana), Korean and Chinese.
const std::vector<std::string>& cjk_names() {
  static const std::vector<std::string> names = {
      // Äiti ja Öljy/日本語/写し_libappstream4_copyright and the same folder's 原本_libappstream4_copyright
      "\xC3\x84iti ja \xC3\x96ljy/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E/"
      "\xE5\x86\x99\xE3\x81\x97_libappstream4_copyright",
      "\xC3\x84iti ja \xC3\x96ljy/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E/"
      "\xE5\x8E\x9F\xE6\x9C\xAC_libappstream4_copyright",
      "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4/\xEB\xB3\xB4\xEA\xB3\xA0\xEC\x84\x9C.txt",  // 한국어/보고서.txt
      "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4/\xEB\xB3\xB4\xEA\xB3\xA0\xEC\x84\x9C "
      "\xEC\x82\xAC\xEB\xB3\xB8.txt",                           // 한국어/보고서 사본.txt
      "\xE4\xB8\xAD\xE6\x96\x87/\xE6\x8A\xA5\xE5\x91\x8A.txt",  // 中文/报告.txt
      "\xE4\xB8\xAD\xE6\x96\x87/\xE6\x8A\xA5\xE5\x91\x8A\xE5\x89\xAF\xE6\x9C\xAC.txt",  // 中文/报告副本.txt
  };
  return names;
}

// The folders of a run, made by the run itself so that both systems start from the same files: for the
// compare, A and B share a Cyrillic-named file, A alone holds a Greek and an emoji name, B alone a Cyrillic
// one; for a removal, three groups of two copies each, named in Greek, Cyrillic and emoji.
void make_folders(const std::string& run, const fs::path& dir) {
  auto put = [&](const std::string& rel, const std::string& bytes) {
    testing::write_file(dir / path_from_utf8(rel), bytes);
  };
  if (run == "cjk") {
    for (size_t i = 0; i < cjk_names().size(); ++i)
      put("files/" + cjk_names()[i], "the bytes of pair " + std::to_string(i / 2) + "\n");
    return;
  }
  if (run == "compare") {
    put("cmpA/only-in-A/\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC.txt",
        "only in A, in Greek\n");
    put("cmpA/\xF0\x9F\x93\xB7 photo.jpg", std::string(3000, 'p'));
    put("cmpA/\xD0\x94\xD0\xBE\xD0\xBA\xD1\x83\xD0\xBC\xD0\xB5\xD0\xBD\xD1\x82.doc", "on both sides\n");
    put("cmpB/\xD0\x94\xD0\xBE\xD0\xBA\xD1\x83\xD0\xBC\xD0\xB5\xD0\xBD\xD1\x82.doc", "on both sides\n");
    put("cmpB/only-in-B/\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82.txt", "only in B, in Russian\n");
    return;
  }
  for (const testing::ForeignName& n : testing::foreign_names()) {
    if (n.name.starts_with("cafe")) continue;  // three groups are enough to see every script
    put("files/a/" + n.name, std::string("the bytes of ") + n.script + "\n");
    put("files/b/" + n.name, std::string("the bytes of ") + n.script + "\n");
  }
}

// Every file below `root`, as "/"-separated text relative to it, sorted; our own ".tarvo" folder left out.
std::vector<std::string> names_below(const fs::path& root) {
  std::vector<std::string> out;
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".tarvo") {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    std::string text = path_text(it->path().lexically_relative(root));
    std::replace(text.begin(), text.end(), '\\', '/');
    out.push_back(text);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string rows(const std::vector<CompareRow>& list) {
  std::string out;
  for (const CompareRow& row : list) {
    std::string text = path_text(row.relative);
    std::replace(text.begin(), text.end(), '\\', '/');
    out += (out.empty() ? "" : "|") + text;
  }
  return out;
}

class Driver final : public testing::WindowDriver {
 public:
  Driver(std::unique_ptr<ShellApp> shell, std::string run, fs::path dir)
      : WindowDriver(std::move(shell), "foreign names window run (" + run + ")", dir, 4000),
        run_(std::move(run)),
        dir_(std::move(dir)) {}

 private:
  void step(const ui::Context& ctx) override {
    if (run_ == "compare")
      compare_step(ctx);
    else if (run_ == "cjk")
      cjk_step(ctx);
    else
      removal_step(ctx);
  }

  // Every character of the names outside ASCII once the window has shown them, with whether a font of the
  // atlas draws it with its own glyph and how many hold a stand-in for it (the mark drawn until it is baked):
  // "shown" for the characters of the finding whose detail was open, which are drawn whole, "glyph" for the
  // rest, which a column too narrow may have cut from a name.
  void report_glyphs(const std::string& shown) {
    const ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    for (const std::string& name : cjk_names()) {
      const char* c = name.c_str();
      const char* end = c + name.size();
      while (c < end) {
        unsigned cp = 0;
        c += ImTextCharFromUtf8(&cp, c, end);
        if (cp < 0x80) continue;
        int own = 0, stand_in = 0;
        for (const ImFont* f : atlas.Fonts)
          if (const ImFontGlyph* g = f->FindGlyphNoFallback(static_cast<ImWchar>(cp)))
            ++(g->Codepoint == cp ? own : stand_in);
        const bool in_detail = shown.find(name) != std::string::npos;
        out_ << strprintf("%s U+%04X own=%d stand_in=%d\n", in_detail ? "shown" : "glyph", cp,
                          own > 0 ? 1 : 0, stand_in);
      }
    }
  }

  void cjk_step(const ui::Context& ctx) {
    AppState& s = state();
    switch (step_) {
      case 0:
        if (s.auto_scan || s.scan_channel || !s.result) return;
        out_ << "groups_before=" << s.result->stats.exact_groups << "\n";
        return next();
      case 1:
        if (!shoot(ctx, "cjk-review", 1)) return;
        s.selected_finding = s.result->findings.front().id;
        for (size_t file : {s.result->findings.front().keep, s.result->findings.front().others.front()}) {
          std::string text = path_text(s.result->files[file].path);
          std::replace(text.begin(), text.end(), '\\', '/');
          detail_paths_ += text + "\n";
        }
        return next();
      case 2:
        if (!shoot(ctx, "cjk-detail", 2)) return;
        s.pending = RemoveAllGroups{RemovalMode::Quarantine};
        return next();
      case 3:
        if (!s.pending || !find("Move these groups to quarantine")) {
          if (in_step_ > 20) fail("the dialog did not open");
          return;
        }
        if (!shoot(ctx, "cjk-dialog", 3)) return;
        report_glyphs(detail_paths_);
        finish(ctx, {"files"});
        return;
      default:
        return;
    }
  }

  void compare_step(const ui::Context& ctx) {
    AppState& s = state();
    if (in_step_ < 3) return;
    const std::string a = path_text(dir_ / "cmpA"), b = path_text(dir_ / "cmpB");
    switch (step_) {
      case 0:
        click(ui::ItemKind::Selectable, "Compare");
        return next();
      case 1:
        click(ui::ItemKind::TextField, "compare-a");
        return next();
      case 2:
        paste("compare-a", a);
        return next();
      case 3:
        click(ui::ItemKind::TextField, "compare-b");
        return next();
      case 4:
        paste("compare-b", b);
        return next();
      case 5:
        if (s.compare_left != a || s.compare_right != b) fail("pasted texts did not arrive");
        click(ui::ItemKind::Button, "Compare");
        return next();
      case 6:
        if (s.compare_channel) return;
        if (!s.compare_report) fail("the comparison gave no report: " + s.status_text.value_or(""));
        if (!shoot(ctx, "compare", 1)) return;
        out_ << "only_left=" << rows(s.compare_report->only_left) << "\n";
        out_ << "only_right=" << rows(s.compare_report->only_right) << "\n";
        out_ << "in_sync=" << s.compare_report->in_sync.size() << "\n";
        out_ << "notes=" << s.compare_report->notes.size() << "\n";
        click(ui::ItemKind::Checkbox, "compare-dry-run");
        return next();
      case 7:
        click(ui::ItemKind::Button, "Copy missing A -> B");
        return next();
      case 8:
        if (s.copy_job) return;
        out_ << "copy_status=" << s.status_text.value_or("") << "\n";
        click(ui::ItemKind::Button, "Refresh comparison");
        return next();
      case 9:
        if (s.compare_channel || !s.compare_report) return;
        click(ui::ItemKind::Button, "Mirror A -> B");
        return next();
      case 10:
        if (!find(ui::ItemKind::Button, "Apply the mirror")) {
          if (in_step_ > 30) fail("the mirror dialog did not open");
          return;
        }
        if (in_step_ < 6) return;
        click(ui::ItemKind::Button, "Apply the mirror");
        return next();
      case 11:
        if (s.pending || s.mirror_running || s.compare_channel || !s.compare_report) return;
        if (!shoot(ctx, "mirror", 2)) return;
        out_ << "mirror_status=" << s.status_text.value_or("") << "\n";
        finish(ctx, {"cmpA", "cmpB"});
        return;
      default:
        return;
    }
  }

  void removal_step(const ui::Context& ctx) {
    AppState& s = state();
    const char* primary = run_ == "hardlink" ? "Hard-link these groups" : "Move these groups to quarantine";
    switch (step_) {
      case 0:
        if (s.auto_scan || s.scan_channel || !s.result) return;
        out_ << "groups_before=" << s.result->stats.exact_groups << "\n";
        return next();
      case 1:
        if (in_step_ < 3) return;
        if (run_ == "quarantine") {
          s.pending = RemoveAllGroups{RemovalMode::Quarantine};
        } else {
          const ui::Item* button = find("Hard-link all on one volume");
          if (!button) fail("no hard-link button");
          click(*button);
        }
        return next();
      case 2:
        if (!s.pending || !find(primary)) {
          if (in_step_ > 20) fail("the dialog did not open");
          return;
        }
        if (in_step_ < 4 || !shoot(ctx, run_ + "-dialog", 1)) return;
        click(*find(primary));
        return next();
      case 3:
        if (s.pending || s.removal_channel || in_step_ < 3) return;
        if (!shoot(ctx, run_ + "-done", 2)) return;
        out_ << "status=" << s.status_text.value_or("") << "\n";
        finish(ctx, {"files"});
        return;
      default:
        return;
    }
  }

  // Asks for the picture `name` once, a few frames after the state it shows settled; true once it is the
  // `count`th picture taken.
  bool shoot(const ui::Context& ctx, const std::string& name, int count) {
    if (asked_ != name) {
      if (++settle_ < 4) return false;
      asked_ = name;
      settle_ = 0;
      ctx.request_screenshot(name);
      return false;
    }
    return shots_taken_ >= count;
  }

  void finish(const ui::Context& ctx, std::initializer_list<const char*> folders) {
    for (const char* folder : folders)
      for (const std::string& name : names_below(dir_ / folder)) {
        // A name that is one of two names of its file (the hard link's result) says so.
        auto st = platform::stat_path(dir_ / folder / path_from_utf8(name), false);
        out_ << "on_disk=" << folder << "/" << name << (st && st->links > 1 ? " (linked)" : "") << "\n";
      }
    std::ofstream(dir_ / "report.txt", std::ios::binary) << out_.str();
    ctx.request_close();
    next();
  }

  std::string run_;
  fs::path dir_;
  std::string asked_;
  std::string detail_paths_;  // the paths of the finding whose detail is shown, one a line
  int settle_ = 0;
  std::ostringstream out_;
};

// Before main, as the other driven-window runs: a run opens the window, drives it and ends the process.
const int foreign_window_run = [] {
  auto run = platform::env_nonempty("TARVO_FOREIGN_WINDOW_RUN");
  auto dir_text = platform::env_nonempty("TARVO_FOREIGN_WINDOW_DIR");
  if (!run || !dir_text) return 0;
  const fs::path dir = path_from_utf8(*dir_text);
  make_folders(*run, dir);
  fs::current_path(dir);  // the undo journal goes to ".tarvo" of the current folder
  LaunchOptions options;
  if (*run != "compare") options.folders = {dir / "files"};
  testing::OwnWindowLog log;
  auto ran = runner::run_window(runner::WindowOptions{}, [&](const ui::Context&) {
    ui::install_theme();
    return std::make_unique<Driver>(create_shell_app(options), *run, dir);
  });
  log.remove();
  if (!ran) {
    std::fprintf(stderr, "could not open a window: %s\n", ran.error().chain().c_str());
    std::_Exit(2);
  }
  std::_Exit(0);
}();

}  // namespace
}  // namespace tarvo
