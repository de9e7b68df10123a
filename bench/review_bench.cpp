// The Review stage with 100,000 findings, drawn headless: the time of one frame once the list is built
// (sections, grouped by folder, grouped by extension, with a selection) and of the frame in which the filter
// or the grouping changes and the visible list is rebuilt. A 60 Hz frame is 16.7 ms.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>

#include "gui/review/review_columns.hpp"
#include "gui/ui/harness.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kFindings = 100000;

std::shared_ptr<const tarvo::ScanResult> make_result() {
  using namespace tarvo;
  std::mt19937_64 rng(7);
  auto r = std::make_shared<ScanResult>();
  r->roots = {"/data", "/mnt/backup"};
  static const char* const kExts[] = {"txt", "pdf", "jpg", "docx", "md", "csv", "mp3", "zip"};
  for (size_t i = 0; i < kFindings; ++i) {
    // 60 % same-volume exact groups, 10 % protected backups, 30 % near-duplicate pairs of every kind.
    const size_t roll = rng() % 10;
    const bool cross = roll == 6;
    const FindingKind kind = roll < 7 ? FindingKind::Exact : static_cast<FindingKind>(1 + rng() % 4);
    const std::string name = strprintf("file-%06zu-%llx.%s", i, static_cast<unsigned long long>(rng() % 4096),
                                       kExts[rng() % std::size(kExts)]);
    const std::string folder =
        strprintf("/data/projects/p%03llu/docs", static_cast<unsigned long long>(rng() % 500));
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

// Average and worst time of `n` frames, after one frame that takes in the change just made.
void steady(tarvo::ui::Harness& h, const char* what, int n = 200) {
  h.frame();
  double total = 0, worst = 0;
  for (int i = 0; i < n; ++i) {
    const auto t = Clock::now();
    h.frame();
    const double ms = ms_since(t);
    total += ms;
    worst = std::max(worst, ms);
  }
  std::printf("  %-44s %7.3f ms per frame (worst %.3f ms)\n", what, total / n, worst);
}

void one(tarvo::ui::Harness& h, const char* what) {
  const auto t = Clock::now();
  h.frame();
  std::printf("  %-44s %7.3f ms\n", what, ms_since(t));
}

}  // namespace

int main() {
  using namespace tarvo;
  const auto t0 = Clock::now();
  auto result = make_result();
  std::printf("review_bench: %zu findings, %zu files (made in %.0f ms)\n", result->findings.size(),
              result->files.size(), ms_since(t0));

  AppState state;
  state.result = result;
  state.roots = result->roots;
  ui::Harness h(1320, 860);
  h.set_update([&](const ui::Context& ctx, const ui::FrameInput&) {
    ui::begin_main_window();
    draw_review_stage(state, ctx, 742);
    ui::end_main_window();
  });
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
  return 0;
}
