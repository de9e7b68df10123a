// Shared foundations of every module: the error value with its chain of causes, path and UTF-8 texts, the
// number and text helpers that every user-facing string goes through, and Unicode lower-casing.
#pragma once

#include <atomic>
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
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
  // The outermost message, then each cause in order, joined by ": ". A layer's closing " Fix: ..." sentence
  // moves after the causes below it, which then end in a full stop.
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
// The exact native form of a path as lower-case hex (its bytes on Linux, its UTF-16 little-endian units on
// Windows), for stored documents to keep a name that has no exact text beside its lossy text.
std::string exact_path_hex(const fs::path& p);
// The path whose native form `hex` gives; nothing when it is not such hex.
std::optional<fs::path> path_from_exact_hex(std::string_view hex);
// The path a stored "{key}_bytes" value gives, read beside `text`, the value of its key: what our writers
// write there (the lower-case hex of whole native units, not empty, no NUL unit, showing as `text`, and only
// for a name that has no exact text), else the reason it is refused.
std::expected<fs::path, std::string> exact_path_beside(std::string_view hex, std::string_view text);

// UTF-16 text of UTF-8 `text` (invalid bytes become U+FFFD), and UTF-8 text of UTF-16 `text` (an unpaired
// surrogate becomes U+FFFD).
std::u16string utf8_to_utf16(std::string_view text);
std::string utf16_to_utf8(std::u16string_view text);

// A path kept as its native text in one shared, immutable block, for records held by the hundred thousand:
// 8 bytes in the record, one allocation of the text and an 8-byte header, and a copy shares the block (an
// `fs::path` also keeps a list of its components, and a copy repeats all of it). It turns into an
// `fs::path` where a file is acted on (implicitly, or by fs()). Comparisons order and equate as `fs::path`
// does, component by component.
class PathText {
 public:
  using value_type = fs::path::value_type;
  using string_type = fs::path::string_type;
  using view_type = std::basic_string_view<value_type>;

  PathText() = default;
  PathText(const fs::path& p) : block_(make(p.native())) {}                    // NOLINT: implicit on purpose
  PathText(const char* text) : block_(make(path_from_utf8(text).native())) {}  // NOLINT: implicit on purpose
  explicit PathText(view_type text) : block_(make(text)) {}
  explicit PathText(const string_type& text) : block_(make(text)) {}
  PathText(const PathText& o) noexcept : block_(o.block_) { retain(); }
  PathText(PathText&& o) noexcept : block_(std::exchange(o.block_, nullptr)) {}
  PathText& operator=(const PathText& o) noexcept {
    if (block_ != o.block_) {
      release();
      block_ = o.block_;
      retain();
    }
    return *this;
  }
  PathText& operator=(PathText&& o) noexcept {
    if (this != &o) {
      release();
      block_ = std::exchange(o.block_, nullptr);
    }
    return *this;
  }
  ~PathText() { release(); }
  // The text of the three pieces one after the other, built in place.
  static PathText concat(view_type a, view_type b, view_type c);

  fs::path fs() const { return fs::path(native()); }
  operator fs::path() const { return fs(); }  // NOLINT: implicit on purpose

  view_type native() const { return block_ ? view_type(block_->text(), block_->size) : view_type(); }
  // Never null; the text ends with a zero.
  const value_type* c_str() const { return block_ ? block_->text() : kEmpty; }
  bool empty() const { return !block_; }
  // The UTF-8 text (on Linux the native bytes).
  std::string string() const { return native_utf8(fs()); }
  fs::path filename() const { return fs().filename(); }
  fs::path parent_path() const { return fs().parent_path(); }
  bool has_filename() const { return fs().has_filename(); }
  // Negative, zero or positive as fs::path::compare.
  int compare(const PathText& other) const;
  int compare(const fs::path& other) const;

  friend bool operator==(const PathText& a, const PathText& b) { return a.compare(b) == 0; }
  friend bool operator==(const PathText& a, const fs::path& b) { return a.compare(b) == 0; }
  friend std::strong_ordering operator<=>(const PathText& a, const PathText& b) { return a.compare(b) <=> 0; }
  friend std::strong_ordering operator<=>(const PathText& a, const fs::path& b) { return a.compare(b) <=> 0; }

 private:
  struct Block {
    std::atomic<uint32_t> refs;
    uint32_t size;
    value_type* text() { return reinterpret_cast<value_type*>(this + 1); }
  };
  static constexpr value_type kEmpty[1] = {};

  static Block* make(view_type text, view_type more = {}, view_type last = {});  // null for an empty text
  void retain() const noexcept {
    if (block_) block_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept;

  Block* block_ = nullptr;
};

// Written as fs::path writes itself (quoted).
std::ostream& operator<<(std::ostream& os, const PathText& p);

std::string path_text(const PathText& p);
std::optional<std::string> path_utf8(const PathText& p);

// Decodes well-formed UTF-8 into code points (the input must be valid; see lossy_utf8).
std::u32string utf8_to_u32(std::string_view text);
void append_utf8(std::string& out, char32_t cp);
// Number of Unicode scalar values in a well-formed UTF-8 text.
size_t utf8_char_count(std::string_view text);

// Full Unicode default lower-casing (SpecialCasing's unconditional mappings and the final-sigma rule).
std::string to_lower_unicode(std::string_view text);
// ASCII-only lower-casing.
std::string to_lower_ascii(std::string_view text);
// `c` upper-cased when it is an ASCII letter, else `c` itself.
char ascii_upper(char c);
// The first ASCII letter of `text`, upper-cased (a drive letter as typed); a letter outside ASCII does not
// count. Nothing when there is none.
std::optional<char> first_ascii_letter(std::string_view text);
// A decimal number as our writers write it (digits only, no sign, no leading zero) that is at most `max`;
// nothing for any other text, so a number past the largest is never read as what it is modulo 2^64.
std::optional<uint64_t> plain_decimal(std::string_view s, uint64_t max);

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
