// Our own JSON reader and writer. The stored formats fix the error texts, the refusal of repeated keys, the
// reported positions and the float forms exactly, so none of this is left to a library.
//
// Reading is pull-style: a `Reader` walks one document token by token, and the typed helpers and
// `read_record` below turn values into fields with the shared error texts. Every error carries the position
// suffix " at line {} column {}": lines count from 1, columns count characters from 1 on that line, and the
// position is the character where the fault was found (one past the last character at the end of the input).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/base.hpp"

namespace tarvo::json {

// Deepest nesting of arrays and objects that a reader accepts.
inline constexpr size_t kMaxDepth = 128;

// A number as read. An integer that fits in 64 bits keeps its exact value (`Int` only for negative ones);
// a fraction, an exponent or a larger integer makes it a double.
struct Number {
  enum class Kind : uint8_t { UInt, Int, Float };
  Kind kind = Kind::UInt;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0.0;

  static Number of_u64(uint64_t v) { return Number{Kind::UInt, v, 0, 0.0}; }
  static Number of_i64(int64_t v) {
    return v >= 0 ? of_u64(static_cast<uint64_t>(v)) : Number{Kind::Int, 0, v, 0.0};
  }
  static Number of_f64(double v) { return Number{Kind::Float, 0, 0, v}; }
  double as_double() const;
  friend bool operator==(const Number&, const Number&) = default;
};

// What the next value is, decided by its first character.
enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };

class Reader {
 public:
  // A reader over text that is valid UTF-8 as a whole, or over raw bytes. Both check each string they read
  // and refuse ill-formed UTF-8 with "invalid unicode code point", so a caller's mistake cannot leak bad
  // text.
  static Reader text(std::string_view data) { return Reader(data, false); }
  static Reader bytes(std::string_view data) { return Reader(data, true); }
  bool is_byte_input() const { return byte_input_; }

  // Skips white space and names the next value; fails at the end of input or on a character no value starts
  // with.
  Result<Kind> peek();
  Status take_null();
  Result<bool> take_bool();
  Result<Number> take_number();
  Result<std::string> take_string();

  // Arrays: begin_array, then next_element before each element (false once the closing bracket is consumed).
  Status begin_array();
  Result<bool> next_element();
  // Objects: begin_object, then next_key before each member (false once the closing brace is consumed); the
  // key and its ":" are consumed, the member's value is next.
  Status begin_object();
  Result<bool> next_key(std::string& key);

  // Reads past one whole value, which must be well-formed.
  Status skip_value();
  // Succeeds when nothing but white space is left; otherwise "trailing characters".
  Status finish();

  // What the next value is, as errors name it ("integer `5`", "string \"a\"", "null", "sequence", "map"). A
  // scalar is consumed to name it; an array or object is not.
  Result<std::string> describe_next();
  // "invalid type: {found}, expected {expected}" for the next value, naming it as `describe_next` does.
  Error invalid_type(std::string_view expected);
  // `message` with the position of the next unread character (after white space).
  Error error_here(std::string_view message);
  // `message` with the position of byte `offset` of the input.
  Error error_at(size_t offset, std::string_view message) const;
  // Byte offset of the next unread character.
  size_t offset() const { return pos_; }
  // Byte offset of the opening quote of the key that next_key read last.
  size_t key_offset() const { return key_at_; }
  // Skips white space and gives the offset of the next character.
  size_t value_offset();
  // The record field whose value is being read (its key, or its place's name in the array form), for the
  // value readers' errors that name it; empty outside a record. `read_record` sets it around each field's
  // read; the name must outlive that read.
  std::string_view field() const { return field_; }
  std::string_view set_field(std::string_view name) { return std::exchange(field_, name); }

 private:
  Reader(std::string_view data, bool byte_input) : data_(data), byte_input_(byte_input) {}
  Status enter(size_t at);
  Result<std::string> string_body(size_t open);
  Status expect_ident(std::string_view word);
  void skip_ws();

  std::string_view data_;
  size_t pos_ = 0;
  size_t depth_ = 0;
  size_t key_at_ = 0;
  std::string_view field_;
  bool first_ = false;  // the innermost open container has had no element yet
  bool byte_input_ = false;
};

// ---- typed values, with the shared error texts ----

// Integers in the field's range; `expected` names the field's type in errors ("u64", "usize", ...).
Status read_u64(Reader& r, uint64_t& out, std::string_view expected = "u64");
Status read_u32(Reader& r, uint32_t& out);
Status read_u8(Reader& r, uint8_t& out);
Status read_i64(Reader& r, int64_t& out);
// Any number, rounded to the nearest f32; null is refused.
Status read_f32(Reader& r, float& out);
Status read_boolean(Reader& r, bool& out);
// Any string, escapes decoded.
Status read_text(Reader& r, std::string& out, std::string_view expected = "a string");
// The text of a stored path: a string, "path string" the expectation unless told. A NUL, which no name can
// hold (the system calls would stop at it and act on a shorter name), is refused with "field `{}` holds a
// NUL" naming the record field being read.
Status read_path_text(Reader& r, std::string& out, std::string_view expected = "path string");
// A string taken as a path (its UTF-8 text), as `read_path_text` reads it.
Status read_path(Reader& r, fs::path& out);
Status read_path(Reader& r, PathText& out);
// The exact native form of a path stored as hex beside its lossy text (see `exact_path_hex`).
Status read_path_bytes(Reader& r, fs::path& out);
// The exact-form half of a path stored as its text under a key and, when it has no exact text, as the hex
// of its native form under "{key}_bytes". The two keys may come in either order: `read_exact_hex` keeps
// the value and its place, and `exact_path_for` joins it with the text once both were read.
struct ExactHex {
  std::optional<std::string> hex;
  size_t at = 0;
};
Status read_exact_hex(Reader& r, ExactHex& out);
// The path of `key` whose text `text` was read (nothing when the key was absent): the text's path when no
// "{key}_bytes" came, else the exact path the bytes give. Fails, naming "{key}_bytes" at its place, when the
// bytes came without the text, or are not what our writers write beside that text (see
// `exact_path_beside`).
Result<fs::path> exact_path_for(const Reader& r, std::string_view key, const std::optional<std::string>& text,
                                const ExactHex& exact);
// A string of exactly one character.
Status read_char(Reader& r, char32_t& out);
// A variant name stored as a string, or as an object with that one key and the value null. Gives the index in
// `names`; another name fails with "unknown variant `{}`, expected {}", a number, boolean, array or null with
// "expected value".
Result<size_t> read_variant(Reader& r, std::span<const std::string_view> names);
// null or an array of exactly 32 bytes.
Status read_digest_bytes(Reader& r, std::array<uint8_t, 32>& out);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`": the expectation text of a name list.
std::string variant_list(std::span<const std::string_view> names);
// How an error names a string value: in double quotes with escapes ("string \"a\\\"b\"").
std::string describe_string(std::string_view s);
// How an error names a number: "integer `5`", "integer `-5`", "floating point `1.5`".
std::string describe_number(const Number& n);

// A list: an array whose elements `read_elem(Reader&, E&)` reads; anything else, null included, fails with
// "invalid type: {}, expected a sequence".
template <class E, class F>
Status read_seq(Reader& r, std::vector<E>& out, F read_elem) {
  auto kind = r.peek();
  if (!kind) return fail(kind.error());
  if (*kind != Kind::Array) return fail(r.invalid_type("a sequence"));
  if (auto s = r.begin_array(); !s) return s;
  out.clear();
  for (;;) {
    auto more = r.next_element();
    if (!more) return fail(more.error());
    if (!*more) return {};
    E elem{};
    if (auto s = read_elem(r, elem); !s) return s;
    out.push_back(std::move(elem));
  }
}

// null gives none; anything else is read by `read_inner(Reader&, T&)`.
template <class T, class F>
Status read_nullable(Reader& r, std::optional<T>& out, F read_inner) {
  auto kind = r.peek();
  if (!kind) return fail(kind.error());
  if (*kind == Kind::Null) {
    out.reset();
    return r.take_null();
  }
  T value{};
  if (auto s = read_inner(r, value); !s) return s;
  out = std::move(value);
  return {};
}

// ---- records ----

// What a record field gives when it is not there.
enum class Absent : uint8_t {
  Fails,            // missing key: "missing field"; short array: "invalid length"
  DefaultInObject,  // missing key gives the default; the array form still needs the value
  Default,          // missing key or short array gives the default
  // A key of the object form only (the exact bytes of a path beside its text): the array form neither
  // holds nor counts it. Such fields come last in a record's table.
  ObjectOnly,
};

// One stored field of record type T: its key, its absence rule and how its value is read into the record.
template <class T>
struct Field {
  std::string_view name;
  Absent absent;
  Status (*read)(Reader&, T&);
};

namespace detail {
Error record_invalid_length(Reader& r, size_t at, size_t read, std::string_view type_name, size_t count);

template <class T>
Status read_field(Reader& r, const Field<T>& field, T& out) {
  const std::string_view outer = r.set_field(field.name);
  Status s = field.read(r, out);
  r.set_field(outer);
  return s;
}
}  // namespace detail

// Reads one record of type `type_name` ("FileRec") in object or array form into `out`, which the caller
// default-initialises (its defaults are what absent fields keep). Keys are matched exactly; other keys are
// skipped but must be well-formed; a field's key given twice fails with "duplicate field `{}`"; the first
// missing field that cannot be absent, in declaration order, fails with "missing field `{}`". An array gives
// the fields in declaration order; too few values fail with "invalid length {}, expected struct {} with {}
// elements", too many with "trailing characters". Anything else fails with "invalid type: {}, expected struct
// {}". At most 64 fields.
template <class T>
Status read_record(Reader& r, std::string_view type_name, std::span<const Field<T>> fields, T& out) {
  auto kind = r.peek();
  if (!kind) return fail(kind.error());
  if (*kind == Kind::Object) {
    if (auto s = r.begin_object(); !s) return s;
    uint64_t seen = 0;
    std::string key;
    for (;;) {
      auto more = r.next_key(key);
      if (!more) return fail(more.error());
      if (!*more) break;
      size_t i = 0;
      while (i < fields.size() && fields[i].name != key) ++i;
      if (i == fields.size()) {
        if (auto s = r.skip_value(); !s) return s;
        continue;
      }
      if (seen & (uint64_t{1} << i)) {
        return fail(r.error_at(r.key_offset(), "duplicate field `" + key + "`"));
      }
      seen |= uint64_t{1} << i;
      if (auto s = detail::read_field(r, fields[i], out); !s) return s;
    }
    for (size_t i = 0; i < fields.size(); ++i) {
      if (!(seen & (uint64_t{1} << i)) && fields[i].absent == Absent::Fails) {
        return fail(r.error_at(r.offset() - 1, "missing field `" + std::string(fields[i].name) + "`"));
      }
    }
    return {};
  }
  if (*kind == Kind::Array) {
    size_t count = fields.size();
    while (count > 0 && fields[count - 1].absent == Absent::ObjectOnly) --count;
    if (auto s = r.begin_array(); !s) return s;
    for (size_t i = 0; i < count; ++i) {
      auto more = r.next_element();
      if (!more) return fail(more.error());
      if (!*more) {
        for (size_t j = i; j < count; ++j) {
          if (fields[j].absent != Absent::Default) {
            return fail(detail::record_invalid_length(r, r.offset() - 1, i, type_name, count));
          }
        }
        return {};
      }
      if (auto s = detail::read_field(r, fields[i], out); !s) return s;
    }
    auto more = r.next_element();
    if (!more) return fail(more.error());
    if (*more) return fail(r.error_at(r.value_offset(), "trailing characters"));
    return {};
  }
  return fail(r.invalid_type("struct " + std::string(type_name)));
}

template <class T, size_t N>
Status read_record(Reader& r, std::string_view type_name, const std::array<Field<T>, N>& fields, T& out) {
  static_assert(N <= 64, "a record's seen-fields set is one 64-bit word");
  return read_record(r, type_name, std::span<const Field<T>>(fields), out);
}

// ---- writing ----

enum class Style : uint8_t {
  Pretty,   // two-space indent, one member or element per line, ": " after keys, "[]" / "{}" when empty
  Compact,  // no white space at all, for one-record-per-line files
};

// A streaming writer into a text buffer. Strings and keys must be valid UTF-8 (they are written as their
// bytes, with '"', '\\' and control characters escaped).
class Writer {
 public:
  explicit Writer(Style style = Style::Pretty) : style_(style) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The key of the next object member; its value follows.
  void key(std::string_view k);

  void null();
  void boolean(bool v);
  void u64(uint64_t v);
  void i64(int64_t v);
  // The shortest plain decimal that reads back as the same f32, with a digit after the point ("1.0",
  // "0.55"); a non-finite value is written as null.
  void f32(float v);
  // The shortest decimal that reads back as the same double ("1.0", "1e+300"); non-finite as null.
  void f64(double v);
  void number(const Number& n);
  void string(std::string_view s);
  // The value, or null when there is none.
  void i64_or_null(const std::optional<int64_t>& v);
  // The exact UTF-8 text of a path; fails (writing nothing) when the path has bytes that are not UTF-8,
  // since a stored path must read back as the same path.
  Status path(const fs::path& p);

  // Nesting depth of the next value (0 at the top).
  size_t depth() const { return open_.size(); }
  // The text written and not yet handed to a sink.
  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

  // From now on the text is handed to `sink` in pieces of about `piece` bytes as it is written, so a long
  // document is never held whole; flush() hands over what is left.
  void stream_to(std::function<void(std::string_view)> sink, size_t piece = 1 << 16) {
    sink_ = std::move(sink);
    piece_ = piece;
  }
  void flush() {
    if (sink_ && !out_.empty()) sink_(out_);
    out_.clear();
  }

 private:
  void before_value();
  void escaped(std::string_view s);
  void open(char bracket);
  void close(char bracket);

  Style style_;
  std::string out_;
  std::vector<bool> open_;  // per open container: has it had a member or element yet
  bool after_key_ = false;
  std::function<void(std::string_view)> sink_;
  size_t piece_ = 0;
};

// The shortest plain decimal of an f32 with at least one digit after the point; "null" when not finite.
std::string f32_text(float v);
// The same for a double: the shortest digits that read back as `v`, spelled out without an exponent.
std::string f64_plain_text(double v);

// ---- value tree, for documents whose unknown keys must survive a round trip ----

class Value;
using Array = std::vector<Value>;
// Members in the order they were read or added.
using Members = std::vector<std::pair<std::string, Value>>;

class Value {
 public:
  Value() = default;  // null
  static Value null() { return Value(); }
  static Value boolean(bool b) { return Value(Data(b)); }
  static Value number(Number n) { return Value(Data(n)); }
  static Value u64(uint64_t v) { return number(Number::of_u64(v)); }
  static Value i64(int64_t v) { return number(Number::of_i64(v)); }
  static Value f64(double v) { return number(Number::of_f64(v)); }
  static Value string(std::string s) { return Value(Data(std::move(s))); }
  static Value array(Array a = {}) { return Value(Data(std::move(a))); }
  static Value object(Members m = {}) { return Value(Data(std::move(m))); }

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  // The value of each kind, or nullptr when the value is of another kind.
  const bool* as_bool() const { return std::get_if<bool>(&data_); }
  const Number* as_number() const { return std::get_if<Number>(&data_); }
  const std::string* as_string() const { return std::get_if<std::string>(&data_); }
  const Array* as_array() const { return std::get_if<Array>(&data_); }
  Array* as_array() { return std::get_if<Array>(&data_); }
  const Members* as_object() const { return std::get_if<Members>(&data_); }
  Members* as_object() { return std::get_if<Members>(&data_); }

  // The member `key` of an object, or nullptr (also when this is not an object).
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Sets member `key` of an object: an existing member keeps its place and takes the new value, a new one is
  // appended. A value that is not an object becomes an empty object first.
  void set(std::string key, Value v);
  // Removes member `key`; false when there was none.
  bool erase(std::string_view key);

  friend bool operator==(const Value&, const Value&) = default;

 private:
  using Data = std::variant<std::nullptr_t, bool, Number, std::string, Array, Members>;
  explicit Value(Data d) : data_(std::move(d)) {}
  Data data_{nullptr};
};

// Reads one value into a tree. A key repeated within an object keeps its first place and its last value.
Result<Value> read_value(Reader& r);
// A whole document: one value with nothing but white space after it.
Result<Value> parse_text(std::string_view text);
Result<Value> parse_bytes(std::string_view bytes);
void write_value(Writer& w, const Value& v);
std::string to_pretty(const Value& v);
std::string to_compact(const Value& v);
// Sorts the members of every object in the tree by the bytes of their keys (stable for equal keys).
void sort_keys(Value& v);

}  // namespace tarvo::json
