// The confirmation dialog's body: rebuilt every frame from the pending action and the state, so its counts
// follow the result while it is open. It only sets its two flags; the shell clears the action and acts.
#include <algorithm>
#include <string>
#include <variant>

#include "gui/review/confirm.hpp"
#include "gui/shell/helpers.hpp"
#include "gui/shell/pending.hpp"
#include "gui/ui/ui.hpp"
#include "telemetry/status.hpp"

namespace tarvo {

namespace {

// Sizes in points: content width, heading, path and caution text, the gaps before the dry-run note
// and the buttons, the spinner, the bar and the counters.
constexpr float kWidth = 560.0f;
constexpr float kHeadingSize = 18.0f;
constexpr float kPathSize = 11.0f;
constexpr float kCautionSize = 10.5f;
constexpr float kDryRunGap = 6.0f;
constexpr float kButtonGap = 8.0f;
constexpr float kSpinnerSize = 14.0f;
constexpr float kBarWidth = 180.0f;
constexpr float kCounterSize = 11.0f;

constexpr const char* kRecycleCaution =
    "Recycle Bin is best-effort. On a network or encrypted mount with no bin, Windows can delete "
    "permanently; "
    "use Quarantine if that is not acceptable.";

// The words each removal mode puts into the dialog's sentences and primary buttons.
struct ModeWords {
  const char* verb;        // one group
  const char* word;        // all groups
  const char* one_button;  // primary button, one group
  const char* all_button;  // primary button, all groups
};

ModeWords mode_words(RemovalMode mode) {
  switch (mode) {
    case RemovalMode::Hardlink:
      return {"Hard-link", "hard-link", "Hard-link the copies", "Hard-link these groups"};
    case RemovalMode::Recycle:
      return {"Send to the Recycle Bin", "Recycle Bin", "Remove to Recycle Bin",
              "Remove these groups to Recycle Bin"};
    case RemovalMode::Quarantine:
    // Any mode not listed above gets the quarantine words.
    default:
      return {"Move to quarantine", "quarantine", "Move to quarantine", "Move these groups to quarantine"};
  }
}

void caution(std::string_view text) {
  ui::label(text, {.size = kCautionSize, .color = ui::colors::orange});
}

// Each body returns the primary button's label.
std::string body(const RemoveGroup& a, const ConfirmInputs& in) {
  const ModeWords w = mode_words(a.mode);
  // The count is of the finding's other copies; the kept file's path follows only when there is a
  // result and the keep index lies inside its files.
  ui::label(std::string(w.verb) + " " + std::to_string(a.finding.others.size()) + " extra copy(ies) of:");
  if (in.result && a.finding.keep < in.result->files.size())
    ui::label(path_text(in.result->files[a.finding.keep].path),
              {.size = kPathSize, .color = ui::colors::grey, .mono = true});
  switch (a.mode) {
    case RemovalMode::Quarantine:
      ui::label("This is reversible, but it does not free space until you empty .tarvo-quarantine.");
      break;
    case RemovalMode::Hardlink:
      ui::label("Both paths keep working; only one copy of the bytes is stored.");
      break;
    case RemovalMode::Recycle:
      ui::label("The kept copy is untouched. The extras stay restorable in the Windows Recycle Bin.");
      caution(kRecycleCaution);
      break;
  }
  return w.one_button;
}

// Recomputed every frame, so the count drops as groups become handled while the dialog is open.
std::string body(const RemoveAllGroups& a, const ConfirmInputs& in) {
  const ModeWords w = mode_words(a.mode);
  ui::label("Apply " + std::string(w.word) + " to every exact group (" +
            std::to_string(removable_group_count(in.result, in.handled)) + " group(s))?");
  if (a.mode == RemovalMode::Hardlink) {
    ui::label("Groups whose copies are on different volumes will fail and stay in place.");
  } else if (a.mode == RemovalMode::Recycle) {
    ui::label(
        "Every extra is re-hashed immediately before it is sent to the Recycle Bin. A file that changed "
        "since "
        "the scan is refused, not removed.");
    caution(kRecycleCaution);
  }
  return w.all_button;
}

std::string body(const MergeGroup& a, const ConfirmInputs&) {
  ui::label("Write the union of these two files?\n" + describe_relation(a.finding));
  ui::label(
      "The union is written beside the kept file as a new .union file. Neither original is modified or "
      "deleted.");
  return "Write the .union file";
}

std::string body(const MergeAllGroups&, const ConfirmInputs& in) {
  uint64_t near = 0;
  if (in.result)
    for (const Finding& f : in.result->findings) near += f.kind != FindingKind::Exact;
  ui::label("Write a .union file for all " + std::to_string(near) + " near-duplicate group(s)?");
  ui::label("Originals are not modified or deleted. Review each union before removing anything.");
  return "Write the .union files";
}

std::string body(const Mirror& a, const ConfirmInputs& in) {
  constexpr const char* kButton = "Apply the mirror";
  // Without a comparison there is nothing to plan, so the dialog only says so and the button keeps
  // its label.
  if (!in.compare_report) {
    ui::label("Compare the two folders first.");
    return kButton;
  }
  // Direction 0 copies left to right and 1 (ToLeft) right to left; the plan and the fallback text
  // both take source and target from it.
  const uint8_t direction = a.direction == CopyDirection::ToLeft ? 1 : 0;
  const MirrorEngine& engine = mirror_engine();
  // Either engine function missing means mirroring is off: the roots are named from the report and
  // nothing is planned.
  if (!engine.plan || !engine.run) {
    const CompareReport& r = *in.compare_report;
    const fs::path& source = direction == 0 ? r.left_root : r.right_root;
    const fs::path& target = direction == 0 ? r.right_root : r.left_root;
    ui::label("Make " + path_text(target) + " an exact mirror of " + path_text(source) + "?");
    ui::label("Mirroring is not available in this build. Apply changes nothing.", {.color = ui::colors::red});
    return kButton;
  }
  // The plan is rebuilt every frame from the report and the hidden-file choice, so its counts
  // follow both.
  const MirrorPlan plan = engine.plan(*in.compare_report, direction, in.include_hidden);
  ui::label("Make " + path_text(plan.target_root) + " an exact mirror of " + path_text(plan.source_root) +
            "?");
  ui::label("Copy " + std::to_string(plan.items.size()) + " missing path(s) (" +
            format_size(plan.copy_bytes) + "), then remove " + std::to_string(plan.extras.size()) +
            " path(s) that exist only in the target (" + format_size(plan.extra_bytes) + ").");
  // With conflicts the red warning takes the place of the description of what applying does.
  if (!plan.conflicts.empty()) {
    ui::label(std::to_string(plan.conflicts.size()) +
                  " same-path file(s) differ. A mirror never overwrites; those paths must be resolved first.",
              {.color = ui::colors::red});
  } else {
    ui::label(
        "Copies are verified first. Target-only paths are then sent to the Recycle Bin. This is one-way: the "
        "source is truth and is not changed.");
  }
  return kButton;
}

}  // namespace

uint64_t removable_group_count(const ScanResult* result, const std::unordered_set<uint64_t>& handled) {
  if (!result) return 0;
  uint64_t n = 0;
  // A finding counts when make_removal_group, given the handled set, yields a group for it.
  for (const Finding& f : result->findings) n += make_removal_group(f, result->files, handled).has_value();
  return n;
}

void draw_confirm_body(const ConfirmInputs& in, ConfirmFlags& flags) {
  ui::fix_content_width(kWidth);
  ui::begin_focus_ring();
  ui::begin_row();
  ui::label("CONFIRM", {.size = kHeadingSize, .color = ui::colors::blue, .strong = true, .wrap = false});
  // The top Cancel is pushed to the row's right edge by its own width, measured under the same id
  // it is drawn with.
  ui::align_right(ui::button_width("Cancel", {.id = "confirm-cancel-top"}));
  if (ui::button("Cancel", {.id = "confirm-cancel-top"})) flags.keep_open = false;
  // Read right after the top Cancel because last_button_focused only tells about the latest
  // button; the bottom Cancel is added in below.
  bool cancel_focused = ui::last_button_focused();
  ui::end_row();

  // Each action alternative has its own body overload, which draws the text and returns the
  // primary label, so it runs before the buttons are drawn.
  const std::string primary = std::visit([&](const auto& a) { return body(a, in); }, in.action);

  if (in.dry_run) {
    ui::space(kDryRunGap);
    ui::label("DRY RUN IS ON. Choosing Apply turns it off; that is the only way this button changes a file.",
              {.color = ui::colors::yellow});
  }
  ui::space(kButtonGap);
  ui::begin_row();
  if (ui::button(primary, {.fill = ui::colors::blue, .default_focus = true})) flags.confirmed = true;
  if (ui::button("Cancel", {.id = "confirm-cancel"})) flags.keep_open = false;
  cancel_focused = cancel_focused || ui::last_button_focused();
  ui::end_row();
  // The ring spans the three buttons drawn since begin_focus_ring, and tab_steps moves the focus
  // among them.
  ui::end_focus_ring(in.tab_steps);
  // Enter goes where the focus ring is: a user who moved it to Cancel means Cancel.
  if (in.enter_pressed) {
    if (cancel_focused)
      flags.keep_open = false;
    else
      flags.confirmed = true;
  }
  // Escape clears keep_open whatever Enter did in the same frame.
  if (in.escape_pressed) flags.keep_open = false;
}

void draw_removal_progress(AppState& state, RemovalProgress& progress) {
  const uint64_t processed = progress.processed.load();
  // Total is held to at least 1 so the fraction never divides by zero; a removal with no items
  // shows 0 / 1.
  const uint64_t total = std::max<uint64_t>(progress.total, 1);
  const uint64_t removed = progress.removed.load();
  const uint64_t failed = progress.failed.load();
  const bool cancelled = progress.cancel.load();
  ui::begin_row({.wrap = true});
  if (!cancelled) ui::spinner(kSpinnerSize);
  ui::label(state.removal_label, {.color = ui::colors::blue, .strong = true, .wrap = false});
  // Clamped so that processed beyond total, say 5 of 4, fills the bar and no more.
  const double fraction = std::min(1.0, static_cast<double>(processed) / static_cast<double>(total));
  ui::progress_bar(static_cast<float>(fraction), "", {.width = kBarWidth});
  ui::label(strprintf("%llu / %llu \xC2\xB7 %llu removed \xC2\xB7 %llu failed",
                      static_cast<unsigned long long>(processed), static_cast<unsigned long long>(total),
                      static_cast<unsigned long long>(removed), static_cast<unsigned long long>(failed)),
            {.size = kCounterSize, .mono = true, .wrap = false});
  // Once cancelled, the spinner and this button are gone, so the status cannot be set twice; the
  // counters keep showing.
  if (!cancelled && ui::button("Cancel removal")) {
    progress.cancel = true;
    set_status_str(state, "stopping after the current file", false);
  }
  ui::end_row();
}

}  // namespace tarvo
