#pragma once
// Which files of a game folder a full snapshot leaves out: twelve built-in
// rules, then the user's rules from ".corvaneignore" in the game folder and
// beside the executable. The last rule that matches a file decides; "!" in
// front of a rule takes what it matches back in.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

struct BuiltinIgnoreRule {
    const char* pattern;
    const char* reason;  // English message id, translated where it is shown
};

struct IgnoreToken {
    enum Kind : std::uint8_t { literal = 0, star = 1, doubleStar = 2, anyOne = 3 };
    Kind kind = literal;
    char byte = 0;
};

struct IgnorePattern {
    std::vector<IgnoreToken> tokens;
    bool anchored = false;  // the rule began with "/": it matches the whole relative path only
    bool negate = false;    // the line began with "!"
};

struct IgnoreRules {
    std::filesystem::path gameDir;  // for reference only
    std::vector<IgnorePattern> patterns;
};

// The built-in table, in the order in which the rules apply.
const std::vector<BuiltinIgnoreRule>& builtinIgnoreRules();

// The two rule files, in the order they are read: the game folder's, then the
// one beside the running executable. Whether they exist is not asked.
std::vector<std::filesystem::path> ignoreFileLocations(const std::filesystem::path& gameDir);

// Adds the rules of a file (UTF-8, optional byte-order mark); false when it
// cannot be opened.
bool readIgnoreFile(IgnoreRules& rules, const std::filesystem::path& file);

// Adds one pattern per rule line of `text`.
void parseIgnorePatterns(IgnoreRules& rules, std::string_view text);

IgnorePattern compileIgnorePattern(std::string_view text, bool negate);

// Whether the pattern's tokens match `path` from `start` to its end.
bool globMatch(const IgnorePattern& pattern, std::string_view path, std::size_t start);

// True when the file (path relative to the game folder, "/" or "\"
// separators) is to be left out.
bool matchIgnorePatterns(const IgnoreRules& rules, std::string_view relativePath);
