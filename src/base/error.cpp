#include <cerrno>
#include <cstring>

#include "base/base.hpp"

namespace tarvo {

std::string Error::chain() const {
  std::string out;
  for (size_t i = 0; i < layers_.size(); ++i) {
    if (i) out += ": ";
    out += layers_[i];
  }
  return out;
}

std::string errno_text(int err) {
  char buf[256];
#ifdef _WIN32
  // The Windows C runtime has texts for the classic errno values only; these come from the platform layer's
  // mapping of Windows errors and read as on every other system.
  switch (err) {
    case ELOOP:
      return "Too many levels of symbolic links";
    case EOPNOTSUPP:
    case ENOTSUP:
      return "Operation not supported";
    case ETXTBSY:
      return "Text file busy";
    default:
      break;
  }
  if (strerror_s(buf, sizeof buf, err) != 0) return std::string("error ") + std::to_string(err);
  return std::string(buf);
#else
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* s = strerror_r(err, buf, sizeof buf);
  return s ? std::string(s) : std::string("error ") + std::to_string(err);
#endif
}

}  // namespace tarvo
