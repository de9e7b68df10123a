#include <cerrno>
#include <cstring>

#include "base/base.hpp"

namespace tarvo {

std::string Error::chain() const {
  // Built from the innermost cause outwards. A layer that ends in a "Fix:" sentence takes its causes before
  // that sentence, so the reason reads before the remedy: "saving X: No space left on device. Fix: free
  // space, then save again." rather than "saving X. Fix: free space, then save again.: No space left...".
  std::string out;
  for (size_t i = layers_.size(); i-- > 0;) {
    const std::string& layer = layers_[i];
    if (i + 1 == layers_.size()) {
      out = layer;
      continue;
    }
    // The layer's own fix closes it; an earlier "Fix:" belongs to a text the layer quotes.
    const size_t fix = layer.rfind(" Fix: ");
    if (fix == std::string::npos) {
      out = layer + ": " + out;
      continue;
    }
    std::string head = layer.substr(0, fix);
    if (head.ends_with('.')) head.pop_back();
    if (!out.ends_with('.')) out += '.';
    out = head + ": " + out + layer.substr(fix);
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
