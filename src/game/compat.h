#pragma once
// The prerequisite and version checks of a game folder and the machine: the
// game's edition and build, BattlEye, the version table, ScriptHookV and the
// ASI loader, RAGE Plugin Hook and Corvane, ScriptHookVDotNet, OpenIV, the
// .NET Framework and the x64 runtime. Every check that applies gives one
// line, also when all is well. The runtimes are read from the machine registry
// the game runs with: on Windows the system's own, elsewhere that of the Wine
// or Proton prefix that the game runs in (game/game_prefix.h); when that
// prefix is not found or the registry cannot be read, their lines (notes
// "dotnet.unchecked" and "vcredist.unchecked") say so and why.
#include <filesystem>
#include <string>
#include <vector>

#include "game/compat_table.h"
#include "game/finding.h"
#include "game/gamedir.h"

namespace compat {

struct Request {
    std::filesystem::path gameFolder;
    std::filesystem::path compatJson;
};

// The help pages of the lines.
extern const char* const kScriptHookVPage;
extern const char* const kCorvanePage;
extern const char* const kScriptHookVDotNetPage;
extern const char* const kOpenIvPage;
extern const char* const kDotNetPage;
extern const char* const kVcRedistPage;

std::vector<Finding> runAll(const Request& request);

void checkGame(const Request& request, const GameInfo& game, std::vector<Finding>& findings);
void checkScriptHookV(const std::filesystem::path& folder, const GameInfo& game, const CompatTable& table,
                      std::vector<Finding>& findings);
void checkCorvane(const std::filesystem::path& folder, const GameInfo& game, const CompatTable& table,
                  std::vector<Finding>& findings);
void checkScriptHookVDotNet(const std::filesystem::path& folder, std::vector<Finding>& findings);
void checkOpenIv(const std::filesystem::path& folder, std::vector<Finding>& findings);
void checkRuntimes(const std::filesystem::path& folder, std::vector<Finding>& findings);

// A regular file (links followed) directly in folder/subfolder ("." for the
// folder itself) whose lower-cased extension is `extension` (such as ".dll").
bool hasFileWithExtension(const std::filesystem::path& folder, const std::filesystem::path& subfolder,
                          const std::string& extension);
// A regular ".asi" file in the folder other than OpenIV.asi and ScriptHookVDotNet.asi.
bool hasAsiPlugins(const std::filesystem::path& folder);

}  // namespace compat
