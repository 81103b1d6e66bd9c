/*
 * Applies a list of line edits to the bytes of one text file in memory. applyTextInstructions
 * splits the content into lines without their endings, runs the edits one after another on that
 * list, and joins it again with one kind of line ending. Anchors are found by findLine for plain
 * text and by findMaskLines for wildcards; both compare trimmed lines. The output is built only
 * after the last edit has succeeded, so a failed edit leaves the result as it was.
 */
#include "rpf/oiv_text.h"

#include "foundation/helpers.h"
#include "foundation/message.h"

namespace oiv {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string_view trimView(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    const std::size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// Both texts already trimmed and lower-cased.
bool wildMatch(std::string_view text, std::string_view mask) {
    // Greedy matching with one point of return, the last star seen. With the text axbxc and the
    // mask a*c, the star first takes nothing, then one byte more after each mismatch until c meets
    // the final c. Going back to the last star alone is enough, as an earlier star need not grow
    // once a later one has been reached.
    std::size_t t = 0, m = 0;
    std::size_t starMask = std::string_view::npos, starText = 0;
    while (t < text.size()) {
        if (m < mask.size() && (mask[m] == '?' || mask[m] == text[t])) {
            ++t;
            ++m;
        } else if (m < mask.size() && mask[m] == '*') {
            starMask = m++;
            starText = t;
        } else if (starMask != std::string_view::npos) {
            m = starMask + 1;
            t = ++starText;
        } else {
            return false;
        }
    }
    while (m < mask.size() && mask[m] == '*') ++m;
    return m == mask.size();
}

}  // namespace

bool maskMatches(std::string_view text, std::string_view mask) {
    return wildMatch(toLower(std::string(trimView(text))), toLower(std::string(trimView(mask))));
}

long findLine(const std::vector<std::string>& lines, std::string_view text) {
    const std::string_view wanted = trimView(text);
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (trimView(lines[i]) == wanted) return static_cast<long>(i);
    return -1;
}

std::vector<std::size_t> findMaskLines(const std::vector<std::string>& lines, std::string_view mask) {
    // The mask is prepared once, outside the loop, since wildMatch expects both sides trimmed and
    // in lower case.
    const std::string lowerMask = toLower(std::string(trimView(mask)));
    std::vector<std::size_t> found;
    std::string lowerLine;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        lowerLine = toLower(std::string(trimView(lines[i])));
        if (wildMatch(lowerLine, lowerMask)) found.push_back(i);
    }
    return found;
}

std::string leadingBlanks(std::string_view line) {
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return std::string(line.substr(0, first));
}

bool applyTextInstructions(std::string_view content, const std::vector<TextEdit>& edits, std::string& result,
                           std::string& problem, std::vector<std::string>* notes) {
    const bool hasBom = content.substr(0, kBom.size()) == kBom;
    std::string_view rest = hasBom ? content.substr(kBom.size()) : content;
    // One \r\n anywhere decides for the whole file, so a file with mixed endings comes out with a
    // single kind.
    const std::string_view eol = rest.size() >= 2 && rest.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
    const bool endedWithNewline = !rest.empty() && rest.back() == '\n';

    std::vector<std::string> lines;
    if (!rest.empty()) {
        std::size_t begin = 0;
        while (begin <= rest.size()) {
            const std::size_t end = rest.find('\n', begin);
            if (end == std::string_view::npos) {
                // The text after the last "\n"; nothing when the text ended with one.
                if (begin < rest.size()) lines.emplace_back(rest.substr(begin));
                break;
            }
            lines.emplace_back(rest.substr(begin, end - begin));
            begin = end + 1;
        }
        for (std::string& line : lines)
            if (!line.empty() && line.back() == '\r') line.pop_back();
    }

    const auto note = [&](const char* id, std::string_view text) {
        if (notes) notes->push_back(trUtf8(id) + std::string(text));
    };

    for (const TextEdit& edit : edits) {
        if (edit.op != TextEdit::kInsert && edit.op != TextEdit::kReplace && edit.op != TextEdit::kDelete) {
            problem = trUtf8("an unknown text instruction");
            return false;
        }
        // An insert or replace fills one element of lines. A line break inside it would make that
        // element stand for several lines, and later edits could not find them.
        if (edit.text.find_first_of("\r\n") != std::string::npos) {
            problem = trUtf8("a text instruction with several lines");
            return false;
        }
        const std::string_view line = trimView(edit.line);
        const std::string_view text = trimView(edit.text);

        long anchor = -1;
        if (edit.mask) {
            const std::vector<std::size_t> matches = findMaskLines(lines, edit.line);
            if (edit.op == TextEdit::kDelete) {
                if (matches.empty()) {
                    note("Already removed: ", line);
                } else {
                    std::size_t keep = 0, next = 0;
                    for (std::size_t i = 0; i < lines.size(); ++i) {
                        if (next < matches.size() && matches[next] == i) {
                            ++next;
                            continue;
                        }
                        if (keep != i) lines[keep] = std::move(lines[i]);
                        ++keep;
                    }
                    lines.resize(keep);
                }
                continue;
            }
            // Insert and replace need a single place to act, so an ambiguous mask fails. A plain
            // anchor takes the first equal line instead.
            if (matches.size() > 1) {
                problem = trUtf8("the line occurs more than once: ") + std::string(line);
                return false;
            }
            if (matches.size() == 1) anchor = static_cast<long>(matches.front());
        } else {
            anchor = findLine(lines, edit.line);
        }

        // A line that is already gone satisfies a delete, so this gives a note and not a failure.
        if (edit.op == TextEdit::kDelete) {
            if (anchor >= 0) lines.erase(lines.begin() + anchor);
            else note("Already removed: ", line);
            continue;
        }
        if (anchor < 0) {
            problem = trUtf8("the line is not in the file: ") + std::string(line);
            return false;
        }
        const auto at = static_cast<std::size_t>(anchor);
        if (edit.op == TextEdit::kReplace) {
            lines[at] = leadingBlanks(lines[at]) + std::string(text);
            continue;
        }
        // Looks through the whole file, not just beside the anchor. The anchor test comes first,
        // so an insert fails when its anchor is missing even if the text is there.
        if (findLine(lines, text) >= 0) {
            note("Already there: ", text);
            continue;
        }
        std::string added = leadingBlanks(lines[at]) + std::string(text);
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(edit.after ? at + 1 : at), std::move(added));
    }

    std::string out;
    std::size_t total = hasBom ? kBom.size() : 0;
    for (const std::string& l : lines) total += l.size() + eol.size();
    out.reserve(total);
    if (hasBom) out += kBom;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += eol;
        out += lines[i];
    }
    // Separators go between lines, so the final ending is added here. When every line was deleted,
    // nothing but a byte order mark can remain.
    if (endedWithNewline && !lines.empty()) out += eol;
    result = std::move(out);
    return true;
}

}  // namespace oiv
