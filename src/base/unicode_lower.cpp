#include <algorithm>
#include <array>

#include "base/base.hpp"

namespace tarvo {

namespace {

struct LowerRow {
  char32_t cp;
  uint8_t len;
  std::array<char32_t, 3> lower;
};

constexpr LowerRow kLowerTable[] = {
#include "unicode_lower_table.inc"
};

const LowerRow* find_lower(char32_t cp) {
  auto it = std::lower_bound(std::begin(kLowerTable), std::end(kLowerTable), cp,
                             [](const LowerRow& r, char32_t c) { return r.cp < c; });
  if (it == std::end(kLowerTable) || it->cp != cp) return nullptr;
  return &*it;
}

// Cased and case-ignorable, approximated from the mapping table and the common ignorable marks; used only by
// the final-sigma rule.
bool is_cased(char32_t c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (c < 0x80) return false;
  if (find_lower(c)) return true;
  // A lower-case letter has no lower mapping; treat letters of the cased scripts as cased.
  return (c >= 0x00DF && c <= 0x024F) || (c >= 0x0370 && c <= 0x03FF) || (c >= 0x0400 && c <= 0x052F) ||
         (c >= 0x1E00 && c <= 0x1FFF);
}

bool is_case_ignorable(char32_t c) {
  return c == '\'' || c == '.' || c == ':' || c == 0x00AD || c == 0x2019 || c == 0x00B7 ||
         (c >= 0x0300 && c <= 0x036F);
}

}  // namespace

std::string to_lower_unicode(std::string_view text) {
  std::u32string cps = utf8_to_u32(is_valid_utf8(text) ? std::string(text) : lossy_utf8(text));
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < cps.size(); ++i) {
    char32_t c = cps[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      continue;
    }
    if (c == 0x03A3) {
      // Final sigma: preceded by a cased letter and not followed by one (skipping case-ignorable marks).
      bool before = false, after = false;
      for (size_t j = i; j-- > 0;) {
        if (is_case_ignorable(cps[j])) continue;
        before = is_cased(cps[j]);
        break;
      }
      for (size_t j = i + 1; j < cps.size(); ++j) {
        if (is_case_ignorable(cps[j])) continue;
        after = is_cased(cps[j]);
        break;
      }
      append_utf8(out, before && !after ? 0x03C2 : 0x03C3);
      continue;
    }
    if (const LowerRow* row = find_lower(c)) {
      for (uint8_t k = 0; k < row->len; ++k) append_utf8(out, row->lower[k]);
    } else {
      append_utf8(out, c);
    }
  }
  return out;
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

char ascii_upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

std::optional<char> first_ascii_letter(std::string_view text) {
  for (char c : text)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return ascii_upper(c);
  return std::nullopt;
}

}  // namespace tarvo
