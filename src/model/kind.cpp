/*
 * Gives each FindingKind its stored name, spelled as the enumerator itself; a value outside the
 * five falls back to "Exact".
 */
#include "model/model.hpp"

namespace tarvo {

const char* finding_kind_name(FindingKind kind) {
  switch (kind) {
    case FindingKind::Exact:
      return "Exact";
    case FindingKind::Contains:
      return "Contains";
    case FindingKind::Extends:
      return "Extends";
    case FindingKind::Diverged:
      return "Diverged";
    case FindingKind::Similar:
      return "Similar";
  }
  return "Exact";
}

}  // namespace tarvo
