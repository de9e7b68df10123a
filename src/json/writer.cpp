/*
 * Turns JSON values into text held in an internal buffer. Every emitter first calls before_value,
 * which adds the comma and, in pretty style, a newline with two spaces per open container. open_
 * is a stack with one flag per open container, set once it holds an item; after_key_ stops the
 * value after a key from getting its own separator. Callers must pair each begin with its end and
 * follow each key with exactly one value. Strings pass through escaped, non-finite floats become
 * null, and when a sink is set the buffer is flushed once it reaches piece_ bytes.
 */
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "json/json.hpp"

namespace tarvo::json {

namespace {

// Spells out the shortest round-trip digits of a float in plain notation, padding with zeros rather than
// printing the exact binary value (3e10f is "30000000000.0", not "30000001024.0").
template <class F>
std::string plain_shortest(F v) {
  // 12.5 gives "1.25e+01": digits "125", exponent 1, int_len 2, so the result is "12.5"; 0.0015
  // gives "1.5e-03", so the result is "0." plus "00" plus "15".
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits.push_back(c);
  }
  // atoi reads the signed exponent text after 'e', such as "+10" or "-03".
  int exponent = std::atoi(std::string(sci.substr(e_at + 1)).c_str());
  if (exponent >= 0) {
    size_t int_len = static_cast<size_t>(exponent) + 1;
    // When the digits fit before the point they are padded with zeros: 3e10f has digits "3" and
    // int_len 11, giving ten zeros and then ".0".
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
      out += ".0";
    } else {
      out += digits.substr(0, int_len);
      out += '.';
      out += digits.substr(int_len);
    }
  } else {
    // A negative exponent n puts -n-1 zeros after "0." before the digits.
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
  }
  return out;
}

}  // namespace

// JSON has no NaN or infinity, so these become the literal null.
std::string f32_text(float v) {
  return std::isfinite(v) ? plain_shortest(v) : "null";
}
std::string f64_plain_text(double v) {
  return std::isfinite(v) ? plain_shortest(v) : "null";
}

void Writer::before_value() {
  // The flush check runs before anything is appended for the new value.
  if (sink_ && out_.size() >= piece_) flush();
  // The key has already written the separator and ": ", so the value that follows adds nothing.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A top-level value needs no separator or indentation.
  if (open_.empty()) return;
  // The comma goes in only from the container's second item on; the flag is then set for the rest.
  if (open_.back()) out_.push_back(',');
  open_.back() = true;
  if (style_ == Style::Pretty) {
    out_.push_back('\n');
    // Indentation follows nesting depth: an item of an object inside an array is indented four
    // spaces.
    out_.append(2 * open_.size(), ' ');
  }
}

void Writer::open(char bracket) {
  before_value();
  out_.push_back(bracket);
  open_.push_back(false);
}

void Writer::close(char bracket) {
  // An empty container closes on the same line ("{}" or "[]"); one with items closes on a new line
  // at its parent's indentation. The checks on open_ let a close without a matching open still
  // emit the bracket.
  bool had_items = !open_.empty() && open_.back();
  if (!open_.empty()) open_.pop_back();
  if (had_items && style_ == Style::Pretty) {
    out_.push_back('\n');
    out_.append(2 * open_.size(), ' ');
  }
  out_.push_back(bracket);
}

void Writer::begin_object() {
  open('{');
}
void Writer::end_object() {
  close('}');
}
void Writer::begin_array() {
  open('[');
}
void Writer::end_array() {
  close(']');
}

// The key, not its value, takes the comma and indentation; after_key_ then makes the next value
// skip both.
void Writer::key(std::string_view k) {
  before_value();
  escaped(k);
  out_ += style_ == Style::Pretty ? ": " : ":";
  after_key_ = true;
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::i64_or_null(const std::optional<int64_t>& v) {
  if (v)
    i64(*v);
  else
    null();
}

Status Writer::path(const fs::path& p) {
  auto text = path_utf8(p);
  // On failure nothing is written and the error goes back as the Status.
  if (!text) return fail("path contains invalid UTF-8 characters");
  string(*text);
  return {};
}

void Writer::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
}

void Writer::u64(uint64_t v) {
  before_value();
  char buf[24];
  // 24 chars hold any 64-bit integer, which has at most 20 digits plus a sign.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, end);
}

void Writer::i64(int64_t v) {
  before_value();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, end);
}

void Writer::f32(float v) {
  before_value();
  out_ += f32_text(v);
}

// Unlike f64_plain_text, this uses the shortest to_chars form, which may carry an exponent.
void Writer::f64(double v) {
  before_value();
  if (!std::isfinite(v)) {
    out_ += "null";
    return;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string_view s(buf, static_cast<size_t>(end - buf));
  out_ += s;
  // Integral values gain ".0" so they read back as floats: 2.0 prints as "2", then "2.0".
  if (s.find_first_of(".e") == std::string_view::npos) out_ += ".0";
}

void Writer::number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::UInt:
      return u64(n.u);
    case Number::Kind::Int:
      return i64(n.i);
    case Number::Kind::Float:
      return f64(n.f);
  }
}

void Writer::string(std::string_view s) {
  before_value();
  escaped(s);
}

void Writer::escaped(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out_.push_back('"');
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    const char* esc = nullptr;
    switch (c) {
      case '"':
        esc = "\\\"";
        break;
      case '\\':
        esc = "\\\\";
        break;
      case '\b':
        esc = "\\b";
        break;
      case '\t':
        esc = "\\t";
        break;
      case '\n':
        esc = "\\n";
        break;
      case '\f':
        esc = "\\f";
        break;
      case '\r':
        esc = "\\r";
        break;
      default:
        // continue leaves the byte inside the pending span.
        if (c >= 0x20) continue;
    }
    out_.append(s.substr(run, i - run));
    if (esc) {
      out_ += esc;
    } else {
      out_ += "\\u00";
      out_.push_back(kHex[c >> 4]);
      out_.push_back(kHex[c & 15]);
    }
    run = i + 1;
  }
  out_.append(s.substr(run));
  out_.push_back('"');
}

}  // namespace tarvo::json
