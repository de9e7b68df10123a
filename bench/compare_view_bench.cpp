// The Compare view with a comparison of 100,000 rows, drawn headless: the time of the frames that build
// what the view keeps (a new report: the three copy plans, the two mirror plans and the filtered lists; a
// filter typed or changed; the hidden-files switch) and the average and worst time of steady frames (the
// lists with a selection, scrolled, filtered, with the in-sync section open, while a copy runs). A 60 Hz
// frame is 16.7 ms.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>

#include "gui/tools/compare_view.hpp"
#include "gui/ui/harness.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// 40 % only in A, 30 % only in B, 10 % changed, 20 % in sync.
constexpr size_t kRows = 100000;

// Seeded with a fixed value, so every run builds the same report. Row i's section comes from i %
// 10: 0–3 go only to A, 4–6 only to B, 7 to changed and 8–9 to in-sync. For example, i = 12,345
// has roll 5 and lands only in B.
std::shared_ptr<const tarvo::CompareReport> make_report() {
  using namespace tarvo;
  std::mt19937_64 rng(11);
  auto r = std::make_shared<CompareReport>();
  r->left_root = "/vaults/A";
  r->right_root = "/vaults/B";
  static const char* const kExts[] = {"txt", "pdf", "jpg", "docx", "md", "csv", "mp3", "zip"};
  // Each call draws twice from rng, for the project number (0–499) and the extension. The file
  // index keeps every path distinct.
  auto rel = [&](size_t i) {
    return strprintf("projects/p%03llu/docs/file-%06zu.%s", static_cast<unsigned long long>(rng() % 500), i,
                     kExts[rng() % std::size(kExts)]);
  };
  for (size_t i = 0; i < kRows; ++i) {
    const size_t roll = i % 10;
    const std::string relative = rel(i);
    // Sizes fall in [1000, 5,000,999].
    const uint64_t size = 1000 + rng() % 5000000;
    if (roll < 7) {
      const bool left = roll < 4;
      CompareRow row;
      row.relative = relative;
      row.path = (left ? r->left_root : r->right_root) / relative;
      row.size = size;
      const uint64_t kind = rng() % 10;
      // About 70 % missing, 20 % duplicate and 10 % unverified. Only duplicates get an other_path,
      // placed under the other root's "moved" folder.
      row.kind = kind < 7   ? CompareRowKind::Missing
                 : kind < 9 ? CompareRowKind::Duplicate
                            : CompareRowKind::Unverified;
      if (row.kind == CompareRowKind::Duplicate)
        row.other_path = (left ? r->right_root : r->left_root) / "moved" / relative;
      (left ? r->only_left : r->only_right).push_back(std::move(row));
    } else if (roll == 7) {
      // The right side is one byte larger, so every changed pair has unequal sizes.
      r->changed.push_back(ChangedPair{.relative = fs::path(relative),
                                       .left_path = r->left_root / relative,
                                       .right_path = r->right_root / relative,
                                       .left_size = size,
                                       .right_size = size + 1});
    } else {
      r->in_sync.push_back(SyncedPair{.relative = fs::path(relative),
                                      .left_path = r->left_root / relative,
                                      .right_path = r->right_root / relative,
                                      .size = size});
    }
  }
  // Only the missing and duplicate counts are derived from the rows; byte and unverified counters
  // keep their defaults.
  for (const CompareRow& row : r->only_left) {
    r->only_left_missing += row.kind == CompareRowKind::Missing;
    r->only_left_duplicates += row.kind == CompareRowKind::Duplicate;
  }
  for (const CompareRow& row : r->only_right) {
    r->only_right_missing += row.kind == CompareRowKind::Missing;
    r->only_right_duplicates += row.kind == CompareRowKind::Duplicate;
  }
  r->changed_files = r->changed.size();
  r->aligned_files = r->in_sync.size();
  return r;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The first, untimed frame absorbs whatever rebuild the last state change causes, so the n timed
// frames measure only steady drawing. worst is the slowest single frame.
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

// Times exactly one frame, the first one to see the state change made just before.
void one(tarvo::ui::Harness& h, const char* what) {
  const auto t = Clock::now();
  h.frame();
  std::printf("  %-44s %7.3f ms\n", what, ms_since(t));
}

}  // namespace

int main() {
  using namespace tarvo;
  const auto t0 = Clock::now();
  auto report = make_report();
  std::printf(
      "compare_view_bench: %zu rows (%zu only in A, %zu only in B, %zu changed, %zu in sync; made in %.0f "
      "ms)\n",
      report->only_left.size() + report->only_right.size() + report->changed.size() + report->in_sync.size(),
      report->only_left.size(), report->only_right.size(), report->changed.size(), report->in_sync.size(),
      ms_since(t0));

  AppState state;
  state.compare_left = "/vaults/A";
  state.compare_right = "/vaults/B";
  ui::Harness h(1320, 860);
  h.set_update([&](const ui::Context& ctx, const ui::FrameInput&) {
    ui::begin_main_window();
    draw_compare_view(state, ctx);
    ui::end_main_window();
  });
  // These two frames run before any report is set, so later timings exclude that setup.
  h.frames(2);  // the font atlas and the first layout

  std::printf("frames that build what the view keeps:\n");
  // Setting the report is what the next timed frame must build from.
  state.compare_report = report;
  one(h, "new report (copy and mirror plans, lists)");
  state.compare_filter = "p12";
  one(h, "filter typed");
  state.compare_filter = "p123";
  one(h, "filter changed");
  state.compare_filter.clear();
  one(h, "filter cleared");
  state.compare_include_hidden = true;
  one(h, "hidden files switched (mirror plans)");
  state.compare_include_hidden = false;
  // This untimed frame absorbs the rebuild from switching hidden files back off.
  h.frame();

  std::printf("steady frames:\n");
  steady(h, "lists, first row selected");
  state.compare_selection = CompareSelection{.section = 2, .row = 5000};
  steady(h, "a changed pair selected");
  state.compare_filter = "docs";
  steady(h, "filtered (every row matches)");
  state.compare_filter = "p1";
  steady(h, "filtered (a fifth of the rows)");
  state.compare_filter.clear();
  // The progress values are fixed, so every timed frame draws the same copy state.
  state.copy_job.emplace();
  state.copy_job->progress = std::make_shared<ScanProgress>();
  state.copy_job->progress->total = 40000;
  state.copy_job->progress->done = 1234;
  state.copy_direction = 0;
  steady(h, "while a copy runs");
  return 0;
}
