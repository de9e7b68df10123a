// The right-hand column of the Review stage: the selected finding's kind, both paths with their drive
// letters, how close the copies are, the chunk map, and the buttons its kind allows. Buttons only store a
// request for the confirmation dialog; the one immediate effect is copying the two paths.
#include "gui/review/review_parts.hpp"
#include "gui/shell/helpers.hpp"
#include "telemetry/status.hpp"

namespace tarvo::review {

namespace {

constexpr ui::Color kDryRunText{240, 190, 90};
constexpr ui::Color kDryRunFill{52, 40, 16};

std::string bracket_letter(const FileRec& file) {
  if (!file.volume) return "?";
  std::string out;
  append_utf8(out, *file.volume);
  return out + ":";
}

void draw_dry_run_note() {
  ui::label(
      "DRY RUN \xE2\x80\x94 these buttons change nothing. Untick \"dry run\" in the toolbar to apply, or "
      "press "
      "Accept in Library to record a library decision.",
      {.size = 10.5f, .color = kDryRunText});
}

void draw_chunk_map(const Finding& finding, const FileRec& keep, const FileRec& other) {
  if (keep.chunk_set && other.chunk_set) {
    ui::space(6);
    ui::label("chunk map (green: also in the other copy)", {.size = 10.0f, .color = ui::colors::grey});
    draw_chunk_strip(keep.chunks, *other.chunk_set);
    draw_chunk_strip(other.chunks, *keep.chunk_set);
    return;
  }
  ui::space(4);
  ui::label(
      finding.kind == FindingKind::Exact
          ? "byte-identical: there is nothing inside these two files to compare, so there is nothing to "
            "merge. Merge applies to near-matches, which appear only after a near-duplicate scan."
          : "turn on the deep pass to see the chunk map",
      {.size = 10.5f, .color = ui::colors::grey});
}

void draw_merge_action(AppState& state, const Finding& finding) {
  if (ui::button(
          state.dry_run ? "Merge -> preview" : "Merge -> write .union file",
          {.hover = "Writes the union beside the kept file. Neither original is modified. Conflict markers "
                    "appear only where both sides changed the same region. This is a merge, not a delete: "
                    "both originals remain."}))
    state.pending = MergeGroup{finding};
  if (finding.kind == FindingKind::Contains)
    ui::label("Nothing to add: the kept file already holds everything the other has.",
              {.size = 10.5f, .color = ui::colors::grey});
}

void draw_removal_actions(AppState& state, const Finding& finding) {
  const bool allowed = !finding.cross_volume;
  if (!allowed) {
    ui::label(
        "PROTECTED: these copies are on different volumes. Tarvo treats that as backup redundancy and does "
        "not remove it from this screen. Use Compare \xE2\x86\x92 Mirror only when you intend to make one "
        "side match the other.",
        {.size = 10.5f, .color = ui::colors::orange});
    ui::space(4);
  }
  const std::string extras = std::to_string(finding.others.size());
  const char* suffix = state.dry_run ? " \xE2\x80\x94 dry run" : "";
  std::optional<RemovalMode> chosen;
  if (ui::button(
          "Remove " + extras + " extra copy(ies) to Recycle Bin" + suffix,
          {.enabled = allowed,
           .hover =
               "Frees the space and leaves the file restorable in the Windows Recycle Bin. The kept copy "
               "is never touched. Each file is re-hashed immediately before it is removed; a file that "
               "changed since the scan is refused.",
           .disabled_hover = "a copy on another drive is treated as a backup. Tarvo will not delete it here.",
           .fill = ui::colors::red}))
    chosen = RemovalMode::Recycle;
  if (ui::button(
          "Quarantine " + extras + " extra copy(ies)" + suffix,
          {.enabled = allowed,
           .hover = "Moves the extra copies into .tarvo-quarantine beside the kept file. This is reversible, "
                    "but it does not free disk space until you empty that folder.",
           .disabled_hover = "moving a backup copy aside is still a destructive choice; Tarvo leaves it "
                             "alone."}))
    chosen = RemovalMode::Quarantine;
  if (ui::button(
          std::string("Hard-link extras (reclaims space now)") + suffix,
          {.enabled = allowed,
           .hover = "Replaces each extra copy with a hard link. Both paths keep working and the bytes are "
                    "freed, but only one copy is stored. Undo can only unlink.",
           .disabled_hover = "these copies are on different volumes; a copy on another drive is a backup, "
                             "not a spare."}))
    chosen = RemovalMode::Hardlink;
  // A disabled button reports no click, so a protected group can never reach this point; checked again
  // because storing a removal of a backup would be the one unrecoverable mistake here.
  if (chosen && allowed) state.pending = RemoveGroup{finding, *chosen};
}

}  // namespace

void draw_finding_detail(AppState& state, const std::shared_ptr<const ScanResult>& result) {
  if (!state.selected_finding) {
    ui::label("DETAIL", {.size = 11.0f, .color = ui::colors::grey});
    ui::space(6);
    ui::label(
        "Select a finding. Identical copies can be reclaimed; near-matches can be merged so that nothing is "
        "lost.",
        {.size = 11.5f, .color = ui::colors::grey});
    return;
  }
  const Finding* found = find_finding(result, *state.selected_finding);
  // A handled finding counts as gone: its copies were dealt with, and offering its buttons again would act on
  // files that are no longer there.
  if (!found || state.handled_findings.contains(found->id)) {
    // Or a new result replaced the one it came from.
    state.selected_finding.reset();
    return;
  }
  // A copy: the buttons below store it, and the result must not be borrowed past this frame.
  const Finding finding = *found;
  const KindLook& look = kind_look(finding.kind);

  ui::label("DETAIL", {.size = 11.0f, .color = ui::colors::grey});
  ui::space(4);
  ui::label(look.name, {.size = 14.0f, .color = look.color, .strong = true});
  ui::label(look.sentence, {.size = 11.0f, .color = ui::colors::grey});
  ui::space(6);

  const FileRec* keep = kept_file(*result, finding);
  const FileRec* other = first_other_file(*result, finding);
  if (!keep || !other) {
    // Only a damaged result gets here; offering actions on files it cannot name would be guesswork.
    ui::label("this finding names files that are not in the result; rescan to rebuild it",
              {.size = 10.5f, .color = ui::colors::orange});
    return;
  }
  draw_caption("keep [" + bracket_letter(*keep) + "]", path_text(keep->path));
  draw_caption("other [" + bracket_letter(*other) + "]", path_text(other->path));

  ui::space(8);
  ui::label(strprintf("similarity %.0f%%   gains %s   unique here %s",
                      static_cast<double>(finding.similarity) * 100.0,
                      format_size(finding.gain_bytes).c_str(), format_size(finding.keep_only_bytes).c_str()),
            {.size = 11.0f, .color = ui::colors::light});
  draw_chunk_map(finding, *keep, *other);

  ui::space(10);
  ui::separator();
  ui::space(6);
  if (state.dry_run) {
    ui::begin_frame({.margin = ui::Margin::all(6), .fill = kDryRunFill, .radius = 3});
    draw_dry_run_note();
    ui::end_frame();
    ui::space(4);
  }

  if (finding.kind == FindingKind::Exact)
    draw_removal_actions(state, finding);
  else
    draw_merge_action(state, finding);

  ui::space(6);
  if (ui::button(
          "Copy both paths",
          {.hover = "Copies the kept file path and the other copy path, one per line. Paths only: no file "
                    "contents are copied, and nothing on disk is changed."})) {
    ui::set_clipboard_text("keep:  " + path_text(keep->path) + "\nother: " + path_text(other->path));
    set_status_str(state, "paths copied", false);
  }
}

}  // namespace tarvo::review
