// Device control of a volume on Windows: the volume device "\\.\E:" opened for reading and writing, then
// FSCTL_LOCK_VOLUME, FSCTL_DISMOUNT_VOLUME and IOCTL_STORAGE_EJECT_MEDIA on that one handle. The lock lasts
// as long as the handle, so all three steps go through the `VolumeDevice` that open_volume_device gave.
#include "platform/windows/win.hpp"

#include <io.h>
#include <winioctl.h>

#include <cerrno>

#include "platform/devices.hpp"

namespace tarvo::platform {

namespace {

// Sends one control code through the device's own handle with no output buffer; `op` names both
// the injected-fault point (looked up by the device node) and the operation in any error returned.
SysStatus control(const VolumeDevice& device, DWORD code, void* in, DWORD in_size, const char* op) {
  if (int e = injected_fault(op, device.node)) return std::unexpected(SysError{e, op});
  DWORD returned = 0;
  if (!::DeviceIoControl(win::handle_of(device.file), code, in, in_size, nullptr, 0, &returned, nullptr))
    return std::unexpected(win::last_error(op));
  return {};
}

// Only the first character of the path text counts: "e:\data" gives 'E', while an empty path or
// one starting with a non-letter such as "\\?\" gives nothing, which callers turn into ENOENT.
std::optional<char> letter_of_root(const fs::path& mount_point) {
  const std::string t = path_text(mount_point);
  if (t.empty()) return std::nullopt;
  const char c = t[0];
  if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
  if (c >= 'A' && c <= 'Z') return c;
  return std::nullopt;
}

}  // namespace

std::vector<MountHolder> find_mount_holders(const fs::path& mount_point, const fs::path&) {
  // Windows names no holders here: the volume lock refuses while anything is open, and the holder probe
  // script asks Restart Manager who it is.
  std::vector<MountHolder> out;
  // An injected fault here yields no error but one holder, this process with an "open file", so
  // callers can exercise the busy-volume path.
  if (injected_fault("holders", mount_point))
    out.push_back(MountHolder{process_id(), "open file", mount_point});
  return out;
}

SysStatus sync_filesystem(const fs::path& mount_point) {
  if (int e = injected_fault("syncfs", mount_point)) return std::unexpected(SysError{e, "syncfs"});
  auto letter = letter_of_root(mount_point);
  if (!letter) return std::unexpected(SysError{ENOENT, "syncfs"});
  // Opens its own handle on the volume rather than going through open_volume_device, and closes it
  // before returning.
  const std::wstring node = win::to_wide_nul(std::string("\\\\.\\") + *letter + ":");
  HANDLE h = ::CreateFileW(node.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(win::last_error("syncfs"));
  const bool ok = ::FlushFileBuffers(h);
  // Read before CloseHandle, which could otherwise overwrite the thread's last error that explains
  // a failed flush.
  const SysError err = win::last_error("syncfs");
  ::CloseHandle(h);
  if (!ok) return std::unexpected(err);
  return {};
}

SysStatus unmount_volume(const fs::path& mount_point) {
  if (int e = injected_fault("umount", mount_point)) return std::unexpected(SysError{e, "umount"});
  auto device = open_volume_device(mount_point);
  if (!device) return std::unexpected(device.error());
  // The dismount must go through the same handle as the lock; `device` closes when this returns,
  // which also releases the lock.
  if (auto locked = lock_volume_device(*device); !locked) return locked;
  return dismount_volume_device(*device);
}

SysResult<VolumeDevice> open_volume_device(const fs::path& mount_point) {
  if (int e = injected_fault("open_device", mount_point)) return std::unexpected(SysError{e, "open_device"});
  auto letter = letter_of_root(mount_point);
  if (!letter) return std::unexpected(SysError{ENOENT, "open_device"});
  const std::string node = std::string("\\\\.\\") + *letter + ":";
  const std::wstring wide = win::to_wide_nul(node);
  HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
  // A failed open yields INVALID_HANDLE_VALUE; null is checked as well.
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return std::unexpected(win::last_error("open_device"));
  // On success the C runtime descriptor owns `h` and closing `fd` closes it; on failure the handle
  // is still this function's to close.
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), 0);
  if (fd < 0) {
    ::CloseHandle(h);
    return std::unexpected(SysError{EMFILE, "open_device"});
  }
  VolumeDevice d;
  d.file = File(fd, path_from_utf8(node));
  d.node = path_from_utf8(node);
  // GetDriveTypeW wants the root with its trailing backslash, e.g. "E:\", not the device node.
  const std::wstring root = win::to_wide_nul(std::string(1, *letter) + ":\\");
  d.optical = ::GetDriveTypeW(root.c_str()) == DRIVE_CDROM;
  return d;
}

SysStatus lock_volume_device(const VolumeDevice& device) {
  return control(device, FSCTL_LOCK_VOLUME, nullptr, 0, "lock");
}

SysStatus dismount_volume_device(const VolumeDevice& device) {
  return control(device, FSCTL_DISMOUNT_VOLUME, nullptr, 0, "umount");
}

SysStatus eject_volume_device(const VolumeDevice& device) {
  PREVENT_MEDIA_REMOVAL allow{};
  allow.PreventMediaRemoval = FALSE;
  (void)control(device, IOCTL_STORAGE_MEDIA_REMOVAL, &allow, sizeof allow, "eject");
  return control(device, IOCTL_STORAGE_EJECT_MEDIA, nullptr, 0, "eject");
}

}  // namespace tarvo::platform
