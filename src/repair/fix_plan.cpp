#include "repair/fix_plan.h"

#include "game/dotnet_refs.h"

namespace fix {

bool isRegularFile(const std::filesystem::path& path) { return ::isRegularFile(path); }

}  // namespace fix
