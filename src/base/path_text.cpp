// The compact path text of file records.
#include <algorithm>
#include <new>
#include <ostream>
#include <stdexcept>
#include <type_traits>

#include "base/base.hpp"

namespace tarvo {

namespace {

#ifndef _WIN32
// Splits a POSIX path text into its components the way fs::path iterates them after the root: runs of
// separators divide names, and a trailing separator gives one last empty name.
struct Components {
  std::string_view text;
  size_t pos = 0;
  bool trailing = false;  // the empty name after a trailing separator is still to come
  bool done = false;

  explicit Components(std::string_view t) : text(t) {
    while (pos < text.size() && text[pos] == '/') ++pos;
    done = pos == text.size();
  }
  // The next name; false at the end.
  bool next(std::string_view& out) {
    if (done) return false;
    if (trailing) {
      trailing = false;
      done = true;
      out = {};
      return true;
    }
    const size_t end = std::min(text.find('/', pos), text.size());
    out = text.substr(pos, end - pos);
    pos = end;
    if (pos == text.size()) {
      done = true;
    } else {
      while (pos < text.size() && text[pos] == '/') ++pos;
      if (pos == text.size()) trailing = true;
    }
    return true;
  }
};

int sign(int v) {
  return (v > 0) - (v < 0);
}

int compare_texts(std::string_view a, std::string_view b) {
  const bool a_root = !a.empty() && a.front() == '/';
  const bool b_root = !b.empty() && b.front() == '/';
  // Mixed relative and absolute (and the "//" root name of some systems) are left to fs::path.
  if (a_root != b_root || a.starts_with("//") || b.starts_with("//"))
    return sign(fs::path(a).compare(fs::path(b)));
  // Texts agree up to the first differing byte; the names before the one holding it are equal on both
  // sides, so the comparison starts at that name.
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  while (i > 0 && a[i - 1] != '/') --i;
  Components x(a.substr(i)), y(b.substr(i));
  std::string_view nx, ny;
  for (;;) {
    const bool hx = x.next(nx);
    const bool hy = y.next(ny);
    if (!hx || !hy) return hx ? 1 : (hy ? -1 : 0);
    if (const int c = nx.compare(ny); c != 0) return sign(c);
  }
}
#endif

}  // namespace

PathText::Block* PathText::make(view_type text, view_type more, view_type last) {
  const size_t size = text.size() + more.size() + last.size();
  if (size == 0) return nullptr;
  if (size > UINT32_MAX - 1) throw std::length_error("path text too long");
  void* raw = ::operator new(sizeof(Block) + (size + 1) * sizeof(value_type));
  Block* b = new (raw) Block{{1}, static_cast<uint32_t>(size)};
  value_type* out = std::copy(text.begin(), text.end(), b->text());
  out = std::copy(more.begin(), more.end(), out);
  out = std::copy(last.begin(), last.end(), out);
  *out = value_type{};
  return b;
}

PathText PathText::concat(view_type a, view_type b, view_type c) {
  PathText out;
  out.block_ = make(a, b, c);
  return out;
}

void PathText::release() noexcept {
  if (block_ && block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    block_->~Block();
    ::operator delete(block_);
  }
  block_ = nullptr;
}

int PathText::compare(const PathText& other) const {
#ifdef _WIN32
  return fs().compare(other.fs());
#else
  return compare_texts(native(), other.native());
#endif
}

int PathText::compare(const fs::path& other) const {
#ifdef _WIN32
  return fs().compare(other);
#else
  return compare_texts(native(), other.native());
#endif
}

std::ostream& operator<<(std::ostream& os, const PathText& p) {
  return os << p.fs();
}

std::string path_text(const PathText& p) {
#ifdef _WIN32
  return path_text(p.fs());
#else
  return lossy_utf8(p.native());
#endif
}

std::optional<std::string> path_utf8(const PathText& p) {
#ifdef _WIN32
  return path_utf8(p.fs());
#else
  if (!is_valid_utf8(p.native())) return std::nullopt;
  return std::string(p.native());
#endif
}

std::string exact_path_hex(const fs::path& p) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto unit : p.native()) {
    const auto u = static_cast<std::make_unsigned_t<decltype(unit)>>(unit);
    for (size_t b = 0; b < sizeof(unit); ++b) {
      const unsigned byte = (u >> (8 * b)) & 0xFF;
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    }
  }
  return out;
}

std::optional<fs::path> path_from_exact_hex(std::string_view hex) {
  using Unit = fs::path::value_type;
  const size_t per_unit = 2 * sizeof(Unit);
  if (hex.size() % per_unit != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  fs::path::string_type native;
  for (size_t at = 0; at < hex.size(); at += per_unit) {
    std::make_unsigned_t<Unit> u = 0;
    for (size_t b = 0; b < sizeof(Unit); ++b) {
      const int hi = digit(hex[at + 2 * b]), lo = digit(hex[at + 2 * b + 1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      u |= static_cast<std::make_unsigned_t<Unit>>((hi << 4) | lo) << (8 * b);
    }
    native.push_back(static_cast<Unit>(u));
  }
  return fs::path(native);
}

std::expected<fs::path, std::string> exact_path_beside(std::string_view hex, std::string_view text) {
  if (hex.empty()) return std::unexpected("is empty");
  if (hex.find_first_not_of("0123456789abcdef") != std::string_view::npos)
    return std::unexpected("is not lower-case hexadecimal digits");
  auto p = path_from_exact_hex(hex);
  if (!p) return std::unexpected("is not whole units of a path's bytes");
  const auto& native = p->native();
  if (std::find(native.begin(), native.end(), fs::path::value_type{0}) != native.end())
    return std::unexpected("holds a NUL");
  if (path_text(*p) != text) return std::unexpected("names another path than its text");
  // The writers keep the bytes only for a name whose text is not exact: beside a text that is the name's
  // own, they would be a second answer to a question the text already settles.
  if (path_utf8(*p)) return std::unexpected("is given for a name whose text is exact");
  return std::move(*p);
}

}  // namespace tarvo
