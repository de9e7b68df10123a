#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "base/base.hpp"

namespace tarvo {
namespace {

int sign(int v) {
  return (v > 0) - (v < 0);
}

// The compact text must order and equate paths exactly as fs::path does, or the kept copy of a group and
// every sorted list would change with the record's form.
TEST(PathTextTest, ComparesAsFsPath) {
  const char* texts[] = {"/a/b",    "/a-b",   "/a/b/",  "/a//b",   "/a/b//",  "/a",  "/a/",   "/",
                         "/ab",     "/a/b/c", "/a.b",   "a/b",     "a",       "",    "//a",   "/a/./b",
                         "/a/../b", "/A/b",   "/a/b c", "/a/\xff", "/a/\x01", "a//", "/a/bb", "/a/b/a"};
  for (const char* x : texts) {
    for (const char* y : texts) {
      const fs::path px = path_from_utf8(x), py = path_from_utf8(y);
      const PathText tx(px), ty(py);
      SCOPED_TRACE(std::string("'") + x + "' against '" + y + "'");
      EXPECT_EQ(sign(tx.compare(ty)), sign(px.compare(py)));
      EXPECT_EQ(sign(tx.compare(py)), sign(px.compare(py)));
      EXPECT_EQ(tx == ty, px == py);
      EXPECT_EQ(tx < ty, px < py);
    }
  }
}

// A name without exact text: bytes that are not UTF-8 on Linux, an unpaired surrogate on Windows.
TEST(PathTextTest, KeepsTheExactBytesAndConvertsBack) {
#ifdef _WIN32
  const fs::path p(L"C:\\data\\f\xD800.txt");
#else
  const fs::path p("/data/f\xff\xfe.txt");
#endif
  const PathText t(p);
  EXPECT_EQ(t.native(), p.native());
  EXPECT_EQ(t.fs(), p);
  EXPECT_EQ(t.filename(), p.filename());
  EXPECT_EQ(t.parent_path(), p.parent_path());
  EXPECT_EQ(path_text(t), path_text(p));
  EXPECT_EQ(path_utf8(t), std::nullopt);
  EXPECT_EQ(path_utf8(PathText("/ok/é")), std::optional<std::string>("/ok/é"));
}

// Copies share one text: each outlives the others, and assignment, self-assignment and moves leave every
// holder with the text it should have.
TEST(PathTextTest, CopiesShareTheTextSafely) {
  std::vector<PathText> held;
  {
    PathText a(path_from_utf8("/one/two"));
    PathText b = a;
    EXPECT_EQ(a.c_str(), b.c_str());  // shared, not copied
    held.push_back(a);
    PathText c("/three");
    c = b;
    c = c;
    held.push_back(std::move(c));
    EXPECT_TRUE(c.empty());  // NOLINT: a moved-from text is empty
    EXPECT_EQ(c.c_str()[0], PathText::value_type{});
    b = PathText("/four");
    held.push_back(b);
  }
  ASSERT_EQ(held.size(), 3u);
  EXPECT_EQ(held[0].string(), "/one/two");
  EXPECT_EQ(held[1].string(), "/one/two");
  EXPECT_EQ(held[2].string(), "/four");
  const fs::path a = path_from_utf8("/a"), slash = path_from_utf8("/"), b = path_from_utf8("b");
  EXPECT_EQ(PathText::concat(a.native(), slash.native(), b.native()).string(), "/a/b");
  EXPECT_TRUE(PathText(fs::path()).empty());
}

}  // namespace
}  // namespace tarvo
