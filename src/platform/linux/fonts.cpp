// The system's fonts through fontconfig: one sorted list for "sans-serif", each font with its character
// set, so a character's font is found without asking fontconfig again per character.
#include "platform/fonts.hpp"
#include "platform/platform.hpp"

#include <fcntl.h>
#include <fontconfig/fontconfig.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

namespace tarvo::platform {

namespace {

struct FontList {
  FontList() = default;
  FontList(FontList&& o) noexcept
      : fonts(std::move(o.fonts)), charsets(std::move(o.charsets)), initialised(o.initialised) {
    o.charsets.clear();
    o.initialised = false;
  }
  FontList& operator=(FontList&&) = delete;
  FontList(const FontList&) = delete;
  FontList& operator=(const FontList&) = delete;
  // At the process's end fontconfig gives back what it holds, its configuration too; only once nothing of
  // ours refers to it.
  ~FontList() {
    for (FcCharSet* charset : charsets) FcCharSetDestroy(charset);
    if (initialised) FcFini();
  }
  std::vector<SystemFont> fonts;
  std::vector<FcCharSet*> charsets;  // one per font, owned
  bool initialised = false;
};

// Faces stb_truetype draws: TrueType and CFF outlines without colour bitmaps.
bool drawable_outline(FcPattern* font) {
  FcBool scalable = FcFalse;
  if (FcPatternGetBool(font, FC_SCALABLE, 0, &scalable) != FcResultMatch || !scalable) return false;
  FcBool color = FcFalse;
  if (FcPatternGetBool(font, FC_COLOR, 0, &color) == FcResultMatch && color) return false;
  FcChar8* format = nullptr;
  if (FcPatternGetString(font, FC_FONTFORMAT, 0, &format) != FcResultMatch) return false;
  const std::string_view f(reinterpret_cast<const char*>(format));
  return f == "TrueType" || f == "CFF";
}

FontList load_fonts() {
  FontList list;
  if (!FcInit()) return list;
  list.initialised = true;
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif"));
  if (pattern == nullptr) return list;
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  // Not trimmed: a font that adds no character to those before it still stands in when an earlier one
  // turns out not to draw a character its set claims.
  FcFontSet* set = FcFontSort(nullptr, pattern, FcFalse, nullptr, &result);
  FcPatternDestroy(pattern);
  if (set == nullptr) return list;
  for (int i = 0; i < set->nfont; ++i) {
    FcPattern* font = set->fonts[i];
    FcChar8* file = nullptr;
    FcCharSet* charset = nullptr;
    if (!drawable_outline(font) || FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch ||
        FcPatternGetCharSet(font, FC_CHARSET, 0, &charset) != FcResultMatch)
      continue;
    int index = 0;
    FcPatternGetInteger(font, FC_INDEX, 0, &index);
    list.fonts.push_back(SystemFont{path_from_utf8(reinterpret_cast<const char*>(file)), index});
    list.charsets.push_back(FcCharSetCopy(charset));
  }
  FcFontSetDestroy(set);
  return list;
}

// Kept for the process: fontconfig's answers do not change while it runs.
const FontList& font_list() {
  static const FontList list = load_fonts();
  return list;
}

}  // namespace

const std::vector<SystemFont>& system_fonts() {
  return font_list().fonts;
}

bool system_font_may_have(size_t i, char32_t c) {
  const FontList& list = font_list();
  return i < list.charsets.size() && FcCharSetHasChar(list.charsets[i], c);
}

MappedFile::~MappedFile() {
  munmap(const_cast<unsigned char*>(data_), size_);
}

Result<std::unique_ptr<MappedFile>> map_file(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(SysError{errno, "open"}.to_error().with_context(path_text(file)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(SysError{e, "stat"}.to_error().with_context(path_text(file)));
  }
  if (!S_ISREG(st.st_mode) || st.st_size <= 0) {
    ::close(fd);
    return fail(path_text(file) + ": not a regular file with content");
  }
  void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  const int e = errno;
  ::close(fd);
  if (p == MAP_FAILED) return std::unexpected(SysError{e, "mmap"}.to_error().with_context(path_text(file)));
  return std::unique_ptr<MappedFile>(
      new MappedFile(static_cast<const unsigned char*>(p), static_cast<size_t>(st.st_size)));
}

}  // namespace tarvo::platform
