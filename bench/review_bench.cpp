// The Review stage with 100,000 findings, drawn headless: the time of one frame once the list is built
// (sections, grouped by folder, grouped by extension, with a selection) and of the frame in which the filter
// or the grouping changes and the visible list is rebuilt. A 60 Hz frame is 16.7 ms.
//
// `review_bench mixed` gives the same findings names that mix Latin, Chinese, Japanese and Korean, each name
// with characters of its own: it adds the time to bake the characters a screen shows between two frames (the
// window adds the upload of the texture's new rows), also once 20 earlier screens have grown the atlas, and
// the atlas's size. `latin-words` gives them the same words in Latin
// letters, and `both` runs that and then `mixed`, for their steady frames side by side.
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gui/review/review_columns.hpp"
#include "gui/ui/harness.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kFindings = 100000;

// UTF-8 of one character of the Basic Multilingual Plane.
std::string utf8(unsigned c) {
  std::string s;
  if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
  } else {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  }
  s += static_cast<char>(0x80 | (c & 0x3F));
  return s;
}

// The names of a run: as they always were, with words of Latin letters added, or with words that mix
// Chinese, Japanese and Korean in their place (the same words letter for letter, so the two draw as many
// characters).
enum class Names { Latin, LatinWords, Mixed };

// Two Han characters (of the 3,000 from U+4E00), two Kana and two Hangul syllables (of the 2,000 from
// U+AC00), drawn at random: the names of a screen share few characters. Without `cjk` a Latin letter stands
// for each.
std::string words(std::mt19937_64& rng, bool cjk) {
  const auto letter = [&](unsigned first, unsigned count) {
    const auto n = static_cast<unsigned>(rng() % count);
    return cjk ? utf8(first + n) : std::string(1, static_cast<char>('a' + n % 26));
  };
  std::string s;
  for (int i = 0; i < 2; ++i) s += letter(0x4E00, 3000);
  for (int i = 0; i < 2; ++i) s += letter(0x30A1, 80);
  s += "-";
  for (int i = 0; i < 2; ++i) s += letter(0xAC00, 2000);
  return s;
}

std::shared_ptr<const tarvo::ScanResult> make_result(Names names) {
  using namespace tarvo;
  std::mt19937_64 rng(7);
  std::mt19937_64 word_rng(11);
  auto r = std::make_shared<ScanResult>();
  r->roots = {"/data", "/mnt/backup"};
  static const char* const kExts[] = {"txt", "pdf", "jpg", "docx", "md", "csv", "mp3", "zip"};
  for (size_t i = 0; i < kFindings; ++i) {
    // 60 % same-volume exact groups, 10 % protected backups, 30 % near-duplicate pairs of every kind.
    const size_t roll = rng() % 10;
    const bool cross = roll == 6;
    const FindingKind kind = roll < 7 ? FindingKind::Exact : static_cast<FindingKind>(1 + rng() % 4);
    std::string name = strprintf("file-%06zu-%llx.%s", i, static_cast<unsigned long long>(rng() % 4096),
                                 kExts[rng() % std::size(kExts)]);
    std::string folder =
        strprintf("/data/projects/p%03llu/docs", static_cast<unsigned long long>(rng() % 500));
    if (names != Names::Latin) {
      name = words(word_rng, names == Names::Mixed) + "-" + name;
      folder += "/" + words(word_rng, names == Names::Mixed);
    }
    FileRec keep;
    keep.path = PathText(folder + "/" + name);
    keep.size = 1000 + rng() % 5000000;
    keep.volume = U'C';
    FileRec other = keep;
    other.path = PathText((cross ? std::string("/mnt/backup/p") : std::string("/data/copies/p")) +
                          std::to_string(i % 977) + "/" + name);
    other.volume = cross ? U'D' : U'C';
    Finding f;
    f.id = i + 1;
    f.kind = kind;
    f.keep = r->files.size();
    r->files.push_back(std::move(keep));
    f.others.push_back(r->files.size());
    r->files.push_back(std::move(other));
    f.similarity = kind == FindingKind::Exact ? 1.0f : 0.55f + static_cast<float>(rng() % 45) / 100.0f;
    f.reclaim_bytes = kind == FindingKind::Exact ? r->files[f.keep].size : 0;
    f.gain_bytes = kind == FindingKind::Exact ? 0 : rng() % 100000;
    f.keep_only_bytes = kind == FindingKind::Exact ? 0 : rng() % 100000;
    f.cross_volume = cross;
    r->findings.push_back(std::move(f));
  }
  r->stats.exact_groups = kFindings * 7 / 10;
  return r;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The processor time of this thread in ms: on a busy machine a frame's wall time also holds the time other
// processes took the processor away.
double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Average and worst time of `n` frames, after one frame that takes in the change just made.
void steady(tarvo::ui::Harness& h, const char* what, int n = 200) {
  h.frame();
  double total = 0, worst = 0;
  const double cpu_start = cpu_ms();
  for (int i = 0; i < n; ++i) {
    const auto t = Clock::now();
    h.frame();
    const double ms = ms_since(t);
    total += ms;
    worst = std::max(worst, ms);
  }
  std::printf("  %-44s %7.3f ms per frame (worst %.3f ms, processor %.3f ms)\n", what, total / n, worst,
              (cpu_ms() - cpu_start) / n);
}

void one(tarvo::ui::Harness& h, const char* what) {
  const auto t = Clock::now();
  h.frame();
  std::printf("  %-44s %7.3f ms\n", what, ms_since(t));
}

void atlas_size(const char* when) {
  const ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  std::printf("  atlas %-38s %5d x %-5d  %6.2f MiB\n", when, atlas.TexWidth, atlas.TexHeight,
              atlas.TexWidth * static_cast<double>(atlas.TexHeight) / (1 << 20));
}

int glyph_count() {
  int n = 0;
  for (const ImFont* f : ImGui::GetIO().Fonts->Fonts) n += f->Glyphs.Size;
  return n;
}

struct NewCharacters {
  double first = 0, bake = 0, next = 0;
};

// The frame that first shows characters not baked yet, the bake between it and the next frame (the texture
// growing as the window's does), and the next.
NewCharacters new_characters(tarvo::ui::Harness& h, const char* what) {
  NewCharacters out;
  const auto t = Clock::now();
  h.frame();
  out.first = ms_since(t);
  const int glyphs = glyph_count();
  const auto b = Clock::now();
  const double b_cpu = cpu_ms();
  const tarvo::ui::AtlasRows rows =
      tarvo::ui::bake_noted_characters(*ImGui::GetIO().Fonts, tarvo::ui::AtlasGrowth::Reserve);
  out.bake = ms_since(b);
  const double bake_cpu = cpu_ms() - b_cpu;
  const auto n = Clock::now();
  h.frame();
  out.next = ms_since(n);
  if (what != nullptr)
    std::printf(
        "  %-44s %7.3f ms, bake %7.3f ms (processor %.3f ms, %d glyphs, +%d rows), next frame %7.3f ms\n",
        what, out.first, out.bake, bake_cpu, glyph_count() - glyphs, rows.rows, out.next);
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void run(Names names) {
  using namespace tarvo;
  const bool mixed = names == Names::Mixed;
  const auto t0 = Clock::now();
  auto result = make_result(names);
  std::printf("review_bench (%s names): %zu findings, %zu files (made in %.0f ms)\n",
              mixed                        ? "Latin, Chinese, Japanese and Korean"
              : names == Names::LatinWords ? "Latin, with the words of the mixed names in Latin letters"
                                           : "Latin",
              result->findings.size(), result->files.size(), ms_since(t0));

  AppState state;
  state.result = result;
  state.roots = result->roots;
  ui::Harness h(1320, 860);
  h.set_update([&](const ui::Context& ctx, const ui::FrameInput&) {
    ui::begin_main_window();
    draw_review_stage(state, ctx, 742);
    ui::end_main_window();
  });
  if (mixed) {
    atlas_size("before");
    std::printf("frames that show new characters:\n");
    new_characters(h, "first screen");
    state.findings_filter = "p12";
    new_characters(h, "filter typed");
    state.findings_filter = "p123";
    new_characters(h, "filter changed");
    state.findings_filter.clear();
    state.selected_finding = 50000;
    new_characters(h, "a finding selected");
    state.selected_finding.reset();
    // Screens of other projects, each filtered to one: 20 grow the atlas, the next 10 are timed.
    for (int p = 200; p < 220; ++p) {
      state.findings_filter = strprintf("p%03d", p);
      new_characters(h, nullptr);
    }
    atlas_size("after 20 more screens");
    std::vector<double> first, bake, next;
    for (int p = 300; p < 310; ++p) {
      state.findings_filter = strprintf("p%03d", p);
      const NewCharacters c = new_characters(h, strprintf("screen of p%03d", p).c_str());
      first.push_back(c.first);
      bake.push_back(c.bake);
      next.push_back(c.next);
    }
    std::printf("  %-44s %7.3f ms, bake %7.3f ms, next frame %7.3f ms (medians)\n",
                "a screenful, atlas grown", median(first), median(bake), median(next));
    state.findings_filter.clear();
  }
  h.frames(2);  // the font atlas and the first layout

  std::printf("frames that rebuild the visible list:\n");
  state.result = std::make_shared<ScanResult>(*result);  // a new result, as after a scan
  one(h, "new result, sections");
  state.findings_filter = "p12";
  one(h, "filter typed (first filter builds lower-case)");
  state.findings_filter = "p123";
  one(h, "filter changed");
  state.findings_filter.clear();
  state.findings_pivot = 2;
  one(h, "grouping by folder chosen");
  state.findings_pivot = 3;
  one(h, "grouping by extension chosen");
  state.findings_pivot = 0;
  state.handled_findings.insert(5);
  one(h, "one finding handled");

  std::printf("steady frames:\n");
  steady(h, "sections");
  state.selected_finding = 50000;
  steady(h, "sections, a finding selected");
  state.findings_pivot = 2;
  steady(h, "grouped by folder");
  state.findings_pivot = 3;
  steady(h, "grouped by extension");
  state.findings_pivot = 0;
  state.findings_filter = "docs";
  steady(h, "filtered (every finding matches)");
  if (mixed) atlas_size("after");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string which = argc > 1 ? argv[1] : "latin";
  if (which == "latin") {
    run(Names::Latin);
  } else if (which == "latin-words") {
    run(Names::LatinWords);
  } else if (which == "mixed") {
    run(Names::Mixed);
  } else if (which == "both") {
    run(Names::LatinWords);
    run(Names::Mixed);
  } else {
    std::fprintf(stderr, "usage: review_bench [latin|latin-words|mixed|both]\n");
    return 2;
  }
  return 0;
}
