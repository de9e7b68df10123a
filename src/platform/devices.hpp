// Device control of a mounted volume, the services behind a safe eject: who holds something under a mount
// point, flushing and unmounting its file system, and asking its device to release the media. Every call
// goes through the fault-injection seam of platform.hpp with the operation names "holders" (an armed fault
// makes the holder search report the current process), "syncfs", "umount", "open_device" and "eject".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/base.hpp"
#include "platform/platform.hpp"

namespace tarvo::platform {

// One thing a process holds under a mount point.
struct MountHolder {
  uint32_t pid = 0;
  std::string what;  // "open file", "working folder", "root folder" or "mapped file"
  fs::path path;     // the held path as the kernel reports it
};

// Every process (this one included) that has a file open, its working or root folder, or a file mapping
// under `mount_point` (by whole path components). Processes that end while they are looked at and entries
// that cannot be read (other users' processes without the right to look) are skipped. `proc` names the
// process folder (tests pass a fake one).
std::vector<MountHolder> find_mount_holders(const fs::path& mount_point, const fs::path& proc = "/proc");

// Another mount that would lose its medium when the disk behind a mount point is ejected.
struct OtherMount {
  std::string mount_point;
  std::string source;   // "/dev/sdb2"
  bool hidden = false;  // mounted on the same folder, under the mount that is ejected
};

// Every other mount on the disk of the file system mounted at `mount_point`: further mounts of that file
// system (bind mounts, or one hidden under it on the same folder) and mounts of the disk's other partitions
// or of the whole disk, in mount-table order. Empty when nothing is mounted there or the table cannot be
// read. `mountinfo` and `sys` name the mount table and the sysfs folder (tests pass fake ones).
std::vector<OtherMount> other_mounts_of_disk(const fs::path& mount_point,
                                             const fs::path& mountinfo = "/proc/self/mountinfo",
                                             const fs::path& sys = "/sys");

// Flushes the file system mounted at `mount_point` to its device (syncfs).
SysStatus sync_filesystem(const fs::path& mount_point);

// Unmounts `mount_point`: never lazily and never forced, so a busy file system fails with EBUSY and stays
// mounted. A link at the mount point is not followed.
SysStatus unmount_volume(const fs::path& mount_point);

// The device a media eject is sent to: the whole disk of the block device mounted at `mount_point` (a
// partition's parent disk), opened for device control. Fails with ENOENT when nothing is mounted there and
// ENODEV when the mount has no block device.
struct VolumeDevice {
  File file;
  fs::path node;         // "/dev/sdb", "/dev/sr0", "/dev/loop3"
  bool optical = false;  // a CD/DVD drive
  bool loop = false;     // a loop device: "ejecting" it detaches its backing file
};
SysResult<VolumeDevice> open_volume_device(const fs::path& mount_point);

// Asks the device to release its media: CDROMEJECT for an optical drive, LOOP_CLR_FD for a loop device,
// otherwise the SCSI commands that allow removal and eject (START STOP UNIT with the eject bit).
SysStatus eject_volume_device(const VolumeDevice& device);

#ifdef _WIN32
// Windows: the volume lock (FSCTL_LOCK_VOLUME, held until the device's handle closes; "lock") and the
// dismount (FSCTL_DISMOUNT_VOLUME; "umount") on the handle open_volume_device gave.
SysStatus lock_volume_device(const VolumeDevice& device);
SysStatus dismount_volume_device(const VolumeDevice& device);
#endif

}  // namespace tarvo::platform
