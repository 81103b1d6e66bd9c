#pragma once
// Checksummed canonical JSON documents: the plan file, the state file and the
// transaction register are each one object holding an inner object under its
// kind name next to the SHA-256 of the inner object's compact text, and are
// accepted only when the whole file is byte for byte the compact text of the
// document. Nothing here reads or writes files.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace txjournal {

using Json = nlohmann::json;

// The highest journal format this program reads; formats 1 to this are accepted.
inline constexpr std::uint64_t kMaxJournalFormat = 3;
// Documents nest only a few levels; anything deeper is refused before it is
// parsed, so that no recursive walk of a hostile file can exhaust the stack.
inline constexpr int kMaxJsonDepth = 32;

// A reader's verdict: a damage class (0 accepted) and a short untranslated detail.
struct ReadResult {
    int damage = 0;
    std::string detail;
    bool ok() const { return damage == 0; }
};

// The compact text: no white space, keys in byte order, raw UTF-8, invalid
// UTF-8 replaced by U+FFFD.
std::string compactText(const Json& value);

// Parses without exceptions and without comments. False for a text that is
// not JSON or that nests deeper than kMaxJsonDepth.
bool parseJson(std::string_view text, Json& out);

// The document text of an inner object; `checksum` (when given) receives the
// checksum put into it.
std::string serializeCanonical(const std::string& kind, const Json& inner, std::string* checksum = nullptr);

// Whether the text is the compact text of the document {kind: inner,
// "sha256": sum}, where `kind` is a key written as it is (lower-case letters
// and digits) and `innerText` and `sumText` are the compact texts of the two
// values: the same as comparing the compact text of the whole document with
// the text, without writing it.
bool isCompactDocument(std::string_view text, const std::string& kind, std::string_view innerText,
                       std::string_view sumText);

// Checks a file's text; on acceptance moves the inner object and its checksum
// into the outputs, otherwise leaves both untouched.
ReadResult loadCanonical(std::string_view text, const std::string& kind, Json& inner, std::string& checksum);

// SHA-256 of the bytes as 64 lower-case hex digits; "" when hashing fails.
std::string sha256OfText(std::string_view text);

// A string member; false (output untouched) when missing or of another type.
bool readStringMember(const Json& object, const std::string& key, std::string& out);
// An unsigned integer member; false for a missing member, a negative or
// fractional number (3.0 included), a string or a boolean.
bool readUnsignedMember(const Json& object, const std::string& key, std::uint64_t& out);

// The path with ".new" appended to its last name.
std::filesystem::path withNewSuffix(const std::filesystem::path& path);

// Whether every byte is zero (false for the empty text).
bool allZeroBytes(std::string_view text);

}  // namespace txjournal
