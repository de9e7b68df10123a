// File names outside ASCII that every path which changes files must keep as they are. Each holds letters
// that a byte-wise reading of UTF-8 (MinGW reads narrow text as code page 1252) would turn into others.
#pragma once

#include <string>
#include <vector>

namespace tarvo::testing {

struct ForeignName {
  const char* script;
  std::string name;
};

inline const std::vector<ForeignName>& foreign_names() {
  static const std::vector<ForeignName> names = {
      {"Greek", "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC.txt"},  // Ελληνικά.txt
      {"Cyrillic", "\xD0\x94\xD0\xBE\xD0\xBA\xD1\x83\xD0\xBC\xD0\xB5\xD0\xBD\xD1\x82.doc"},  // Документ.doc
      {"CJK", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.md"},                                    // 日本語.md
      {"emoji outside the BMP", "\xF0\x9F\x93\xB7 photo.jpg"},                               // 📷 photo.jpg
      {"combining accent", "cafe\xCC\x81.txt"},  // café, e + U+0301
  };
  return names;
}

// A name of 117 Greek letters and ".txt": 238 bytes of UTF-8, 121 UTF-16 units. With ".tarvo-tmp" after it
// it still fits one file name on Linux (255 bytes) and on NTFS (255 units); read byte by byte as code page
// 1252 it would be 248 letters, most of them two bytes long in UTF-8, and fit nowhere.
inline std::string long_greek_name() {
  std::string name;
  for (int i = 0; i < 117; ++i) name += "\xCE\xB1";  // α
  return name + ".txt";
}

}  // namespace tarvo::testing
