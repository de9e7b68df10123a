// The system's fonts from the Windows fonts folder. Windows keeps no character sets to ask, so every font
// may have a character until the caller reads it; the fonts that cover Chinese, Japanese and Korean come
// first, since those are what file names hold most beyond the program's own fonts, then every other font
// in name order.
#include "platform/fonts.hpp"

#include <algorithm>
#include <cwctype>
#include <string>

#include "platform/windows/win.hpp"

namespace tarvo::platform {

namespace {

// Lower case, for comparing names in a folder that ignores case.
std::wstring folded(std::wstring s) {
  for (wchar_t& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

bool font_file_name(const std::wstring& lower) {
  for (const wchar_t* ext : {L".ttf", L".ttc", L".otf"})
    if (lower.size() > 4 && lower.ends_with(ext)) return true;
  return false;
}

std::vector<SystemFont> load_fonts() {
  std::vector<SystemFont> fonts;
  wchar_t windows[MAX_PATH + 1];
  const UINT n = GetWindowsDirectoryW(windows, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) return fonts;
  const std::wstring folder = std::wstring(windows, n) + L"\\Fonts";
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return fonts;
  do {
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    if (font_file_name(folded(found.cFileName))) names.push_back(found.cFileName);
  } while (FindNextFileW(h, &found));
  FindClose(h);
  // Microsoft YaHei and SimSun (Chinese), MS Gothic, Yu Gothic and Meiryo (Japanese), Malgun Gothic and
  // Gulim (Korean), the traditional Chinese faces, then the faces of symbols and of other scripts.
  static const wchar_t* const kFirst[] = {
      L"msyh.ttc",    L"msyh.ttf",    L"simsun.ttc", L"msgothic.ttc", L"yugothr.ttc", L"yugothm.ttc",
      L"meiryo.ttc",  L"malgun.ttf",  L"gulim.ttc",  L"msjh.ttc",     L"mingliu.ttc", L"seguisym.ttf",
      L"segoeui.ttf", L"nirmala.ttf", L"ebrima.ttf", L"arial.ttf",
  };
  const auto rank = [](const std::wstring& name) {
    const std::wstring lower = folded(name);
    for (size_t i = 0; i < std::size(kFirst); ++i)
      if (lower == kFirst[i]) return i;
    return std::size(kFirst);
  };
  std::ranges::sort(names, [&](const std::wstring& a, const std::wstring& b) {
    const size_t ra = rank(a), rb = rank(b);
    return ra != rb ? ra < rb : folded(a) < folded(b);
  });
  for (const std::wstring& name : names) fonts.push_back(SystemFont{fs::path(folder + L"\\" + name), 0});
  return fonts;
}

}  // namespace

const std::vector<SystemFont>& system_fonts() {
  static const std::vector<SystemFont> fonts = load_fonts();
  return fonts;
}

bool system_font_may_have(size_t i, char32_t) {
  return i < system_fonts().size();
}

MappedFile::~MappedFile() {
  UnmapViewOfFile(data_);
}

Result<std::unique_ptr<MappedFile>> map_file(const fs::path& file) {
  HANDLE f = CreateFileW(win::wide_path(file).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE)
    return std::unexpected(win::last_error("open").to_error().with_context(path_text(file)));
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(f, &size) || size.QuadPart <= 0) {
    CloseHandle(f);
    return fail(path_text(file) + ": not a file with content");
  }
  HANDLE mapping = CreateFileMappingW(f, nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (mapping == nullptr) {
    const SysError e = win::last_error("map");
    CloseHandle(f);
    return std::unexpected(e.to_error().with_context(path_text(file)));
  }
  void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
  const SysError e = win::last_error("map");
  // The view keeps the mapping and the file open until it is unmapped.
  CloseHandle(mapping);
  CloseHandle(f);
  if (view == nullptr) return std::unexpected(e.to_error().with_context(path_text(file)));
  return std::unique_ptr<MappedFile>(
      new MappedFile(static_cast<const unsigned char*>(view), static_cast<size_t>(size.QuadPart)));
}

}  // namespace tarvo::platform
