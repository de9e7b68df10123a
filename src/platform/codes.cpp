// Names and codes that read the same on every system: the Windows error code a failed hard link maps to,
// and the text of a volume kind.
#include <cerrno>

#include "platform/files.hpp"
#include "platform/platform.hpp"

namespace tarvo::platform {

uint32_t link_error_code(int err) {
  switch (err) {
    case EXDEV:
      return 17;
    case EPERM:
    case ENOSYS:
      return 1;
    case EOPNOTSUPP:
      return 50;
    case EACCES:
      return 1314;
    default:
      return 0;
  }
}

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

}  // namespace tarvo::platform
