// The registry of every engine this build has.
#pragma once

#include "base/engine.h"

namespace norvex {

const EngineRegistry& engine_registry();

}  // namespace norvex
