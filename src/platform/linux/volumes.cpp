// Drive letters on Linux: the mount table stands in for the logical-drive list. "/" takes the system letter
// and every mount that a user would call a drive (a disk, a network share, a FUSE vault) gets a letter of its
// own, so "same volume" keeps meaning "a hard link or rename can work between these two paths".

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "platform/platform.hpp"

namespace tarvo::platform {
namespace {

// Kernel, memory and container file systems: they hold no user documents of their own. `overlay` is the root
// of a container (handled by the "/" rule) or a runtime's private layer; `squashfs` is a read-only package
// image (snaps), of which a desktop can have dozens.
constexpr std::string_view kNoLetterTypes[] = {
    "proc",      "sysfs",       "tmpfs",    "devtmpfs", "devpts",   "cgroup",    "cgroup2",    "securityfs",
    "pstore",    "bpf",         "debugfs",  "tracefs",  "configfs", "fusectl",   "mqueue",     "hugetlbfs",
    "autofs",    "binfmt_misc", "efivarfs", "ramfs",    "overlay",  "nsfs",      "rpc_pipefs", "squashfs",
    "selinuxfs", "nfsd",        "aufs",     "ecryptfs", "none",     "functionfs"};

constexpr std::string_view kNetworkTypes[] = {"nfs",        "nfs4",        "cifs",     "smb3", "smbfs",
                                              "ncpfs",      "afs",         "ceph",     "9p",   "glusterfs",
                                              "fuse.sshfs", "fuse.rclone", "fuse.s3fs"};

// File systems held in memory: each is a volume of its own (nothing moves to or from it by a rename), but
// not a drive worth listing.
bool is_memory_type(std::string_view t) {
  return t == "tmpfs" || t == "ramfs";
}

bool is_network_type(std::string_view t) {
  return std::ranges::find(kNetworkTypes, t) != std::end(kNetworkTypes) || t.starts_with("fuse.davfs") ||
         t == "davfs";
}

bool is_fuse_type(std::string_view t) {
  return t == "fuse" || t == "fuseblk" || t.starts_with("fuse.");
}

// Mount points and sources in mountinfo escape blank, tab, line feed and backslash as \ooo.
std::string unescape_octal(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    auto oct = [](char c) { return c >= '0' && c <= '7'; };
    if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
      out.push_back(static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

// udev names in /dev/disk/by-label escape unsafe bytes as \xHH.
std::string unescape_hex(std::string_view s) {
  std::string out;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && hex(s[i + 2]) >= 0 && hex(s[i + 3]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 2]) * 16 + hex(s[i + 3])));
      i += 3;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

std::vector<std::string_view> split_blanks(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The path as "/a/b" without a trailing separator, made absolute and lexically normal.
std::string normal_text(const fs::path& p) {
  std::error_code ec;
  fs::path abs = p.is_absolute() ? p : fs::absolute(p, ec);
  if (ec) abs = fs::path("/") / p;
  std::string s = abs.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool contains_by_components(std::string_view mount, std::string_view path) {
  if (mount == "/") return path.starts_with('/');
  return path == mount || (path.starts_with(mount) && path[mount.size()] == '/');
}

char usable_system_letter(char c) {
  return (c >= 'A' && c <= 'Z') ? c : 'C';
}

}  // namespace

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    std::vector<std::string_view> f = split_blanks(line);
    // id parent major:minor root mount-point options [optional...] - type source super-options
    auto dash = std::find(f.begin(), f.end(), std::string_view("-"));
    if (f.size() < 6 || dash == f.end() || dash - f.begin() < 6 || f.end() - dash < 3) continue;
    MountEntry m;
    std::string_view dev = f[2];
    size_t colon = dev.find(':');
    if (colon == std::string_view::npos) continue;
    m.major = static_cast<uint32_t>(std::strtoul(std::string(dev.substr(0, colon)).c_str(), nullptr, 10));
    m.minor = static_cast<uint32_t>(std::strtoul(std::string(dev.substr(colon + 1)).c_str(), nullptr, 10));
    m.root = unescape_octal(f[3]);
    m.mount_point = unescape_octal(f[4]);
    m.fs_type = unescape_octal(dash[1]);
    m.source = unescape_octal(dash[2]);
    if (!m.mount_point.starts_with('/')) continue;
    out.push_back(std::move(m));
  }
  return out;
}

bool mount_gets_letter(const MountEntry& m) {
  if (m.mount_point == "/") return true;
  // The kernel's own trees never hold drives, even when something FUSE-based is mounted into them (lxcfs).
  for (std::string_view sys : {"/proc", "/sys", "/dev"})
    if (contains_by_components(sys, m.mount_point)) return false;
  if (std::ranges::find(kNoLetterTypes, m.fs_type) != std::end(kNoLetterTypes)) return false;
  if (is_network_type(m.fs_type) || is_fuse_type(m.fs_type)) return true;
  return m.source.starts_with("/dev/");
}

DriveTable::DriveTable(char system_letter) : system_letter_(usable_system_letter(system_letter)) {}

void DriveTable::update(const std::vector<MountEntry>& mounts) {
  // A later mount on the same folder hides the earlier one, so the last entry per mount point is the live
  // one.
  std::vector<const MountEntry*> live;
  for (const MountEntry& m : mounts) {
    auto same = std::find_if(live.begin(), live.end(),
                             [&](const MountEntry* o) { return o->mount_point == m.mount_point; });
    if (same != live.end())
      *same = &m;
    else
      live.push_back(&m);
  }
  live_.clear();
  for (const MountEntry* m : live) live_.push_back(*m);
  std::erase_if(live, [](const MountEntry* m) { return !mount_gets_letter(*m); });
  std::sort(live.begin(), live.end(),
            [](const MountEntry* a, const MountEntry* b) { return a->mount_point < b->mount_point; });

  auto find_assigned = [&](const std::string& mp) {
    return std::find_if(assigned_.begin(), assigned_.end(), [&](const auto& a) { return a.first == mp; });
  };
  auto letter_taken = [&](char c) {
    return c == system_letter_ ||
           std::any_of(assigned_.begin(), assigned_.end(), [&](const auto& a) { return a.second == c; });
  };
  if (find_assigned("/") == assigned_.end()) assigned_.emplace_back("/", system_letter_);
  for (const MountEntry* m : live) {
    if (find_assigned(m->mount_point) != assigned_.end()) continue;
    for (char c = 'D'; c <= 'Z'; ++c) {
      if (letter_taken(c)) continue;
      assigned_.emplace_back(m->mount_point, c);
      break;
    }
  }

  present_.clear();
  for (const MountEntry* m : live) {
    auto a = find_assigned(m->mount_point);
    if (a != assigned_.end()) present_.push_back(Drive{a->second, *m});
  }
  std::sort(present_.begin(), present_.end(),
            [](const Drive& a, const Drive& b) { return a.letter < b.letter; });
}

std::optional<char> DriveTable::free_letter() const {
  for (char c = 'D'; c <= 'Z'; ++c) {
    if (c == system_letter_) continue;
    if (std::none_of(assigned_.begin(), assigned_.end(), [&](const auto& a) { return a.second == c; }))
      return c;
  }
  return std::nullopt;
}

std::optional<char> DriveTable::letter_of(const fs::path& path) {
  std::string text = normal_text(path);
  const MountEntry* inner = nullptr;
  for (const MountEntry& m : live_) {
    if (!contains_by_components(m.mount_point, text)) continue;
    if (!inner || m.mount_point.size() > inner->mount_point.size()) inner = &m;
  }
  if (inner && is_memory_type(inner->fs_type)) {
    const std::string mount_point = inner->mount_point;
    auto a = std::find_if(assigned_.begin(), assigned_.end(),
                          [&](const auto& e) { return e.first == mount_point; });
    if (a != assigned_.end()) return a->second;
    // Out of letters: no letter, which never counts as the same volume as anything.
    std::optional<char> c = free_letter();
    if (c) assigned_.emplace_back(mount_point, *c);
    return c;
  }
  const Drive* best = nullptr;
  for (const Drive& d : present_) {
    if (!contains_by_components(d.mount.mount_point, text)) continue;
    if (!best || d.mount.mount_point.size() > best->mount.mount_point.size()) best = &d;
  }
  if (!best) return std::nullopt;
  return best->letter;
}

std::vector<DriveTable::Drive> DriveTable::drives() const {
  return present_;
}

char system_drive_letter() {
  std::optional<std::string> v = env_nonempty("SystemDrive");
  if (!v || !is_valid_utf8(*v)) return 'C';
  char c = (*v)[0];
  if (static_cast<unsigned char>(c) >= 0x80) return 'C';
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return c;
}

// ---- the process-wide table ----

namespace {

struct ProcessTable {
  std::mutex lock;
  std::optional<DriveTable> table;
  std::optional<std::string> override_text;
};

ProcessTable& process_table() {
  static ProcessTable t;
  return t;
}

bool is_directory(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Re-reads the mount table; a failed read keeps the last known drives. Caller holds the lock.
void refresh_locked(ProcessTable& t) {
  if (!t.table) t.table.emplace(system_drive_letter());
  std::vector<MountEntry> mounts;
  if (t.override_text) {
    mounts = parse_mountinfo(*t.override_text);
  } else {
    auto text = read_file("/proc/self/mountinfo");
    if (!text) return;
    mounts = parse_mountinfo(*text);
    // Containers bind single files (/etc/hosts) from the host disk; a file is not a drive.
    std::erase_if(mounts, [](const MountEntry& m) { return !is_directory(m.mount_point); });
  }
  t.table->update(mounts);
}

}  // namespace

MountinfoOverride::MountinfoOverride(std::string mountinfo) {
  ProcessTable& t = process_table();
  std::lock_guard g(t.lock);
  t.table.reset();
  t.override_text = std::move(mountinfo);
}

MountinfoOverride::~MountinfoOverride() {
  ProcessTable& t = process_table();
  std::lock_guard g(t.lock);
  t.table.reset();
  t.override_text.reset();
}

void MountinfoOverride::set(std::string mountinfo) {
  ProcessTable& t = process_table();
  std::lock_guard g(t.lock);
  t.override_text = std::move(mountinfo);
}

std::optional<char> volume_root_of(const fs::path& path) {
  // The mount is chosen by the real place of the path: a root given as a link to another drive lies on that
  // drive, not on the drive that holds the link. The part that does not exist yet is taken as written.
  std::error_code ec;
  fs::path absolute = path.is_absolute() ? path : fs::absolute(path, ec);
  fs::path resolved = ec ? path : fs::weakly_canonical(absolute, ec);
  if (ec || resolved.empty()) resolved = path;
  ProcessTable& t = process_table();
  std::lock_guard g(t.lock);
  refresh_locked(t);
  return t.table->letter_of(resolved);
}

std::vector<std::string> mount_points() {
  std::optional<std::string> text;
  {
    ProcessTable& t = process_table();
    std::lock_guard g(t.lock);
    text = t.override_text;
  }
  if (!text) {
    auto read = read_file("/proc/self/mountinfo");
    if (read) text = std::move(*read);
  }
  std::vector<MountEntry> mounts;
  if (text) mounts = parse_mountinfo(*text);
  std::vector<std::string> out;
  out.reserve(mounts.size());
  for (MountEntry& m : mounts) out.push_back(std::move(m.mount_point));
  return out;
}

// ---- volume details ----

namespace {

std::string canonical_text(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? std::string() : c.string();
}

// The name in `dir` (a udev by-label or by-uuid folder) whose link leads to `device`.
std::optional<std::string> udev_name_for(const char* dir, const std::string& device) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (canonical_text(it->path()) == device) return unescape_hex(it->path().filename().string());
  }
  return std::nullopt;
}

std::string read_small(const fs::path& p) {
  auto text = read_file(p);
  return text ? std::string(trim_unicode_space(*text)) : std::string();
}

VolumeKind block_kind(uint32_t major, uint32_t minor, std::string_view fs_type) {
  if (fs_type == "iso9660" || fs_type == "udf") return VolumeKind::Optical;
  std::error_code ec;
  fs::path dev = fs::canonical(strprintf("/sys/dev/block/%u:%u", major, minor), ec);
  if (ec) return VolumeKind::Fixed;
  std::string name = dev.filename().string();
  if (name.starts_with("sr") || major == 11) return VolumeKind::Optical;
  if (name.starts_with("ram") || name.starts_with("zram")) return VolumeKind::Other;
  // A partition has no "removable" of its own; its disk, the parent folder in sysfs, has it.
  std::string removable = read_small(dev / "removable");
  if (removable.empty()) removable = read_small(dev.parent_path() / "removable");
  return removable == "1" ? VolumeKind::Removable : VolumeKind::Fixed;
}

}  // namespace

VolumeKind mount_kind(const MountEntry& m) {
  if (is_network_type(m.fs_type)) return VolumeKind::Network;
  if (m.source.starts_with("/dev/")) {
    struct stat st;
    if (::stat(m.source.c_str(), &st) == 0 && S_ISBLK(st.st_mode))
      return block_kind(major(st.st_rdev), minor(st.st_rdev), m.fs_type);
    if (m.major != 0) return block_kind(m.major, m.minor, m.fs_type);
  }
  return VolumeKind::Fixed;
}

uint32_t serial_from_uuid(std::string_view uuid) {
  std::string digits;
  for (char c : uuid)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
  if (digits.empty()) return 0;
  // FAT ("1234-ABCD") and NTFS (16 digits) ids are the serial Windows shows, whose low 32 bits are the last
  // 8 digits; a 128-bit UUID gives its first 32 bits.
  std::string part =
      digits.size() <= 16 ? digits.substr(digits.size() > 8 ? digits.size() - 8 : 0) : digits.substr(0, 8);
  return static_cast<uint32_t>(std::strtoul(part.c_str(), nullptr, 16));
}

fs::path volume_root_path(const VolumeInfo& volume) {
  return fs::path(volume.root);
}

std::vector<VolumeInfo> list_volumes() {
  std::vector<DriveTable::Drive> drives;
  {
    ProcessTable& t = process_table();
    std::lock_guard g(t.lock);
    refresh_locked(t);
    drives = t.table->drives();
  }
  std::vector<VolumeInfo> out;
  for (const DriveTable::Drive& d : drives) {
    VolumeInfo v;
    v.root = d.mount.mount_point;
    v.fs = d.mount.fs_type;
    v.letter = d.letter;
    v.kind = mount_kind(d.mount);
    struct statvfs sv;
    if (::statvfs(v.root.c_str(), &sv) == 0) {
      uint64_t unit = sv.f_frsize ? sv.f_frsize : sv.f_bsize;
      v.total = static_cast<uint64_t>(sv.f_blocks) * unit;
      v.free = static_cast<uint64_t>(sv.f_bfree) * unit;
    }
    if (d.mount.source.starts_with("/dev/")) {
      std::string device = canonical_text(d.mount.source);
      if (!device.empty()) {
        if (auto label = udev_name_for("/dev/disk/by-label", device)) v.label = lossy_utf8(*label);
        if (auto uuid = udev_name_for("/dev/disk/by-uuid", device)) v.serial = serial_from_uuid(*uuid);
      }
    }
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace tarvo::platform
