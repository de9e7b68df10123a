/*
 * Gives each CopyDirection its stored name; a value outside the three enumerators falls back to
 * "to-right".
 */
#include "model/model.hpp"

namespace tarvo {

const char* copy_direction_name(CopyDirection direction) {
  switch (direction) {
    case CopyDirection::ToRight:
      return "to-right";
    case CopyDirection::ToLeft:
      return "to-left";
    case CopyDirection::Both:
      return "both";
  }
  return "to-right";
}

}  // namespace tarvo
