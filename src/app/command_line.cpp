/*
 * Checks the program's arguments and turns them into settings for the run. answerCommandLine walks
 * them against kOptions and returns either a text with an exit code or an empty answer. The lookup
 * functions then read single options from the same list without checking it again, and prepareRun
 * uses them to choose the settings store and the offered installations. The one piece of shared
 * state is the kept argument list: keepProgramArguments has to run before programArguments for the
 * kept list to be the one returned.
 */
#include "app/command_line.h"

#include <system_error>

#include "foundation/settings_store.h"
#include "foundation/version.h"
#include "game/game_search.h"

namespace app {

namespace {
CommandLine& keptArguments() {
    static CommandLine kept;
    return kept;
}

// The options and how many arguments after each are their values.
struct OptionShape {
    const char* name;
    int values;
};
// answerCommandLine skips as many arguments as the count here says, so a wrong count would make it
// read a value as an option. An option missing from this table is refused as unknown; --help, -h
// and --version are matched before the table is searched.
constexpr OptionShape kOptions[] = {
    {"--config-file", 1}, {"--game-dir", 1},  {"--snapshot-dir", 1}, {"--theme", 1},
    {"--test-installations", 1}, {"--scheduled-snapshot", 0}, {"--schedule-log", 1}, {"--gui-test", 2},
    {"--layout-test", 1}, {"--self-test", 1}, {"--shots", 1},
};

const char* const kUsage =
    "Usage: vintrel [OPTION]...\n"
    "Vintrel looks after a GTA V Legacy game folder and its mods: snapshots, mod installs, checks and repairs.\n"
    "Without options it opens its window.\n"
    "\n"
    "Options (each value is the next argument):\n"
    "  --game-dir DIR              the game folder for this run (not saved)\n"
    "  --snapshot-dir DIR          the snapshot folder for this run (not saved)\n"
    "  --config-file FILE          the settings file (ini) to use instead of the user's settings;\n"
    "                              a relative name is taken from the current folder\n"
    "  --theme light|dark          the window's theme for this run\n"
    "  --test-installations LIST   the GTA V installations to offer instead of searching for them,\n"
    "                              separated by \";\" (\"none\": no installation)\n"
    "  --scheduled-snapshot        take one scheduled snapshot without a window and end\n"
    "  --schedule-log FILE         the run log of --scheduled-snapshot (default:\n"
    "                              ~/.local/share/vintrel/scheduled_snapshots.log)\n"
    "  --self-test REPORT          the window's self-test: write its report to REPORT and end\n"
    "  --gui-test REPORT ARCHIVES  the scripted GUI test on synthetic folders (changes files)\n"
    "  --layout-test REPORT        the layout test on synthetic folders (changes files)\n"
    "  --shots DIR                 the folder for the pictures of --gui-test and --layout-test\n"
    "  -h, --help                  print this help and end\n"
    "  --version                   print the version and end\n"
    "\n"
    "A snapshot without a window, as the scheduled task takes it (the settings file must set a schedule;\n"
    "the game folder must be a GTA V Legacy folder):\n"
    "  printf '[Schedule]\\nFrequency=daily\\n' > /tmp/vintrel.ini\n"
    "  vintrel --scheduled-snapshot --config-file /tmp/vintrel.ini --game-dir DIR --snapshot-dir DIR\n"
    "It prints one line and appends it to the run log.\n"
    "\n"
    "Exit codes:\n"
    "  0  the window was closed, the scheduled snapshot was taken, or --help or --version answered\n"
    "  1  the scheduled snapshot was refused (no schedule, no game folder, the game running,\n"
    "     another run busy)\n"
    "  2  the scheduled snapshot is incomplete or failed; a wrong command line; no display for the\n"
    "     window, or the window program could not be started\n";

CommandLineAnswer commandLineFault(const std::string& what) {
    CommandLineAnswer answer;
    answer.exitCode = 2;
    answer.err = "vintrel: " + what + "\nTry 'vintrel --help' for more information.\n";
    return answer;
}
}  // namespace

void keepProgramArguments(const CommandLine& args) { keptArguments() = args; }

// An empty kept list means that nothing was kept, and the caller's own list is returned instead.
CommandLine programArguments(const CommandLine& converted) {
    return keptArguments().empty() ? converted : keptArguments();
}

std::string usageText() { return kUsage; }

// Goes from left to right and the first decisive argument wins: --help after an unknown option is
// not reached. Values are skipped unread, so in "--theme --help" the second word is the theme's
// value and no help is printed.
CommandLineAnswer answerCommandLine(const CommandLine& args) {
    std::string gameDir;
    bool gameDirGiven = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") return {0, kUsage, {}};
        if (a == "--version") return {0, std::string("Vintrel ") + VINTREL_VERSION + "\n", {}};
        const OptionShape* shape = nullptr;
        for (const OptionShape& option : kOptions)
            if (a == option.name) shape = &option;
        if (!shape) return commandLineFault("unknown option '" + a + "'");
        // The last value sits at i + values and must lie inside the list. For "vintrel --gui-test
        // R" the size is 3 and i is 1, so 1 + 2 >= 3 reports that two values are needed.
        if (i + static_cast<std::size_t>(shape->values) >= args.size())
            return commandLineFault("option '" + a + "' needs " +
                                    (shape->values == 2 ? std::string("two values") : std::string("a value")));
        if (a == "--game-dir") {
            gameDir = args[i + 1];
            gameDirGiven = true;
        }
        i += static_cast<std::size_t>(shape->values);
    }
    // The window would open without the folder ("No game folder selected"):
    // say so instead. The scheduled run refuses it itself, in its run log, and
    // the test modes with their REFUSED line.
    if (gameDirGiven && !gameDir.empty() && !hasArg(args, "--scheduled-snapshot") && !hasTestModeSwitch(args)) {
        std::error_code ec;
        // The error_code form does not throw. Links are followed, so a link to a folder passes; a
        // status that cannot be read is no directory either and is refused.
        const auto status = std::filesystem::status(gameDir, ec);
        if (status.type() != std::filesystem::file_type::directory) {
            CommandLineAnswer answer;
            answer.exitCode = 2;
            answer.err = "vintrel: the game folder given with --game-dir " +
                         std::string(status.type() == std::filesystem::file_type::not_found ? "does not exist"
                                                                                             : "is not a folder") +
                         ": " + gameDir + "\n";
            return answer;
        }
    }
    return {};
}

// An option without a value and a missing option can both read as empty here; where the difference
// matters, ask hasArg first.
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
    // Written as i + 2 < size because size - 2 would wrap round for a list shorter than two. A
    // later --gui-test replaces an earlier one; without a complete one both strings stay empty.
    for (std::size_t i = 0; i + 2 < args.size(); ++i)
        if (args[i] == "--gui-test") out = {args[i + 1], args[i + 2]};
    return out;
}

// --config-file comes first, then a file beside the test's report: report r.txt gives
// r.txt.settings.ini. Empty means that no file was named, which is also the result for --self-test
// alone.
std::string settingsFileFor(const CommandLine& args) {
    const std::string config = argValue(args, "--config-file");
    if (!config.empty()) return config;
    if (hasArg(args, "--gui-test")) return argValue(args, "--gui-test") + ".settings.ini";
    if (hasArg(args, "--layout-test")) return argValue(args, "--layout-test") + ".settings.ini";
    return {};
}

// nullopt means the option was not given, while an empty list means it was given and offers no
// installation; prepareRun depends on the difference.
std::optional<std::vector<std::filesystem::path>> testInstallations(const CommandLine& args) {
    if (!hasArg(args, "--test-installations")) return std::nullopt;
    // The added ";" closes the last piece, so the loop needs no step after its end. "/a;;/b"
    // becomes "/a;;/b;" and gives /a, an empty piece that is dropped, and /b.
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
    // The test is for a present list, not a filled one, so "none" still sets an override, with no
    // candidates in it.
    if (auto list = testInstallations(args)) gamedir::setCandidateOverride(*list);
}

}  // namespace app
