// The outcome of a library pass as the Library view shows it: the status chips, the summary line, the intro
// shown before any pass, and the report of conventions, changed locations, moved and lost documents.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "gui/shell/helpers.hpp"
#include "gui/tools/library.hpp"

namespace tarvo {

namespace {

constexpr float kNoteSize = 10.5f;
constexpr float kKeySize = 11.0f;
constexpr float kPathSize = 10.0f;
constexpr float kIntroTitleSize = 20.0f;
constexpr size_t kConventionsShown = 6;
constexpr size_t kDocumentsShown = 20;
constexpr size_t kPathsPerDocument = 2;
constexpr size_t kKeyWidth = 28;
// Between the key column and the count, as between any two items of a row.
constexpr float kColumnGap = 8.0f;

void note(std::string_view text, ui::Color color = ui::colors::grey) {
  ui::label(text, {.size = kNoteSize, .color = color});
}

void path_line(std::string_view text, ui::Color color) {
  ui::label(text, {.size = kPathSize, .color = color, .mono = true});
}

}  // namespace

void draw_library_status_counts(const LibraryReport& r) {
  draw_status_chip(r.new_.size(), "new", ui::colors::blue);
  draw_status_chip(r.changed.size(), "changed", ui::colors::orange);
  draw_status_chip(r.moved.size(), "moved", ui::colors::orange);
  draw_status_chip(r.lost.size(), "lost", ui::colors::red);
  draw_status_chip(r.stable.size(), "stable", ui::colors::green);
  draw_status_chip(r.absent.size(), "absent", ui::colors::grey);
  ui::label(format_grouped(r.aliases) + " aliases", {.color = ui::colors::grey, .wrap = false});
}

void draw_library_summary_line(const LibraryOutcome& o) {
  ui::label(strprintf("%s documents · %s paths · policy %s · %s", format_grouped(o.documents).c_str(),
                      format_grouped(o.paths).c_str(), canonical_policy_name(o.policy),
                      format_duration_ms(o.elapsed_ms).c_str()),
            {.size = kNoteSize, .color = ui::colors::grey, .wrap = false});
  ui::label(strprintf("· hashed %llu, reused %llu", static_cast<unsigned long long>(o.hashed),
                      static_cast<unsigned long long>(o.reused)),
            {.size = kNoteSize, .color = ui::colors::grey, .wrap = false});
}

void draw_library_intro() {
  ui::label("The library remembers", {.size = kIntroTitleSize, .color = ui::colors::grey});
  ui::space(8);
  ui::label(
      "Dedupe each drive separately and the same documents come back when you compare them, under different "
      "folders. Add both drives here, Check, then Accept: the next check reports 0 new and 0 changed.",
      {.color = ui::colors::grey});
  ui::space(4);
  note(
      "STORED / ALIASES are copies whose content is already held elsewhere - named, not presented as new "
      "work. A "
      "drive that is not attached is ABSENT, never LOST.");
}

// The key column is as wide as kKeyWidth characters of the monospace font take on screen, so the counts line
// up also under keys whose letters are wider than one cell (Han, Kana, Hangul). The key is padded with as
// many blanks as fit in that width, and what is left of the column becomes space before the count. A text
// takes its width rounded up to a whole point, as the toolkit lays it out.
void draw_folder_convention_row(const FolderConvention& c) {
  const ui::TextStyle style{.size = kKeySize, .mono = true};
  const float blank = ui::text_width(" ", style);
  const float column = blank * static_cast<float>(kKeyWidth);
  std::string key = c.key;
  float width = ui::text_width(key, style);
  if (width < column && blank > 0) {
    // The small allowance keeps rounding from costing a whole blank.
    const auto blanks = static_cast<size_t>((column - width) / blank + 0.01f);
    key.append(blanks, ' ');
    width = ui::text_width(key, style);
  }
  ui::begin_row({.spacing = 0});
  ui::label(key, {.size = kKeySize, .color = ui::colors::light, .mono = true, .wrap = false});
  ui::space(std::max(0.0f, std::ceil(column) - std::ceil(width)) + kColumnGap);
  ui::label(format_grouped(c.count) + " documents",
            {.size = kNoteSize, .color = ui::colors::grey, .wrap = false});
  ui::end_row();
  ui::label("    e.g. " + path_text(c.example), {.size = kPathSize, .color = ui::colors::grey});
}

void draw_library_report(const LibraryReport& r) {
  if (r.conventions.size() > 1) {
    note("COMPETING FOLDER CONVENTIONS");
    for (size_t i = 0; i < r.conventions.size() && i < kConventionsShown; ++i)
      draw_folder_convention_row(r.conventions[i]);
    const uint64_t all =
        std::accumulate(r.conventions.begin(), r.conventions.end(), uint64_t{0},
                        [](uint64_t sum, const FolderConvention& c) { return sum + c.count; });
    const FolderConvention& top = r.conventions.front();
    note(strprintf("the majority is '%s' (%s of %s); that is what 'canonical: layout' picks", top.key.c_str(),
                   format_grouped(top.count).c_str(), format_grouped(all).c_str()));
    ui::space(8);
  }
  if (!r.changed.empty()) {
    note("CHANGED LOCATIONS");
    for (size_t i = 0; i < r.changed.size() && i < kDocumentsShown; ++i) {
      const ChangedDocument& d = r.changed[i];
      for (size_t j = 0; j < d.added.size() && j < kPathsPerDocument; ++j)
        path_line("+ " + path_text(d.added[j]), ui::colors::orange);
      for (size_t j = 0; j < d.removed.size() && j < kPathsPerDocument; ++j)
        path_line("- " + path_text(d.removed[j]), ui::colors::red);
    }
    ui::space(8);
  }
  if (!r.moved.empty()) {
    note("MOVED");
    for (size_t i = 0; i < r.moved.size() && i < kDocumentsShown; ++i)
      path_line(path_text(r.moved[i].from) + "  ->  " + path_text(r.moved[i].to), ui::colors::light);
    ui::space(8);
  }
  if (!r.lost.empty()) {
    note("LOST — catalogued, and gone from a drive that was scanned", ui::colors::red);
    for (size_t i = 0; i < r.lost.size() && i < kDocumentsShown; ++i)
      path_line(path_text(r.lost[i].canonical), ui::colors::red);
  }
  if (r.new_.empty() && r.changed.empty() && r.moved.empty() && r.lost.empty())
    ui::label("No new, changed, moved or lost content in this pass.",
              {.size = 11, .color = ui::colors::grey});
}

}  // namespace tarvo
