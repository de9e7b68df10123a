// Shared foundations of every module: the error value with its chain of causes, path and UTF-8 texts, the
// number and text helpers that every user-facing string goes through, and Unicode lower-casing.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvo {

namespace fs = std::filesystem;

// An error message with the causes underneath it, outermost first.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { layers_.push_back(std::move(message)); }

  // A copy with `message` added as the new outermost layer.
  Error with_context(std::string message) const {
    Error e;
    e.layers_.reserve(layers_.size() + 1);
    e.layers_.push_back(std::move(message));
    e.layers_.insert(e.layers_.end(), layers_.begin(), layers_.end());
    return e;
  }
  // The outermost message (empty for a default-constructed error).
  const std::string& message() const {
    static const std::string empty;
    return layers_.empty() ? empty : layers_.front();
  }
  // Every layer, outermost first.
  const std::vector<std::string>& layers() const { return layers_; }
  // The outermost message, then each cause in order, joined by ": ".
  std::string chain() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::vector<std::string> layers_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) {
  return std::unexpected(std::move(error));
}

// Adds `message` as the outer layer of a failed result; a success passes through unchanged.
template <class T>
Result<T> context(Result<T> r, std::string message) {
  if (!r) return std::unexpected(r.error().with_context(std::move(message)));
  return r;
}

// The text of errno value `err` as the C library words it ("No such file or directory").
std::string errno_text(int err);

// ---- UTF-8 and path texts ----

// True when `bytes` is well-formed UTF-8 (no surrogates, no overlong forms, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);
// `bytes` with every ill-formed sequence replaced by U+FFFD (maximal-subpart rule, as most decoders do).
std::string lossy_utf8(std::string_view bytes);
// The display text of a path: its bytes as UTF-8, invalid bytes replaced by U+FFFD.
std::string path_text(const fs::path& p);
// The exact UTF-8 text of a path, or nothing when its bytes are not valid UTF-8.
std::optional<std::string> path_utf8(const fs::path& p);
// The path's own text as UTF-8 bytes: on Linux the native bytes themselves (no copy); on Windows the UTF-16
// text converted, an unpaired surrogate becoming U+FFFD. Bind it to a const reference.
#ifdef _WIN32
std::string native_utf8(const fs::path& p);
#else
inline const std::string& native_utf8(const fs::path& p) {
  return p.native();
}
#endif
// A path from UTF-8 text. Use it instead of fs::path(std::string): a Windows build would read the bytes in
// the ANSI code page.
fs::path path_from_utf8(std::string_view text);

// UTF-16 text of UTF-8 `text` (invalid bytes become U+FFFD), and UTF-8 text of UTF-16 `text` (an unpaired
// surrogate becomes U+FFFD).
std::u16string utf8_to_utf16(std::string_view text);
std::string utf16_to_utf8(std::u16string_view text);

// Decodes well-formed UTF-8 into code points (the input must be valid; see lossy_utf8).
std::u32string utf8_to_u32(std::string_view text);
void append_utf8(std::string& out, char32_t cp);
// Number of Unicode scalar values in a well-formed UTF-8 text.
size_t utf8_char_count(std::string_view text);

// Full Unicode default lower-casing (SpecialCasing's unconditional mappings and the final-sigma rule).
std::string to_lower_unicode(std::string_view text);
// ASCII-only lower-casing.
std::string to_lower_ascii(std::string_view text);

// ---- numbers and texts shown to users ----

// Decimal digits with "," between groups of three, counted from the right: 1234567 -> "1,234,567".
std::string format_grouped(uint64_t n);
// Byte count: "{} B" below 1024, else one decimal and KiB, MiB, GiB or TiB.
std::string format_size(uint64_t bytes);
// Millisecond count: "{} ms" below a second, "{:.1} s" below a minute, else "{}m {:02}s".
std::string format_duration_ms(uint64_t ms);
// The text, or its first n - 1 characters followed by "..." when it has more than n characters (n >= 2).
std::string truncate_chars(std::string_view text, size_t n);
// printf-style formatting into a std::string.
#ifdef __MINGW32__
std::string strprintf(const char* fmt, ...) __attribute__((format(gnu_printf, 1, 2)));
#else
std::string strprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
#endif
// Removes ASCII and Unicode white space at both ends.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace tarvo
