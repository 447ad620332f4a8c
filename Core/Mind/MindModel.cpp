// The Mind's set-up from a compiled model. Until the model load is wired in,
// no model yields a usable substrate and every Mind takes the built-in path.

#include "Core/Mind/Mind.h"

namespace Pelorin::Core::Mind {

bool Mind::initFromModel() { return false; }

}  // namespace Pelorin::Core::Mind
