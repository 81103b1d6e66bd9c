/*
 * Turns ignore patterns into token lists and decides whether a relative path is left out. Text
 * from a file goes through parseIgnorePatterns, which compiles each line and appends it to the
 * rules; matchIgnorePatterns then tests a path against them with globMatch. The order of the rules
 * is part of their meaning, because the last one that matches decides, so files must be read in
 * the intended order.
 */
#include "snapshots/ignore_rules.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "foundation/helpers.h"
#include "snapshots/snapshot_manager.h"

namespace {

// Folds A to Z only, whatever the locale, and leaves the bytes of UTF-8 sequences untouched;
// accented letters therefore match in their exact case only.
char foldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

const std::vector<BuiltinIgnoreRule>& builtinIgnoreRules() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // good.
    static const std::vector<BuiltinIgnoreRule> table = {
        {"*.log", "log files - written anew every time the game and its tools run"},
        {"*.dmp", "crash dumps"},
        {"*.mdmp", "crash dumps"},
        {"*.tmp", "temporary files"},
        {"*.temp", "temporary files"},
        {"Thumbs.db", "thumbnail cache made by Windows"},
        {"desktop.ini", "folder settings made by Windows"},
        {"/.vintrel/lock", "this program's own lock file"},
        {"/.vintrel/staging/", "this program's own unfinished work files"},
        {"/.vintrel/journal/", "this program's record of changes it has made - never put back to an older state"},
        {"/.vintrel/transactions.json",
         "this program's record of changes it has made - never put back to an older state"},
        {"/.vintrel/transactions.json.new",
         "this program's record of changes it has made - never put back to an older state"},
        {"/.vintrel/journal.cache",
         "this program's record of changes it has made - never put back to an older state"},
        {"/.vintrel/journal.cache.new",
         "this program's record of changes it has made - never put back to an older state"},
    };
    return table;
}

// Gives the candidate places without checking that they exist; readIgnoreFile returns false for
// one that is missing.
std::vector<std::filesystem::path> ignoreFileLocations(const std::filesystem::path& gameDir) {
    return {gameDir / ".corvaneignore", programPath().parent_path() / ".corvaneignore"};
}

// Adds to the rules already present. False means that nothing was read and the rules are
// unchanged; an empty file still gives true.
bool readIgnoreFile(IgnoreRules& rules, const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return false;
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A UTF-8 byte order mark would otherwise hide a '#', '!' or '/' at the start of the first
    // line.
    if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    parseIgnorePatterns(rules, text);
    return true;
}

void parseIgnorePatterns(IgnoreRules& rules, std::string_view text) {
    std::size_t pos = 0;
    while (pos <= text.size()) {
        const std::size_t lf = text.find('\n', pos);
        const std::string_view raw = text.substr(pos, lf == std::string_view::npos ? text.npos : lf - pos);
        // Going one past the end stops the loop after a last line without a newline: for "a\nb"
        // pos goes 0, 2, 4, and 4 is beyond the size of 3.
        pos = lf == std::string_view::npos ? text.size() + 1 : lf + 1;
        std::string line = trimSpace(raw);
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '!') {
            // Trimmed again so that "! *.log" works like "!*.log"; a lone "!" is dropped.
            line = trimSpace(std::string_view(line).substr(1));
            if (line.empty()) continue;
            rules.patterns.push_back(compileIgnorePattern(line, true));
        } else {
            rules.patterns.push_back(compileIgnorePattern(line, false));
        }
    }
}

IgnorePattern compileIgnorePattern(std::string_view text, bool negate) {
    IgnorePattern pattern;
    pattern.negate = negate;
    // The slash only marks the pattern as anchored and is removed, since the relative paths do not
    // begin with one.
    if (!text.empty() && text.front() == '/') {
        pattern.anchored = true;
        text.remove_prefix(1);
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Takes both stars as one token, so "***" becomes a doubleStar followed by a star.
        if (c == '*' && i + 1 < text.size() && text[i + 1] == '*') {
            pattern.tokens.push_back({IgnoreToken::doubleStar, 0});
            ++i;
        } else if (c == '*') {
            pattern.tokens.push_back({IgnoreToken::star, 0});
        } else if (c == '?') {
            pattern.tokens.push_back({IgnoreToken::anyOne, 0});
        } else {
            pattern.tokens.push_back({IgnoreToken::literal, c});
        }
    }
    // "logs/" becomes the literals "logs/" and a doubleStar: it covers everything below such a
    // folder, but not a file named "logs".
    if (!text.empty() && text.back() == '/') pattern.tokens.push_back({IgnoreToken::doubleStar, 0});
    return pattern;
}

// The whole rest of the path from `start` must match, not just a part of it.
bool globMatch(const IgnorePattern& pattern, std::string_view path, std::size_t start) {
    if (start > path.size()) return false;
    const std::string_view rest = path.substr(start);
    const std::size_t n = rest.size();
    const auto& tokens = pattern.tokens;
    // Quick refusals: the literal run at each end of the pattern must match
    // the ends of the path (most paths fail here without the full match).
    std::size_t head = 0;
    while (head < tokens.size() && tokens[head].kind == IgnoreToken::literal) ++head;
    // A pattern made of literals alone has to be exactly as long as the path.
    if (head == tokens.size()) {
        if (n != head) return false;
    } else if (n < head) {
        return false;
    }
    for (std::size_t i = 0; i < head; ++i)
        if (foldAscii(rest[i]) != foldAscii(tokens[i].byte)) return false;
    if (head == tokens.size()) return true;
    std::size_t tail = 0;
    while (tail < tokens.size() - head && tokens[tokens.size() - 1 - tail].kind == IgnoreToken::literal) ++tail;
    // The two literal runs may not share bytes: "ab*ba" needs at least 4, so "aba" is refused
    // although both ends fit.
    if (n < head + tail) return false;
    for (std::size_t i = 0; i < tail; ++i)
        if (foldAscii(rest[n - 1 - i]) != foldAscii(tokens[tokens.size() - 1 - i].byte)) return false;

    // Two rows of flags; row j says the tokens so far match the first j bytes.
    constexpr std::size_t kStackRow = 512;
    char stackRows[2][kStackRow + 1];
    std::vector<char> heapRows;
    char* prev = stackRows[0];
    char* next = stackRows[1];
    // Longer paths get both rows from one heap block, each with n + 1 flags.
    if (n > kStackRow) {
        heapRows.assign(2 * (n + 1), 0);
        prev = heapRows.data();
        next = heapRows.data() + n + 1;
    }
    std::fill(prev, prev + n + 1, 0);
    // Before any token, only the empty beginning of the path is matched. `next` needs no clearing,
    // as each round writes all its flags.
    prev[0] = 1;
    for (const IgnoreToken& token : tokens) {
        const bool stars = token.kind == IgnoreToken::star || token.kind == IgnoreToken::doubleStar;
        next[0] = stars && prev[0];
        for (std::size_t j = 1; j <= n; ++j) {
            const char c = rest[j - 1];
            switch (token.kind) {
                case IgnoreToken::literal: next[j] = prev[j - 1] && foldAscii(c) == foldAscii(token.byte); break;
                case IgnoreToken::anyOne: next[j] = prev[j - 1] && c != '/'; break;
                // A star either matches nothing (prev[j]) or takes one more byte that is not '/'
                // (next[j - 1]). For "*.log" on "a/b.log" it stops at the slash, so the match
                // fails from 0 and succeeds from 2.
                case IgnoreToken::star: next[j] = prev[j] || (next[j - 1] && c != '/'); break;
                case IgnoreToken::doubleStar: next[j] = prev[j] || next[j - 1]; break;
            }
        }
        std::swap(prev, next);
    }
    return prev[n] != 0;
}

bool matchIgnorePatterns(const IgnoreRules& rules, std::string_view relativePath) {
    std::string path(relativePath);
    std::replace(path.begin(), path.end(), '\\', '/');
    bool leftOut = false;
    // Every rule is tried, since a later one may reverse the answer: after "*.log", the rule
    // "!keep.log" keeps keep.log in.
    for (const IgnorePattern& pattern : rules.patterns) {
        bool matched = globMatch(pattern, path, 0);
        if (!matched && !pattern.anchored) {
            // A pattern that is not anchored may also begin after any slash, which lets a plain
            // name match at every depth.
            for (std::size_t i = 0; i < path.size() && !matched; ++i)
                if (path[i] == '/') matched = globMatch(pattern, path, i + 1);
        }
        if (matched) leftOut = !pattern.negate;
    }
    return leftOut;
}
