/*
 * Turns a dlclist.xml into a list of pack lines, lets callers add and remove lines, and writes the
 * result back with as few changed bytes as possible. Loading reads the text twice, with the XML
 * reader and with a byte scanner; only if both agree may saving cut and insert Items directly in
 * the original text. Rendering therefore follows the shape that parsing settled on: byte edits, a
 * newly built document, or refusal. After a save the written text is loaded again, so that entries
 * and byte positions match the file. The last functions resolve and compare paths in the game
 * folder.
 */
#include "install/dlclist.h"

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "foundation/fileops.h"
#include "foundation/helpers.h"
#include "foundation/message.h"
#include "platform/durable.h"
#include "platform/fileid.h"
#include "platform/fs.h"
#include "platform/pathrules.h"

namespace {

// Names must be lower case, because isBuiltInDlcLine lower-cases a line's name before looking it
// up.
const char* const kBuiltInNames[] = {
    "mpbeach",       "mpvalentines",    "mpbusiness",      "mpbusiness2",    "mphipster",   "mpindependence",
    "mppilot",       "mplts",           "mpchristmas2",    "mpheist",        "mpapartment", "mpluxe",
    "mpluxe2",       "mplowrider",      "mphalloween",     "mpxmas_604490",  "mplowrider2", "mpexecutive",
    "mpstunt",       "mpbiker",         "mpimportexport",  "mpspecialraces", "mpgunrunning", "mpairraces",
    "mpsmuggler",    "mpchristmas2017", "mpassault",       "mpbattle",       "mpchristmas2018", "mpsecurity",
    "mpvinewood",    "mpsummerparade",  "mpheist3",        "mpheist4",       "mptuner",     "mpsecurity2",
    "mpfixer",       "mpsum2"};

// Filled during static initialisation, read-only afterwards.
const std::vector<std::string> kBuiltInList(std::begin(kBuiltInNames), std::end(kBuiltInNames));

// Built on the first call from kBuiltInList, so that call must come after this file's static
// initialisation; an earlier one would freeze an empty set.
const std::unordered_set<std::string>& builtInSet() {
    static const std::unordered_set<std::string> set(kBuiltInList.begin(), kBuiltInList.end());
    return set;
}

}  // namespace

// "mycar" becomes "dlcpacks:/mycar/", a form that isDlcPackLine accepts and packNameOf turns back
// into "mycar".
std::string dlcPackLine(std::string_view packName) { return "dlcpacks:/" + std::string(packName) + "/"; }

// Ten characters are the nine of the prefix plus one separator at the end. The prefix is compared
// with case, and either slash may close the line.
bool isDlcPackLine(std::string_view text) {
    if (text.size() < 10 || text.substr(0, 9) != "dlcpacks:") return false;  // the last byte is a separator
    const char last = text.back();
    return last == '/' || last == '\\';
}

// Decided by the pack name alone, so slash direction and letter case do not matter:
// "dlcpacks:\MPHeist\" is built in.
bool isBuiltInDlcLine(std::string_view line) { return builtInSet().count(toLower(DlcList::packNameOf(line))) != 0; }

const std::vector<std::string>& builtInDlcPackNames() { return kBuiltInList; }

// Collects what stands between the first run of separators and the next one. In "dlcpacks:/mycar/"
// the colon opens, the slash is passed over because the name is still empty, and the last slash
// ends "mycar". A line without a closing separator gives the rest of the text; one with no
// separator at all gives an empty name.
std::string DlcList::packNameOf(std::string_view line) {
    std::string name;
    bool seenSeparator = false;
    for (const char c : line) {
        if (c == '/' || c == ':' || c == '\\') {
            if (seenSeparator && !name.empty()) return name;
            seenSeparator = true;
        } else if (seenSeparator) {
            name += c;
        }
    }
    return name;
}

// Has to run before load() on a list that was used before: load() appends to entries and does not
// clear them. pathsNode is dropped together with the document it came from.
void DlcList::reset(const std::filesystem::path& where) {
    path = where;
    entries.clear();
    changed = false;
    fromArchive = false;
    pathsNode = {};
    document.clear();
    bytes.clear();
    shape_ = Shape::noPaths;
    layout_ = {};
}

// The bytes are kept because the positions in layout_ are offsets into them; changing bytes
// without parsing again would make a later save cut in the wrong place. markBuiltIn() comes last,
// as it needs the entries that parse() creates.
bool DlcList::load(std::string_view data) {
    bytes.assign(data);
    if (!document.parse(bytes)) return false;
    document.dropBlankText();
    parse();
    markBuiltIn();
    return true;
}

// The path is set before reading, so it names the file even when the read fails and false is
// returned.
bool DlcList::loadFromFile(const std::filesystem::path& file) {
    reset(file);
    fileops::WindowsFileOps ops;
    fileops::Bytes data;
    if (!ops.readFile(file, xml::kMaxDocumentBytes, data).isOk()) return false;
    return load(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

bool DlcList::loadFromMemory(std::string_view data, const std::filesystem::path& where) {
    reset(where);
    // Set after reset(), which clears it. It makes saveLoose() refuse, since the path then does
    // not name a loose file.
    fromArchive = true;
    return load(data);
}

namespace {

constexpr std::size_t npos = std::string_view::npos;

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isSpace(char c) { return isBlank(c) || c == '\r' || c == '\n'; }

// One past the end of `marker` at or after `from`; npos when it is missing.
std::size_t pastMarker(std::string_view text, std::size_t from, std::string_view marker) {
    const std::size_t at = text.find(marker, from);
    return at == npos ? npos : at + marker.size();
}

// One past the ">" that ends the tag or declaration starting at `from`;
// quoted values may hold ">", a declaration's "[...]" part may hold whole
// declarations and comments.
std::size_t pastTag(std::string_view text, std::size_t from) {
    char quote = 0;
    int brackets = 0;
    for (std::size_t i = from; i < text.size(); ++i) {
        const char c = text[i];
        // Inside a quoted value nothing but the same quote character has a meaning, so a ">" or
        // the other kind of quote is passed over.
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (brackets > 0 && text.compare(i, 4, "<!--") == 0) {
            // A comment is jumped over whole, because an apostrophe or bracket in it would upset
            // the quote and bracket state. The loop adds one to i, hence end - 1.
            const std::size_t end = pastMarker(text, i + 4, "-->");
            if (end == npos) return npos;
            i = end - 1;
        } else if (c == '[') {
            ++brackets;
        } else if (c == ']') {
            --brackets;
        } else if (c == '>' && brackets <= 0) {
            // Inside "[...]" a ">" closes an inner declaration, not the one being measured, so it
            // counts only once the brackets are closed.
            return i + 1;
        }
    }
    return npos;
}

// The name of the tag whose name starts at `from`, without a namespace prefix.
std::string_view localName(std::string_view text, std::size_t from) {
    std::size_t end = from;
    while (end < text.size() && !isSpace(text[end]) && text[end] != '>' && text[end] != '/') ++end;
    std::string_view name = text.substr(from, end - from);
    // "x:Item" gives "Item"; a name without a colon is returned whole.
    const std::size_t colon = name.rfind(':');
    return colon == npos ? name : name.substr(colon + 1);
}

// Where the line that holds `pos` begins.
std::size_t lineStart(std::string_view text, std::size_t pos) {
    // The search starts before pos, so a newline at pos itself is not taken. For pos 0 the
    // subtraction would wrap round and search the whole text, hence the test.
    const std::size_t nl = pos == 0 ? npos : text.rfind('\n', pos - 1);
    return nl == npos ? 0 : nl + 1;
}

// An empty range counts as blank, so an Item in the first column is still alone on its line.
bool allBlank(std::string_view text, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i)
        if (!isBlank(text[i])) return false;
    return true;
}

// The line ending right after the blanks from `pos` ("\n" or "\r\n"); empty
// when something else follows on the line (or the text ends there).
std::string_view lineEndAfter(std::string_view text, std::size_t pos, std::size_t& at) {
    while (pos < text.size() && isBlank(text[pos])) ++pos;
    // Reports where the line ending begins, not where it ends; callers add its length to reach the
    // next line.
    at = pos;
    if (text.compare(pos, 1, "\n") == 0) return "\n";
    if (text.compare(pos, 2, "\r\n") == 0) return "\r\n";
    return {};
}

// The file's own line ending: that of its first line, "\n" when it has one line.
std::string_view firstLineEnd(std::string_view text) {
    const std::size_t nl = text.find('\n');
    return nl != npos && nl > 0 && text[nl - 1] == '\r' ? "\r\n" : "\n";
}

// One level deeper than `indent`.
std::string deeper(const std::string& indent) { return indent + (indent.find('\t') != npos ? "\t" : "  "); }

// Escapes the characters that would otherwise be read as markup, so that a pack name such as "a&b"
// comes back unchanged when the file is loaded.
std::string itemElement(std::string_view line) {
    std::string out = "<Item>";
    for (const char c : line) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out + "</Item>";
}

}  // namespace

// Finds the byte ranges of Paths and its Items by counting depth: the root opens at depth 0, Paths
// at 1, an Item at 2. Text that ends inside a construct, or whose tags do not balance, gives
// false, and parse() then rules out byte edits. Names are not matched between start and end tags;
// parse() compares the result with the XML reader.
bool DlcList::scanLayout(std::string_view text, Layout& layout) {
    layout = {};
    bool rootIsList = false;
    bool pathsSeen = false;
    bool inPaths = false;
    bool inItem = false;
    Span item, itemText;
    int depth = 0;
    std::size_t i = 0;
    while ((i = text.find('<', i)) != npos) {
        const std::size_t lt = i;
        if (text.compare(lt, 2, "<?") == 0) {
            // Instructions, comments, CDATA and declarations are passed over as a whole, since a
            // "<" inside them starts no element. Each search begins behind the opening marker, so
            // the marker's own characters cannot serve as its end.
            i = pastMarker(text, lt + 2, "?>");
        } else if (text.compare(lt, 4, "<!--") == 0) {
            i = pastMarker(text, lt + 4, "-->");
        } else if (text.compare(lt, 9, "<![CDATA[") == 0) {
            i = pastMarker(text, lt + 9, "]]>");
        } else if (text.compare(lt, 2, "<!") == 0) {
            i = pastTag(text, lt + 2);
        } else if (text.compare(lt, 2, "</") == 0) {
            i = pastTag(text, lt + 2);
            // npos is tested first, and an end tag without a start would bring the depth below
            // zero.
            if (i == npos || --depth < 0) return false;
            // The depth is already lowered here: the end of an Item goes from 3 to 2, that of
            // Paths from 2 to 1. An element nested in an Item closes at 3 and so does not end the
            // Item.
            if (inItem && depth == 2) {
                item.end = i;
                itemText.end = lt;
                layout.items.push_back(item);
                layout.itemTexts.push_back(itemText);
                inItem = false;
            } else if (inPaths && depth == 1) {
                layout.pathsEnd = {lt, i};
                inPaths = false;
            }
        } else {
            i = pastTag(text, lt + 1);
            if (i == npos) return false;
            // i is one past the ">", so i - 2 is the character before it, a slash in an empty
            // element.
            const bool empty = text[i - 2] == '/';
            const std::string_view name = localName(text, lt + 1);
            if (depth == 0) {
                rootIsList = name == "SMandatoryPacksData";
            } else if (depth == 1 && rootIsList && !pathsSeen && name == "Paths") {
                // The first Paths wins, as in parse(), which stops at the first one too.
                pathsSeen = true;
                layout.pathsStart = {lt, i};
                layout.pathsEmpty = empty;
                inPaths = !empty;
            } else if (depth == 2 && inPaths && name == "Item") {
                if (empty) {
                    layout.items.push_back({lt, i});
                    // An empty Item gets an empty text range, which keeps items and itemTexts the
                    // same length and indexable by one number.
                    layout.itemTexts.push_back({i, i});
                } else {
                    inItem = true;
                    item = {lt, 0};
                    itemText = {i, 0};
                }
            }
            // An empty element has no end tag to lower the depth again.
            if (!empty) ++depth;
        }
        if (i == npos) return false;
    }
    return pathsSeen && depth == 0 && !inPaths && !inItem;
}

// Builds the entries from the XML reader and decides how the list may be saved. No usable Paths
// leaves noPaths, agreement with the byte scan gives layout, and disagreement gives unknown, which
// keeps the entries readable but makes render() refuse.
void DlcList::parse() {
    shape_ = Shape::noPaths;
    layout_ = {};
    const xml::Element root = document.root();
    if (!root || root.name() != "SMandatoryPacksData") return;
    for (xml::Element c = root.firstChild(); c; c = c.nextSibling()) {
        if (c.name() == "Paths") {
            pathsNode = c;
            break;
        }
    }
    if (!pathsNode) return;
    // The reader's Items must be the ones found in the bytes, one for one,
    // before a save may cut or add Items there.
    Layout layout;
    bool agree = scanLayout(bytes, layout);
    std::size_t k = 0;
    for (xml::Element item = pathsNode.firstChild(); item; item = item.nextSibling()) {
        if (item.name() != "Item") continue;
        std::string line = item.firstText();
        if (agree && k < layout.items.size()) {
            // Text without references, markup or carriage returns reads as written.
            const Span t = layout.itemTexts[k];
            const std::string_view raw = std::string_view(bytes).substr(t.begin, t.end - t.begin);
            // Raw text with a reference, markup or carriage return may properly differ from what
            // the reader returns, so just the plain kind is compared.
            if (raw.find_first_of("&<\r") == npos && raw != line) agree = false;
        } else {
            agree = false;
        }
        const bool entry = !line.empty() && isDlcPackLine(line);
        // Items that are no pack line get an empty string but still advance k, so that
        // Entry::item, itemLines and layout.items share one index. The line is copied here because
        // the next statement moves it away.
        layout.itemLines.push_back(entry ? line : std::string());
        if (entry) entries.push_back({std::move(line), false, static_cast<int>(k)});
        ++k;
    }
    // Equal counts are needed as well: the loop notices when the reader has more Items than the
    // scan, but not when the scan has more.
    if (agree && k == layout.items.size()) {
        layout_ = std::move(layout);
        shape_ = Shape::layout;
    } else {
        shape_ = Shape::unknown;
    }
}

void DlcList::markBuiltIn() {
    for (Entry& e : entries) e.addon = !isBuiltInDlcLine(e.line);
}

bool DlcList::contains(std::string_view line) const {
    for (const Entry& e : entries)
        if (e.line == line) return true;
    return false;
}

// An exact duplicate or a text that is no pack line is refused and changes nothing. The -1 says
// that no Item in the file stands for this entry yet, so render() writes a new one.
bool DlcList::add(const std::string& line, bool addon) {
    if (contains(line) || !isDlcPackLine(line)) return false;
    entries.push_back({line, addon, -1});
    changed = true;
    return true;
}

// Takes out the first match and stops. If the line occurs twice, the second entry stays, and
// through its index so does its own Item.
bool DlcList::remove(std::string_view line) {
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->line == line) {
            entries.erase(it);
            changed = true;
            return true;
        }
    }
    return false;
}

// Used when the loaded text had no usable Paths: the root is replaced and all entries are written
// anew. On a second call pathsNode is already set, and removing its children keeps the Items from
// being written twice.
bool DlcList::renderNewDocument(std::string& out) {
    if (!pathsNode) {
        xml::Element root = document.replaceRoot("SMandatoryPacksData");
        if (!root) return false;
        pathsNode = root.appendElement("Paths");
        if (!pathsNode) return false;
    }
    pathsNode.removeChildren();
    for (const Entry& e : entries)
        if (!pathsNode.appendTextElement("Item", e.line)) return false;
    return document.serialize(out);
}

// Collects edits against the original bytes and applies them in one pass, so that comments,
// indentation and unrelated elements survive as they were. Both false results come before anything
// is written to disk.
bool DlcList::render(std::string& out) {
    if (shape_ == Shape::noPaths) return renderNewDocument(out);
    if (shape_ != Shape::layout) return false;
    const std::string_view text = bytes;
    const Layout& l = layout_;

    // Items that held no dlcpacks line always stay; a line's Item stays while
    // an entry still stands for it.
    std::vector<bool> keep(l.items.size());
    for (std::size_t k = 0; k < l.items.size(); ++k) keep[k] = l.itemLines[k].empty();
    std::vector<std::string> added;
    for (const Entry& e : entries) {
        const auto k = static_cast<std::size_t>(e.item);
        // An entry claims its Item if the index is valid, the Item is still unclaimed and the line
        // is the same. Otherwise it is written as a new Item. For an added entry with -1 the first
        // test fails, so the wrapped value of k is not used as an index.
        if (e.item >= 0 && k < l.items.size() && !keep[k] && l.itemLines[k] == e.line)
            keep[k] = true;
        else
            added.push_back(itemElement(e.line));
    }

    struct Edit {
        std::size_t begin;
        std::size_t end;
        std::string text;
    };
    std::vector<Edit> edits;
    for (std::size_t k = 0; k < l.items.size(); ++k) {
        if (keep[k]) continue;
        const Span s = l.items[k];
        // An Item alone on its line takes the line with it.
        const std::size_t from = lineStart(text, s.begin);
        std::size_t at = 0;
        const std::string_view eol = lineEndAfter(text, s.end, at);
        // Needs blanks before and a line ending after. An Item that shares its line loses just its
        // own bytes, so its neighbours stay.
        if (allBlank(text, from, s.begin) && !eol.empty())
            edits.push_back({from, at + eol.size(), {}});
        else
            edits.push_back({s.begin, s.end, {}});
    }
    if (!added.empty()) {
        std::string joined;
        for (const std::string& a : added) joined += a;
        if (!l.items.empty()) {
            // After the last Item, in its indentation and line ending.
            const Span last = l.items.back();
            const std::size_t from = lineStart(text, last.begin);
            std::size_t at = 0;
            const std::string_view eol = lineEndAfter(text, last.end, at);
            // New Items go to the start of the next line. This works even if the last Item is
            // being cut: a cut of 100 to 130 and an insertion at 130 touch but do not overlap.
            if (allBlank(text, from, last.begin) && !eol.empty()) {
                const std::string indent(text.substr(from, last.begin - from));
                std::string lines;
                for (const std::string& a : added) lines += indent + a + std::string(eol);
                edits.push_back({at + eol.size(), at + eol.size(), lines});
            } else {
                edits.push_back({last.end, last.end, joined});
            }
        } else {
            const Span start = l.pathsStart;
            const std::size_t from = lineStart(text, start.begin);
            const std::string indent = allBlank(text, from, start.begin)
                                           ? std::string(text.substr(from, start.begin - from))
                                           : std::string();
            const std::string child = deeper(indent);
            if (l.pathsEmpty) {
                // "<Paths/>" becomes an element with the Items in it.
                const std::string_view tag = text.substr(start.begin, start.end - start.begin);
                // Drops the two characters that close the empty tag; attributes before them are
                // kept.
                std::string element(tag.substr(0, tag.size() - 2));
                element += ">";
                if (allBlank(text, from, start.begin)) {
                    // An empty Paths has no inner lines whose ending could be copied, so the
                    // file's first line decides.
                    const std::string eol(firstLineEnd(text));
                    for (const std::string& a : added) element += eol + child + a;
                    element += eol + indent;
                } else {
                    element += joined;
                }
                // The end tag repeats the name as written, including a namespace prefix, and stops
                // before any attributes.
                const std::size_t nameEnd = element.find_first_of(" \t\r\n/>", 1);
                element += "</" + element.substr(1, nameEnd - 1) + ">";
                edits.push_back({start.begin, start.end, element});
            } else {
                const std::size_t endTag = l.pathsEnd.begin;
                const std::size_t endLine = lineStart(text, endTag);
                // The first test makes sure that the end tag's line begins after the start tag.
                // With both tags on one line, the line start would lie before Paths and the Items
                // would land outside it.
                if (endLine >= start.end && allBlank(text, endLine, endTag)) {
                    // The end tag stands on a line of its own: the Items go on lines before it.
                    const std::string eol = endLine >= 2 && text[endLine - 2] == '\r' ? "\r\n" : "\n";
                    std::string lines;
                    for (const std::string& a : added) lines += child + a + eol;
                    edits.push_back({endLine, endLine, lines});
                } else {
                    edits.push_back({endTag, endTag, joined});
                }
            }
        }
    }
    // The insertion is collected last, whatever its place in the text, but the pass below needs
    // rising offsets.
    std::sort(edits.begin(), edits.end(),
              [](const Edit& a, const Edit& b) { return a.begin != b.begin ? a.begin < b.begin : a.end < b.end; });
    out.clear();
    std::size_t cursor = 0;
    for (const Edit& e : edits) {
        // cursor is the end of the previous edit. An edit that begins before it would overlap, and
        // copying on would repeat or lose bytes, so the whole rendering is refused.
        if (e.begin < cursor) return false;
        out.append(text.substr(cursor, e.begin - cursor));
        out += e.text;
        cursor = e.end;
    }
    out.append(text.substr(cursor));
    return true;
}

// Loads the written text in place of the old state, which gives added entries a real Item index
// and fresh offsets for the next save. reset() is not used, because path and fromArchive must
// survive; entries and pathsNode are cleared by hand instead.
void DlcList::keepSaved(std::string text) {
    std::vector<Entry> before = std::move(entries);
    entries.clear();
    pathsNode = {};
    if (!load(text)) {
        // What was written does not read back: no further change is made to it.
        entries = std::move(before);
        shape_ = Shape::unknown;
    } else if (entries.size() == before.size()) {
        // The flags as the caller gave them.
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (entries[i].line == before[i].line) entries[i].addon = before[i].addon;
    }
    // Cleared even when the text did not read back, since the file itself has been written by now.
    changed = false;
}

// A non-zero result of the write means failure. Path, entries and the changed flag are touched
// after a successful write, so a failed save can be tried again.
bool DlcList::saveTo(const std::filesystem::path& file) {
    std::string text;
    if (!render(text)) return false;
    if (platform::writeFileDurably(file, text)) return false;
    path = file;
    keepSaved(std::move(text));
    return true;
}

bool DlcList::saveLoose() {
    if (fromArchive) return false;
    return saveTo(path);
}

// Goes up three levels: from update.rpf/common/data/dlclist.xml to update.rpf. It gives a
// meaningful result for lists loaded from an archive with such a path.
std::filesystem::path DlcList::archivePath() const { return path.parent_path().parent_path().parent_path(); }

// Gives a path in any case: when resolving fails, the two parts are simply joined. A result
// therefore does not prove that the file exists, and callers test that themselves. Links are
// allowed here.
std::filesystem::path gamePath(const std::filesystem::path& gameDir, std::string_view rel) {
    platform::ResolveOptions options;
    options.refuseLinks = false;
    options.allowNew = true;
    const platform::Resolution r = platform::resolvePath(gameDir, rel, options);
    if (r.ok()) return r.path;
    return gameDir / std::filesystem::path(std::string(rel));
}

bool isInLinkedModsFolder(const std::filesystem::path& gameDir, std::string_view rel) {
    const std::string text = platform::normalizeSeparators(rel);
    // Looks at the first component alone. For plain "mods" the slash is not found and the whole
    // text is compared; "MODS/update" matches too.
    if (platform::asciiLower(text.substr(0, text.find('/'))) != "mods") return false;
    platform::ResolveOptions options;
    options.refuseLinks = true;
    options.allowNew = true;
    // Resolves the mods folder itself and not rel, so the answer is about that folder and not
    // about links further down.
    return platform::resolvePath(gameDir, "mods", options).link;
}

std::string modsLinkMessage() {
    return trUtf8("The mods folder is a link to another place. Vintrel does not write through links: replace the "
                  "link with a real folder.");
}

bool existsAny(const std::filesystem::path& path) {
    return platform::pathExists(path);
}

bool sameExistingFile(const std::filesystem::path& a, const std::filesystem::path& b) {
    platform::FileId ia, ib;
    // A file whose identity cannot be read, such as a missing one, equals nothing. Links are
    // followed, so a link and its target count as the same file.
    if (platform::identityOfPath(a, ia, platform::Follow::yes)) return false;
    if (platform::identityOfPath(b, ib, platform::Follow::yes)) return false;
    return ia.sameObject(ib);
}

bool DlcList::isModsUpdateRpf(const std::filesystem::path& gameDir) const {
    if (!fromArchive) return false;
    // Compared by file identity, so a different spelling of the same path still matches.
    return sameExistingFile(archivePath(), gamePath(gameDir, "mods/update/update.rpf"));
}
