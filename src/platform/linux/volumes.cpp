#include "platform/platform.hpp"

namespace tarvo::platform {

const char* volume_kind_text(VolumeKind k) {
  switch (k) {
    case VolumeKind::Removable:
      return "removable";
    case VolumeKind::Fixed:
      return "fixed";
    case VolumeKind::Network:
      return "network";
    case VolumeKind::Optical:
      return "optical";
    case VolumeKind::Other:
      break;
  }
  return "other";
}

std::vector<MountEntry> parse_mountinfo(std::string_view) {
  return {};
}
bool mount_gets_letter(const MountEntry&) {
  return false;
}
DriveTable::DriveTable(char system_letter) : system_letter_(system_letter) {}
void DriveTable::update(const std::vector<MountEntry>&) {}
std::optional<char> DriveTable::letter_of(const fs::path&) const {
  return std::nullopt;
}
std::vector<DriveTable::Drive> DriveTable::drives() const {
  return present_;
}
std::vector<VolumeInfo> list_volumes() {
  return {};
}
std::optional<char> volume_root_of(const fs::path&) {
  return std::nullopt;
}
char system_drive_letter() {
  return 'C';
}
MountinfoOverride::MountinfoOverride(std::string) {}
MountinfoOverride::~MountinfoOverride() {}
void MountinfoOverride::set(std::string) {}

}  // namespace tarvo::platform
