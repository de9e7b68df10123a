// What a copy button of the Compare view leads to: a refusal, the report of an empty plan, the plan shown
// under dry run, or the verified copy started in the background with its receipt named. This is the only
// place in the window that starts a copy of missing files; it honours dry run itself.
#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

#include "custody/custody.hpp"
#include "gui/shell/compare_jobs.hpp"
#include "gui/shell/job_runner.hpp"
#include "gui/tools/compare_view.hpp"
#include "platform/files.hpp"
#include "telemetry/status.hpp"
#include "telemetry/telemetry.hpp"

namespace tarvo {

namespace {

// The highest suffix a receipt name of one second takes.
constexpr int kLastReceiptSuffix = 99;

std::string receipt_stamp(platform::SystemTime now) {
  using namespace std::chrono;
  auto secs = duration_cast<seconds>(now.time_since_epoch());
  if (secs.count() < 0) secs = seconds(0);
  const sys_seconds t{secs};
  const sys_days day = floor<days>(t);
  const year_month_day date{day};
  const hh_mm_ss time{t - day};
  return strprintf("%04d%02d%02d-%02d%02d%02d", static_cast<int>(date.year()),
                   static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                   static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                   static_cast<int>(time.seconds().count()));
}

// The case skips named in the activity log, each with its reason; the rest counted.
constexpr size_t kCaseSkipsNamed = 5;

void log_case_skips(AppState& state, const CopyPlan& plan) {
  const size_t named = std::min(plan.case_skips.size(), kCaseSkipsNamed);
  for (size_t i = 0; i < named; ++i) push_log(state, case_skip_text(plan.case_skips[i]));
  if (plan.case_skips.size() > named)
    push_log(state, "\xE2\x80\xA6 and " + format_grouped(plan.case_skips.size() - named) +
                        " more file(s) left out because the destination ignores letter case");
}

// Each file an empty file at its name keeps out of the copy, the first few named.
void log_reserved_skips(AppState& state, const CopyPlan& plan) {
  const size_t named = std::min(plan.reserved_skips.size(), kCaseSkipsNamed);
  for (size_t i = 0; i < named; ++i) push_log(state, reserved_skip_text(plan.reserved_skips[i]));
  if (plan.reserved_skips.size() > named)
    push_log(state, "\xE2\x80\xA6 and " + format_grouped(plan.reserved_skips.size() - named) +
                        " more file(s) left out for an empty file at their name");
}

}  // namespace

std::optional<fs::path> choose_receipt_path(const CopyPlan& plan, platform::SystemTime now) {
  const fs::path folder = receipt_root_of(plan) / ".tarvo";
  const std::string stamp = receipt_stamp(now);
  fs::path candidate = folder / path_from_utf8("receipt-" + stamp + ".json");
  for (int n = 2; platform::entry_exists(candidate); ++n) {
    if (n > kLastReceiptSuffix) return std::nullopt;
    candidate = folder / path_from_utf8("receipt-" + stamp + "-" + std::to_string(n) + ".json");
  }
  return candidate;
}

void act_on_copy_request(AppState& state, CopyDirection direction, const ui::Context& ctx) {
  if (state.copy_job) {
    set_status_str(state,
                   "a copy is already running - wait for it to finish, or cancel it in the Copy missing row",
                   true);
    return;
  }
  if (state.mirror_running) {
    // The mirror's source is promised unchanged and its target is being made to match the source: a copy
    // into either would undo that promise halfway.
    set_status_str(state,
                   "a mirror is running - wait for it to finish: a copy now would write into the folders it "
                   "is making match. Nothing was written.",
                   true);
    return;
  }
  if (state.compare_stale) {
    set_status_str(
        state,
        "this comparison predates the last copy - press Refresh comparison, then copy, so the plan "
        "matches the folders",
        true);
    return;
  }
  if (!state.compare_report) {
    set_status_str(state, "compare two folders first - there is no result to copy from", true);
    return;
  }

  auto plan = std::make_shared<const CopyPlan>(build_copy_plan(*state.compare_report, direction));
  const CopyPlanSummary s = summarize_copy_plan(*plan);
  const std::string label = copy_direction_label(s.direction);
  const char* name = copy_direction_name(direction);
  const uint64_t skipped = s.conflicts + s.duplicates + s.unverified + s.case_skips;
  const std::optional<fs::path> receipt = choose_receipt_path(*plan, platform::system_now());

  // Files the comparison left out for their name are missing on the other side too, but never copied.
  std::string named;
  if (!plan->name_skipped.empty())
    named = format_grouped(plan->name_skipped.size()) +
            " file(s) named like Tarvo's own temporary copies are left out, the first " +
            path_text(plan->name_skipped.front().source);
  if (s.files == 0 && !named.empty()) {
    push_log(state, "nothing copied " + label + ": " + named + " - rename them, compare again, then copy");
    set_status(state,
               "nothing was copied " + label + ": " + named +
                   ". Fix: rename them, press Refresh comparison, then copy.",
               true);
    telemetry::append_log_line(std::string("copy: empty plan direction=") + name);
    return;
  }
  if (s.files == 0 && !plan->reserved_skips.empty()) {
    log_reserved_skips(state, *plan);
    set_status(state,
               "nothing was copied " + label + ": " + format_grouped(plan->reserved_skips.size()) +
                   " file(s) are left out because an empty file that a stopped copy may have made to "
                   "reserve the name holds it - see the activity log. Fix: remove such a file if it is not "
                   "yours, press Refresh comparison, then copy.",
               true);
    telemetry::append_log_line(std::string("copy: empty plan direction=") + name);
    return;
  }
  if (s.files == 0) {
    const std::string skips =
        skipped > 0 ? describe_copy_skips(s)
                    : std::string("both folders already hold the same paths with the same bytes");
    push_log(state, "nothing to copy " + label + ": 0 file(s) missing - " + skips);
    log_case_skips(state, *plan);
    if (s.case_skips > 0)
      // Those files are missing on the destination all the same; "no file is missing" would be false.
      set_status(state,
                 "nothing was copied " + label + ": " + format_grouped(s.case_skips) +
                     " missing file(s) cannot be placed because the destination ignores letter case and "
                     "already holds a name that differs from theirs only in it - see the activity log. "
                     "Fix: rename one of each, then press Refresh comparison.",
                 true);
    else if (s.unverified > 0)
      // Unread rows mean absence was never proven, so "no file is missing" would be a claim nobody checked.
      set_status(state,
                 "nothing was copied " + label + " because " + format_grouped(s.unverified) +
                     " file(s) could not be verified - their absence is not proven. Fix: make them readable "
                     "(unlock or close them), then press Refresh comparison.",
                 true);
    else
      set_status(state, "nothing to copy " + label + ": no file is missing", false);
    telemetry::append_log_line(std::string("copy: empty plan direction=") + name);
    return;
  }

  if (!receipt) {
    // Every name of this second is taken; writing over one would destroy the record of an earlier copy.
    set_status(state,
               "copy " + label + " refused: every receipt name of this second is taken in " +
                   path_text(receipt_root_of(*plan) / ".tarvo") +
                   "; nothing was written. Fix: wait a second, then press the copy button again.",
               true);
    return;
  }
  const std::string receipt_text = path_text(*receipt);

  if (state.dry_run) {
    if (skipped > 0) push_log(state, "dry run: " + label + " - " + describe_copy_skips(s));
    log_case_skips(state, *plan);
    if (!named.empty()) push_log(state, "dry run: " + label + " - " + named + "; they would not be copied");
    log_reserved_skips(state, *plan);
    push_log(state, "dry run: " + label + " would copy " + format_grouped(s.files) + " file(s) (" +
                        format_size(s.bytes) + "); nothing was written - the receipt would be " +
                        receipt_text);
    set_status(state, "dry run: " + label + " plan shown - untick dry run to apply it", false);
    telemetry::append_log_line(strprintf("copy: dry-run plan direction=%s files=%llu bytes=%llu receipt=%s",
                                         name, static_cast<unsigned long long>(s.files),
                                         static_cast<unsigned long long>(s.bytes), receipt_text.c_str()));
    return;
  }

  auto progress = std::make_shared<ScanProgress>();
  auto [sender, receiver] = make_job_channel<JobResult<CopyRunResult>>();
  const bool started = start_job_thread(
      state, "copy",
      [sender = std::move(sender), plan, receipt, progress, ctx]() mutable {
        run_copy_missing_job(std::move(sender), std::move(plan), receipt, std::move(progress),
                             std::move(ctx));
      },
      cancel_flag_of(progress));
  if (!started) return;
  state.copy_job.emplace();
  state.copy_job->receiver = std::move(receiver);
  state.copy_job->progress = std::move(progress);
  state.copy_direction = s.direction;
  telemetry::append_log_line(strprintf("copy: start direction=%s files=%llu bytes=%llu receipt=%s", name,
                                       static_cast<unsigned long long>(s.files),
                                       static_cast<unsigned long long>(s.bytes), receipt_text.c_str()));
  push_log(state, "copy " + label + ": " + format_grouped(s.files) + " file(s) (" + format_size(s.bytes) +
                      ") in the background - the undo journal is written before the first byte");
  log_case_skips(state, *plan);
}

}  // namespace tarvo
