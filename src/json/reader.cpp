/*
 * The pull reader's scanning half: every method works on one cursor `pos_` into `data_`, skipping
 * white space first, and turns each fault into an `Error` whose byte offset `error_at` converts to
 * a line and column. Container state is two fields, `depth_` (bounded by `kMaxDepth` in `enter`)
 * and the single flag `first_`, which `next_element` and `next_key` use to tell whether a comma
 * must come first. Strings are checked as UTF-8 run by run between escapes. Numbers try an exact
 * 64-bit integer first and fall back to `std::from_chars` for a double.
 */
#include <charconv>
#include <cmath>

#include "json/json.hpp"

namespace tarvo::json {
namespace {

// Only the four JSON white-space characters; anything else, such as a form feed, is left for
// `peek` to refuse with "expected value".
bool is_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// -1 marks a non-hex character, which `read_hex4` turns into "invalid escape".
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the longest well-formed UTF-8 prefix of `s`.
size_t valid_utf8_prefix(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    // The second byte's allowed range is narrowed to refuse overlong forms (E0, F0), UTF-16
    // surrogates (ED) and code points above U+10FFFF (F4). Lead bytes C0, C1, F5 and above, and
    // stray continuation bytes, reach the else branch. Example: E0 80 80 stops here because 0x80
    // is below 0xA0.
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return i;
    }
    // A sequence cut off by the end of `s` is left out of the prefix, so the error points at its
    // lead byte.
    if (i + len > n) return i;
    unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
    if (c1 < lo || c1 > hi) return i;
    for (size_t k = 2; k < len; ++k) {
      unsigned char ck = static_cast<unsigned char>(s[i + k]);
      if (ck < 0x80 || ck > 0xBF) return i;
    }
    i += len;
  }
  return n;
}

}  // namespace

// Floats are spelled by `f64_plain_text`, without an exponent, so 1.5 gives "floating point
// `1.5`".
std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::UInt:
      return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::Int:
      return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::Float:
      break;
  }
  return "floating point `" + f64_plain_text(n.f) + "`";
}

double Number::as_double() const {
  switch (kind) {
    case Kind::UInt:
      return static_cast<double>(u);
    case Kind::Int:
      return static_cast<double>(i);
    case Kind::Float:
      return f;
  }
  return f;
}

void Reader::skip_ws() {
  while (pos_ < data_.size() && is_ws(data_[pos_])) ++pos_;
}

size_t Reader::value_offset() {
  skip_ws();
  return pos_;
}

Error Reader::error_at(size_t offset, std::string_view message) const {
  if (offset > data_.size()) offset = data_.size();
  size_t line = 1, line_start = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (data_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  size_t column = 1;
  for (size_t i = line_start; i < offset; ++i) {
    if ((static_cast<unsigned char>(data_[i]) & 0xC0) != 0x80) ++column;
  }
  return Error(strprintf("%.*s at line %zu column %zu", static_cast<int>(message.size()), message.data(),
                         line, column));
}

Error Reader::error_here(std::string_view message) {
  skip_ws();
  return error_at(pos_, message);
}

// Decides the kind by the first character alone and consumes nothing, so "nul" still reports Null;
// the take that follows finds the fault.
Result<Kind> Reader::peek() {
  skip_ws();
  if (pos_ >= data_.size()) return fail(error_at(pos_, "EOF while parsing a value"));
  switch (data_[pos_]) {
    case 'n':
      return Kind::Null;
    case 't':
    case 'f':
      return Kind::Bool;
    case '"':
      return Kind::String;
    case '[':
      return Kind::Array;
    case '{':
      return Kind::Object;
    default:
      if (data_[pos_] == '-' || is_digit(data_[pos_])) return Kind::Number;
      return fail(error_at(pos_, "expected value"));
  }
}

// Advances past each matching character, so the error's position is the first mismatching one. It
// does not look at what follows the word, so "nullx" fails later, in whatever reads next.
Status Reader::expect_ident(std::string_view word) {
  for (char c : word) {
    if (pos_ >= data_.size()) return fail(error_at(pos_, "EOF while parsing a value"));
    if (data_[pos_] != c) return fail(error_at(pos_, "expected ident"));
    ++pos_;
  }
  return {};
}

Status Reader::take_null() {
  skip_ws();
  return expect_ident("null");
}

Result<bool> Reader::take_bool() {
  skip_ws();
  if (pos_ < data_.size() && data_[pos_] == 't') {
    if (auto s = expect_ident("true"); !s) return fail(s.error());
    return true;
  }
  if (pos_ < data_.size() && data_[pos_] == 'f') {
    if (auto s = expect_ident("false"); !s) return fail(s.error());
    return false;
  }
  if (pos_ >= data_.size()) return fail(error_at(pos_, "EOF while parsing a value"));
  return fail(error_at(pos_, "expected value"));
}

Result<Number> Reader::take_number() {
  skip_ws();
  const size_t start = pos_;
  const size_t n = data_.size();
  bool negative = false;
  if (pos_ < n && data_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  if (pos_ >= n) return fail(error_at(pos_, "EOF while parsing a value"));
  const size_t int_start = pos_;
  // A leading zero may not be followed by a digit: "01" fails at the "1".
  if (data_[pos_] == '0') {
    ++pos_;
    if (pos_ < n && is_digit(data_[pos_])) return fail(error_at(pos_, "invalid number"));
  } else if (is_digit(data_[pos_])) {
    while (pos_ < n && is_digit(data_[pos_])) ++pos_;
  } else {
    return fail(error_at(pos_, "invalid number"));
  }
  const size_t int_end = pos_;
  bool is_float = false;
  size_t frac_start = 0, frac_end = 0;
  if (pos_ < n && data_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (pos_ >= n) return fail(error_at(pos_, "EOF while parsing a value"));
    if (!is_digit(data_[pos_])) return fail(error_at(pos_, "invalid number"));
    frac_start = pos_;
    while (pos_ < n && is_digit(data_[pos_])) ++pos_;
    frac_end = pos_;
  }
  long long exponent = 0;
  if (pos_ < n && (data_[pos_] == 'e' || data_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    bool exp_negative = false;
    if (pos_ < n && (data_[pos_] == '+' || data_[pos_] == '-')) {
      exp_negative = data_[pos_] == '-';
      ++pos_;
    }
    if (pos_ >= n) return fail(error_at(pos_, "EOF while parsing a value"));
    if (!is_digit(data_[pos_])) return fail(error_at(pos_, "invalid number"));
    while (pos_ < n && is_digit(data_[pos_])) {
      // The exponent stops growing past 100000000, so a very long exponent cannot overflow `long
      // long`. The value is only used for the out-of-range test below; `from_chars` reads the
      // exponent itself.
      if (exponent < 100000000) exponent = exponent * 10 + (data_[pos_] - '0');
      ++pos_;
    }
    if (exp_negative) exponent = -exponent;
  }

  // Plain integers are accumulated exactly. The test refuses a step that would exceed UINT64_MAX:
  // 18446744073709551615 fits, while 18446744073709551616 overflows and is read as a double.
  if (!is_float) {
    uint64_t value = 0;
    bool overflow = false;
    for (size_t i = int_start; i < int_end; ++i) {
      uint64_t d = static_cast<uint64_t>(data_[i] - '0');
      if (value > (UINT64_MAX - d) / 10) {
        overflow = true;
        break;
      }
      value = value * 10 + d;
    }
    if (!overflow) {
      if (!negative) return Number::of_u64(value);
      // Negative magnitudes up to 2^63 fit. 2^63 is mapped to INT64_MIN directly, because negating
      // it as an int64_t would overflow. "-0" gives 0, which `of_i64` stores as UInt.
      if (value <= uint64_t{1} << 63) {
        return Number::of_i64(value == uint64_t{1} << 63 ? INT64_MIN : -static_cast<int64_t>(value));
      }
    }
  }

  double value = 0.0;
  // Parses from `start`, sign included, up to the end of the scanned number; the scan above has
  // already enforced JSON's grammar.
  auto [end, ec] = std::from_chars(data_.data() + start, data_.data() + pos_, value);
  // On result_out_of_range the parsed value is not used. Instead the number's decimal magnitude
  // decides. "1e400" has magnitude 1 + 400 = 401 > 0 and is refused. "123e-400" has 3 - 400 = -397
  // and reads as zero. "0.001e-400" has -400 - 2 = -402 and reads as zero, keeping the sign.
  if (ec == std::errc::result_out_of_range) {
    // Tell a value too small for a double (read as zero) from one too large (refused) by its decimal
    // magnitude: digits before the point plus the exponent, or minus the zeros after "0.".
    long long magnitude = exponent;
    bool all_zero = true;
    if (int_end - int_start == 1 && data_[int_start] == '0') {
      size_t zeros = 0;
      while (frac_start + zeros < frac_end && data_[frac_start + zeros] == '0') ++zeros;
      all_zero = frac_start + zeros >= frac_end;
      magnitude -= static_cast<long long>(zeros);
    } else {
      all_zero = false;
      magnitude += static_cast<long long>(int_end - int_start);
    }
    if (!all_zero && magnitude > 0) return fail(error_at(start, "number out of range"));
    value = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || end != data_.data() + pos_) {
    return fail(error_at(start, "invalid number"));
  }
  // Refuses any non-finite result as out of range.
  if (!std::isfinite(value)) return fail(error_at(start, "number out of range"));
  return Number::of_f64(value);
}

Result<std::string> Reader::take_string() {
  skip_ws();
  if (pos_ >= data_.size()) return fail(error_at(pos_, "EOF while parsing a value"));
  if (data_[pos_] != '"') return fail(error_at(pos_, "expected value"));
  size_t open = pos_++;
  return string_body(open);
}

// Decodes the body after the opening quote, which the caller has already consumed. Raw bytes
// between escapes form one run, which `flush` checks as UTF-8 and appends whole. An invalid
// sequence is reported at its first byte. Escapes are ASCII, so no multi-byte character can
// straddle a run boundary.
Result<std::string> Reader::string_body(size_t) {
  std::string out;
  const size_t n = data_.size();
  size_t run = pos_;
  auto flush = [&](size_t end) -> Status {
    std::string_view raw = data_.substr(run, end - run);
    size_t ok = valid_utf8_prefix(raw);
    if (ok != raw.size()) return fail(error_at(run + ok, "invalid unicode code point"));
    out.append(raw);
    return {};
  };
  auto read_hex4 = [&]() -> Result<uint32_t> {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (pos_ >= n) return fail(error_at(pos_, "EOF while parsing a string"));
      int h = hex_value(data_[pos_]);
      if (h < 0) return fail(error_at(pos_, "invalid escape"));
      v = v * 16 + static_cast<uint32_t>(h);
      ++pos_;
    }
    return v;
  };
  for (;;) {
    if (pos_ >= n) return fail(error_at(pos_, "EOF while parsing a string"));
    unsigned char c = static_cast<unsigned char>(data_[pos_]);
    if (c == '"') {
      if (auto s = flush(pos_); !s) return fail(s.error());
      ++pos_;
      return out;
    }
    // Raw bytes below 0x20 must be escaped; DEL (0x7F) and higher bytes are taken as text.
    if (c < 0x20)
      return fail(error_at(pos_, "control character (\\u0000-\\u001F) found while parsing a string"));
    if (c != '\\') {
      ++pos_;
      continue;
    }
    if (auto s = flush(pos_); !s) return fail(s.error());
    ++pos_;
    if (pos_ >= n) return fail(error_at(pos_, "EOF while parsing a string"));
    char e = data_[pos_++];
    switch (e) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        // The position of the backslash, two bytes back, for errors about this escape. A lone
        // trailing surrogate is refused there.
        size_t escape_at = pos_ - 2;
        auto hi = read_hex4();
        if (!hi) return fail(hi.error());
        char32_t cp = *hi;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(error_at(escape_at, "invalid unicode code point"));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ >= n) return fail(error_at(pos_, "EOF while parsing a string"));
          if (data_[pos_] != '\\') return fail(error_at(pos_, "lone leading surrogate in hex escape"));
          if (pos_ + 1 >= n) return fail(error_at(n, "EOF while parsing a string"));
          if (data_[pos_ + 1] != 'u') return fail(error_at(pos_, "lone leading surrogate in hex escape"));
          pos_ += 2;
          size_t low_at = pos_;
          auto lo = read_hex4();
          if (!lo) return fail(lo.error());
          if (*lo < 0xDC00 || *lo > 0xDFFF)
            return fail(error_at(low_at, "lone leading surrogate in hex escape"));
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default:
        return fail(error_at(pos_ - 1, "invalid escape"));
    }
    // The next raw run starts after the escape, so the following flush covers only text not yet
    // appended.
    run = pos_;
  }
}

// The depth check comes before the bracket is consumed, so the error points at the bracket: the
// 129th nested opening fails.
Status Reader::enter(size_t at) {
  if (depth_ >= kMaxDepth) return fail(error_at(at, "recursion limit exceeded"));
  ++depth_;
  ++pos_;
  // One flag suffices for all levels. An outer container's flag was already cleared by the
  // `next_element` or `next_key` that announced this nested value, and closing this one clears it
  // again.
  first_ = true;
  return {};
}

Status Reader::begin_array() {
  skip_ws();
  if (pos_ >= data_.size()) return fail(error_at(pos_, "EOF while parsing a value"));
  if (data_[pos_] != '[') return fail(error_at(pos_, "expected value"));
  return enter(pos_);
}

Status Reader::begin_object() {
  skip_ws();
  if (pos_ >= data_.size()) return fail(error_at(pos_, "EOF while parsing a value"));
  if (data_[pos_] != '{') return fail(error_at(pos_, "expected value"));
  return enter(pos_);
}

// On the first element no comma is wanted. "[,1]" returns true here and then fails in the
// element's read with "expected value". After a comma, a ']' is refused as "trailing comma".
Result<bool> Reader::next_element() {
  skip_ws();
  if (pos_ >= data_.size()) return fail(error_at(pos_, "EOF while parsing a list"));
  char c = data_[pos_];
  if (c == ']') {
    ++pos_;
    --depth_;
    first_ = false;  // the container that holds this array has had an element: this one
    return false;
  }
  if (first_) {
    first_ = false;
    return true;
  }
  if (c != ',') return fail(error_at(pos_, "expected `,` or `]`"));
  ++pos_;
  skip_ws();
  if (pos_ >= data_.size()) return fail(error_at(pos_, "EOF while parsing a value"));
  if (data_[pos_] == ']') return fail(error_at(pos_, "trailing comma"));
  return true;
}

// Records the key's opening quote in `key_at_` so that `read_record` can place "duplicate field"
// errors. The key goes through `string_body`, so the same UTF-8 and escape rules apply as for
// values. On true, the cursor is just past ':'.
Result<bool> Reader::next_key(std::string& key) {
  skip_ws();
  if (pos_ >= data_.size()) return fail(error_at(pos_, "EOF while parsing an object"));
  char c = data_[pos_];
  if (c == '}') {
    ++pos_;
    --depth_;
    first_ = false;
    return false;
  }
  if (first_) {
    first_ = false;
  } else {
    if (c != ',') return fail(error_at(pos_, "expected `,` or `}`"));
    ++pos_;
    skip_ws();
    if (pos_ >= data_.size()) return fail(error_at(pos_, "EOF while parsing a value"));
    if (data_[pos_] == '}') return fail(error_at(pos_, "trailing comma"));
  }
  if (data_[pos_] != '"') return fail(error_at(pos_, "key must be a string"));
  key_at_ = pos_;
  ++pos_;
  auto text = string_body(key_at_);
  if (!text) return fail(text.error());
  key = std::move(*text);
  skip_ws();
  if (pos_ >= data_.size()) return fail(error_at(pos_, "EOF while parsing an object"));
  if (data_[pos_] != ':') return fail(error_at(pos_, "expected `:`"));
  ++pos_;
  return true;
}

// Recursion is bounded by the depth check in `enter`: each nested level costs one depth step, and
// past `kMaxDepth` it fails.
Status Reader::skip_value() {
  auto kind = peek();
  if (!kind) return fail(kind.error());
  switch (*kind) {
    case Kind::Null:
      return take_null();
    case Kind::Bool:
      if (auto b = take_bool(); !b) return fail(b.error());
      return {};
    case Kind::Number:
      if (auto v = take_number(); !v) return fail(v.error());
      return {};
    case Kind::String:
      if (auto s = take_string(); !s) return fail(s.error());
      return {};
    case Kind::Array: {
      if (auto s = begin_array(); !s) return s;
      for (;;) {
        auto more = next_element();
        if (!more) return fail(more.error());
        if (!*more) return {};
        if (auto s = skip_value(); !s) return s;
      }
    }
    case Kind::Object: {
      if (auto s = begin_object(); !s) return s;
      std::string key;
      for (;;) {
        auto more = next_key(key);
        if (!more) return fail(more.error());
        if (!*more) return {};
        if (auto s = skip_value(); !s) return s;
      }
    }
  }
  return {};
}

Status Reader::finish() {
  skip_ws();
  if (pos_ < data_.size()) return fail(error_at(pos_, "trailing characters"));
  return {};
}

// Scalars are consumed so that they can be named, but containers are not, so the cursor ends past
// a scalar or on a container's bracket. A malformed scalar yields its own parse error instead of a
// description.
Result<std::string> Reader::describe_next() {
  auto kind = peek();
  if (!kind) return fail(kind.error());
  switch (*kind) {
    case Kind::Null:
      if (auto s = take_null(); !s) return fail(s.error());
      return std::string("null");
    case Kind::Bool: {
      auto b = take_bool();
      if (!b) return fail(b.error());
      return std::string(*b ? "boolean `true`" : "boolean `false`");
    }
    case Kind::Number: {
      auto v = take_number();
      if (!v) return fail(v.error());
      return describe_number(*v);
    }
    case Kind::String: {
      auto s = take_string();
      if (!s) return fail(s.error());
      return describe_string(*s);
    }
    case Kind::Array:
      return std::string("sequence");
    case Kind::Object:
      return std::string("map");
  }
  return std::string("map");
}

// The offset is taken before describing, so the error points at the start of the value rather than
// past a consumed scalar. Example: expecting "a string" and finding 5 gives "invalid type: integer
// `5`, expected a string".
Error Reader::invalid_type(std::string_view expected) {
  const size_t at = value_offset();
  auto found = describe_next();
  if (!found) return found.error();
  return error_at(at, "invalid type: " + *found + ", expected " + std::string(expected));
}

}  // namespace tarvo::json
