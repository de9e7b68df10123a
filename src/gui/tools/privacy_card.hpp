// The Privacy card of the "What now?" guide: the usage-metrics switch, the five buttons that act on what the
// program keeps about its use (view, clear and share the usage log, clear the scan cache, read the terms) and
// the usage report block. Every action runs at once on the window thread; outcomes go to the status message.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/shell/app_state.hpp"
#include "gui/ui/ui.hpp"
#include "telemetry/usage_summary.hpp"

namespace tarvo {

// The address "Read the terms" opens: the build setting TARVO_TERMS_PAGE_ADDRESS, unless a
// TermsPageAddressOverride is alive.
std::string terms_page_address();

// For tests: `terms_page_address()` gives `address` while the guard lives.
class TermsPageAddressOverride {
 public:
  explicit TermsPageAddressOverride(std::string address);
  ~TermsPageAddressOverride();
  TermsPageAddressOverride(const TermsPageAddressOverride&) = delete;
  TermsPageAddressOverride& operator=(const TermsPageAddressOverride&) = delete;

 private:
  std::optional<std::string> previous_;
};

// True for an address the browser may be handed: "http://" or "https://" (any letter case) followed by at
// least one character, with no white space or control character anywhere.
bool is_web_address(std::string_view address);

// The whole card, top to bottom: heading, the two paragraphs, the switch, the row of buttons and, when a
// usage report is held, the report block. This is what the guide's Privacy stage draws.
void draw_privacy_card(AppState& state, const ui::Context& ctx);

// The pieces the card lays out.
void draw_privacy_opt_in(AppState& state);
void draw_privacy_buttons(AppState& state);
void draw_privacy_report(const AppState& state);

// The lines of the report block for a summary: with events, its first 8 report lines; without, "No usage
// events recorded on this machine." followed by the lines that say something went wrong (no storage, bad
// lines, an unreadable log), so a failure is never hidden behind "nothing recorded".
std::vector<std::string> privacy_report_lines(const telemetry::UsageSummary& summary);

}  // namespace tarvo
