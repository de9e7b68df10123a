// Typed values read with the shared error texts: what was found against what the field expects.
#include "json/json.hpp"

namespace tarvo::json {
namespace {

// An integer that the field can then range-check; a float or a non-number is the wrong type.
Result<Number> take_integer(Reader& r, std::string_view expected) {
  auto kind = r.peek();
  if (!kind) return fail(kind.error());
  if (*kind != Kind::Number) return fail(r.invalid_type(expected));
  // The offset is taken before the number is consumed, so a float's error points at where the
  // number starts rather than just past it.
  const size_t at = r.offset();
  auto n = r.take_number();
  if (!n) return fail(n.error());
  // A float fails as a wrong type, not as an out-of-range value: only an integer reaches the
  // caller's range check.
  if (n->kind == Number::Kind::Float) {
    return fail(
        r.error_at(at, "invalid type: " + describe_number(*n) + ", expected " + std::string(expected)));
  }
  return *n;
}

// Worded "invalid value", unlike the float case's "invalid type": the number is an integer of the
// right kind but outside the field's range.
Error out_of_range(Reader& r, size_t at, const Number& n, std::string_view expected) {
  return r.error_at(at, "invalid value: " + describe_number(n) + ", expected " + std::string(expected));
}

Status read_unsigned(Reader& r, uint64_t& out, uint64_t max, std::string_view expected) {
  // Taken before the value is read, so a range error points at the value itself.
  const size_t at = r.value_offset();
  auto n = take_integer(r, expected);
  if (!n) return fail(n.error());
  // Only the UInt kind passes. An Int-kind value fails with the same range error as one above
  // `max`: with max UINT8_MAX, 256 fails here.
  if (n->kind != Number::Kind::UInt || n->u > max) return fail(out_of_range(r, at, *n, expected));
  out = n->u;
  return {};
}

}  // namespace

Status read_u64(Reader& r, uint64_t& out, std::string_view expected) {
  return read_unsigned(r, out, UINT64_MAX, expected);
}

Status read_u32(Reader& r, uint32_t& out) {
  uint64_t v = 0;
  // Read as u64 capped at UINT32_MAX, so the narrowing cast below cannot drop bits.
  if (auto s = read_unsigned(r, v, UINT32_MAX, "u32"); !s) return s;
  out = static_cast<uint32_t>(v);
  return {};
}

Status read_u8(Reader& r, uint8_t& out) {
  uint64_t v = 0;
  if (auto s = read_unsigned(r, v, UINT8_MAX, "u8"); !s) return s;
  out = static_cast<uint8_t>(v);
  return {};
}

Status read_i64(Reader& r, int64_t& out) {
  const size_t at = r.value_offset();
  auto n = take_integer(r, "i64");
  if (!n) return fail(n.error());
  // An Int value is taken as it is. A UInt value fits only up to INT64_MAX, so 9223372036854775808
  // fails as out of range.
  if (n->kind == Number::Kind::Int) {
    out = n->i;
  } else if (n->u <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(n->u);
  } else {
    return fail(out_of_range(r, at, *n, "i64"));
  }
  return {};
}

Status read_f32(Reader& r, float& out) {
  auto kind = r.peek();
  if (!kind) return fail(kind.error());
  if (*kind != Kind::Number) return fail(r.invalid_type("f32"));
  auto n = r.take_number();
  if (!n) return fail(n.error());
  // Unlike the integer readers, any number kind passes here, integer or float. It goes through
  // as_double and is then narrowed to float, with no range check.
  out = static_cast<float>(n->as_double());
  return {};
}

Status read_boolean(Reader& r, bool& out) {
  auto kind = r.peek();
  if (!kind) return fail(kind.error());
  if (*kind != Kind::Bool) return fail(r.invalid_type("a boolean"));
  auto b = r.take_bool();
  if (!b) return fail(b.error());
  out = *b;
  return {};
}

Status read_text(Reader& r, std::string& out, std::string_view expected) {
  auto kind = r.peek();
  if (!kind) return fail(kind.error());
  if (*kind != Kind::String) return fail(r.invalid_type(expected));
  auto s = r.take_string();
  if (!s) return fail(s.error());
  out = std::move(*s);
  return {};
}

Status read_path_text(Reader& r, std::string& out, std::string_view expected) {
  const size_t at = r.value_offset();
  if (auto s = read_text(r, out, expected); !s) return s;
  // The error names the field when the reader knows one, and otherwise says "a path".
  if (out.find('\0') != std::string::npos) {
    const std::string_view field = r.field();
    return fail(r.error_at(
        at, (field.empty() ? std::string("a path") : "field `" + std::string(field) + "`") + " holds a NUL"));
  }
  return {};
}

Status read_path(Reader& r, fs::path& out) {
  std::string text;
  if (auto s = read_path_text(r, text); !s) return s;
  out = path_from_utf8(text);
  return {};
}

// On Windows the text goes through fs::path and its conversion; elsewhere the string's bytes are
// kept as they are.
Status read_path(Reader& r, PathText& out) {
#ifdef _WIN32
  fs::path p;
  if (auto s = read_path(r, p); !s) return s;
  out = p;
#else
  std::string text;
  if (auto s = read_path_text(r, text); !s) return s;
  out = PathText(std::move(text));
#endif
  return {};
}

Status read_char(Reader& r, char32_t& out) {
  auto kind = r.peek();
  if (!kind) return fail(kind.error());
  if (*kind != Kind::String) return fail(r.invalid_type("a character"));
  const size_t at = r.offset();
  auto s = r.take_string();
  if (!s) return fail(s.error());
  // Exactly one UTF-8 character is taken: "" and "ab" both fail with an invalid value.
  if (utf8_char_count(*s) != 1) {
    return fail(r.error_at(at, "invalid value: " + describe_string(*s) + ", expected a character"));
  }
  out = utf8_to_u32(*s).front();
  return {};
}

// Accepts a variant either as a bare string "name" or as an object with a single key {"name":
// null}. Returns the index of that name in `names`.
Result<size_t> read_variant(Reader& r, std::span<const std::string_view> names) {
  auto find = [&](std::string_view name) -> std::optional<size_t> {
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    return std::nullopt;
  };
  auto unknown = [&](size_t at, const std::string& name) {
    return r.error_at(at, "unknown variant `" + name + "`, expected " + variant_list(names));
  };
  auto kind = r.peek();
  if (!kind) return fail(kind.error());
  if (*kind == Kind::String) {
    const size_t at = r.offset();
    auto s = r.take_string();
    if (!s) return fail(s.error());
    auto i = find(*s);
    if (!i) return fail(unknown(at, *s));
    return *i;
  }
  if (*kind != Kind::Object) return fail(r.error_here("expected value"));
  if (auto s = r.begin_object(); !s) return fail(s.error());
  std::string key;
  auto more = r.next_key(key);
  if (!more) return fail(more.error());
  // An empty object {} names no variant; the error points one byte back from the current offset.
  if (!*more) return fail(r.error_at(r.offset() - 1, "expected value"));
  auto i = find(key);
  if (!i) return fail(unknown(r.key_offset(), key));
  auto value_kind = r.peek();
  if (!value_kind) return fail(value_kind.error());
  // A unit variant carries no data, so its single key's value must be null.
  if (*value_kind != Kind::Null) return fail(r.invalid_type("unit variant"));
  if (auto s = r.take_null(); !s) return fail(s.error());
  more = r.next_key(key);
  if (!more) return fail(more.error());
  // A second key after the first would name more than one variant.
  if (*more) return fail(r.error_at(r.key_offset(), "expected value"));
  return *i;
}

// Exactly 32 elements, each a u8. Fewer fails as "invalid length {i}", counting the elements read,
// and a 33rd fails as trailing characters.
Status read_digest_bytes(Reader& r, std::array<uint8_t, 32>& out) {
  static constexpr std::string_view kExpected = "an array of length 32";
  auto kind = r.peek();
  if (!kind) return fail(kind.error());
  if (*kind != Kind::Array) return fail(r.invalid_type(kExpected));
  if (auto s = r.begin_array(); !s) return s;
  for (size_t i = 0; i < out.size(); ++i) {
    auto more = r.next_element();
    if (!more) return fail(more.error());
    if (!*more) {
      return fail(
          r.error_at(r.offset() - 1, strprintf("invalid length %zu, expected %.*s", i,
                                               static_cast<int>(kExpected.size()), kExpected.data())));
    }
    if (auto s = read_u8(r, out[i]); !s) return s;
  }
  auto more = r.next_element();
  if (!more) return fail(more.error());
  if (*more) return fail(r.error_at(r.value_offset(), "trailing characters"));
  return {};
}

// With ["a"] this gives `a`, with ["a","b"] it gives `a` or `b`, and with three or more it gives
// one of `a`, `b`, `c`.
std::string variant_list(std::span<const std::string_view> names) {
  auto quoted = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (names.empty()) return "there are no variants";
  if (names.size() == 1) return quoted(names[0]);
  if (names.size() == 2) return quoted(names[0]) + " or " + quoted(names[1]);
  std::string out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted(names[i]);
  }
  return out;
}

std::string describe_string(std::string_view s) {
  std::string out = "string \"";
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += strprintf("\\u{%x}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out += "\"";
  return out;
}

Status read_path_bytes(Reader& r, fs::path& out) {
  const size_t at = r.value_offset();
  std::string hex;
  if (auto s = read_text(r, hex); !s) return s;
  // The text must decode as hexadecimal in whole units; any other text fails with the one error
  // below.
  auto p = path_from_exact_hex(hex);
  if (!p) return fail(r.error_at(at, "a path's bytes must be hexadecimal digits, whole units"));
  out = std::move(*p);
  return {};
}

// Only records where the hex stood and what it says. It is checked later, by exact_path_for, once
// the path's text is known, so its error can still point at this offset.
Status read_exact_hex(Reader& r, ExactHex& out) {
  out.at = r.value_offset();
  std::string hex;
  if (auto s = read_text(r, hex); !s) return s;
  out.hex = std::move(hex);
  return {};
}

// Without hex, the text is required and used as it is. Hex without text fails. With both,
// exact_path_beside decides whether the hex may stand beside that text, and its reason is appended
// to the field name.
Result<fs::path> exact_path_for(const Reader& r, std::string_view key, const std::optional<std::string>& text,
                                const ExactHex& exact) {
  const std::string bytes_key = std::string(key) + "_bytes";
  if (!exact.hex) {
    if (!text) return fail("missing field `" + std::string(key) + "`");
    return path_from_utf8(*text);
  }
  if (!text)
    return fail(
        r.error_at(exact.at, "field `" + bytes_key + "` without its text `" + std::string(key) + "`"));
  auto p = exact_path_beside(*exact.hex, *text);
  if (!p) return fail(r.error_at(exact.at, "field `" + bytes_key + "` " + p.error()));
  return std::move(*p);
}

namespace detail {
// Reading 2 elements of a struct Foo that has 3 gives "invalid length 2, expected struct Foo with
// 3 elements", at offset `at`.
Error record_invalid_length(Reader& r, size_t at, size_t read, std::string_view type_name, size_t count) {
  return r.error_at(at, strprintf("invalid length %zu, expected struct %.*s with %zu elements", read,
                                  static_cast<int>(type_name.size()), type_name.data(), count));
}
}  // namespace detail

}  // namespace tarvo::json
