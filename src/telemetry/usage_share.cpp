#include <cerrno>

#include "json/json.hpp"
#include "platform/platform.hpp"
#include "telemetry/telemetry.hpp"
#include "telemetry/usage_summary.hpp"

namespace tarvo::telemetry {
namespace {

Error sys_cause(const platform::SysError& e, std::string message) {
  return e.to_error().with_context(std::move(message));
}

}  // namespace

std::optional<fs::path> usage_share_dir() {
  // Unlike a feedback bundle, the share never searches for an inbox beside the program: its second choice is
  // a fixed folder that it may create.
  if (auto inbox = platform::env_nonempty("TARVO_FEEDBACK_INBOX")) return path_from_utf8(*inbox) / "usage";
  if (auto local = platform::local_app_data_dir()) return *local / "Tarvo" / "feedback-inbox" / "usage";
  return std::nullopt;
}

std::string usage_share_document(const UsageSummary& s) {
  json::Writer w(json::Style::Pretty);
  // Keys in sorted order; the document holds counts only: no session id, field, path or report line.
  w.begin_object();
  w.key("app");
  w.string(TARVO_VERSION);
  w.key("by_event");
  w.begin_object();
  for (const auto& [name, count] : s.by_event) {
    w.key(name);
    w.u64(count);
  }
  w.end_object();
  w.key("enabled");
  w.boolean(s.enabled);
  w.key("events");
  w.u64(s.events);
  w.key("first_at");
  w.i64_or_null(s.first_at);
  w.key("generated_at");
  w.i64(s.generated_at);
  w.key("last_at");
  w.i64_or_null(s.last_at);
  w.key("os");
  w.string(platform::os_name());
  w.key("schema");
  w.string("tarvo.usage-share/1");
  w.key("sessions");
  w.u64(s.sessions);
  w.end_object();
  return w.take();
}

Result<fs::path> share_anonymous_usage() {
  // The operator's own inbox keeps its ordinary access rules so that the operator can collect the file; the
  // fallback under the user's data folder is the user's alone.
  const bool operator_inbox = platform::env_nonempty("TARVO_FEEDBACK_INBOX").has_value();
  return share_anonymous_usage_in(usage_share_dir(), !operator_inbox);
}

Result<fs::path> share_anonymous_usage_in(const std::optional<fs::path>& folder, bool private_folder) {
  // The summary comes first and whatever the opt-in says: sharing what was kept is possible with metrics off.
  const UsageSummary summary = summarize_usage(resolve_usage_dir());
  if (!folder)
    return fail(
        "the folder for the operator inbox could not be found. Fix: set TARVO_FEEDBACK_INBOX to a folder you "
        "can "
        "write to, then share again.");
  if (auto made = private_folder ? platform::create_private_dirs(*folder) : platform::create_dirs(*folder);
      !made)
    return fail(sys_cause(made.error(), "creating the anonymous usage inbox " + path_text(*folder) +
                                            ". Fix: choose a writable folder with TARVO_FEEDBACK_INBOX, then "
                                            "share again."));
  const std::string document = usage_share_document(summary);
  const uint64_t secs = platform::unix_seconds(platform::system_now());
  for (int attempt = 0; attempt < USAGE_SHARE_ATTEMPTS; ++attempt) {
    const fs::path path = *folder / path_from_utf8(strprintf("usage-%llu-%02d.json",
                                                             static_cast<unsigned long long>(secs), attempt));
    auto file = platform::open_file(path, private_folder ? platform::OpenMode::CreateExclusivePrivate
                                                         : platform::OpenMode::CreateExclusive);
    if (!file) {
      if (file.error().code == EEXIST) continue;
      return fail(sys_cause(file.error(), "writing the anonymous usage report to " + path_text(path) +
                                              ". The file was not created."));
    }
    auto written = file->write_all(document);
    if (written) written = file->close();
    if (!written) {
      // The name was ours alone (created exclusively), so removing it cannot touch another writer's file.
      *file = platform::File();
      (void)platform::remove_file(path);
      return fail(written.error().to_error());
    }
    return path;
  }
  return fail("could not find a free anonymous usage filename in " + path_text(*folder) +
              ". Nothing was written.");
}

Status clear_usage_data() {
  std::optional<fs::path> dir = resolve_usage_dir();
  if (!dir) return {};
  for (const char* name : {"usage.jsonl", "usage.1.jsonl"}) {
    const fs::path path = *dir / path_from_utf8(name);
    if (auto gone = platform::remove_file(path); !gone && gone.error().code != ENOENT)
      return fail(
          sys_cause(gone.error(), "could not delete " + path_text(path) +
                                      ". Fix: close any program that has it open, then clear again."));
  }
  return {};
}

}  // namespace tarvo::telemetry
