// Feedback bundles: what the user sends about the program, written locally into a folder of its own and
// copied to the operator inbox when one is found. Nothing is uploaded. Also the anonymous diagnosis state,
// which describes a result that looks wrong by counts and flags alone.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.hpp"
#include "json/json.hpp"

namespace tarvo {

struct ScanResult;
struct CompareReport;

// ---- request and report ----

// The kinds of feedback, in this order; screens keep the index, requests carry the name.
enum class FeedbackKind : uint8_t { Bug = 0, Idea = 1, Praise = 2, Question = 3 };
inline constexpr std::array<std::string_view, 4> FEEDBACK_KIND_NAMES = {"bug", "idea", "praise", "question"};
// The name of kind index `index`; any index above 3 reads as "question".
std::string_view feedback_kind_name(uint64_t index);

// One piece of feedback as the window or the anonymous diagnosis hands it over.
struct FeedbackRequest {
  std::string message;
  std::string kind;   // "bug", "idea", "praise" or "question"
  std::string view;   // the name of the window's view
  json::Value state;  // the window's state the sender chose to describe
  uint64_t roots = 0;
  bool include_screenshot = false;
  bool include_diagnostics = false;
  bool deep = false;
  bool dry_run = true;
};

inline constexpr uint64_t FEEDBACK_STATE_LIMIT_BYTES = 32768;
inline constexpr uint64_t FEEDBACK_STATE_PREVIEW_BYTES = 16384;
inline constexpr size_t FEEDBACK_MESSAGE_LIMIT_CHARS = 4000;
inline constexpr uint64_t FEEDBACK_LOG_TAIL_BYTES = 2097152;
inline constexpr int FEEDBACK_NAME_ATTEMPTS = 1000;
inline constexpr const char* FEEDBACK_BUILD = "cc722bb93";

// The state as it goes into the report, and the note that says why it differs from the caller's.
struct FittedState {
  json::Value state;
  std::optional<std::string> note;
};

// The caller's state when its compact JSON is at most 32768 bytes; otherwise an object that keeps a preview
// of its start (never cut inside a character) and its full size.
FittedState fit_feedback_state(const json::Value& state);
// The "report.json" object, every object's members in byte order of their keys. Cannot fail.
json::Value build_feedback_report(const FeedbackRequest& request, const json::Value& fitted_state,
                                  uint64_t created_at, const std::vector<std::string>& notes);
// Writes "report.json" into `bundle` (created or replaced), pretty-printed and ending in one newline.
Status write_feedback_report(const fs::path& bundle, const json::Value& report);

// ---- bundle ----

// A picture of the window: RGBA, rows top to bottom.
struct CapturedFrame {
  std::vector<uint8_t> pixels;
  uint32_t width = 0;
  uint32_t height = 0;
};

// Where a saved feedback bundle went.
struct FeedbackOutcome {
  fs::path folder;
  fs::path report_path;
  std::optional<fs::path> screenshot_path;
  std::optional<fs::path> inbox_copy;
  // Why an operator inbox that was named or found did not receive a copy (the note the report also holds);
  // none when there was no inbox or the copy succeeded.
  std::optional<std::string> inbox_failure;
};

// The feedback folder: "feedback" in TARVO_DATA_DIR, else in "Tarvo" of LOCALAPPDATA, else in "tarvo" of
// XDG_STATE_HOME, else in "Tarvo" of the local application-data folder (XDG_DATA_HOME, ~/.local/share);
// never in a shared temporary folder. None when no such folder can be named. Creates nothing; the folder
// and its bundles are created private to the user.
std::optional<fs::path> resolve_feedback_dir();

// Writes one bundle: refuses a blank or over-long message and an unknown kind before anything touches the
// disk, then writes the screenshot and log tail (when agreed and available), "README.txt" and "report.json"
// into a new folder of the feedback folder and copies it to the operator inbox when one is found.
Result<FeedbackOutcome> save_feedback(FeedbackRequest request, std::optional<CapturedFrame> frame);

// The steps of `save_feedback` with every place given; `inbox` is what `find_operator_inbox` found.
Result<FeedbackOutcome> write_feedback_bundle(const fs::path& feedback_dir, FeedbackRequest request,
                                              std::optional<CapturedFrame> frame,
                                              const std::optional<fs::path>& inbox, const fs::path& log_path);

// The PNG bytes of `frame` (8-bit RGBA, fast compression, adaptive filters), or nothing with a note appended
// to `notes` saying why no picture goes into the bundle.
std::optional<std::string> encode_screenshot(const std::optional<CapturedFrame>& frame,
                                             std::vector<std::string>& notes);
// The last 2 MiB of the log at `log_path`, starting at a line boundary when it was cut, or nothing with a
// note appended to `notes`.
std::optional<std::string> read_log_tail(const fs::path& log_path, std::vector<std::string>& notes);
// Creates the feedback folder and one new, exclusively created bundle folder "{seconds}-{8 hex digits}"
// inside it.
Result<fs::path> create_bundle_folder(const fs::path& feedback_dir);
// The text of "README.txt" for a bundle made at `created_at` of normalized kind `kind`.
std::string feedback_readme_text(uint64_t created_at, std::string_view kind, bool screenshot_written,
                                 bool log_written);
Status write_feedback_readme(const fs::path& bundle, uint64_t created_at, const FeedbackRequest& request,
                             bool screenshot_written, bool log_written);

// ---- operator inbox ----

// TARVO_FEEDBACK_INBOX when set, else the first "feedback-inbox" folder in the executable's folder or one of
// its 5 nearest ancestors that belongs to the user or root and that others cannot write into (a program run
// from under a shared folder must not hand its bundles to a folder someone else made); nothing otherwise.
// Looks only.
std::optional<fs::path> find_operator_inbox();
// The same search starting at `start` instead of the executable's folder.
std::optional<fs::path> find_operator_inbox_from(const std::optional<fs::path>& start);
// Copies `bundle` into a new folder of `inbox` named like it (or with "-1" ... "-999" added). Nothing on a
// failure: the reason is appended to `notes` and "report.json" of the local bundle is written again with it.
std::optional<fs::path> copy_bundle_to_inbox(const fs::path& bundle, const fs::path& inbox,
                                             const FeedbackRequest& request, const json::Value& fitted_state,
                                             uint64_t created_at, std::vector<std::string>& notes);
// Copies the content of folder `source` into the existing folder `target`: folders (not links to them) are
// created anew and copied in turn, everything else is copied as a file. The first failure ends the copy.
Status copy_folder_tree(const fs::path& source, const fs::path& target);

// ---- anonymous diagnosis ----

inline constexpr const char* DIAGNOSIS_MESSAGE =
    "Anonymous diagnosis requested from Tarvo: this result looks wrong.";

// What the diagnosis is made from, read off the window's state.
struct DiagnosisInputs {
  std::string view;   // the view's name
  uint8_t pivot = 0;  // grouping of the findings list: 0 Nothing, 1 Kind, 2 Folder, 3 Extension
  bool deep = false;  // near-duplicate switch
  bool dry_run = true;
  std::string findings_filter;
  uint64_t roots = 0;
  std::optional<std::string> last_action;
  std::optional<std::string> last_failure;
  const ScanResult* scan = nullptr;
  const CompareReport* compare = nullptr;
};

// The diagnosis state: counts, flags and fixed names only. `last_action` and `last_failure` go in with every
// path masked (see mask_path_words).
json::Value build_diagnosis_state(const DiagnosisInputs& in);
// The request of an anonymous diagnosis: kind "bug", the fixed message, no screenshot and no log.
FeedbackRequest build_diagnosis_request(const DiagnosisInputs& in);
// `text` with every word that holds a path separator or a drive prefix (and the words that follow it up to
// the end of its clause, since a name may hold blanks) replaced by one "<path>".
std::string mask_path_words(std::string_view text);

}  // namespace tarvo
