/*
 * Draws the Privacy card and runs its actions at once. The opt-in switch writes the preference
 * through telemetry and updates state only when that succeeds. The buttons summarise, clear or
 * share the usage log, clear the scan cache, or open the terms page. Each outcome goes through
 * set_status. draw_privacy_card compares the status before and after these pieces and echoes a new
 * message inside the card. The terms address comes from a build macro, unless a function-local
 * override set by TermsPageAddressOverride is present. is_web_address decides what may be handed
 * to the browser.
 */
#include "gui/tools/privacy_card.hpp"

#include <algorithm>

#include "hash/hash.hpp"
#include "platform/dialogs.hpp"
#include "telemetry/status.hpp"
#include "telemetry/telemetry.hpp"

#ifndef TARVO_TERMS_PAGE_ADDRESS
// Used only when the build does not define the macro.
#define TARVO_TERMS_PAGE_ADDRESS "https://tarvo.app/terms"
#endif

namespace tarvo {

namespace {

constexpr float kHeadingSize = 18.0f;
constexpr float kNoteSize = 10.5f;
// The report block shows at most this many lines; a refused address is cut to the character count
// below when quoted in the status.
constexpr size_t kReportLinesShown = 8;
constexpr size_t kAddressShownChars = 80;

constexpr const char* kHeading = "Privacy \u2014 anonymous usage";
constexpr const char* kUsageParagraph =
    "Off by default. When enabled, Tarvo stores counts and function names on this machine only: no file "
    "names, "
    "paths, contents or credentials. There is no automatic network upload; an explicit operator-inbox share "
    "is "
    "available below.";
constexpr const char* kCacheParagraph =
    "A separate local hash cache stores paths, sizes, timestamps and BLAKE3 hashes so a second scan reads "
    "only "
    "changed files. It never leaves this machine. Clear it below or run `tarvo scan --no-cache`.";
constexpr const char* kOptInText = "Keep anonymous usage metrics on this machine";
constexpr const char* kViewText = "View usage report";
constexpr const char* kClearText = "Clear local usage data";
constexpr const char* kShareText = "Share anonymous usage with operator";
constexpr const char* kCacheText = "Clear scan cache";
constexpr const char* kTermsText = "Read the terms";
constexpr const char* kShareHover =
    "Drops one small JSON file in the operator inbox. It contains only event names and counts \u2014 no file "
    "names, paths, contents, hashes, or account id. This is a file drop, not a network upload. The operator "
    "inbox is TARVO_FEEDBACK_INBOX or %LOCALAPPDATA%\\Tarvo\\feedback-inbox\\usage.";
constexpr const char* kNoEventsText = "No usage events recorded on this machine.";

// One value for the whole process, created on first use; empty means the build address is used.
std::optional<std::string>& address_override() {
  static std::optional<std::string> address;
  return address;
}

bool ascii_prefix_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && to_lower_ascii(text.substr(0, prefix.size())) == prefix;
}

void open_terms_page(AppState& state) {
  // Read on each click, so an override in force at that moment applies.
  const std::string address = terms_page_address();
  if (!is_web_address(address)) {
    // Only a web page is opened: any other address could make the desktop run a program or open a file.
    set_status(state,
               "the terms page was not opened: \"" + truncate_chars(address, kAddressShownChars) +
                   "\" is not a web address (http:// or https://)",
               true);
    return;
  }
  if (auto opened = platform::open_in_browser(address); !opened) {
    // The failure goes both to the log file and to the status line.
    telemetry::append_log_line("terms: could not start the browser: " + opened.error().to_error().chain());
    // Said in the window too: a button that does nothing visible looks broken.
    set_status(state,
               "the terms page could not be opened: no web browser could be started (" +
                   opened.error().to_error().chain() + ") - open " + address + " in a browser yourself",
               true);
  }
}

// Three outcomes: a failure gives an error status, Removed gives "cleared", and any other result
// reports the cache as already empty.
void clear_scan_cache(AppState& state) {
  auto cleared = clear_hash_cache();
  if (!cleared) {
    set_status(state, "could not clear scan cache: " + cleared.error().chain(), true);
  } else if (*cleared == ClearOutcome::Removed) {
    set_status_str(state, "scan cache cleared; the next scan re-reads candidates", false);
  } else {
    set_status_str(state, "scan cache was already empty", false);
  }
}

}  // namespace

std::string terms_page_address() {
  return address_override().value_or(TARVO_TERMS_PAGE_ADDRESS);
}

// Saves the value in force so nested guards unwind in reverse order. With guards A then B, B's
// destructor restores A's address and A's restores no override.
TermsPageAddressOverride::TermsPageAddressOverride(std::string address) : previous_(address_override()) {
  address_override() = std::move(address);
}

TermsPageAddressOverride::~TermsPageAddressOverride() {
  address_override() = previous_;
}

// rest becomes the scheme's length, 7 or 8, and is used only to reject an address that is nothing
// but the scheme.
bool is_web_address(std::string_view address) {
  size_t rest = 0;
  if (ascii_prefix_nocase(address, "http://"))
    rest = 7;
  else if (ascii_prefix_nocase(address, "https://"))
    rest = 8;
  else
    return false;
  if (address.size() == rest) return false;
  // Checks every byte, scheme included: space, tab, newline and every other byte up to 0x20, plus
  // DEL, reject the address. Bytes of 0x80 and above, such as UTF-8, pass.
  return std::none_of(address.begin(), address.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F;
  });
}

std::vector<std::string> privacy_report_lines(const telemetry::UsageSummary& summary) {
  std::vector<std::string> lines;
  // Without events, problem lines follow the fixed first line. With 10 problem lines, the resize
  // below keeps that line and 7 of them.
  if (summary.events == 0) {
    lines.push_back(kNoEventsText);
    lines.insert(lines.end(), summary.problem_lines.begin(), summary.problem_lines.end());
  } else {
    // With events, only the first min(8, n) report lines are copied, and problem lines are not
    // shown.
    lines.assign(summary.report_lines.begin(),
                 summary.report_lines.begin() +
                     static_cast<ptrdiff_t>(std::min(kReportLinesShown, summary.report_lines.size())));
  }
  if (lines.size() > kReportLinesShown) lines.resize(kReportLinesShown);
  return lines;
}

void draw_privacy_opt_in(AppState& state) {
  // A local copy, so the checkbox edits it rather than the state. The early return skips a frame
  // where nothing was clicked or the value ended the same.
  bool wanted = state.usage_opt_in;
  if (!ui::checkbox(kOptInText, wanted) || wanted == state.usage_opt_in) return;
  // Persisted first: on failure state.usage_opt_in keeps the old value.
  if (auto written = telemetry::write_usage_opt_in(wanted); !written) {
    // The box shows the stored state again on the next frame.
    set_status(state, "could not change usage setting: " + written.error().chain(), true);
    return;
  }
  state.usage_opt_in = wanted;
  push_log(state, std::string("anonymous usage metrics ") + (wanted ? "enabled" : "disabled"));
}

void draw_privacy_buttons(AppState& state) {
  ui::begin_row({.wrap = true});
  // Recomputed from disk on each click, then held in state until cleared.
  if (ui::button(kViewText)) state.usage_summary = telemetry::summarize_usage(telemetry::resolve_usage_dir());
  if (ui::button(kClearText)) {
    if (auto cleared = telemetry::clear_usage_data(); cleared) {
      // Dropping the held summary removes the report block.
      state.usage_summary.reset();
      set_status_str(state, "local usage data cleared", false);
    } else {
      set_status(state, "could not clear usage data: " + cleared.error().chain(), true);
    }
  }
  if (ui::button(kShareText, {.hover = kShareHover})) {
    // On success the value is the path of the dropped file.
    if (auto shared = telemetry::share_anonymous_usage(); shared)
      set_status(state, "anonymous usage shared with the operator: " + path_text(*shared), false);
    else
      set_status(state, "could not share anonymous usage: " + shared.error().chain(), true);
  }
  if (ui::button(kCacheText)) clear_scan_cache(state);
  if (ui::button(kTermsText)) open_terms_page(state);
  ui::end_row();
}

void draw_privacy_report(const AppState& state) {
  if (!state.usage_summary) return;
  ui::separator();
  const std::vector<std::string> lines = privacy_report_lines(*state.usage_summary);
  for (size_t i = 0; i < lines.size(); ++i) {
    // Only the no-events sentence is drawn at full size; every other line is a grey note.
    if (i == 0 && state.usage_summary->events == 0)
      ui::label(lines[i]);
    else
      ui::label(lines[i], {.size = kNoteSize, .color = ui::colors::grey});
  }
}

void draw_privacy_card(AppState& state, const ui::Context&) {
  ui::label(kHeading, {.size = kHeadingSize});
  ui::label(kUsageParagraph);
  ui::label(kCacheParagraph, {.size = kNoteSize, .color = ui::colors::grey});
  // Snapshot taken before the pieces run, so a status they set can be told apart from one already
  // showing.
  const std::optional<std::string> status_before = state.status_text;
  const MonoTime set_before = state.status_set_at;
  draw_privacy_opt_in(state);
  draw_privacy_buttons(state);
  // The card lies over the main window's toast (behind the guide's backdrop), so what its buttons report is
  // shown in the card as well, for as long as the toast shows it.
  if (state.status_text && (state.status_text != status_before || state.status_set_at != set_before))
    state.privacy_status_at = state.status_set_at;
  if (state.status_text && state.privacy_status_at == state.status_set_at)
    ui::label(*state.status_text,
              {.color = ui::readable_on(state.status_failed ? ui::colors::red : ui::colors::green,
                                        ui::colors::window_fill)});
  draw_privacy_report(state);
}

}  // namespace tarvo
