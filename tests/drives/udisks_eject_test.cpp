// The eject of an ordinary user through udisks2, against a fake bus: which disk a volume lies on, the calls
// made for each kind of disk and where a refusal stops them, and the advice udisks2's refusals get.
#if !defined(_WIN32)
#include <gtest/gtest.h>

#include <cerrno>
#include <map>

#include "drives/drives.hpp"
#include "platform/udisks.hpp"

namespace tarvo {
namespace {

using platform::UdisksBlock;
using platform::UdisksDrive;
using platform::UdisksError;
using platform::UdisksResult;

constexpr const char* kBusy = "org.freedesktop.UDisks2.Error.DeviceBusy";
constexpr const char* kNotAuthorized = "org.freedesktop.UDisks2.Error.NotAuthorizedCanObtain";

std::string block_path(const std::string& name) {
  return "/org/freedesktop/UDisks2/block_devices/" + name;
}

// Records every call; a call named in `refuse` ("unmount sdb2") answers with that error.
class FakeUdisks final : public platform::UdisksBus {
 public:
  platform::UdisksObjects objects;
  std::map<std::string, UdisksError> refuse;
  std::vector<std::string> calls;

  UdisksResult<platform::UdisksObjects> managed_objects() override {
    calls.push_back("objects");
    return objects;
  }
  UdisksResult<void> unmount(const std::string& block) override { return answer("unmount", block); }
  UdisksResult<void> eject(const std::string& drive) override { return answer("eject", drive); }
  UdisksResult<void> power_off(const std::string& drive) override { return answer("power-off", drive); }
  UdisksResult<void> delete_loop(const std::string& block) override { return answer("delete-loop", block); }

 private:
  UdisksResult<void> answer(const std::string& what, const std::string& object) {
    const std::string name = object.substr(object.rfind('/') + 1);
    const std::string call = what + " " + name;
    calls.push_back(call);
    if (auto it = refuse.find(call); it != refuse.end()) return std::unexpected(it->second);
    return {};
  }
};

UdisksBlock block(const std::string& name, uint64_t dev, const std::string& drive, const std::string& table,
                  std::vector<std::string> mounts, bool loop = false) {
  return UdisksBlock{block_path(name),  dev, drive, table == "/" ? "/" : block_path(table),
                     std::move(mounts), loop};
}

// A USB stick with two mounted partitions and one that is not mounted, a card reader (ejectable media that
// does not power off), a loop device with a partition, and the system disk.
platform::UdisksObjects machine() {
  const std::string stick = "/org/freedesktop/UDisks2/drives/Stick";
  const std::string reader = "/org/freedesktop/UDisks2/drives/Reader";
  const std::string system = "/org/freedesktop/UDisks2/drives/System";
  platform::UdisksObjects o;
  o.blocks = {
      block("sda", 0x800, system, "/", {}),
      block("sda1", 0x801, system, "sda", {"/"}),
      block("sdb", 0x810, stick, "/", {}),
      block("sdb1", 0x811, stick, "sdb", {"/media/u/PHOTOS"}),
      block("sdb2", 0x812, stick, "sdb", {"/media/u/DOCS", "/home/u/docs-bind"}),
      block("sdb3", 0x813, stick, "sdb", {}),
      block("sdc1", 0x821, reader, "/", {"/media/u/CARD"}),
      block("loop3", 0x703, "/", "/", {}, true),
      block("loop3p1", 0x10300, "/", "loop3", {"/media/u/IMAGE"}),
      block("loop4", 0x704, "/", "/", {"/media/u/OTHER"}, true),
  };
  o.drives = {{stick, false, true}, {reader, true, false}, {system, false, false}};
  return o;
}

TEST(UdisksEjectTest, CallsPerKindOfDisk) {
  struct Case {
    const char* name;
    uint64_t device;  // of the volume asked for
    std::map<std::string, UdisksError> refuse;
    std::vector<std::string> calls;
    int unmount_errno;  // 0: every unmount went through
    int release_errno;  // 0: released (or not tried after a failed unmount)
  };
  const Case cases[] = {
      {"stick: every mounted partition, each mount, then power off",
       0x812,
       {},
       {"objects", "unmount sdb1", "unmount sdb2", "unmount sdb2", "power-off Stick"},
       0,
       0},
      {"card reader: unmount, then eject the media",
       0x821,
       {},
       {"objects", "unmount sdc1", "eject Reader"},
       0,
       0},
      {"loop device: its partition unmounted, the loop detached",
       0x10300,
       {},
       {"objects", "unmount loop3p1", "delete-loop loop3"},
       0,
       0},
      {"busy: stops at the unmount that was refused, nothing is ejected",
       0x811,
       {{"unmount sdb2", {kBusy, "Error unmounting /dev/sdb2: target is busy"}}},
       {"objects", "unmount sdb1", "unmount sdb2"},
       EBUSY,
       0},
      {"not authorised to power off",
       0x811,
       {{"power-off Stick", {kNotAuthorized, "Not authorized to perform operation"}}},
       {"objects", "unmount sdb1", "unmount sdb2", "unmount sdb2", "power-off Stick"},
       0,
       EACCES},
      {"a bind mount already gone with the first unmount",
       0x812,
       {{"unmount sdb2", {"org.freedesktop.UDisks2.Error.NotMounted", "not mounted"}}},
       {"objects", "unmount sdb1", "unmount sdb2", "power-off Stick"},
       0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUdisks bus;
    bus.objects = machine();
    bus.refuse = c.refuse;
    std::string point;
    for (const UdisksBlock& b : bus.objects.blocks)
      if (b.device_number == c.device && !b.mount_points.empty()) point = b.mount_points.front();
    auto disk = platform::udisks_disk_of(bus, c.device, point);
    ASSERT_TRUE(disk) << disk.error().message;
    auto unmounted = platform::udisks_unmount_disk(bus, *disk);
    EXPECT_EQ(unmounted ? 0 : platform::udisks_error_errno(unmounted.error()), c.unmount_errno);
    if (unmounted) {
      auto released = platform::udisks_release_disk(bus, *disk);
      EXPECT_EQ(released ? 0 : platform::udisks_error_errno(released.error()), c.release_errno);
    }
    EXPECT_EQ(bus.calls, c.calls);
  }
}

TEST(UdisksEjectTest, AVolumeUdisksDoesNotKnowIsNotTouched) {
  FakeUdisks bus;
  bus.objects = machine();
  auto disk = platform::udisks_disk_of(bus, 0x999, "/media/u/GONE");
  ASSERT_FALSE(disk);
  EXPECT_EQ(platform::udisks_error_errno(disk.error()), ENOENT);
  EXPECT_EQ(bus.calls, std::vector<std::string>{"objects"});
}

// A volume unmounted between the listing and the eject leaves its folder behind; the folder's device is then
// the file system that holds it. The eject must not take that disk (here the system disk) for the volume's.
TEST(UdisksEjectTest, AFolderNoLongerMountedDoesNotNameTheDiskUnderIt) {
  const struct {
    const char* name;
    uint64_t device;
    const char* mount_point;
  } cases[] = {
      {"the stick's folder, now on the system disk", 0x801, "/media/u/PHOTOS"},
      {"another partition's folder", 0x811, "/media/u/DOCS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUdisks bus;
    bus.objects = machine();
    auto disk = platform::udisks_disk_of(bus, c.device, c.mount_point);
    ASSERT_FALSE(disk);
    EXPECT_EQ(platform::udisks_error_errno(disk.error()), ENOENT);
    EXPECT_EQ(bus.calls, std::vector<std::string>{"objects"});
  }
  FakeUdisks bus;
  bus.objects = machine();
  auto disk = platform::udisks_disk_of(bus, 0x812, "/home/u/docs-bind/");  // any of its mounts, any slash
  ASSERT_TRUE(disk) << disk.error().message;
  EXPECT_EQ(disk->drive, "/org/freedesktop/UDisks2/drives/Stick");
}

TEST(UdisksEjectTest, RefusalsTakeTheAdviceOfTheirCodes) {
  struct Case {
    const char* name;
    uint32_t code;
  };
  const Case cases[] = {
      {kBusy, kErrorSharingViolation},
      {"org.freedesktop.UDisks2.Error.NotAuthorized", kErrorAccessDenied},
      {kNotAuthorized, kErrorAccessDenied},
      {"org.freedesktop.UDisks2.Error.NotAuthorizedDismissed", kErrorAccessDenied},
      {"org.freedesktop.UDisks2.Error.NotSupported", kErrorInvalidParameter},
      {"org.freedesktop.UDisks2.Error.NotFound", kErrorFileNotFound},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(eject_error_code(platform::udisks_error_errno({c.name, "m"})), c.code) << c.name;
  }
  EXPECT_EQ(
      describe_eject_error(eject_error_code(EBUSY)),
      "a program has a file open on this drive. Press \"What's holding it?\" to name it, or close it and "
      "retry");
}

}  // namespace
}  // namespace tarvo
#endif
