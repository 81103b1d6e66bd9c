/*
 * Writes and checks the text of small JSON documents that carry their own checksum. Writing turns
 * the inner value into compact text, hashes that text and joins the pieces around it. Loading goes
 * the other way: it refuses empty, zeroed or too deeply nested text, parses the rest, writes the
 * inner value out again to hash it, and compares the whole text with the canonical form. Both
 * directions share one walk over the document's pieces, so the writer and the check agree on
 * member order and punctuation. The functions keep no state between calls.
 */
#include "txn/canonical_json.h"

#include <algorithm>
#include <new>

#include "foundation/sha256.h"

namespace txjournal {

namespace {

// The deepest nesting of arrays and objects in the text, strings skipped.
// Stops counting once the limit is passed.
bool nestsTooDeep(std::string_view text) {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            // Skips the character after a backslash, so an escaped quote does not end the string
            // and brackets behind it are not counted.
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
            continue;
        }
        if (c == '"') inString = true;
        else if (c == '[' || c == '{') {
            // With a limit of 32, the 32nd open bracket still passes and the 33rd is refused.
            if (++depth > kMaxJsonDepth) return true;
        } else if (c == ']' || c == '}') {
            // A stray closing bracket can take this below zero; such text is not JSON, and the
            // parser refuses it.
            --depth;
        }
    }
    return false;
}

// A key that the compact text writes as it is: lower-case letters and digits.
bool plainKey(std::string_view key) {
    // Such keys need no escaping, so putting quotes around them gives their compact text. The
    // empty key is ruled out by hand because all_of is true for an empty range.
    return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
}

// Hands the compact text of the document {kind: inner, "sha256": sum} to
// `piece` a piece at a time, in order, its two members in the order of their
// names: `keyText` is the kind's compact text, `innerText` and `sumText`
// those of the two values. Stops at the first piece refused.
template <typename Piece>
bool documentPieces(std::string_view kind, std::string_view keyText, std::string_view innerText,
                    std::string_view sumText, Piece&& piece) {
    const auto kindMember = [&] { return piece(keyText) && piece(std::string_view(":")) && piece(innerText); };
    const auto sumMember = [&] { return piece(std::string_view("\"sha256\":")) && piece(sumText); };
    // Matches the byte order in which the JSON library keeps its keys. The kind "plan" sorts
    // before "sha256" and comes first; "state" sorts after it, since 't' follows 'h', so there the
    // checksum leads.
    const bool kindFirst = kind < std::string_view("sha256");
    return piece(std::string_view("{")) && (kindFirst ? kindMember() : sumMember()) &&
           piece(std::string_view(",")) && (kindFirst ? sumMember() : kindMember()) && piece(std::string_view("}"));
}

}  // namespace

// The replace handler also keeps dump from throwing on invalid UTF-8, which matters to
// serializeCanonical, as it catches nothing.
std::string compactText(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

bool parseJson(std::string_view text, Json& out) {
    if (nestsTooDeep(text)) return false;
    Json parsed = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false,
                              /*ignore_comments=*/false);
    // With exceptions off, a syntax error shows up as a discarded value. The output is assigned
    // only after this test, so a refused text leaves it as it was.
    if (parsed.is_discarded()) return false;
    out = std::move(parsed);
    return true;
}

std::string sha256OfText(std::string_view text) {
    Sha256Digest digest{};
    if (!sha256Buffer(text.data(), text.size(), digest)) return {};
    return sha256ToHex(digest);
}

std::string serializeCanonical(const std::string& kind, const Json& inner, std::string* checksum) {
    const std::string innerText = compactText(inner);
    const std::string sum = sha256OfText(innerText);
    if (checksum) *checksum = sum;
    // Here both members would share one name. Joining pieces would write that name twice, while an
    // object keeps one member, holding the checksum assigned last.
    if (kind == "sha256") {
        Json document = Json::object();
        document[kind] = inner;
        document["sha256"] = sum;
        return compactText(document);
    }
    // Put together from the inner text already written instead of a copy of
    // the inner value written again.
    const std::string key = compactText(Json(kind));
    const std::string sumText = "\"" + sum + "\"";
    std::string text;
    text.reserve(innerText.size() + key.size() + sumText.size() + 12);
    documentPieces(kind, key, innerText, sumText, [&text](std::string_view piece) {
        text += piece;
        return true;
    });
    return text;
}

bool allZeroBytes(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c != '\0') return false;
    return true;
}

bool isCompactDocument(std::string_view text, const std::string& kind, std::string_view innerText,
                       std::string_view sumText) {
    std::string_view rest = text;
    const std::string key = "\"" + kind + "\"";
    return documentPieces(kind, key, innerText, sumText,
                          [&rest](std::string_view piece) {
                              // Each piece must be the next part of the text. On a truncated text
                              // substr returns less than the piece, so the comparison fails.
                              // Whatever is left after the last piece, even a final line break,
                              // makes the text not canonical.
                              if (rest.substr(0, piece.size()) != piece) return false;
                              rest.remove_prefix(piece.size());
                              return true;
                          }) &&
           rest.empty();
}

// The order of the tests decides which damage is reported. Checksum and form come before the
// format number, so a damaged file is not mistaken for one from another program version.
ReadResult loadCanonical(std::string_view text, const std::string& kind, Json& inner, std::string& checksum) {
    if (text.empty()) return {1, "the file is empty"};
    if (allZeroBytes(text)) return {2, "the file contains only zero bytes"};
    try {
        Json document;
        if (!parseJson(text, document)) return {3, "not valid JSON (truncated or damaged)"};
        if (!document.is_object() || document.size() != 2 || !document.contains("sha256") ||
            !document["sha256"].is_string() || !document.contains(kind) || !document[kind].is_object())
            return {6, "not a journal file of the expected kind"};
        const Json& innerValue = document[kind];
        const Json& sumValue = document["sha256"];
        const std::string innerText = compactText(innerValue);
        const std::string computed = sha256OfText(innerText);
        // An empty result means hashing failed. It is refused by itself, or a file with an empty
        // checksum string would match it.
        if (computed.empty() || computed != sumValue.get_ref<const std::string&>())
            return {4, "the content does not match its checksum"};
        // The checksum covers the inner value as written out again, so added white space,
        // reordered keys or a repeated key would pass it. Comparing the full text catches these. A
        // kind that may need escaping takes the slower way of writing the whole document.
        const bool canonical = plainKey(kind) ? isCompactDocument(text, kind, innerText, compactText(sumValue))
                                              : compactText(document) == text;
        if (!canonical) return {4, "the file is not in canonical form"};
        std::uint64_t format = 0;
        if (!readUnsignedMember(document[kind], "format", format)) return {6, "no format version"};
        // With a highest format of 3, formats 1 to 3 pass, while 0 and 4 are refused.
        if (format == 0 || format > kMaxJournalFormat)
            return {5, "written by a program version with another journal format"};
        // Moved out only after the last refusal; innerValue refers to this same object and must
        // not be used from here on.
        inner = std::move(document[kind]);
        checksum = computed;
        return {};
    } catch (const std::exception&) {
        return {3, "could not be parsed"};
    }
}

bool readStringMember(const Json& object, const std::string& key, std::string& out) {
    if (!object.is_object()) return false;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

bool readUnsignedMember(const Json& object, const std::string& key, std::uint64_t& out) {
    if (!object.is_object()) return false;
    const auto it = object.find(key);
    // Goes by the stored type, not the value: the parser stores 3 as unsigned, but a Json built in
    // code from a signed int 3 is refused.
    if (it == object.end() || !it->is_number_unsigned()) return false;
    out = it->get<std::uint64_t>();
    return true;
}

std::filesystem::path withNewSuffix(const std::filesystem::path& path) {
    std::filesystem::path out = path;
    // Appends to the name without a separator, so "a.json" becomes "a.json.new" in the same
    // folder; the / operator would make a child path instead.
    out += ".new";
    return out;
}

}  // namespace txjournal
