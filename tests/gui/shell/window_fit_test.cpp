// What the window tells the user must be inside it: the status toast and the activity lines of every view,
// with and without a report, at the smallest window size, and the last line of every scroll area whole.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../review/review_fixture.hpp"
#include "gui/shell/frame.hpp"
#include "platform/platform.hpp"
#include "shell_env.hpp"
#include "telemetry/status.hpp"

namespace tarvo {
namespace {

using testing::ShellEnv;
using ui::ItemKind;

// The smallest window size the tests use. Every test here also runs at 1320 × 860.
constexpr float kMinWidth = 1040, kMinHeight = 640;

// Forty one-file incidents, enough to make the litter report long.
LitterReport big_litter_report() {
  LitterReport r;
  r.files_inspected = 12345;
  for (int i = 0; i < 40; ++i) {
    LitterIncident in;
    in.title = "incident " + std::to_string(i);
    in.bytes = 1000 + i;
    in.confidence = LitterConfidence::Medium;
    in.kind = LitterKind::OldInstaller;
    in.evidence = {"installer extension .exe, older than 180 days"};
    in.files.push_back(
        LitterFile{std::nullopt, fs::path("/data/f" + std::to_string(i) + ".exe"), {}, 10, false, false});
    r.incidents.push_back(std::move(in));
  }
  return r;
}

// Two hundred lost documents, enough to make the library report long.
std::shared_ptr<const LibraryOutcome> big_library_outcome() {
  auto o = std::make_shared<LibraryOutcome>();
  o->path = "/data/tarvo-catalog.json";
  for (int i = 0; i < 200; ++i)
    o->report.lost.push_back(
        MissingDocument{std::to_string(i), "/data/docs/lost " + std::to_string(i) + ".pdf"});
  return o;
}

// Three hundred rows found only on the left, with the left counts set to the same 300.
std::shared_ptr<const CompareReport> big_compare_report() {
  auto r = std::make_shared<CompareReport>();
  r->left_root = "/data/A";
  r->right_root = "/data/B";
  for (int i = 0; i < 300; ++i)
    r->only_left.push_back(CompareRow{.relative = "docs/" + std::to_string(i) + ".txt",
                                      .path = "/data/A/docs/" + std::to_string(i) + ".txt",
                                      .other_path = std::nullopt,
                                      .other_relative = std::nullopt,
                                      .size = 10,
                                      .kind = CompareRowKind::Missing});
  r->only_left_missing = 300;
  r->left_files = 300;
  return r;
}

// Starts from the mixed review result and adds 5600 exact findings. Each finding pairs two freshly
// pushed files: keep is the index of the first and keep + 1 the second. For example, if the base
// has N files, iteration 0 pushes N and N + 1, and its finding keeps N with N + 1 as the copy. The
// group stats are raised by the same 5600.
std::shared_ptr<const ScanResult> big_scan_result() {
  auto r = std::make_shared<ScanResult>(*review_test::mixed_result());
  for (int i = 0; i < 5600; ++i) {
    const uint64_t keep = r->files.size();
    r->files.push_back(review_test::file(("/usr/share/doc/p" + std::to_string(i) + "/copyright").c_str()));
    r->files.push_back(review_test::file(("/usr/share/doc/q" + std::to_string(i) + "/copyright").c_str()));
    r->findings.push_back(
        review_test::finding(100 + i, FindingKind::Exact, keep, {keep + 1}, 1.0f, 4096, 0, 0));
  }
  r->stats.exact_groups += 5600;
  r->stats.same_volume_groups += 5600;
  return r;
}

// A setup puts the state into one view, with or without that view's report.
struct Case {
  const char* name;
  std::function<void(AppState&)> setup;
};

// The table is built once and reused at both window sizes.
const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"duplicates, no scan", [](AppState& s) { s.view = View::Duplicates; }},
      {"duplicates, a large result, dry run",
       [](AppState& s) {
         s.view = View::Duplicates;
         s.result = big_scan_result();
       }},
      {"duplicates, a large result, dry run off",
       [](AppState& s) {
         s.view = View::Duplicates;
         s.dry_run = false;
         s.result = big_scan_result();
       }},
      {"compare, intro", [](AppState& s) { s.view = View::Compare; }},
      {"compare, a report",
       [](AppState& s) {
         s.view = View::Compare;
         s.compare_left = "/data/A";
         s.compare_right = "/data/B";
         s.compare_report = big_compare_report();
       }},
      {"litter, no report", [](AppState& s) { s.view = View::Litter; }},
      {"litter, a report",
       [](AppState& s) {
         s.view = View::Litter;
         s.litter_report = big_litter_report();
       }},
      {"library, intro", [](AppState& s) { s.view = View::Library; }},
      {"library, an outcome",
       [](AppState& s) {
         s.view = View::Library;
         s.library_outcome = big_library_outcome();
       }},
      {"drives, no holder report", [](AppState& s) { s.view = View::Drives; }},
      {"drives, a long holder report",
       [](AppState& s) {
         s.view = View::Drives;
         std::string report;
         for (int i = 0; i < 80; ++i) report += "process " + std::to_string(i) + " holds /media/usb\n";
         s.holder_report = report + "Set TARVO_DIR to the folder of the script, then Eject";
       }},
  };
  return all;
}

// Right and bottom edges get half a pixel of slack for rounding. Left and top must be at least 0
// exactly.
bool inside(const ui::Rect& r, float width, float height) {
  return r.x0 >= 0 && r.y0 >= 0 && r.x1 <= width + 0.5f && r.y1 <= height + 0.5f;
}

// The toast and both activity lines lie inside the window, at both window sizes the program opens at, for
// every view with and without its report.
TEST(WindowFitTest, ToastAndActivityLinesAreInsideTheWindowInEveryView) {
  ShellEnv env;
  platform::FakeClock clock;
  // The frames run on a clock the test controls rather than the system clock.
  platform::ClockOverride use_clock(clock);
  for (const auto& [width, height] : {std::pair{kMinWidth, kMinHeight}, std::pair{1320.0f, 860.0f}}) {
    for (const Case& c : cases()) {
      AppState state;
      c.setup(state);
      state.activity_log = {"the line before", "the newest line"};
      set_status_str(state, "the status toast", false);
      ui::Harness h(width, height);
      h.set_update([&](const ui::Context& ctx, const ui::FrameInput& in) { update_app(state, ctx, in); });
      h.frames(3);  // rows and scroll areas settle on the sizes they measured
      const ui::Item* toast = h.find("the status toast");
      // The harness finds both activity lines as one item, newest first, joined by a newline.
      const ui::Item* log = h.find("the newest line\nthe line before");
      ASSERT_TRUE(toast) << c.name;
      ASSERT_TRUE(log) << c.name;
      EXPECT_TRUE(inside(toast->rect, width, height))
          << c.name << " at " << width << "x" << height << ": toast at y " << toast->rect.y0 << ".."
          << toast->rect.y1;
      EXPECT_TRUE(inside(log->rect, width, height))
          << c.name << " at " << width << "x" << height << ": activity lines at y " << log->rect.y0 << ".."
          << log->rect.y1;
    }
  }
}

// Returns the first item of the given kind whose id or text matches, or nullptr if there is none.
const ui::Item* item_of(const ui::Harness& h, ItemKind kind, std::string_view id_or_text) {
  for (const ui::Item& item : h.items())
    if (item.kind == kind && (item.id == id_or_text || item.text == id_or_text)) return &item;
  return nullptr;
}

// Half a pixel of slack on every side, so sub-pixel rounding does not fail the check.
bool contains_rect(const ui::Rect& outer, const ui::Rect& inner) {
  return inner.x0 >= outer.x0 - 0.5f && inner.x1 <= outer.x1 + 0.5f && inner.y0 >= outer.y0 - 0.5f &&
         inner.y1 <= outer.y1 + 0.5f;
}

// At the smallest window the whole batch row of a large scan lies inside the findings pane: the red button
// with its whole text, the "?" and "Hard-link all on one volume".
TEST(WindowFitTest, TheBatchRowIsWholeInsideTheFindingsPaneAtTheSmallestWindow) {
  ShellEnv env;
  AppState state;
  state.result = big_scan_result();
  ui::Harness h(kMinWidth, kMinHeight);
  h.set_update([&](const ui::Context& ctx, const ui::FrameInput& in) { update_app(state, ctx, in); });
  h.frames(3);
  const ui::Item* pane = item_of(h, ItemKind::ScrollArea, "findings");
  ASSERT_TRUE(pane);
  std::vector<const ui::Item*> row;
  for (const ui::Item& item : h.items())
    if (item.text.starts_with("Remove all ") || item.text == "?" ||
        item.text == "Hard-link all on one volume")
      row.push_back(&item);
  // Exactly three pieces: one button, the "?" and the hard-link button. A duplicate or a missing
  // piece fails here.
  ASSERT_EQ(row.size(), 3u);
  for (const ui::Item* item : row) {
    EXPECT_TRUE(contains_rect(pane->rect, item->rect))
        << item->text << " at x " << item->rect.x0 << ".." << item->rect.x1 << ", pane x " << pane->rect.x0
        << ".." << pane->rect.x1;
  }
  // Clicking must set a pending action, which shows the button can be reached and not just drawn.
  EXPECT_TRUE(h.click("Hard-link all on one volume"));
  ASSERT_TRUE(state.pending);
}

// A scroll area sized to its content keeps room below its last line for the parts of the glyphs that hang
// below it ("_" of TARVO_DIR, "j" of Eject) and the frame padding.
TEST(WindowFitTest, ScrollAreasSizedToTheirContentShowTheirLastLineWhole) {
  ShellEnv env;
  struct LastLine {
    const char* name;
    std::function<void(AppState&)> setup;
    const char* area;
    std::string last;
  };
  const std::string holders = "Set TARVO_DIR to the folder of the script, then Eject";
  auto outcome = std::make_shared<LibraryOutcome>();
  outcome->path = "/data/tarvo-catalog.json";
  // The path ends in glyphs with descenders ("_", "j", "y", "p", "g"), so a clipped bottom edge
  // would show.
  outcome->report.lost = {MissingDocument{"k", "/data/jpg/gallery_july.jpg"}};
  const LastLine cases[] = {
      {"holder report",
       [&](AppState& s) {
         s.view = View::Drives;
         s.holder_report = holders;
       },
       "holders", holders},
      {"library report",
       [&](AppState& s) {
         s.view = View::Library;
         s.library_outcome = outcome;
       },
       "library", "/data/jpg/gallery_july.jpg"},
  };
  for (const auto& [width, height] : {std::pair{kMinWidth, kMinHeight}, std::pair{1320.0f, 860.0f}}) {
    for (const LastLine& c : cases) {
      AppState state;
      c.setup(state);
      ui::Harness h(width, height);
      h.set_update([&](const ui::Context& ctx, const ui::FrameInput& in) { update_app(state, ctx, in); });
      h.frames(3);
      const ui::Item* area = item_of(h, ItemKind::ScrollArea, c.area);
      ASSERT_TRUE(area) << c.name;
      // The last item drawn inside the area.
      const ui::Item* last = nullptr;
      bool in_area = false;
      for (const ui::Item& item : h.items()) {
        if (&item == area) {
          in_area = true;
          continue;
        }
        if (in_area && item.rect.y0 >= area->rect.y0 && item.rect.y0 < area->rect.y1 &&
            item.kind != ItemKind::Tooltip)
          last = &item;
      }
      ASSERT_TRUE(last) << c.name;
      // An empty expected text skips the text check and tests only the spacing.
      if (!c.last.empty()) {
        EXPECT_EQ(last->text, c.last) << c.name;
      }
      // Items without a size fall back to the body text size. For example, a 20 px line needs the
      // area to end at least 5 px below the line's box.
      const float line = last->size > 0 ? last->size : ui::kBodySize;
      // Descenders reach about a quarter of a line below the line's box.
      EXPECT_GE(area->rect.y1, last->rect.y1 + line * 0.25f)
          << c.name << ": area ends at " << area->rect.y1 << ", last line at " << last->rect.y1;
    }
  }
}

}  // namespace
}  // namespace tarvo
