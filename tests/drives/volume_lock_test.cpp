// The Linux volume services behind the eject: the search for processes that hold something under a mount
// point, on this process and on a fake process folder, and a whole eject of a real loop-device volume where
// the machine allows mounting one.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <fstream>

#include "../support/fs_fixture.hpp"
#include "drives/drives.hpp"
#include "platform/devices.hpp"

namespace tarvo {
namespace {

using testing::TempDir;

// Every case reads /proc, mounts or ejects a Linux loop device (tests/windows-not-yet-ported.txt).
#ifndef _WIN32
bool holds(const std::vector<platform::MountHolder>& holders, uint32_t pid, const std::string& what,
           const fs::path& path) {
  for (const platform::MountHolder& h : holders)
    if (h.pid == pid && h.what == what && h.path == path) return true;
  return false;
}

TEST(MountHoldersTest, FindsAFileAndAMappingThisProcessHolds) {
  TempDir dir;
  const fs::path file = dir / "held file.txt";
  testing::write_file(file, std::string(4096, 'x'));
  const fs::path mapped = dir / "mapped.bin";
  testing::write_file(mapped, std::string(4096, 'y'));

  EXPECT_TRUE(platform::find_mount_holders(dir.path()).empty());

  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int mfd = ::open(mapped.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(mfd, 0);
  void* map = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, mfd, 0);
  ASSERT_NE(map, MAP_FAILED);
  ::close(mfd);  // the mapping alone keeps the file in use

  auto holders = platform::find_mount_holders(dir.path());
  const uint32_t me = static_cast<uint32_t>(::getpid());
  EXPECT_TRUE(holds(holders, me, "open file", file));
  EXPECT_TRUE(holds(holders, me, "mapped file", mapped));
  // A sibling folder whose name merely begins with the mount point's is not under it.
  EXPECT_TRUE(platform::find_mount_holders(dir.path().string() + "-other").empty());

  ::munmap(map, 4096);
  ::close(fd);
  EXPECT_TRUE(platform::find_mount_holders(dir.path()).empty());
}

TEST(MountHoldersTest, ReadsEveryKindOfHoldFromAProcessFolder) {
  TempDir proc;
  auto link = [&](const fs::path& at, const char* target) {
    fs::create_directories(at.parent_path());
    fs::create_symlink(target, at);
  };
  link(proc / "120" / "cwd", "/mnt/usb/photos");
  link(proc / "120" / "root", "/");
  link(proc / "120" / "fd" / "0", "/dev/pts/1");
  link(proc / "120" / "fd" / "4", "/mnt/usb/a b.txt (deleted)");
  link(proc / "120" / "fd" / "5", "socket:[1234]");
  link(proc / "300" / "root", "/mnt/usb");
  testing::write_file(proc / "300" / "maps",
                      "7f00-7f01 r-xp 00000000 08:01 12 /usr/lib/libc.so.6\n"
                      "7f01-7f02 r--p 00000000 08:11 99 /mnt/usb/lib/plugin one.so\n"
                      "7f02-7f03 r--p 00001000 08:11 99 /mnt/usb/lib/plugin one.so\n"
                      "7f03-7f04 rw-p 00000000 00:00 0 [heap]\n"
                      "7f04-7f05 r--p 00000000 08:12 7 /mnt/usbother/x.so\n");
  link(proc / "self" / "cwd", "/mnt/usb");  // not a process number: skipped
  fs::create_directories(proc / "400");     // a process whose entries cannot be read

  auto holders = platform::find_mount_holders("/mnt/usb/", proc.path());
  ASSERT_EQ(holders.size(), 4u);
  EXPECT_TRUE(holds(holders, 120, "working folder", "/mnt/usb/photos"));
  EXPECT_TRUE(holds(holders, 120, "open file", "/mnt/usb/a b.txt"));
  EXPECT_TRUE(holds(holders, 300, "root folder", "/mnt/usb"));
  EXPECT_TRUE(holds(holders, 300, "mapped file", "/mnt/usb/lib/plugin one.so"));
}

// A fake sysfs: "dev/block/M:m" links to the device's folder; a partition's folder lies in its disk's and
// holds a "partition" file.
void fake_block_device(const fs::path& sys, const std::string& numbers, const std::string& folder) {
  fs::create_directories(sys / "devices" / folder);
  if (fs::path(folder).has_parent_path()) testing::write_file(sys / "devices" / folder / "partition", "1");
  fs::create_directories(sys / "dev" / "block");
  fs::create_symlink(sys / "devices" / folder, sys / "dev" / "block" / numbers);
}

std::vector<std::string> mount_points_of(const std::vector<platform::OtherMount>& mounts) {
  std::vector<std::string> out;
  for (const platform::OtherMount& m : mounts) out.push_back(m.mount_point + (m.hidden ? " (hidden)" : ""));
  return out;
}

// Which other mounts an eject of one mount point would take the medium from, read from an injected mount
// table and sysfs.
TEST(OtherMountsTest, BindMountsAndSiblingPartitionsOfTheSameDisk) {
  TempDir dir;
  const fs::path sys = dir / "sys";
  fake_block_device(sys, "8:1", "sda/sda1");
  fake_block_device(sys, "8:16", "sdb");
  fake_block_device(sys, "8:17", "sdb/sdb1");
  fake_block_device(sys, "8:18", "sdb/sdb2");
  fake_block_device(sys, "8:33", "sdc/sdc1");
  const std::string base =
      "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "23 22 0:21 / /proc rw - proc proc rw\n"
      "30 22 8:17 / /media/u/STICK rw - vfat /dev/sdb1 rw\n"
      "33 22 8:33 / /media/u/OTHER rw - ext4 /dev/sdc1 rw\n"
      "34 22 0:40 / /tmp rw - tmpfs tmpfs rw\n";
  struct Case {
    const char* name;
    std::string table;
    const char* ejected;
    std::vector<std::string> others;
  };
  const Case cases[] = {
      {"alone on its disk", base, "/media/u/STICK", {}},
      {"alone, mount point with a trailing separator", base, "/media/u/STICK/", {}},
      {"another disk is never in the way",
       base + "31 22 8:18 / /media/u/DATA\\0402 rw - exfat /dev/sdb2 rw\n",
       "/media/u/OTHER",
       {}},
      {"bind mount of a folder of it",
       base + "31 22 8:17 /photos /home/u/photos rw - vfat /dev/sdb1 rw\n",
       "/media/u/STICK",
       {"/home/u/photos"}},
      {"the ejected mount seen from its bind mount",
       base + "31 22 8:17 /photos /home/u/photos rw - vfat /dev/sdb1 rw\n",
       "/home/u/photos",
       {"/media/u/STICK"}},
      {"another partition of the disk",
       base + "31 22 8:18 / /media/u/DATA\\0402 rw - exfat /dev/sdb2 rw\n",
       "/media/u/STICK",
       {"/media/u/DATA 2"}},
      {"the whole disk",
       base + "31 22 8:16 / /mnt/raw rw - vfat /dev/sdb rw\n",
       "/media/u/STICK",
       {"/mnt/raw"}},
      {"a second mount under the visible one",
       base + "31 30 8:17 / /media/u/STICK rw - vfat /dev/sdb1 rw\n",
       "/media/u/STICK",
       {"/media/u/STICK (hidden)"}},
      {"nothing mounted there", base, "/media/u/GONE", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(dir / "mountinfo", c.table);
    EXPECT_EQ(mount_points_of(platform::other_mounts_of_disk(c.ejected, dir / "mountinfo", sys)), c.others);
  }
  // The sources come along, for the advice text.
  testing::write_file(dir / "mountinfo", base + "31 22 8:18 / /media/u/DATA rw - exfat /dev/sdb2 rw\n");
  auto found = platform::other_mounts_of_disk("/media/u/STICK", dir / "mountinfo", sys);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].source, "/dev/sdb2");
}

// Runs a shell command line built by the test itself (fixed programs, paths under its own temporary folder).
int sh(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

std::string first_line_of(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    if (std::fgets(buf, sizeof buf, p)) out = buf;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

bool mounted(const fs::path& mount_point) {
  return testing::read_all("/proc/self/mountinfo").find(" " + mount_point.string() + " ") !=
         std::string::npos;
}

TEST(LoopEjectTest, EjectsAMountedImageAndItsLetterGoes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a file-system image";
  if (!fs::exists("/dev/loop-control")) GTEST_SKIP() << "no loop devices on this machine";
  if (sh("command -v losetup && command -v mkfs.ext2")) GTEST_SKIP() << "losetup or mkfs.ext2 is missing";
  TempDir dir;
  const fs::path image = dir / "disk.img";
  const fs::path mnt = dir / "mnt";
  fs::create_directories(mnt);
  ASSERT_EQ(sh("truncate -s 4M '" + image.string() + "' && mkfs.ext2 -q -F '" + image.string() + "'"), 0);
  const std::string device = first_line_of("losetup -f --show '" + image.string() + "' 2>/dev/null");
  if (device.empty()) GTEST_SKIP() << "no free loop device could be attached";
  struct Cleanup {
    fs::path mnt;
    std::string device;
    ~Cleanup() {
      if (mounted(mnt)) sh("umount '" + mnt.string() + "'");
      sh("losetup -d '" + device + "'");
    }
  } cleanup{mnt, device};
  if (sh("mount '" + device + "' '" + mnt.string() + "'") != 0)
    GTEST_SKIP() << "mounting " << device << " is not allowed here";

  std::optional<char> letter = platform::volume_root_of(mnt);
  ASSERT_TRUE(letter);
  ASSERT_NE(*letter, platform::system_drive_letter());

  // A loop device is not removable media: without force it is refused and stays mounted.
  auto refused = eject_drive(*letter, false);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("is a fixed volume"), std::string::npos) << refused.error();
  EXPECT_TRUE(mounted(mnt));

  // A file this process holds open stops the eject at the lock, before anything is unmounted.
  {
    testing::write_file(mnt / "open.txt", "held");
    std::ifstream held(mnt / "open.txt");
    auto stopped = eject_drive(*letter, true);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "eject stopped at \"lock volume\" — " + describe_eject_error(32));
    EXPECT_TRUE(mounted(mnt));
  }

  // A bind mount of the volume would lose its medium: the lock refuses and names it, nothing is unmounted.
  const fs::path bound = dir / "bound";
  fs::create_directories(bound);
  if (sh("mount --bind '" + mnt.string() + "' '" + bound.string() + "'") == 0) {
    auto refused_bind = eject_drive(*letter, true);
    sh("umount '" + bound.string() + "'");
    ASSERT_FALSE(refused_bind);
    EXPECT_EQ(refused_bind.error(), "eject stopped at \"lock volume\" — this disk is also mounted at " +
                                        bound.string() + " (" + device +
                                        ") — ejecting it would pull the medium from under them. Fix: unmount "
                                        "them first, then eject again. Nothing was changed.");
    EXPECT_TRUE(mounted(mnt));
  }

  auto ejected = eject_drive(*letter, true);
  ASSERT_TRUE(ejected) << ejected.error();
  EXPECT_TRUE(ejected->verified);
  EXPECT_EQ(ejected->steps.back(), strprintf("drive letter %c: gone", *letter));
  EXPECT_FALSE(mounted(mnt));
  for (const platform::VolumeInfo& v : platform::list_volumes()) EXPECT_NE(v.letter, *letter);
}

#endif

}  // namespace
}  // namespace tarvo
