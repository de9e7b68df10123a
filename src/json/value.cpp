/*
 * Parses, edits and serializes a tree of JSON values. read_value peeks at the kind of the next
 * token, takes the matching token from the Reader and recurses into arrays and objects until
 * next_element or next_key reports no more. An object's members are a list of key/value pairs, so
 * lookups scan in order and insertion order is kept. write_value walks the same tree into a
 * Writer, and sort_keys reorders members recursively. parse_text and parse_bytes accept only input
 * that finish also accepts once the single value has been read.
 */
#include <algorithm>
#include <unordered_map>

#include "json/json.hpp"

namespace tarvo::json {

// Scans the members in order and returns the first with this key; gives nullptr when the value is
// not an object or the key is absent.
const Value* Value::find(std::string_view key) const {
  const Members* members = as_object();
  if (!members) return nullptr;
  for (const auto& [k, v] : *members) {
    if (k == key) return &v;
  }
  return nullptr;
}

Value* Value::find(std::string_view key) {
  // Reuses the const scan; the cast only removes the constness added for the call on a non-const
  // object.
  return const_cast<Value*>(static_cast<const Value*>(this)->find(key));
}

void Value::set(std::string key, Value v) {
  // A value that is not an object is first replaced by an empty object, so set on a number
  // discards the number.
  if (!as_object()) data_ = Members{};
  // An existing key keeps its position and takes the new value; a new key is appended at the end.
  if (Value* existing = find(key)) {
    *existing = std::move(v);
    return;
  }
  as_object()->emplace_back(std::move(key), std::move(v));
}

bool Value::erase(std::string_view key) {
  Members* members = as_object();
  if (!members) return false;
  // Removes only the first member with this key and keeps the rest in order; returns false for a
  // non-object or an absent key.
  auto it = std::find_if(members->begin(), members->end(), [&](const auto& m) { return m.first == key; });
  if (it == members->end()) return false;
  members->erase(it);
  return true;
}

Result<Value> read_value(Reader& r) {
  auto kind = r.peek();
  if (!kind) return fail(kind.error());
  switch (*kind) {
    case Kind::Null:
      if (auto s = r.take_null(); !s) return fail(s.error());
      return Value::null();
    case Kind::Bool: {
      auto b = r.take_bool();
      if (!b) return fail(b.error());
      return Value::boolean(*b);
    }
    case Kind::Number: {
      auto n = r.take_number();
      if (!n) return fail(n.error());
      return Value::number(*n);
    }
    case Kind::String: {
      auto s = r.take_string();
      if (!s) return fail(s.error());
      return Value::string(std::move(*s));
    }
    case Kind::Array: {
      if (auto s = r.begin_array(); !s) return fail(s.error());
      Array items;
      for (;;) {
        auto more = r.next_element();
        if (!more) return fail(more.error());
        if (!*more) break;
        auto item = read_value(r);
        // A nested failure is passed up as is and the items read so far are dropped.
        if (!item) return item;
        items.push_back(std::move(*item));
      }
      return Value::array(std::move(items));
    }
    case Kind::Object: {
      if (auto s = r.begin_object(); !s) return fail(s.error());
      Members members;
      std::unordered_map<std::string, size_t> index;  // a repeated key must not cost a scan per member
      std::string key;
      for (;;) {
        auto more = r.next_key(key);
        if (!more) return fail(more.error());
        if (!*more) break;
        auto item = read_value(r);
        if (!item) return item;
        // The index maps a key to its position in members, so {"a":1,"b":2,"a":3} reads as a:3
        // then b:2, keeping the first position and the last value.
        auto [it, inserted] = index.try_emplace(key, members.size());
        if (inserted) {
          // The key is moved only after try_emplace has already copied it into the index.
          members.emplace_back(std::move(key), std::move(*item));
        } else {
          members[it->second].second = std::move(*item);
        }
      }
      return Value::object(std::move(members));
    }
  }
  // Reached only when peek yields a kind that none of the cases above handles.
  return Value::null();
}

namespace {
// Takes the Reader by value and reads one value; a failing finish turns an otherwise good value
// into an error.
Result<Value> parse_whole(Reader r) {
  auto v = read_value(r);
  if (!v) return v;
  if (auto s = r.finish(); !s) return fail(s.error());
  return v;
}
}  // namespace

Result<Value> parse_text(std::string_view text) {
  return parse_whole(Reader::text(text));
}
Result<Value> parse_bytes(std::string_view bytes) {
  return parse_whole(Reader::bytes(bytes));
}

// Each case returns the Writer call for its kind; containers recurse, and objects emit every key
// before its value in stored member order.
void write_value(Writer& w, const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      return w.null();
    case Kind::Bool:
      return w.boolean(*v.as_bool());
    case Kind::Number:
      return w.number(*v.as_number());
    case Kind::String:
      return w.string(*v.as_string());
    case Kind::Array:
      w.begin_array();
      for (const Value& item : *v.as_array()) write_value(w, item);
      return w.end_array();
    case Kind::Object:
      w.begin_object();
      for (const auto& [k, item] : *v.as_object()) {
        w.key(k);
        write_value(w, item);
      }
      return w.end_object();
  }
}

std::string to_pretty(const Value& v) {
  Writer w(Style::Pretty);
  write_value(w, v);
  return w.take();
}

std::string to_compact(const Value& v) {
  Writer w(Style::Compact);
  write_value(w, v);
  return w.take();
}

// Sorts by byte-wise key comparison at every depth, including objects inside arrays; the sort is
// stable, so duplicate keys keep their relative order.
void sort_keys(Value& v) {
  if (Array* items = v.as_array()) {
    for (Value& item : *items) sort_keys(item);
  } else if (Members* members = v.as_object()) {
    std::stable_sort(members->begin(), members->end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& m : *members) sort_keys(m.second);
  }
}

}  // namespace tarvo::json
