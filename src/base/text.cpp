/*
 * Parses bounded decimals and formats counts, sizes, durations and texts for display.
 * plain_decimal reads digits only, up to a given maximum. The format helpers turn numbers into
 * readable text, and format_size and format_duration_ms go through strprintf for their decimals.
 * truncate_chars counts characters rather than bytes, and trim_unicode_space strips ASCII and
 * Unicode white space at both ends.
 */
#include <cstdarg>
#include <cstdio>

#include "base/base.hpp"

namespace tarvo {

std::optional<uint64_t> plain_decimal(std::string_view s, uint64_t max) {
  // A uint64_t has at most 20 decimal digits, and a leading zero is refused.
  if (s.empty() || s.size() > 20 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Checks value * 10 + digit <= max by rearranging it: with max 255 and value 25, digit 5
    // passes (250 / 10 = 25) and digit 6 is refused (249 / 10 = 24).
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string format_grouped(uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (size_t i = 0; i < digits.size(); ++i) {
    size_t following = digits.size() - i;
    // A comma goes before each digit that has a multiple of three digits from it to the end: for
    // "1234567", the comma comes before the digit at i = 1, where 6 remain.
    if (i > 0 && following % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

std::string format_size(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(bytes);
  int unit = -1;
  // The cap at unit 3 keeps TiB as the largest unit; 1536 bytes gives "1.5 KiB".
  while (v >= 1024.0 && unit < 3) {
    v /= 1024.0;
    ++unit;
  }
  return strprintf("%.1f %s", v, kUnits[unit]);
}

std::string format_duration_ms(uint64_t ms) {
  if (ms < 1000) return std::to_string(ms) + " ms";
  if (ms < 60000) return strprintf("%.1f s", static_cast<double>(static_cast<float>(ms) / 1000.0f));
  // For example, 125000 ms gives "2m 05s".
  return strprintf("%llum %02llus", static_cast<unsigned long long>(ms / 60000),
                   static_cast<unsigned long long>((ms % 60000) / 1000));
}

std::string truncate_chars(std::string_view text, size_t n) {
  if (utf8_char_count(text) <= n) return std::string(text);
  size_t keep = n > 0 ? n - 1 : 0;
  size_t i = 0, chars = 0;
  while (i < text.size() && chars < keep) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    ++chars;
  }
  return std::string(text.substr(0, i)) + "...";
}

std::string strprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list copy;
  va_copy(copy, ap);
  // The va_list copy is measured first, because formatting consumes the arguments; ap stays unused
  // for the real write of n characters plus the terminating zero.
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n));
    std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
  }
  va_end(ap);
  return out;
}

std::string_view trim_unicode_space(std::string_view text) {
  // ASCII white space plus the Unicode White_Space characters encoded in two or three bytes.
  static const char* const kSpaces[] = {"\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80",
                                        "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
                                        "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
                                        "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
                                        "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  // Length of the white-space character at the front (or back) of `t`, 0 when there is none.
  auto space_at = [&](std::string_view t, bool front) -> size_t {
    if (t.empty()) return 0;
    char c = front ? t.front() : t.back();
    // This range covers tab, line feed, vertical tab, form feed and carriage return.
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    for (const char* s : kSpaces) {
      if (front ? t.starts_with(s) : t.ends_with(s)) return std::char_traits<char>::length(s);
    }
    return 0;
  };
  while (size_t n = space_at(text, true)) text.remove_prefix(n);
  while (size_t n = space_at(text, false)) text.remove_suffix(n);
  return text;
}

}  // namespace tarvo
