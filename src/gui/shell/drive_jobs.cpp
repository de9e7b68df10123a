/*
 * Runs the drive jobs: the holder probe, the eject and the volume list. Each launcher opens a job
 * channel and starts a thread whose body calls one engine and delivers a single result with a
 * repaint. The engines are read from one process-wide record guarded by a mutex, which
 * DriveEnginesOverride fills while it lives; an empty slot there falls through to the real probe,
 * eject or volume listing. guarded_text turns anything an engine throws into the job's failure
 * text, so each probe and eject still delivers one message.
 */
#include "gui/shell/drive_jobs.hpp"

#include <mutex>
#include <type_traits>
#include <utility>

#include "gui/shell/job_runner.hpp"
#include "telemetry/status.hpp"

namespace tarvo {

namespace {

// The engine slots shared by the window thread and every job thread; `lock` guards each read and
// write of the three functions.
struct Engines {
  std::mutex lock;
  ProbeEngine probe;
  EjectEngine eject;
  VolumeLister lister;
};

// A function-local static, so it is built on first use and its initialisation is thread-safe.
Engines& engines() {
  static Engines e;
  return e;
}

// Copies the slot under the lock and calls the copy after releasing it, so a slow probe never
// holds the lock and an override ending meanwhile does not change the call under way.
std::expected<std::string, std::string> call_probe(char letter) {
  ProbeEngine probe;
  {
    std::lock_guard g(engines().lock);
    probe = engines().probe;
  }
  // An empty slot means no override is set, so the real engine runs.
  return probe ? probe(letter) : probe_drive_holders(letter);
}

std::expected<EjectReport, std::string> call_eject(char letter, bool force) {
  EjectEngine eject;
  {
    std::lock_guard g(engines().lock);
    eject = engines().eject;
  }
  return eject ? eject(letter, force) : eject_drive(letter, force);
}

std::vector<platform::VolumeInfo> call_lister() {
  VolumeLister lister;
  {
    std::lock_guard g(engines().lock);
    lister = engines().lister;
  }
  return lister ? lister() : platform::list_volumes();
}

// What escapes an engine is our own fault; the job still ends with one text.
template <class F>
auto guarded_text(std::string_view job, F&& f)
    -> std::expected<std::remove_cvref_t<decltype(*f())>, std::string> {
  // The result type is the value type of what `f` returns, e.g. std::string for call_probe; a
  // failed outcome passes its own text through unchanged.
  try {
    auto outcome = f();
    if (outcome) return std::move(*outcome);
    return std::unexpected(std::move(outcome.error()));
  } catch (const std::exception& e) {
    // The job name goes into the text, so the user sees which job failed.
    return std::unexpected(internal_failure_text(job, e.what()));
  } catch (...) {
    return std::unexpected(internal_failure_text(job, "an unknown exception"));
  }
}

// The drive jobs write their label and activity line before their thread starts.
template <class Body>
void start_drive_job(AppState& state, std::string label, std::string log_line, std::string_view job,
                     Body body) {
  // The label and the activity line are written before the thread starts; if the start is refused,
  // the log line stays.
  state.drive_activity = std::move(label);
  push_log(state, std::move(log_line));
  auto [tx, rx] = make_job_channel<DriveEvent>();
  // Neither writes a file: an eject the system is still carrying out when the window closes finishes in the
  // system, and a holder probe's child is ended by the close.
  if (!start_job_thread(
          state, job, [body, tx = std::move(tx)]() mutable { body(std::move(tx)); }, nullptr,
          JobEnd::MayBeLeft)) {
    // A refused start clears the label, so the window shows no activity for a job that never ran.
    state.drive_activity.reset();
    return;
  }
  // Replacing the drive channel drops the receiver of any earlier probe or eject, whose result is
  // then never read.
  state.drive_channel = std::move(rx);
}

}  // namespace

// Empty functions may be stored; the call_ helpers then use the real engines.
DriveEnginesOverride::DriveEnginesOverride(ProbeEngine probe, EjectEngine eject, VolumeLister lister) {
  std::lock_guard g(engines().lock);
  engines().probe = std::move(probe);
  engines().eject = std::move(eject);
  engines().lister = std::move(lister);
}

// Clears all three slots, so the real engines return once the override ends.
DriveEnginesOverride::~DriveEnginesOverride() {
  std::lock_guard g(engines().lock);
  engines().probe = nullptr;
  engines().eject = nullptr;
  engines().lister = nullptr;
}

void start_holder_probe(AppState& state, char letter, const ui::Context& ctx) {
  start_drive_job(
      state, strprintf("asking Tarvo about %c:", letter),
      strprintf("asking Tarvo what is holding %c: …", letter), "holder probe",
      [letter, ctx](JobSender<DriveEvent> tx) { run_holder_probe_job(std::move(tx), letter, ctx); });
}

void start_eject(AppState& state, char letter, const ui::Context& ctx) {
  start_drive_job(state, strprintf("ejecting %c:", letter), strprintf("ejecting %c: …", letter), "eject",
                  [letter, ctx](JobSender<DriveEvent> tx) { run_eject_job(std::move(tx), letter, ctx); });
}

void start_volume_refresh(AppState& state, const ui::Context& ctx) {
  auto [tx, rx] = make_job_channel<std::vector<platform::VolumeInfo>>();
  if (!start_job_thread(
          state, "volume list",
          [tx = std::move(tx), ctx]() mutable { run_volume_list_job(std::move(tx), ctx); }, nullptr,
          JobEnd::MayBeLeft))
    return;
  // Only a started thread replaces the channel; after a refusal, a read already under way keeps
  // its receiver.
  state.volume_channel = std::move(rx);
}

void run_holder_probe_job(JobSender<DriveEvent> sender, char letter, ui::Context ctx) {
  auto outcome = guarded_text("holder probe", [&] { return call_probe(letter); });
  // Success and failure both become the holders text; the event carries no failure flag.
  std::string text = outcome ? std::move(*outcome) : std::move(outcome.error());
  deliver(sender, DriveEvent(DriveHolders{std::move(text)}), ctx);
}

DriveEject eject_event(const std::expected<EjectReport, std::string>& outcome, char letter) {
  // A refusal or failed step is the whole message, marked failed.
  if (!outcome) return DriveEject{outcome.error(), true};
  const EjectReport& report = *outcome;
  // A report with letter 0 falls back to the requested letter: e.g. a verified eject of 'E' gives
  // "E: ejected and verified: the drive letter is gone".
  std::string message =
      strprintf("%c: %s", report.letter ? report.letter : letter,
                report.verified ? "ejected and verified: the drive letter is gone"
                                : "NOT VERIFIED: Windows accepted the request but the drive letter is "
                                  "still present");
  // Each step goes on its own line, indented four blanks.
  for (const std::string& step : report.steps) message += "\n    " + step;
  return DriveEject{std::move(message), !report.verified};
}

void run_eject_job(JobSender<DriveEvent> sender, char letter, ui::Context ctx) {
  // The window never forces an eject: a volume Windows calls fixed is refused by the engine.
  auto outcome = guarded_text("eject", [&] { return call_eject(letter, false); });
  deliver(sender, DriveEvent(eject_event(outcome, letter)), ctx);
}

void run_volume_list_job(JobSender<std::vector<platform::VolumeInfo>> sender, ui::Context ctx) {
  std::vector<platform::VolumeInfo> volumes;
  try {
    volumes = call_lister();
  } catch (...) {
    return;  // the channel disconnects; the list on screen stays as it was
  }
  deliver(sender, std::move(volumes), ctx);
}

}  // namespace tarvo
