#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog/catalog.hpp"

namespace tarvo {
namespace {

constexpr PathStyle W = PathStyle::Windows;
constexpr PathStyle P = PathStyle::Posix;

TEST(LibraryPathsTest, EqualityFollowsComponents) {
  const std::tuple<const char*, const char*, PathStyle, bool> cases[] = {
      {"E:\\Docs\\a.pdf", "e:/Docs//a.pdf/", W, true},   // drive case, separator kind, doubled and trailing
      {"E:\\Docs\\a.pdf", "E:\\docs\\a.pdf", W, false},  // names keep their case
      {"E:\\.\\Docs", "E:\\Docs", W, true},              // "." after the first component
      {".\\Docs", "Docs", W, false},                     // a leading "." stays
      {"E:\\Docs\\..\\a", "E:\\a", W, false},            // ".." is a component of its own
      {"\\\\nas\\share\\x", "//nas/share/x", W, true},
      {"\\\\nas\\share\\x", "\\\\NAS\\share\\x", W, false},
      {"E:\\Docs", "E:Docs", W, false},  // the root separator counts
      {"/srv//x/", "/srv/x", P, true},
      {"/srv/a\\b", "/srv/a/b", P, false},  // on Linux only "/" splits
      {"/srv/x", "srv/x", P, false},
  };
  for (auto [a, b, style, equal] : cases) {
    EXPECT_EQ(path_text_parts(a, style) == path_text_parts(b, style), equal) << a << " vs " << b;
  }
}

TEST(LibraryPathsTest, OrderUnderAndCount) {
  const std::tuple<const char*, const char*, PathStyle> ascending[] = {
      {"E:\\a", "E:\\a\\b", W},                              // a leading part comes first
      {"E:\\B", "E:\\a", W},                                 // names by bytes
      {"e:\\z", "F:\\a", W},                                 // prefixes by their upper-cased letter
      {"E:\\a", "\\a", W},                                   // a prefix before a root
      {"\\a", "a", W},                                       // a root before a name
      {".\\x", "..\\x", W},                                  // "." before ".."
      {"..\\x", "a", W},                                     // ".." before a name
      {"/r/Z", "/r/a", P},      {"/r/a", "/r/\xc3\x84", P},  // non-ASCII bytes after ASCII
  };
  for (auto [a, b, style] : ascending) {
    EXPECT_LT(path_text_parts(a, style), path_text_parts(b, style)) << a << " < " << b;
    EXPECT_GT(path_text_parts(b, style), path_text_parts(a, style)) << b << " > " << a;
  }
  EXPECT_TRUE(lies_under(path_text_parts("E:\\Photos\\x.jpg", W), path_text_parts("e:\\", W)));
  EXPECT_TRUE(lies_under(path_text_parts("E:\\Photos\\x.jpg", W), path_text_parts("E:/Photos/", W)));
  EXPECT_FALSE(lies_under(path_text_parts("E:\\Photos\\x.jpg", W), path_text_parts("E:\\Pho", W)));
  EXPECT_FALSE(lies_under(path_text_parts("E:\\Photos", W), path_text_parts("E:\\Photos\\x", W)));
  EXPECT_EQ(component_count("E:\\Docs\\a.pdf", W), 4u);
  EXPECT_EQ(component_count("/srv/docs/a.pdf", P), 4u);
  EXPECT_TRUE(same_path("/srv//docs", "/srv/docs/"));
  EXPECT_EQ(compare_paths("/srv/a", "/srv/b"), std::strong_ordering::less);
}

TEST(LibraryPathsTest, LayoutKeys) {
  const std::vector<fs::path> drive = {"E:\\"};
  const std::tuple<const char*, std::vector<fs::path>, PathStyle, const char*> cases[] = {
      {"E:\\Photos\\2019\\07\\img.jpg", drive, W, "photos/year/mm"},
      {"E:\\Work\\Clients\\Acme\\2023\\Q1\\x.pdf", drive, W, "acme/year/q1"},
      {"E:\\report.pdf", drive, W, "."},
      {"E:\\Scans\\123\\a.pdf", drive, W, "scans/123"},
      {"E:\\Scans\\7\\12345\\a.pdf", drive, W, "scans/mm/12345"},
      {"E:\\\xc3\x84RCHIV\\a.pdf", drive, W, "\xc3\x84rchiv"},  // only A to Z are lower-cased
      {"F:\\Old\\Mail\\a.eml", drive, W, "old/mail"},           // under no root: the whole path
      {"E:\\Docs\\a.pdf", {"E:\\Docs", "E:\\"}, W, "."},        // the first root that holds it
      {"/mnt/E:/Docs/x", {"/"}, P, "mnt/docs"},                 // a name ending in ":" is dropped
      {"/srv/lib/Photos/2019/07/a.jpg", {"/srv/lib"}, P, "photos/year/mm"},
      {"/srv/lib/bad\xff/a", {"/srv/lib"}, P, "bad\xef\xbf\xbd"},
      {"/srv/lib", {"/srv/lib"}, P, "."},  // a root that is the file itself
  };
  // Paths are made from their UTF-8 texts, as the program makes them (a plain string is the ANSI code page's
  // on Windows).
  for (const auto& [path, roots, style, key] : cases)
    EXPECT_EQ(layout_key(path_from_utf8(path), roots, style), key) << path;
}

}  // namespace
}  // namespace tarvo
