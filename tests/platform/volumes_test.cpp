#include <gtest/gtest.h>

#include <cstdlib>

#include "../support/temp_env.hpp"
#include "platform/platform.hpp"

namespace tarvo::platform {
namespace {

using tarvo::testing::EnvGuard;
using tarvo::testing::TempDir;

#ifndef _WIN32  // the Linux drive table: see tests/windows-not-yet-ported.txt
// A desktop with a USB stick (escaped blank in its folder), an NFS share, a FUSE vault, a disk mounted inside
// the folder of another disk, and the usual kernel and memory file systems.
constexpr const char* kDesktop =
    "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
    "23 22 0:21 / /proc rw,nosuid - proc proc rw\n"
    "24 22 0:22 / /sys rw,nosuid shared:7 - sysfs sysfs rw\n"
    "25 22 0:23 / /tmp rw shared:5 - tmpfs tmpfs rw\n"
    "26 24 0:24 / /sys/fs/cgroup rw shared:9 master:2 - cgroup2 cgroup2 rw\n"
    "27 24 0:25 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"
    "28 22 0:26 / /dev/pts rw - devpts devpts rw\n"
    "29 22 0:27 / /var/lib/docker/overlay2/abc/merged rw - overlay overlay rw\n"
    "40 22 8:17 / /media/alice/USB\\040STICK rw,nosuid shared:40 - vfat /dev/sdb1 rw\n"
    "41 22 0:50 / /mnt/nas rw shared:41 - nfs4 nas:/export rw\n"
    "42 22 0:51 / /home/alice/Vault rw shared:42 - fuse.gocryptfs /home/alice/.vault rw\n"
    "43 22 8:33 / /mnt/usb rw - ext4 /dev/sdc1 rw\n"
    "44 43 8:49 / /mnt/usb/inner rw - ext4 /dev/sdd1 rw\n"
    "45 22 8:65 / /mnt/usb2 rw - ext4 /dev/sde1 rw\n"
    "this line is not a mount\n";

std::string letters_of(const DriveTable& t) {
  std::string out;
  for (const auto& d : t.drives()) out += std::string(1, d.letter) + "=" + d.mount.mount_point + ";";
  return out;
}
#endif

#ifndef _WIN32  // needs a Linux fact; see tests/windows-not-yet-ported.txt
TEST(MountinfoTest, ParsesFieldsEscapesAndOptionalTags) {
  auto m = parse_mountinfo(kDesktop);
  ASSERT_EQ(m.size(), 14u);  // the malformed last line is skipped
  EXPECT_EQ(m[4].mount_point, "/sys/fs/cgroup");
  EXPECT_EQ(m[4].fs_type, "cgroup2");  // two optional tags before the separator
  EXPECT_EQ(m[8].mount_point, "/media/alice/USB STICK");
  EXPECT_EQ(m[8].source, "/dev/sdb1");
  EXPECT_EQ(m[8].major, 8u);
  EXPECT_EQ(m[8].minor, 17u);
  EXPECT_EQ(m[9].source, "nas:/export");
}
#endif

#ifndef _WIN32  // needs a Linux fact; see tests/windows-not-yet-ported.txt
TEST(DriveTableTest, LettersGoToDrivesInMountPointByteOrder) {
  struct Case {
    char system;
    const char* want;
  };
  const Case cases[] = {
      {'C',
       "C=/;D=/home/alice/Vault;E=/media/alice/USB "
       "STICK;F=/mnt/nas;G=/mnt/usb;H=/mnt/usb/inner;I=/mnt/usb2;"},
      // With the system on D the others start at the next free letter; C stays unused.
      {'D',
       "D=/;E=/home/alice/Vault;F=/media/alice/USB "
       "STICK;G=/mnt/nas;H=/mnt/usb;I=/mnt/usb/inner;J=/mnt/usb2;"},
  };
  for (const Case& c : cases) {
    DriveTable t(c.system);
    t.update(parse_mountinfo(kDesktop));
    EXPECT_EQ(letters_of(t), c.want) << c.system;
  }
}
#endif

#ifndef _WIN32  // needs a Linux fact; see tests/windows-not-yet-ported.txt
TEST(DriveTableTest, VolumeRootAnswersByWholeComponents) {
  DriveTable t('C');
  t.update(parse_mountinfo(kDesktop));
  const std::pair<const char*, std::optional<char>> cases[] = {
      {"/", 'C'},
      {"/etc/hosts", 'C'},
      {"/tmp/a.txt", 'J'},  // tmpfs is a volume apart: it takes the next free letter once asked about
      {"/tmp", 'J'},
      {"/mnt/usb2/x", 'I'},
      {"/mnt/usb/x", 'G'},
      {"/mnt/usb", 'G'},
      {"/mnt/usb/", 'G'},
      {"/mnt/usbx/y", 'C'},
      {"/mnt/usb/inner/deep/file", 'H'},
      {"/mnt/usb/inner2", 'G'},
      {"/mnt/usb/../usb2/x", 'I'},
      {"/media/alice/USB STICK/doc.txt", 'E'},
      {"/mnt/nas/share/f", 'F'},
      {"/home/alice/Vault/a", 'D'},
      {"/home/alice/Vaults/a", 'C'},
  };
  for (auto [path, want] : cases) EXPECT_EQ(t.letter_of(path), want) << path;
}
#endif

#ifndef _WIN32  // needs a Linux fact; see tests/windows-not-yet-ported.txt
TEST(DriveTableTest, LettersSurviveUnmountsAndRemounts) {
  DriveTable t('C');
  t.update(parse_mountinfo(kDesktop));
  std::string without_nas = kDesktop;
  without_nas.erase(without_nas.find("41 22"), without_nas.find("42 22") - without_nas.find("41 22"));
  t.update(parse_mountinfo(without_nas + "50 22 8:81 / /mnt/a rw - ext4 /dev/sdf1 rw\n"));
  EXPECT_EQ(
      letters_of(t),
      "C=/;D=/home/alice/Vault;E=/media/alice/USB STICK;G=/mnt/usb;H=/mnt/usb/inner;I=/mnt/usb2;J=/mnt/a;");
  EXPECT_EQ(t.letter_of("/mnt/nas/share"), 'C');
  t.update(parse_mountinfo(kDesktop));
  EXPECT_EQ(t.letter_of("/mnt/nas/share"), 'F');
}
#endif

#ifndef _WIN32  // needs a Linux fact; see tests/windows-not-yet-ported.txt
TEST(DriveTableTest, LaterMountOnSameFolderHidesEarlierOne) {
  DriveTable t('C');
  t.update(parse_mountinfo(kDesktop));
  t.update(parse_mountinfo(std::string(kDesktop) + "60 43 0:70 / /mnt/usb rw - tmpfs tmpfs rw\n"));
  EXPECT_EQ(t.letter_of("/mnt/usb/x"), 'G');  // the folder keeps its letter; it is not the root's drive
  EXPECT_EQ(t.letter_of("/mnt/usb/inner/x"), 'H');
  EXPECT_EQ(letters_of(t).find("G="), std::string::npos);  // a memory file system is not listed
}
#endif

#ifndef _WIN32  // needs a Linux fact; see tests/windows-not-yet-ported.txt
TEST(DriveTableTest, RunsOutOfLettersWithoutReusingOne) {
  std::string text = "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n";
  for (int i = 0; i < 30; ++i)
    text += strprintf("%d 1 8:%d / /m/%02d rw - ext4 /dev/sdx%d rw\n", i + 2, i, i, i);
  DriveTable t('C');
  t.update(parse_mountinfo(text));
  EXPECT_EQ(t.drives().size(), 24u);  // C and D..Z
  EXPECT_EQ(t.letter_of("/m/22/x"), 'Z');
  EXPECT_EQ(t.letter_of("/m/23/x"), 'C');
}
#endif

#ifndef _WIN32  // needs a Linux fact; see tests/windows-not-yet-ported.txt
TEST(VolumeKindTest, KindFollowsFileSystemType) {
  auto kind = [](const char* type, const char* source) {
    return mount_kind(MountEntry{"/mnt/x", type, source, "/", 0, 0});
  };
  EXPECT_EQ(kind("nfs4", "nas:/export"), VolumeKind::Network);
  EXPECT_EQ(kind("cifs", "//nas/share"), VolumeKind::Network);
  EXPECT_EQ(kind("fuse.sshfs", "me@host:/"), VolumeKind::Network);
  EXPECT_EQ(kind("fuse.gocryptfs", "/home/a/.vault"), VolumeKind::Fixed);
  EXPECT_STREQ(volume_kind_text(VolumeKind::Removable), "removable");
  EXPECT_STREQ(volume_kind_text(VolumeKind::Optical), "optical");
  EXPECT_STREQ(volume_kind_text(static_cast<VolumeKind>(9)), "other");
}
#endif

#ifndef _WIN32  // needs a Linux fact; see tests/windows-not-yet-ported.txt
TEST(VolumeKindTest, SerialFromFileSystemIds) {
  EXPECT_EQ(serial_from_uuid("1234-ABCD"), 0x1234ABCDu);
  EXPECT_EQ(serial_from_uuid("0123456789ABCDEF"), 0x89ABCDEFu);
  EXPECT_EQ(serial_from_uuid("3e6be9de-8139-4a31-b5fa-7b8f2f6e9f00"), 0x3e6be9deu);
  EXPECT_EQ(serial_from_uuid(""), 0u);
}
#endif

TEST(SystemDriveTest, ComesFromSystemDrive) {
  const std::pair<const char*, char> cases[] = {{nullptr, 'C'},       {"", 'C'},     {"d:", 'D'}, {"E:", 'E'},
                                                {"\\\\server", '\\'}, {"\xff:", 'C'}};
  for (auto [value, want] : cases) {
    EnvGuard env("SystemDrive", value);
    EXPECT_EQ(system_drive_letter(), want) << (value ? value : "(unset)");
  }
}

#ifndef _WIN32  // needs a Linux fact; see tests/windows-not-yet-ported.txt
TEST(ProcessDriveTableTest, InjectedTableUsesSystemDriveAndKeepsLetters) {
  EnvGuard env("SystemDrive", "d:");
  MountinfoOverride table(kDesktop);
  EXPECT_EQ(volume_root_of("/etc"), 'D');
  EXPECT_EQ(volume_root_of("/mnt/usb2/x"), 'J');
  table.set("22 1 8:2 / / rw - ext4 /dev/sda2 rw\n45 22 8:65 / /mnt/usb2 rw - ext4 /dev/sde1 rw\n");
  EXPECT_EQ(volume_root_of("/mnt/usb2/x"), 'J');
  auto vols = list_volumes();
  ASSERT_EQ(vols.size(), 2u);
  EXPECT_EQ(vols[0].letter, 'D');
  EXPECT_EQ(vols[1].root, "/mnt/usb2");
  EXPECT_EQ(vols[1].total, 0u);  // the folder does not exist here: no media
}
#endif

#ifndef _WIN32  // needs a Linux fact; see tests/windows-not-yet-ported.txt
// The mount is chosen by where a path really lies: a folder linked to another drive answers with that drive's
// letter, and a memory file system is a volume of its own that the drive list leaves out.
TEST(ProcessDriveTableTest, LinksAreResolvedAndMemoryFileSystemsStandApart) {
  EnvGuard env("SystemDrive", static_cast<const char*>(nullptr));
  TempDir tmp;
  const fs::path base = fs::canonical(tmp.path());
  fs::create_directories(base / "disk2" / "photos");
  fs::create_directories(base / "ram");
  fs::create_directory_symlink(base / "disk2", base / "link");
  fs::create_directory_symlink("disk2/photos", base / "relative-link");
  MountinfoOverride table("22 1 8:2 / / rw - ext4 /dev/sda2 rw\n40 22 8:17 / " + (base / "disk2").string() +
                          " rw - ext4 /dev/sdb1 rw\n41 22 0:40 / " + (base / "ram").string() +
                          " rw - tmpfs tmpfs rw\n");
  const std::pair<fs::path, std::optional<char>> cases[] = {
      {base / "a.txt", 'C'},
      {base / "disk2" / "photos" / "a.jpg", 'D'},
      {base / "link", 'D'},
      {base / "link" / "photos" / "a.jpg", 'D'},
      {base / "link" / "not" / "there" / "yet", 'D'},
      {base / "relative-link" / "a.jpg", 'D'},
      {base / "ram" / "x", 'E'},
      {base / "ram", 'E'},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(volume_root_of(path), want) << path;
  auto vols = list_volumes();
  ASSERT_EQ(vols.size(), 2u);
  EXPECT_EQ(vols[0].root, "/");
  EXPECT_EQ(vols[1].root, (base / "disk2").string());
}
#endif

#ifndef _WIN32  // needs a Linux fact; see tests/windows-not-yet-ported.txt
TEST(ProcessDriveTableTest, ThisMachineListsItsRoot) {
  EnvGuard env("SystemDrive", static_cast<const char*>(nullptr));
  auto vols = list_volumes();
  ASSERT_FALSE(vols.empty());
  auto root = std::find_if(vols.begin(), vols.end(), [](const VolumeInfo& v) { return v.root == "/"; });
  ASSERT_NE(root, vols.end());
  EXPECT_EQ(root->letter, 'C');
  EXPECT_FALSE(root->fs.empty());
  EXPECT_GT(root->total, 0u);
  EXPECT_LE(root->free, root->total);
  EXPECT_NE(root->kind, VolumeKind::Network);
  for (size_t i = 1; i < vols.size(); ++i) EXPECT_LT(vols[i - 1].letter, vols[i].letter);
  EXPECT_TRUE(volume_root_of(temp_dir() / "x").has_value());
}
#endif

}  // namespace
}  // namespace tarvo::platform
