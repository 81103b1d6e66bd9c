#include "app/command_line.h"

#include "foundation/settings_store.h"
#include "game/game_search.h"

namespace app {

namespace {
CommandLine& keptArguments() {
    static CommandLine kept;
    return kept;
}
}  // namespace

void keepProgramArguments(int argc, char** argv) {
    keptArguments().assign(argv, argv + argc);
}

CommandLine programArguments(const CommandLine& converted) {
    return keptArguments().empty() ? converted : keptArguments();
}

std::string argValue(const CommandLine& args, const std::string& option) {
    std::string value;
    settings::commandLineValue(args, option, value);
    return value;
}

bool hasArg(const CommandLine& args, const std::string& option) { return settings::commandLineHas(args, option); }

bool hasTestModeSwitch(const CommandLine& args) {
    for (const std::string& a : args)
        if (a == "--self-test" || a == "--gui-test" || a == "--layout-test") return true;
    return false;
}

std::pair<std::string, std::string> guiTestArgs(const CommandLine& args) {
    std::pair<std::string, std::string> out;
    for (std::size_t i = 0; i + 2 < args.size(); ++i)
        if (args[i] == "--gui-test") out = {args[i + 1], args[i + 2]};
    return out;
}

std::string settingsFileFor(const CommandLine& args) {
    const std::string config = argValue(args, "--config-file");
    if (!config.empty()) return config;
    if (hasArg(args, "--gui-test")) return argValue(args, "--gui-test") + ".settings.ini";
    if (hasArg(args, "--layout-test")) return argValue(args, "--layout-test") + ".settings.ini";
    return {};
}

std::optional<std::vector<std::filesystem::path>> testInstallations(const CommandLine& args) {
    if (!hasArg(args, "--test-installations")) return std::nullopt;
    const std::string text = argValue(args, "--test-installations") + ";";
    std::vector<std::filesystem::path> list;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != ';') continue;
        const std::string piece = text.substr(start, i - start);
        if (!piece.empty() && piece != "none") list.emplace_back(piece);
        start = i + 1;
    }
    return list;
}

void prepareRun(const CommandLine& args) {
    const std::string file = settingsFileFor(args);
    if (!file.empty())
        settings::useSettingsFile(file);
    else
        settings::chooseSettingsStore({});
    if (auto list = testInstallations(args)) gamedir::setCandidateOverride(*list);
}

}  // namespace app
