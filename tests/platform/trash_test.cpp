#include <gtest/gtest.h>

#include <cerrno>

#include "../reclaim/test_files.hpp"
#include "platform/files.hpp"

namespace tarvo {
namespace {

using testing::EnvGuard;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

class TrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::canonical(tmp.path());
    env.set("XDG_DATA_HOME", (base / "xdg").string());
  }
  std::string info_of(const fs::path& trashed) {
    std::string text =
        read_file(base / "xdg" / "Trash" / "info" / (trashed.filename().string() + ".trashinfo"));
    return text.substr(0, text.find("\nDeletionDate="));
  }

  TempDir tmp;
  fs::path base;
  EnvGuard env;
};

TEST_F(TrashTest, InfoPathIsPercentEncodedAndNamesNeverCollide) {
  const fs::path odd = base / "in dir" / "my é%.txt";
  write_file(odd, "odd");
  auto t = platform::move_to_trash(odd);
  ASSERT_TRUE(t) << t.error().chain();
  EXPECT_EQ(t->file, base / "xdg" / "Trash" / "files" / "my é%.txt");
  EXPECT_EQ(info_of(t->file), "[Trash Info]\nPath=" + base.string() + "/in%20dir/my%20%C3%A9%25.txt");
  EXPECT_FALSE(fs::exists(odd));

  // A stray entry under "files" without its info file keeps its name and its content.
  write_file(base / "xdg" / "Trash" / "files" / "copy.txt", "stray");
  write_file(base / "a" / "copy.txt", "first");
  write_file(base / "b" / "copy.txt", "second");
  auto first = platform::move_to_trash(base / "a" / "copy.txt");
  auto second = platform::move_to_trash(base / "b" / "copy.txt");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->file.filename(), "copy.txt.2");
  EXPECT_EQ(second->file.filename(), "copy.txt.3");
  EXPECT_EQ(read_file(base / "xdg" / "Trash" / "files" / "copy.txt"), "stray");
  EXPECT_EQ(read_file(first->file), "first");
  EXPECT_EQ(info_of(second->file), "[Trash Info]\nPath=" + (base / "b" / "copy.txt").string());
  EXPECT_FALSE(fs::exists(base / "xdg" / "Trash" / "info" / "copy.txt.trashinfo"));
}

TEST_F(TrashTest, FailedMoveLeavesTheFileAndNoInfoBehind) {
  const fs::path file = base / "busy.txt";
  write_file(file, "busy");
  {
    platform::FaultGuard busy("rename_noreplace", file, EBUSY);
    auto t = platform::move_to_trash(file);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().chain(), "moving " + file.string() + " into " +
                                     (base / "xdg" / "Trash" / "files").string() +
                                     ": Device or resource busy");
  }
  {
    platform::FaultGuard no_trash("trash", file, ENOENT);
    auto t = platform::move_to_trash(file);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().chain(), "no usable trash folder on the volume of " + file.string());
  }
  EXPECT_EQ(read_file(file), "busy");
  EXPECT_TRUE(fs::is_empty(base / "xdg" / "Trash" / "info"));
}

}  // namespace
}  // namespace tarvo
