#pragma once
// The user's systemd, the stand-in for the system's task scheduler.
//
// A scheduled task is a pair of user units (a timer and the service it starts)
// in the user's systemd folder ($XDG_CONFIG_HOME/systemd/user, default
// ~/.config/systemd/user), enabled, started and removed with
// "systemctl --user", always run with an argument vector, never a shell line.
// Callers reach systemctl only through a `SystemctlRunner`, so tests record
// the calls and serve the answers without touching the real user manager.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace platform {

// Runs "systemctl --user" followed by `args`; returns the exit code (-1 when
// it could not be started) and fills `output` with what it wrote to stdout.
using SystemctlRunner = std::function<int(const std::vector<std::string>& args, std::string& output)>;

// The runner of the real systemctl.
int runSystemctlUser(const std::vector<std::string>& args, std::string& output);

// The user's systemd unit folder (not created here).
std::filesystem::path userUnitFolderPath();

// One argument written for an ExecStart= line: in double quotes, with "\" and
// the quote escaped and "%" and "$" doubled, so systemd passes it unchanged.
std::string systemdQuote(const std::string& arg);

}  // namespace platform
