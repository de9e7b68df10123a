/*
 * Text helpers for lists and status lines: filter matching, one-line white-space normalisation
 * that masks paths, visible marks for control characters, refusal texts, finding relation labels
 * and frame-clock ages. normalize_whitespace walks the text with space_len_at to split it into
 * words, then passes each word to looks_like_path.
 */
#include <algorithm>
#include <chrono>
#include <vector>

#include "gui/shell/helpers.hpp"

namespace tarvo {

namespace {

// Length of the Unicode white-space character at the start of `t`, 0 when there is none.
size_t space_len_at(std::string_view t) {
  if (t.empty()) return 0;
  char c = t.front();
  // ASCII space and the five controls from tab to carriage return take one byte each.
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // The remaining white space is matched as multi-byte UTF-8 sequences. The matched length is
  // returned so the caller skips the whole character, never half of it.
  static const char* const kSpaces[] = {"\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80",
                                        "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
                                        "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
                                        "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
                                        "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (const char* s : kSpaces) {
    std::string_view sv(s);
    if (t.starts_with(sv)) return sv.size();
  }
  return 0;
}

bool looks_like_path(std::string_view word) {
  // The drive marker may sit anywhere in the word, so a quoted or bracketed drive path is caught
  // too.
  if (word.find(":\\") != std::string_view::npos) return true;  // a drive path
  if (word.starts_with("\\\\")) return true;                    // a network path
  // POSIX paths leak just as much; an opening quote or bracket in front of one does not hide it. A lone "/"
  // (as in "3 / 5") is no path.
  size_t lead = 0;
  while (lead < word.size() &&
         (word[lead] == '"' || word[lead] == '\'' || word[lead] == '(' || word[lead] == '['))
    ++lead;
  std::string_view rest = word.substr(lead);
  if (rest.starts_with("~/")) return true;
  // "/a" counts as a path and a lone "/" does not. "(/tmp" counts because the "(" was skipped
  // above.
  return rest.size() >= 2 && rest.front() == '/';
}

}  // namespace

bool filter_matches(std::string_view lowered_filter, std::string_view text) {
  if (lowered_filter.empty()) return true;
  // lossy_utf8 lets text with invalid bytes still be lower-cased and searched.
  return to_lower_unicode(lossy_utf8(text)).find(lowered_filter) != std::string::npos;
}

bool filter_matches(std::string_view lowered_filter, const fs::path& path) {
  if (lowered_filter.empty()) return true;
  return to_lower_unicode(path_text(path)).find(lowered_filter) != std::string::npos;
}

std::string not_a_folder_text(std::string_view typed) {
  return "not a folder: " + std::string(typed);
}

std::optional<std::string> typed_path_refusal(std::string_view typed) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
  // Text without U+FFFD is not refused.
  if (typed.find(kReplacement) == std::string_view::npos) return std::nullopt;
  return "not added: " + std::string(typed) +
         " \xE2\x80\x94 characters past U+FFFF, or bytes that are not UTF-8 in a name, cannot be typed here; "
         "use Browse for folder\xE2\x80\xA6";
}

std::string one_line_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // 0x100 lies above every byte value, so it can mark a plain character that is copied
    // unchanged.
    unsigned code = 0x100;  // none
    if (c < 0x20 || c == 0x7F) {
      code = c;
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      code = static_cast<unsigned char>(text[++i]);  // a C1 control in UTF-8
    }
    if (code == 0x100) {
      out += static_cast<char>(c);
    } else if (code == '\t') {
      out += "<TAB>";
    } else if (code == '\n') {
      out += "<LF>";
    } else if (code == '\r') {
      out += "<CR>";
    } else {
      // Other controls get a hex mark, for example ESC (0x1B) becomes "<U+001B>" and DEL becomes
      // "<U+007F>".
      out += strprintf("<U+%04X>", code);
    }
  }
  return out;
}

std::string normalize_whitespace(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t n = space_len_at(text.substr(i));
    // White space is consumed without output, so leading and trailing space vanish and any run
    // collapses into the single blank added before the next word.
    if (n > 0) {
      i += n;
      continue;
    }
    size_t start = i;
    while (i < text.size() && space_len_at(text.substr(i)) == 0) ++i;
    std::string_view word = text.substr(start, i - start);
    if (!out.empty()) out.push_back(' ');
    if (looks_like_path(word)) {
      out += "<path>";
    } else {
      out += word;
    }
  }
  return out;
}

std::string describe_relation(const Finding& finding) {
  switch (finding.kind) {
    case FindingKind::Exact:
      // An identical copy on another volume is reported as a protected backup instead of
      // reclaimable space.
      if (finding.cross_volume) return "identical \xC2\xB7 cross-volume backup copy (protected)";
      return "identical \xC2\xB7 " + format_size(finding.reclaim_bytes) + " reclaimable";
    case FindingKind::Contains:
      return "the other copy adds nothing";
    case FindingKind::Extends:
    // These kinds fall through to the shared text of bytes unique to this side and bytes to
    // recover.
    case FindingKind::Diverged:
    case FindingKind::Similar:
      break;
  }
  return format_size(finding.keep_only_bytes) + " unique to this side, " + format_size(finding.gain_bytes) +
         " to recover";
}

float seconds_since(platform::MonoTime since) {
  auto age = platform::mono_now() - since;
  // A zero or negative age, from a clock that reads earlier, gives 0 seconds.
  if (age.count() <= 0) return 0.0f;
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(age);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(age - whole);
  return static_cast<float>(whole.count()) + static_cast<float>(nanos.count()) / 1e9f;
}

}  // namespace tarvo
