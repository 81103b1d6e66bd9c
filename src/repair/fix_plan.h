#pragma once
// The plan of one Check-view repair, as far as the path checks need it: the
// reasons why it cannot be carried out. A plan with a blocker is not run, and
// the Check view shows its blockers after "Cannot be done: ".
#include <filesystem>
#include <string>
#include <vector>

namespace fix {

struct Plan {
    std::vector<std::string> blockers;  // UTF-8, in the order they were found

    void addBlocker(std::string text) { blockers.push_back(std::move(text)); }
};

// True when the path itself (a link at its end not followed) is a regular
// file; false for a folder, a link, a missing path or unreadable status.
bool isRegularFile(const std::filesystem::path& path);

}  // namespace fix
