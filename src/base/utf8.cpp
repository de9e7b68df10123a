/*
 * Validates, repairs and converts text between UTF-8, UTF-16 and code points, and turns filesystem
 * paths into UTF-8 text and back. utf8_sequence checks one sequence against the well-formed byte
 * ranges. is_valid_utf8 uses it to accept or reject text, and lossy_utf8 uses it to replace each
 * ill-formed subpart with one U+FFFD. On Windows, paths pass through UTF-16, where path_utf8
 * rejects unpaired surrogates and path_text replaces them. Elsewhere the native bytes are checked
 * or repaired directly.
 */
#include <algorithm>
#include <cstring>

#include "base/base.hpp"

namespace tarvo {

namespace {

// U+FFFD in UTF-8, appended once for each ill-formed subpart.
constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Length of the well-formed sequence starting at s[i], or 0 when it is ill-formed. On failure `bad_len`
// is the maximal subpart to replace by one U+FFFD.
size_t utf8_sequence(std::string_view s, size_t i, size_t& bad_len) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // The default of 1 means a byte that cannot start any sequence (0x80–0xC1, 0xF5–0xFF) is
  // replaced on its own.
  bad_len = 1;
  if (c < 0x80) return 1;
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    // After E0 the second byte must be A0–BF to refuse overlong three-byte forms. After ED it is
    // capped at 9F so that surrogates D800–DFFF are refused.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    // After F0 the second byte must be at least 0x90 to refuse overlong forms. After F4 it is
    // capped at 0x8F so the code point stays below 0x110000.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    // At a truncated end, bad_len counts the lead and the continuation bytes seen so far. For
    // example, a trailing "E2 82" stops at k=2, and both bytes become one U+FFFD.
    if (i + k >= s.size()) {
      bad_len = k;
      return 0;
    }
    unsigned char d = b(i + k);
    // The narrowed lo/hi range applies only to the first continuation byte.
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (d < l || d > h) {
      // For "E0 80", k=1 fails because 0x80 < 0xA0, so bad_len is 1. Only E0 is replaced, and the
      // 80 then fails alone as a second U+FFFD.
      bad_len = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0, bad = 0;
  // Paths are mostly ASCII: eight bytes at a time until one has its high bit set.
  while (i + 8 <= bytes.size()) {
    uint64_t word;
    // memcpy avoids an unaligned 64-bit read. The mask tests the high bit of all eight bytes, and
    // the byte loop below finds which one is set.
    std::memcpy(&word, bytes.data() + i, 8);
    if (word & 0x8080808080808080ull) break;
    i += 8;
  }
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      // Back in ASCII after a longer sequence: again eight bytes at a time.
      ++i;
      while (i + 8 <= bytes.size()) {
        uint64_t word;
        std::memcpy(&word, bytes.data() + i, 8);
        if (word & 0x8080808080808080ull) break;
        i += 8;
      }
      continue;
    }
    size_t n = utf8_sequence(bytes, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0, bad = 0;
  while (i < bytes.size()) {
    size_t n = utf8_sequence(bytes, i, bad);
    if (n == 0) {
      out += kReplacement;
      // Skipping bad bytes (at least 1) turns a truncated but well-formed prefix into a single
      // replacement and guarantees progress.
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

#ifdef _WIN32
std::string native_utf8(const fs::path& p) {
  const std::wstring& w = p.native();
  // Relies on wchar_t being 16-bit UTF-16 on Windows.
  return utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
}

std::string path_text(const fs::path& p) {
  return native_utf8(p);
}

std::optional<std::string> path_utf8(const fs::path& p) {
  const std::wstring& w = p.native();
  // Surrogates are checked before converting because utf16_to_utf8 would silently replace them
  // with U+FFFD.
  for (size_t i = 0; i < w.size(); ++i) {
    const char16_t c = static_cast<char16_t>(w[i]);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < w.size() && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      return std::nullopt;  // an unpaired surrogate has no UTF-8 form
    }
  }
  return native_utf8(p);
}

fs::path path_from_utf8(std::string_view text) {
  const std::u16string w = utf8_to_utf16(text);
  return fs::path(std::wstring(w.begin(), w.end()));
}
#else
std::string path_text(const fs::path& p) {
  return lossy_utf8(p.native());
}

std::optional<std::string> path_utf8(const fs::path& p) {
  if (!is_valid_utf8(p.native())) return std::nullopt;
  return p.native();
}

fs::path path_from_utf8(std::string_view text) {
  return fs::path(std::string(text));
}
#endif

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  // utf8_to_u32 does not validate, so ill-formed input is repaired first.
  for (char32_t cp : utf8_to_u32(is_valid_utf8(text) ? std::string(text) : lossy_utf8(text))) {
    if (cp >= 0x10000) {
      // For U+1F600, cp becomes 0xF600, which gives high D83D (0xF600>>10 = 0x3D) and low DE00
      // (0xF600 & 0x3FF = 0x200).
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string utf16_to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // This inverts the split in utf8_to_utf16: D83D DE00 gives 0x10000 + (0x3D<<10) + 0x200 =
      // 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    append_utf8(out, c);
  }
  return out;
}

std::u32string utf8_to_u32(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    char32_t cp;
    size_t n;
    if (c < 0x80) {
      cp = c;
      n = 1;
    } else if (c < 0xE0) {
      cp = c & 0x1F;
      n = 2;
    } else if (c < 0xF0) {
      cp = c & 0x0F;
      n = 3;
    } else {
      cp = c & 0x07;
      n = 4;
    }
    // A truncated final sequence decodes from the bytes present. The loop then ends because i += n
    // overshoots the size.
    for (size_t k = 1; k < n && i + k < text.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    out.push_back(cp);
    i += n;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

size_t utf8_char_count(std::string_view text) {
  // Counts bytes that are not continuation bytes (10xxxxxx), which gives one per code point in
  // valid UTF-8.
  return static_cast<size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace tarvo
