#pragma once
// Files whose names differ only in upper and lower case. Names in a game folder
// are matched without regard to case; beside such a twin it cannot be told
// which of the two a change would reach, nor which one the game loads.
#include <filesystem>
#include <string>
#include <vector>

namespace repair {

// Walks `relative` below `root` folder by folder (links are not followed; the
// walk ends at the first component that is missing or not a real folder) and
// gives, for the first component that more than one entry matches without
// regard to ASCII case, those entries as relative paths sorted by name. Empty
// when there is none.
std::vector<std::string> caseTwins(const std::filesystem::path& root, const std::string& relative);

// "a, b" of the twins.
std::string joinTwins(const std::vector<std::string>& twins);

}  // namespace repair
