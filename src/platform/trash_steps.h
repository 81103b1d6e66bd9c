#pragma once
// The test seam of the Recycle Bin's moves, between the portable part and
// each system's: not for callers above this folder.
#include "platform/trash.h"

namespace platform::trash_detail {

// Tells the hook set with setStepHook (if any) that a move reached `step`.
void reachStep(Step step);

}  // namespace platform::trash_detail
