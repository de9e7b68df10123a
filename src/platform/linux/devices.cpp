/*
 * Supports ejecting a mounted volume on Linux. find_mount_holders walks /proc for processes whose
 * working folder, root, open files or mappings lie under the mount. other_mounts_of_disk uses
 * mountinfo and sysfs to list further mounts of the same file system or disk. sync_filesystem and
 * unmount_volume act on the mount point. open_volume_device finds the whole disk behind the mount
 * and opens its node, recording whether it is a loop or optical device; eject_volume_device then
 * picks the ioctl or SCSI commands by those flags.
 */
#include <dirent.h>
#include <fcntl.h>
#include <linux/cdrom.h>
#include <linux/loop.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/devices.hpp"

namespace tarvo::platform {

namespace {

// The mount point as "/a/b", without a trailing separator.
std::string mount_text(const fs::path& p) {
  // "/mnt/usb/" becomes "/mnt/usb"; "/" keeps its one character because of the size check.
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The match must end at a separator, so mount "/mnt/a" covers "/mnt/a/x" but not "/mnt/ab"; the
// root covers every absolute path.
bool under(std::string_view mount, std::string_view path) {
  if (mount == "/") return path.starts_with('/');
  return path == mount ||
         (path.starts_with(mount) && path.size() > mount.size() && path[mount.size()] == '/');
}

std::optional<std::string> read_link(const fs::path& p) {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
  // A result that fills the whole buffer may have been cut short, so it is dropped with the
  // failures.
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// The kernel marks the names of removed files; what matters is where they were.
std::string without_deleted_mark(std::string path) {
  constexpr std::string_view mark = " (deleted)";
  if (path.ends_with(mark)) path.resize(path.size() - mark.size());
  return path;
}

void check_link(std::vector<MountHolder>& out, uint32_t pid, const fs::path& link, const char* what,
                const std::string& mount) {
  std::optional<std::string> target = read_link(link);
  if (!target || !target->starts_with('/')) return;  // sockets, pipes, anonymous inodes
  std::string path = without_deleted_mark(*target);
  if (under(mount, path)) out.push_back(MountHolder{pid, what, path});
}

void check_maps(std::vector<MountHolder>& out, uint32_t pid, const fs::path& maps, const std::string& mount) {
  auto text = read_file(maps);
  if (!text) return;
  std::string_view rest = *text;
  std::string last;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    // address perms offset dev inode path; the path is the rest of the line and may hold blanks.
    size_t slash = line.find('/');
    if (slash == std::string_view::npos) continue;
    std::string path = without_deleted_mark(std::string(line.substr(slash)));
    // Consecutive lines for one file are reported once; the same file appearing again later, after
    // another path, is reported again.
    if (path == last || !under(mount, path)) continue;
    last = path;
    out.push_back(MountHolder{pid, "mapped file", path});
  }
}

// Selects process folders in /proc and descriptor numbers in fd, skipping names such as "self"; an
// empty name is rejected.
bool all_digits(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

struct DiskInfo {
  std::string name;  // "sdb", "sr0", "loop3"
  bool optical = false;
  bool loop = false;
};

// The sysfs folder of the whole disk of block device `major`:`minor` below `sys_root`: a partition's folder
// lies inside its disk's.
std::optional<fs::path> disk_folder(uint32_t major_no, uint32_t minor_no, const fs::path& sys_root) {
  std::error_code ec;
  // canonical follows the sysfs link for "major:minor" to the device's own folder; a partition's
  // folder holds a "partition" file and sits inside its disk's, so 8:17 resolving to
  // ".../sdb/sdb1" gives ".../sdb".
  fs::path sys = fs::canonical(sys_root / "dev" / "block" / strprintf("%u:%u", major_no, minor_no), ec);
  if (ec) return std::nullopt;
  if (fs::exists(sys / "partition", ec)) sys = sys.parent_path();
  return sys;
}

// The whole disk of block device `dev` through sysfs.
std::optional<DiskInfo> disk_of(dev_t dev) {
  std::optional<fs::path> sys = disk_folder(major(dev), minor(dev), "/sys");
  if (!sys) return std::nullopt;
  DiskInfo d;
  d.name = sys->filename().string();
  // Either the device's major number or the disk's name prefix marks it.
  d.loop = major(dev) == 7 || d.name.starts_with("loop");
  d.optical = major(dev) == 11 || d.name.starts_with("sr");
  return d;
}

SysStatus ioctl_status(int fd, unsigned long request, unsigned long arg) {
  if (::ioctl(fd, request, arg) == 0) return {};
  return std::unexpected(SysError{errno, "eject"});
}

// One SCSI command without data.
SysStatus scsi_command(int fd, const unsigned char* cdb, unsigned char cdb_len) {
  unsigned char sense[32] = {};
  sg_io_hdr_t io{};
  io.interface_id = 'S';
  io.cmd_len = cdb_len;
  io.cmdp = const_cast<unsigned char*>(cdb);
  io.dxfer_direction = SG_DXFER_NONE;
  io.mx_sb_len = sizeof sense;
  io.sbp = sense;
  // The command time-out is in milliseconds: ten seconds.
  io.timeout = 10000;
  if (::ioctl(fd, SG_IO, &io) != 0) return std::unexpected(SysError{errno, "eject"});
  // The ioctl can succeed while the device reports failure; that case becomes EIO.
  if ((io.info & SG_INFO_OK_MASK) != SG_INFO_OK) return std::unexpected(SysError{EIO, "eject"});
  return {};
}

}  // namespace

std::vector<MountHolder> find_mount_holders(const fs::path& mount_point, const fs::path& proc) {
  std::vector<MountHolder> out;
  const std::string mount = mount_text(mount_point);
  // An armed fault reports the calling process itself as holding the mount point, without scanning
  // /proc.
  if (injected_fault("holders", mount_point)) {
    out.push_back(MountHolder{process_id(), "open file", mount_point});
    return out;
  }
  DIR* dir = ::opendir(proc.c_str());
  // An unreadable proc folder yields the same empty list as a mount nobody holds.
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    if (!all_digits(e->d_name)) continue;
    const uint32_t pid = static_cast<uint32_t>(std::strtoul(e->d_name, nullptr, 10));
    const fs::path base = proc / e->d_name;
    check_link(out, pid, base / "cwd", "working folder", mount);
    check_link(out, pid, base / "root", "root folder", mount);
    // Descriptor folders that cannot be opened, such as those of other users' processes, are
    // skipped.
    if (DIR* fds = ::opendir((base / "fd").c_str())) {
      while (dirent* f = ::readdir(fds)) {
        if (all_digits(f->d_name)) check_link(out, pid, base / "fd" / f->d_name, "open file", mount);
      }
      ::closedir(fds);
    }
    check_maps(out, pid, base / "maps", mount);
  }
  ::closedir(dir);
  return out;
}

std::vector<OtherMount> other_mounts_of_disk(const fs::path& mount_point, const fs::path& mountinfo,
                                             const fs::path& sys) {
  std::vector<OtherMount> out;
  auto text = read_file(mountinfo);
  if (!text) return out;
  const std::vector<MountEntry> mounts = parse_mountinfo(*text);
  const std::string mount = mount_text(mount_point);
  // The last mount on a folder is the visible one, the one the eject unmounts.
  const MountEntry* ejected = nullptr;
  for (const MountEntry& m : mounts)
    if (m.mount_point == mount) ejected = &m;
  if (!ejected) return out;
  // When no disk folder is found, only the same-file-system test below can select mounts.
  const std::optional<fs::path> disk = disk_folder(ejected->major, ejected->minor, sys);
  auto same_file_system = [&](const MountEntry& m) {
    // Mounts count as the same file system by equal device numbers, or by the same "/dev/" source
    // text.
    return (m.major == ejected->major && m.minor == ejected->minor) ||
           (ejected->source.starts_with("/dev/") && m.source == ejected->source);
  };
  for (const MountEntry& m : mounts) {
    if (&m == ejected) continue;
    // Entries with major 0 are never compared by disk.
    const bool same_disk = disk && m.major != 0 && disk_folder(m.major, m.minor, sys) == disk;
    if (!same_file_system(m) && !same_disk) continue;
    // The flag marks a mount on the very folder being ejected, hidden under the visible one.
    out.push_back(OtherMount{m.mount_point, m.source, m.mount_point == mount});
  }
  return out;
}

SysStatus sync_filesystem(const fs::path& mount_point) {
  if (int e = injected_fault("syncfs", mount_point)) return std::unexpected(SysError{e, "syncfs"});
  int fd = ::open(mount_point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(SysError{errno, "syncfs"});
  int rc = ::syncfs(fd);
  // errno is saved before close, which may overwrite it.
  int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(SysError{err, "syncfs"});
  return {};
}

SysStatus unmount_volume(const fs::path& mount_point) {
  if (int e = injected_fault("umount", mount_point)) return std::unexpected(SysError{e, "umount"});
  if (::umount2(mount_point.c_str(), UMOUNT_NOFOLLOW) != 0) return std::unexpected(SysError{errno, "umount"});
  return {};
}

SysResult<VolumeDevice> open_volume_device(const fs::path& mount_point) {
  if (int e = injected_fault("open_device", mount_point)) return std::unexpected(SysError{e, "open_device"});
  auto text = read_file("/proc/self/mountinfo");
  if (!text) return std::unexpected(SysError{text.error().code, "open_device"});
  const std::string mount = mount_text(mount_point);
  std::optional<MountEntry> entry;
  for (MountEntry& m : parse_mountinfo(*text))
    if (m.mount_point == mount) entry = std::move(m);  // the last mount on a folder is the visible one
  if (!entry) return std::unexpected(SysError{ENOENT, "open_device"});
  struct stat st;
  // Only a source that is a block device under /dev can be ejected; anything else fails with
  // ENODEV.
  if (!entry->source.starts_with("/dev/") || ::stat(entry->source.c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
    return std::unexpected(SysError{ENODEV, "open_device"});
  std::optional<DiskInfo> disk = disk_of(st.st_rdev);
  if (!disk) return std::unexpected(SysError{ENODEV, "open_device"});
  VolumeDevice device;
  // The node is the whole disk, so a volume on /dev/sdb1 opens /dev/sdb.
  device.node = fs::path("/dev") / disk->name;
  device.optical = disk->optical;
  device.loop = disk->loop;
  // O_NONBLOCK: an optical drive opens even without a disc, and nothing waits for media.
  int fd = ::open(device.node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(SysError{errno, "open_device"});
  device.file = File(fd, device.node);
  return device;
}

SysStatus eject_volume_device(const VolumeDevice& device) {
  if (int e = injected_fault("eject", device.node)) return std::unexpected(SysError{e, "eject"});
  const int fd = device.file.fd();
  // A loop device has its backing file detached instead of being ejected.
  if (device.loop) return ioctl_status(fd, LOOP_CLR_FD, 0);
  if (device.optical) return ioctl_status(fd, CDROMEJECT, 0);
  // PREVENT ALLOW MEDIUM REMOVAL (allow), then START STOP UNIT with LoEj set and Start clear.
  const unsigned char allow[6] = {0x1e, 0, 0, 0, 0, 0};
  const unsigned char eject[6] = {0x1b, 0, 0, 0, 0x02, 0};
  // When medium removal cannot be allowed, the eject command is not sent.
  if (auto r = scsi_command(fd, allow, 6); !r) return r;
  return scsi_command(fd, eject, 6);
}

}  // namespace tarvo::platform
