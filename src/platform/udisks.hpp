// The eject of an ordinary user on Linux: udisks2, the system service a desktop's file manager asks to
// unmount and eject (polkit allows it for removable drives), reached over the system D-Bus. Only root may
// unmount by itself; everybody else goes through here. The bus sits behind a small interface so the order
// of the calls can be checked against a fake.
#pragma once

#if !defined(_WIN32)

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "base/base.hpp"

namespace tarvo::platform {

// A D-Bus error from udisks2: its name ("org.freedesktop.UDisks2.Error.DeviceBusy") and its message.
struct UdisksError {
  std::string name;
  std::string message;
};
template <class T>
using UdisksResult = std::expected<T, UdisksError>;

// One block device udisks2 knows, with what the eject needs of it.
struct UdisksBlock {
  std::string object;          // "/org/freedesktop/UDisks2/block_devices/sdb1"
  uint64_t device_number = 0;  // the device's dev_t, as stat reports for its mounted file system
  std::string drive;           // the drive object, "/" for none (a loop device)
  std::string table;           // for a partition: the block object of its disk; "/" otherwise
  std::vector<std::string> mount_points;
  bool loop = false;
};

// One drive udisks2 knows.
struct UdisksDrive {
  std::string object;  // "/org/freedesktop/UDisks2/drives/SanDisk_..."
  bool ejectable = false;
  bool can_power_off = false;
};

struct UdisksObjects {
  std::vector<UdisksBlock> blocks;
  std::vector<UdisksDrive> drives;
};

// The calls the eject makes of udisks2.
class UdisksBus {
 public:
  virtual ~UdisksBus() = default;
  // Every block device and drive (ObjectManager.GetManagedObjects).
  virtual UdisksResult<UdisksObjects> managed_objects() = 0;
  virtual UdisksResult<void> unmount(const std::string& block) = 0;      // Filesystem.Unmount
  virtual UdisksResult<void> eject(const std::string& drive) = 0;        // Drive.Eject
  virtual UdisksResult<void> power_off(const std::string& drive) = 0;    // Drive.PowerOff
  virtual UdisksResult<void> delete_loop(const std::string& block) = 0;  // Loop.Delete
};

// The system bus's udisks2, with the user's desktop allowed to ask for a password (polkit) where the policy
// wants one. Fails when the system bus cannot be reached.
UdisksResult<std::unique_ptr<UdisksBus>> system_udisks_bus();

// The disk a mounted file system lives on, as udisks2 sees it: its drive (none for a loop device), the
// whole-disk block, and every block of the disk that has a mounted file system, in udisks2's order.
struct UdisksDisk {
  std::string drive;  // "/" for none
  std::string whole;  // the whole-disk block object
  bool loop = false;
  bool ejectable = false;
  bool can_power_off = false;
  std::vector<UdisksBlock> mounted;
};

// The disk of the file system whose device number is `device_number` and that udisks2 reports mounted on
// `mount_point`. Fails with the name "org.freedesktop.UDisks2.Error.NotFound" when udisks2 does not know that
// device, or knows it mounted elsewhere only: a volume unmounted since it was listed leaves its empty folder,
// whose device is then the file system holding that folder (the system disk, as likely as not).
UdisksResult<UdisksDisk> udisks_disk_of(UdisksBus& bus, uint64_t device_number,
                                        const std::string& mount_point);
// Unmounts every mounted file system of the disk (never forced); stops at the first refusal.
UdisksResult<void> udisks_unmount_disk(UdisksBus& bus, const UdisksDisk& disk);
// Releases the disk: an ejectable drive's media is ejected, then a drive that can be powered off is powered
// off; a loop device is detached from its file. A drive that can do neither is left as it is (unmounted).
UdisksResult<void> udisks_release_disk(UdisksBus& bus, const UdisksDisk& disk);

// The errno a udisks2 error stands for: DeviceBusy EBUSY, NotAuthorized (and its CanObtain and Dismissed
// forms) EACCES, NotSupported EOPNOTSUPP, NotFound ENOENT, NotMounted and AlreadyUnmounted 0 (nothing to
// do), a bus that cannot be reached EHOSTDOWN, anything else EIO.
int udisks_error_errno(const UdisksError& error);

}  // namespace tarvo::platform

#endif
