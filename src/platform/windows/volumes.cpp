// The drive letters Windows has mounted, their volume information and the volume that holds a path.
#include <algorithm>
#include <vector>

#include "platform/windows/win.hpp"

namespace tarvo::platform {

namespace {

bool is_ascii_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

char upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

VolumeKind kind_of_drive_type(UINT type) {
  switch (type) {
    case DRIVE_REMOVABLE:
      return VolumeKind::Removable;
    case DRIVE_FIXED:
      return VolumeKind::Fixed;
    case DRIVE_REMOTE:
      return VolumeKind::Network;
    case DRIVE_CDROM:
      return VolumeKind::Optical;
    default:
      return VolumeKind::Other;
  }
}

}  // namespace

fs::path volume_root_path(const VolumeInfo& volume) {
  return path_from_utf8(volume.root);
}

std::vector<VolumeInfo> list_volumes() {
  std::vector<VolumeInfo> out;
  const DWORD need = ::GetLogicalDriveStringsW(0, nullptr);
  if (need == 0) return out;
  std::vector<wchar_t> buf(static_cast<size_t>(need) + 1, L'\0');
  const DWORD got = ::GetLogicalDriveStringsW(static_cast<DWORD>(buf.size()), buf.data());
  if (got == 0) return out;
  for (size_t at = 0; at < buf.size() && buf[at] != L'\0';) {
    size_t end = at;
    while (end < buf.size() && buf[end] != L'\0') ++end;
    const std::string root = win::from_wide(buf.data() + at, end - at);
    at = end + 1;
    if (root.empty() || !is_ascii_letter(root[0])) continue;
    const std::wstring wroot = win::to_wide_nul(root);
    VolumeInfo v;
    v.root = root;
    v.kind = kind_of_drive_type(::GetDriveTypeW(wroot.c_str()));
    wchar_t label[261] = {};
    wchar_t fs_name[261] = {};
    DWORD serial = 0, max_component = 0, flags = 0;
    if (::GetVolumeInformationW(wroot.c_str(), label, 261, &serial, &max_component, &flags, fs_name, 261)) {
      v.label = win::from_wide(label, 261);
      v.fs = win::from_wide(fs_name, 261);
      v.serial = serial;
    }
    ULARGE_INTEGER caller_free{}, total{}, total_free{};
    if (::GetDiskFreeSpaceExW(wroot.c_str(), &caller_free, &total, &total_free)) {
      v.total = total.QuadPart;
      v.free = total_free.QuadPart;
    }
    v.letter = upper(root[0]);
    out.push_back(std::move(v));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const VolumeInfo& a, const VolumeInfo& b) { return a.letter < b.letter; });
  return out;
}

std::optional<char> volume_root_of(const fs::path& path) {
  const std::string text = path_text(path);
  const std::wstring wide = win::to_wide_nul(text);
  wchar_t volume[261] = {};
  if (::GetVolumePathNameW(wide.c_str(), volume, 261)) {
    const std::string v = win::from_wide(volume, 261);
    if (!v.empty() && is_ascii_letter(v[0])) return upper(v[0]);
    return std::nullopt;
  }
  if (!text.empty() && is_ascii_letter(text[0])) return upper(text[0]);
  return std::nullopt;
}

std::vector<std::string> mount_points() {
  // Every drive root ("C:\"), whatever its kind; folders mounted inside a volume are not listed.
  std::vector<std::string> out;
  const DWORD need = ::GetLogicalDriveStringsW(0, nullptr);
  if (need == 0) return out;
  std::vector<wchar_t> buf(static_cast<size_t>(need) + 1, L'\0');
  if (::GetLogicalDriveStringsW(static_cast<DWORD>(buf.size()), buf.data()) == 0) return out;
  for (size_t at = 0; at < buf.size() && buf[at] != L'\0';) {
    size_t end = at;
    while (end < buf.size() && buf[end] != L'\0') ++end;
    out.push_back(win::from_wide(buf.data() + at, end - at));
    at = end + 1;
  }
  return out;
}

char system_drive_letter() {
  auto v = env_nonempty("SystemDrive");
  // A value that does not start with an ASCII letter names no drive letter (its first byte would be the lead
  // byte of a UTF-8 sequence).
  if (!v || v->empty() || static_cast<unsigned char>((*v)[0]) >= 0x80) return 'C';
  return upper((*v)[0]);
}

// Windows has no mount table to stand in for; the drive letters are Windows' own.
MountinfoOverride::MountinfoOverride(std::string) {}
MountinfoOverride::~MountinfoOverride() = default;
void MountinfoOverride::set(std::string) {}

}  // namespace tarvo::platform
