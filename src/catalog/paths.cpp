// The path rules of the library: paths compare component by component, so two spellings of one place (a
// doubled or trailing separator, "\" against "/" in the Windows style, the case of a drive letter) are one
// path, while names that differ in any character, case included, are different paths.
#include <algorithm>

#include "catalog/catalog.hpp"

namespace tarvo {
namespace {

using Kind = PathComponent::Kind;

bool is_separator(char c, PathStyle style) {
  return c == '/' || (style == PathStyle::Windows && c == '\\');
}

bool is_ascii_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The drive or network prefix of a Windows-style text and the length of text it takes.
size_t windows_prefix(std::string_view text, std::string& prefix) {
  // The drive letter is upper-cased so that "e:" and "E:" give the same prefix.
  if (text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':') {
    prefix = {ascii_upper(text[0]), ':'};
    return 2;
  }
  const auto sep = [](char c) { return c == '/' || c == '\\'; };
  // This requires exactly two separators followed by a name. For "\\srv\share\a", server_end is 5
  // and the share ends at 11, so the prefix is "\\srv\share" and parsing resumes at the separator,
  // which becomes Root.
  if (text.size() > 2 && sep(text[0]) && sep(text[1]) && !sep(text[2])) {
    // \\server\share: the server and the share name make the prefix.
    size_t i = 2;
    while (i < text.size() && !sep(text[i])) ++i;
    const size_t server_end = i;
    if (i < text.size()) ++i;
    size_t share_start = i;
    while (i < text.size() && !sep(text[i])) ++i;
    // Either separator kind is written as a backslash, so "//srv/share" and "\\srv\share" match.
    // Server and share names keep their case.
    prefix = "\\\\" + std::string(text.substr(2, server_end - 2));
    if (i > share_start) prefix += "\\" + std::string(text.substr(share_start, i - share_start));
    return i;
  }
  return 0;
}

}  // namespace

PathParts path_text_parts(std::string_view text, PathStyle style) {
  PathParts out;
  size_t i = 0;
  if (style == PathStyle::Windows) {
    std::string prefix;
    i = windows_prefix(text, prefix);
    if (i > 0) out.parts.push_back({Kind::Prefix, std::move(prefix)});
  }
  // Only one Root is pushed, however many separators lead.
  if (i < text.size() && is_separator(text[i], style)) {
    out.parts.push_back({Kind::Root, {}});
    while (i < text.size() && is_separator(text[i], style)) ++i;
  }
  while (i < text.size()) {
    size_t end = i;
    while (end < text.size() && !is_separator(text[end], style)) ++end;
    std::string_view name = text.substr(i, end - i);
    if (!name.empty()) {
      if (name == ".") {
        // A "." is kept only as the very first component. After a prefix, a root or any name it is
        // dropped.
        if (out.parts.empty()) out.parts.push_back({Kind::CurDir, {}});
      } else if (name == "..") {
        out.parts.push_back({Kind::ParentDir, {}});
      } else {
        out.parts.push_back({Kind::Name, std::string(name)});
      }
    }
    // Steps over one separator. The empty names left by doubled or trailing separators are skipped
    // above.
    i = end + 1;
  }
  return out;
}

PathParts path_parts(const fs::path& path, PathStyle style) {
  return path_text_parts(native_utf8(path), style);
}

bool same_path(const fs::path& a, const fs::path& b, PathStyle style) {
  return path_parts(a, style) == path_parts(b, style);
}

std::strong_ordering compare_paths(const fs::path& a, const fs::path& b, PathStyle style) {
  return path_parts(a, style) <=> path_parts(b, style);
}

bool lies_under(const PathParts& path, const PathParts& root) {
  // The size check comes first so that std::equal never reads past the end of path.
  return path.parts.size() >= root.parts.size() &&
         std::equal(root.parts.begin(), root.parts.end(), path.parts.begin());
}

size_t component_count(const fs::path& path, PathStyle style) {
  return path_parts(path, style).parts.size();
}

std::string layout_key(const fs::path& path, const std::vector<fs::path>& roots, PathStyle style) {
  const PathParts whole = path_parts(path, style);
  size_t from = 0;
  for (const fs::path& root : roots) {
    const PathParts r = path_parts(root, style);
    // The first root that holds the path wins, so with nested roots their order decides the key.
    if (lies_under(whole, r)) {
      from = r.parts.size();
      break;
    }
  }
  // The path is a root itself, or is empty.
  if (from >= whole.parts.size()) return ".";
  const size_t to = whole.parts.size() - 1;  // the file name goes
  std::vector<std::string> names;
  for (size_t i = from; i < to; ++i) {
    const PathComponent& c = whole.parts[i];
    switch (c.kind) {
      case Kind::Prefix:
      case Kind::Root:
        continue;
      case Kind::CurDir:
        names.emplace_back(".");
        continue;
      case Kind::ParentDir:
        names.emplace_back("..");
        continue;
      case Kind::Name:
        break;
    }
    // Bytes that are not UTF-8 become U+FFFD, and only ASCII letters are lower-cased.
    std::string name = lossy_utf8(c.text);
    for (char& ch : name)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    const bool digits = std::all_of(name.begin(), name.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
    if (digits && name.size() == 4) {
      name = "year";
    } else if (digits && (name.size() == 1 || name.size() == 2)) {
      name = "mm";
    }
    // Applied after the digit mapping, so a component such as "C:" under Posix rules is dropped.
    if (!name.empty() && name.back() == ':') continue;
    names.push_back(std::move(name));
  }
  if (names.empty()) return ".";
  std::string key;
  // For root "/lib" and "/lib/Photos/2021/07/Trip/a.jpg", the names are photos, year, mm, trip,
  // and the last three give "year/mm/trip".
  for (size_t i = names.size() > 3 ? names.size() - 3 : 0; i < names.size(); ++i) {
    if (!key.empty()) key += '/';
    key += names[i];
  }
  return key;
}

}  // namespace tarvo
