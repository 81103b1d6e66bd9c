#include "repair/fix_plan.h"

#include "foundation/helpers.h"

namespace fix {

bool isRegularFile(const std::filesystem::path& path) { return ::isRegularFile(path); }

}  // namespace fix
