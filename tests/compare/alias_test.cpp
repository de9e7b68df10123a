// Two roots that are one folder under two names, made with real bind mounts (the tests run as root; where
// mounting is not permitted they are skipped with the reason).
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/mount.h>
#endif

#include <cerrno>
#include <cstring>
#include <tuple>

#include "../reclaim/test_files.hpp"
#include "compare/compare.hpp"
#include "custody/custody.hpp"

namespace tarvo {
namespace {

using testing::EnvGuard;
using testing::read_all;
using testing::TempDir;
using testing::write_file;

#ifndef _WIN32  // every case needs a Linux bind mount: see tests/windows-not-yet-ported.txt
// A bind mount of `from` on `at`, unmounted when it goes (before the temporary folder that holds it is
// removed, so the removal never reaches through the mount).
class BindMount {
 public:
  BindMount(const fs::path& from, const fs::path& at) : at_(at) {
    fs::create_directories(at);
    if (::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0)
      mounted_ = true;
    else
      error_ = errno;
  }
  ~BindMount() {
    if (mounted_) ::umount2(at_.c_str(), 0);
  }
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;
  bool mounted() const { return mounted_; }
  std::string why() const {
    return std::string("bind mounts are not permitted here: ") + std::strerror(error_);
  }

 private:
  fs::path at_;
  bool mounted_ = false;
  int error_ = 0;
};

std::string inside(const fs::path& a, const fs::path& b) {
  return "one side is inside the other (" + a.string() + " and " + b.string() +
         "). Pick two separate folders, or the comparison would count the same file twice.";
}

class AliasTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::canonical(tmp.path());
    tgt = root / "tgt";
    write_file(tgt / "sub" / "a.txt", "the source's own file");
    write_file(tgt / "b.txt", "only in the target");
    env.set("TARVO_DATA_DIR", (root / "data").c_str());
    env.set("XDG_DATA_HOME", (root / "xdg").c_str());
  }
  Result<CompareReport> compare(const fs::path& a, const fs::path& b) {
    ScanProgress p;
    return compare_folders(CompareRequest{a, b, false}, p);
  }

  TempDir tmp;
  fs::path root, tgt;
  EnvGuard env;
};

// The source is a bind mount of a folder inside the target: by path text they are apart, by device and
// inode one holds the other. Either order is refused before anything is read.
TEST_F(AliasTest, ABindMountOfAFolderInsideTheOtherSideIsRefused) {
  const fs::path src = root / "src";
  BindMount bind(tgt / "sub", src);
  if (!bind.mounted()) GTEST_SKIP() << bind.why();
  for (auto [a, b] : {std::pair{src, tgt}, std::pair{tgt, src}}) {
    auto r = compare(a, b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), inside(a, b));
  }
}

// A bind mount of the other root itself, and a folder of one side that is a bind mount of the other root.
TEST_F(AliasTest, TheSameFolderUnderTwoNamesIsRefused) {
  const fs::path alias = root / "alias";
  BindMount bind(tgt, alias);
  if (!bind.mounted()) GTEST_SKIP() << bind.why();
  auto same = compare(alias, tgt);
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().chain(),
            "both sides point at the same folder (" + alias.string() +
                "). Pick two different folders — or two separately mounted vaults — so a file is not "
                "compared with itself.");

  const fs::path outer = root / "outer";
  write_file(outer / "c.txt", "c");
  BindMount inner(tgt, outer / "inner");
  ASSERT_TRUE(inner.mounted());
  auto nested = compare(outer, tgt);
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().chain(), inside(outer, tgt));

  // Below the levels walked in parallel, where one walker takes a whole subtree.
  const fs::path deep = root / "deep";
  write_file(deep / "1" / "2" / "3" / "4" / "5" / "d.txt", "d");
  BindMount far(tgt, deep / "1" / "2" / "3" / "4" / "5" / "inner");
  ASSERT_TRUE(far.mounted());
  auto deep_nested = compare(deep, tgt);
  ASSERT_FALSE(deep_nested);
  EXPECT_EQ(deep_nested.error().chain(), inside(deep, tgt));
}

// The mirror of a source that is a bind mount of a folder inside the target: the target's "extras" there
// are the source's own files. The comparison refuses, so no mirror plan exists and nothing is removed.
TEST_F(AliasTest, TheMirrorOfASourceMountedInsideTheTargetRemovesNothing) {
  const fs::path src = root / "src";
  BindMount bind(tgt / "sub", src);
  if (!bind.mounted()) GTEST_SKIP() << bind.why();
  auto report = compare(src, tgt);
  if (report) {
    ScanProgress progress;
    (void)mirror_folders(build_mirror_plan(*report, 0, false), false, progress);
  }
  EXPECT_FALSE(report);
  EXPECT_EQ(read_all(tgt / "sub" / "a.txt"), "the source's own file");
  EXPECT_EQ(read_all(src / "a.txt"), "the source's own file");
}

// A folder of the target mounted below a separate source: neither root is inside the other, but the
// target's folder is walked on both sides. A mirror would take the files there for the target's extras and
// send the source's own files to the trash; the comparison is refused in either order and nothing is removed.
TEST_F(AliasTest, AFolderOfOneSideMountedBelowTheOtherIsRefused) {
  const fs::path src = root / "src";
  write_file(src / "own.txt", "the source's file");
  BindMount bind(tgt / "sub", src / "x" / "mnt");
  if (!bind.mounted()) GTEST_SKIP() << bind.why();
  const fs::path in_src = src / "x" / "mnt", in_tgt = tgt / "sub";
  for (auto [a, b, a_folder, b_folder] :
       {std::tuple{src, tgt, in_src, in_tgt}, std::tuple{tgt, src, in_tgt, in_src}}) {
    auto report = compare(a, b);
    if (report) {
      ScanProgress progress;
      (void)mirror_folders(build_mirror_plan(*report, 0, false), false, progress);
    }
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().chain(),
              "the two sides share a folder: " + a_folder.string() + " and " + b_folder.string() +
                  " are one folder (a bind mount or another name of it). Pick two separate folders, or the "
                  "comparison would count the same file twice.");
  }
  EXPECT_EQ(read_all(tgt / "sub" / "a.txt"), "the source's own file");
  EXPECT_EQ(read_all(tgt / "b.txt"), "only in the target");
  EXPECT_EQ(read_all(src / "own.txt"), "the source's file");
}

#endif

}  // namespace
}  // namespace tarvo
