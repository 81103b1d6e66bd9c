// A Linux program keeps the standard streams it was started with.
#include "platform/console.h"

namespace platform {

void useStartingConsole() {}

}  // namespace platform
