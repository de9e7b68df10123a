#include <gtest/gtest.h>

#include <stdlib.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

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

#ifndef _WIN32  // needs a Linux fact; see tests/windows-not-yet-ported.txt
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
#endif

#ifndef _WIN32  // needs a Linux fact; see tests/windows-not-yet-ported.txt
// Copies of one name take "name", "name.2", "name.3", ... in turn. A later copy starts after the name the
// last one took instead of trying every taken name again (a fault on the earlier names' info files would
// stop it), and a name someone else takes meanwhile (an info file, or a file without one) is passed over
// with nothing of theirs changed.
TEST_F(TrashTest, CopiesOfOneNameTakeTheNextNumbersAndPassOverNamesTakenMeanwhile) {
  const fs::path trash = base / "xdg" / "Trash";
  auto trash_copy = [&](int i) {
    const fs::path file = base / "from" / std::to_string(i) / "index.html";
    write_file(file, "copy " + std::to_string(i));
    auto t = platform::move_to_trash(file);
    EXPECT_TRUE(t) << t.error().chain();
    EXPECT_FALSE(fs::exists(file));
    if (!t) return std::string();
    EXPECT_EQ(read_file(t->file), "copy " + std::to_string(i));
    EXPECT_EQ(info_of(t->file), "[Trash Info]\nPath=" + file.string());
    return t->file.filename().string();
  };
  std::vector<std::string> names;
  for (int i = 1; i <= 4; ++i) names.push_back(trash_copy(i));
  {
    platform::FaultGuard second("open", trash / "info" / "index.html.2.trashinfo", EIO);
    platform::FaultGuard third("open", trash / "info" / "index.html.3.trashinfo", EIO);
    names.push_back(trash_copy(5));
  }
  write_file(trash / "info" / "index.html.6.trashinfo", "theirs 6");
  write_file(trash / "files" / "index.html.7", "theirs 7");
  names.push_back(trash_copy(8));
  names.push_back(trash_copy(9));
  EXPECT_EQ(names, (std::vector<std::string>{"index.html", "index.html.2", "index.html.3", "index.html.4",
                                             "index.html.5", "index.html.8", "index.html.9"}));
  EXPECT_EQ(read_file(trash / "info" / "index.html.6.trashinfo"), "theirs 6");
  EXPECT_FALSE(fs::exists(trash / "files" / "index.html.6"));
  EXPECT_EQ(read_file(trash / "files" / "index.html.7"), "theirs 7");
  EXPECT_FALSE(fs::exists(trash / "info" / "index.html.7.trashinfo"));

  // Once the trash is emptied, the plain name is free again and the numbers start over.
  fs::remove_all(trash);
  names.clear();
  for (int i = 10; i <= 11; ++i) names.push_back(trash_copy(i));
  EXPECT_EQ(names, (std::vector<std::string>{"index.html", "index.html.2"}));
}
#endif

#ifndef _WIN32  // needs a Linux fact; see tests/windows-not-yet-ported.txt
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
#endif

#ifndef _WIN32  // needs a Linux fact; see tests/windows-not-yet-ported.txt
// A file on another device than the home trash goes to that device's own ".Trash-$uid", with a path
// relative to the device's top folder. Uses /dev/shm as the second device, a trash other programs and other
// runs share: it removes only what it put there, each folder of the trash only when it made it and nothing
// else lies in it.
TEST_F(TrashTest, FileOnAnotherDeviceUsesTheTopFolderTrash) {
  struct stat shm {
  }, home{};
  if (::stat("/dev/shm", &shm) != 0 || ::stat(base.c_str(), &home) != 0 || shm.st_dev == home.st_dev)
    GTEST_SKIP() << "no second writable device at /dev/shm";
  struct stat shared {};
  if (::lstat("/dev/shm/.Trash", &shared) == 0) GTEST_SKIP() << "/dev/shm has a shared trash";
  const fs::path own = "/dev/shm/.Trash-" + std::to_string(::getuid());
  const fs::path made_by_us[] = {own / "files", own / "info", own};
  bool had[3];
  for (size_t i = 0; i < 3; ++i) had[i] = fs::exists(fs::symlink_status(made_by_us[i]));
  std::string tmpl = "/dev/shm/tarvo-trash-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) GTEST_SKIP() << "/dev/shm is not writable";
  const fs::path dir = tmpl;
  write_file(dir / "far.txt", "far");

  auto t = platform::move_to_trash(dir / "far.txt");
  std::string info = t ? read_file(t->info) : "";
  if (t) {
    fs::remove(t->file);
    fs::remove(t->info);
  }
  fs::remove_all(dir);
  for (size_t i = 0; i < 3; ++i) {
    std::error_code ec;
    if (!had[i]) fs::remove(made_by_us[i], ec);  // refused while something else lies in it
  }

  ASSERT_TRUE(t) << t.error().chain();
  EXPECT_EQ(t->trash, own);
  EXPECT_EQ(info.substr(0, info.find("\nDeletionDate=")),
            "[Trash Info]\nPath=" + dir.filename().string() + "/far.txt");
  EXPECT_FALSE(fs::exists(base / "xdg" / "Trash" / "files" / "far.txt"));
}
#endif

#ifndef _WIN32  // needs a Linux fact; see tests/windows-not-yet-ported.txt
// A checked move takes only the checked file. One written to since it was checked stays untouched; another
// file saved at its name at the moment of the move (written beside it, renamed over it) goes back to that
// name and its trash record goes; when the name was taken once more before it could go back, it stays in
// the trash with its record. A file the trash took goes back only onto a free name.
TEST_F(TrashTest, ACheckedMoveTakesOnlyTheCheckedFileAndPutsAnyOtherBack) {
  using Kind = platform::TrashRefusal::Kind;
  const fs::path trash = base / "xdg" / "Trash";
  auto save_over = [](const fs::path& p, const std::string& bytes) {
    write_file(p.parent_path() / ".saving", bytes);
    fs::rename(p.parent_path() / ".saving", p);
  };
  struct Case {
    const char* name;
    bool written_since_check;
    bool saved_at_move;
    bool taken_again;
    std::optional<Kind> refused;
    std::string at_name;  // what the name holds afterwards ("" when nothing)
  };
  const Case cases[] = {
      {"as checked", false, false, false, std::nullopt, ""},
      {"written since the check", true, false, false, Kind::Changed, "checked, and more"},
      {"saved at the move", false, true, false, Kind::PutBack, "saved"},
      {"saved, name taken again", false, true, true, Kind::LeftInTrash, "third"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(trash);
    const fs::path file = base / "dir" / "f.txt";
    write_file(file, "checked");
    auto dir = platform::open_dir_below(base / "dir", {});
    ASSERT_TRUE(dir);
    auto checked = platform::state_at(*dir, "f.txt");
    ASSERT_TRUE(checked);
    if (c.written_since_check) write_file(file, "checked, and more");
    platform::NameChangeHook hook([&](const platform::NameChange& ch) {
      if (ch.op != "trash") return;
      if (!ch.after && c.saved_at_move) save_over(file, "saved");
      if (ch.after && c.taken_again) save_over(file, "third");
    });
    auto moved = platform::move_checked_to_trash_at(*dir, "f.txt", *checked);
    if (!c.refused) {
      ASSERT_TRUE(moved) << moved.error().error.chain();
      EXPECT_EQ(moved->file, trash / "files" / "f.txt");
      EXPECT_EQ(read_file(moved->file), "checked");
      EXPECT_EQ(info_of(moved->file), "[Trash Info]\nPath=" + file.string());
      EXPECT_FALSE(fs::exists(file));
      // Back to its name, and its record goes; onto a taken name it does not go.
      write_file(file, "taken");
      auto refused = platform::restore_from_trash_at(*moved, *checked, *dir, "f.txt");
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().code, EEXIST);
      EXPECT_EQ(read_file(moved->file), "checked");
      fs::remove(file);
      ASSERT_TRUE(platform::restore_from_trash_at(*moved, *checked, *dir, "f.txt"));
      EXPECT_EQ(read_file(file), "checked");
      EXPECT_FALSE(fs::exists(moved->info));
      continue;
    }
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().kind, *c.refused) << moved.error().error.chain();
    EXPECT_EQ(read_file(file), c.at_name);
    if (*c.refused == Kind::LeftInTrash) {
      EXPECT_EQ(moved.error().left_at, trash / "files" / "f.txt");
      EXPECT_EQ(read_file(moved.error().left_at), "saved");
      EXPECT_EQ(info_of(moved.error().left_at), "[Trash Info]\nPath=" + file.string());
      EXPECT_EQ(moved.error().error.chain(), "moving " + (trash / "files" / "f.txt").string() + " back to " +
                                                 file.string() + ": File exists");
    } else {
      EXPECT_TRUE(!fs::exists(trash / "files") || fs::is_empty(trash / "files"));
      EXPECT_TRUE(!fs::exists(trash / "info") || fs::is_empty(trash / "info"));
    }
  }
}
#endif

}  // namespace
}  // namespace tarvo
