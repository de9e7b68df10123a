// The system's own fonts, for the characters the program's embedded fonts lack: which font files the
// system has, in the order a character is taken from them, and their bytes, mapped rather than read, since a
// CJK font runs to tens of megabytes of which a few glyphs are drawn.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "base/base.hpp"

namespace tarvo::platform {

// One face of a font file: `index` picks the face in a collection (.ttc), 0 otherwise.
struct SystemFont {
  fs::path file;
  int index = 0;
};

// The system's outline fonts, in the order to take a character from them: on Linux fontconfig's order for
// "sans-serif" (fonts it cannot draw as outlines left out); on Windows the fonts folder, the fonts that
// cover Chinese, Japanese and Korean first. Found once per process; empty when the system has none.
const std::vector<SystemFont>& system_fonts();

// False when the system knows that font `i` of system_fonts() has no glyph for `c` (fontconfig keeps each
// font's character set); true when it may have one, which the caller checks in the font itself.
bool system_font_may_have(size_t i, char32_t c);

// A file's bytes mapped read-only into memory, for as long as the object lives.
class MappedFile {
 public:
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();
  const unsigned char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  friend Result<std::unique_ptr<MappedFile>> map_file(const fs::path& file);
  MappedFile(const unsigned char* data, size_t size) : data_(data), size_(size) {}
  const unsigned char* data_;
  size_t size_;
};

// Maps `file` whole; fails when it cannot be opened or mapped, or is empty.
Result<std::unique_ptr<MappedFile>> map_file(const fs::path& file);

}  // namespace tarvo::platform
