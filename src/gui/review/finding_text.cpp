// How one finding reads on screen: kind names, colours and sentences, file display texts, group keys and the
// texts of a findings row.
#include <algorithm>

#include "gui/review/review_parts.hpp"
#include "gui/shell/helpers.hpp"

namespace tarvo::review {

namespace {

constexpr KindLook kKinds[] = {
    {"exact", ui::colors::green, "byte-identical \xE2\x80\x94 reclaimable without merging"},
    {"contains", ui::colors::grey, "everything in the other copy is already here"},
    {"extends", ui::colors::orange, "the other copy holds content this one lacks"},
    {"diverged", ui::colors::red, "each side holds content the other lacks \xE2\x80\x94 merge both ways"},
    {"similar", ui::colors::blue, "substantially similar, neither contains the other"},
};

constexpr std::string_view kNoExtension = "(no extension)";

std::string extension_key(const fs::path& path) {
  if (!path.has_filename()) return std::string(kNoExtension);
  const std::string name = path_text(path.filename());
  if (name == "..") return std::string(kNoExtension);
  const size_t dot = name.rfind('.');
  // A leading dot alone marks a hidden file (.profile), not an extension.
  if (dot == std::string::npos || dot == 0) return std::string(kNoExtension);
  return to_lower_unicode(std::string_view(name).substr(dot + 1));
}

}  // namespace

const KindLook& kind_look(FindingKind kind) {
  const auto i = static_cast<size_t>(kind);
  // A kind outside the table can only come from a damaged record; it reads as the last, most neutral one.
  return kKinds[std::min(i, std::size(kKinds) - 1)];
}

const FileRec* file_at(const ScanResult& result, uint64_t index) {
  return index < result.files.size() ? &result.files[index] : nullptr;
}

const FileRec* kept_file(const ScanResult& result, const Finding& finding) {
  return file_at(result, finding.keep);
}

const FileRec* first_other_file(const ScanResult& result, const Finding& finding) {
  return finding.others.empty() ? nullptr : file_at(result, finding.others.front());
}

std::string path_display_text(const FileRec& file) {
  if (file.path.has_filename()) return one_line_name(path_text(file.path.filename()));
  return one_line_name(path_text(file.path));
}

std::string volume_label(const FileRec& file) {
  if (!file.volume) return "?:";
  std::string out;
  append_utf8(out, *file.volume);
  out += ':';
  return out;
}

uint64_t finding_size(const Finding& finding) {
  return std::max(finding.reclaim_bytes, finding.gain_bytes);
}

Grouping grouping_of(const AppState& state) {
  // An unknown stored value lists without grouping rather than inventing a key.
  return state.findings_pivot <= 3 ? static_cast<Grouping>(state.findings_pivot) : Grouping::None;
}

std::string finding_group_key(Grouping grouping, const std::vector<FileRec>& files, uint64_t keep,
                              FindingKind kind) {
  switch (grouping) {
    case Grouping::None:
      return {};
    case Grouping::Relationship:
      return std::string(kind_look(kind).name);
    case Grouping::Folder:
      if (keep >= files.size()) return {};
      return path_text(files[keep].path.parent_path());
    case Grouping::Extension:
      if (keep >= files.size()) return std::string(kNoExtension);
      return extension_key(files[keep].path);
  }
  return {};
}

std::string finding_row_button_text(const Finding& finding) {
  const double percent = static_cast<double>(finding.similarity) * 100.0;
  // printf rounds an exact half to the even neighbour, which is the rounding this column promises.
  return strprintf("%-9s %3.0f%%  %9s", std::string(kind_look(finding.kind).name).c_str(), percent,
                   format_size(finding_size(finding)).c_str());
}

std::string finding_row_label(const ScanResult& result, const Finding& finding) {
  std::string out;
  auto side = [&out](const FileRec* file, size_t width) {
    if (!file) {
      out += "?: ?";
      return;
    }
    out += volume_label(*file);
    out += ' ';
    out += truncate_chars(path_display_text(*file), width);
  };
  side(kept_file(result, finding), 34);
  out += "  <-  ";
  side(first_other_file(result, finding), 28);
  if (finding.cross_volume) out += "   [different volumes \xE2\x80\x94 protected backup]";
  return out;
}

std::string finding_row_hover(const ScanResult& result, const Finding& finding) {
  const FileRec* keep = kept_file(result, finding);
  const FileRec* other = first_other_file(result, finding);
  std::string out(kind_look(finding.kind).sentence);
  out += '\n';
  out += describe_relation(finding);
  out += "\nkeep:  ";
  if (keep) out += path_text(keep->path);
  out += "\nother: ";
  if (other) out += path_text(other->path);
  return out;
}

}  // namespace tarvo::review
