#pragma once
// OpenIV packages (".oiv"): the description "assembly.xml" of an unpacked
// package read into a model of its metadata and instructions.
//
// A package is a ZIP holding "assembly.xml" and a folder "content/" with the
// files it brings. The installer unpacks it into a work folder; loadPackage
// reads the description from there. Every path the package names is checked
// and normalised here, and the description is bounded in size (4 MiB), in the
// number of instructions (20,000) and in the nesting of archive elements (16),
// so a hostile package cannot make the parser use unbounded memory or
// recursion. The XML itself is read with the safe options of xml::Document.
//
// All texts of the model are UTF-8; messages are translated when they are
// made. Loading keeps no state between calls and may run on any thread.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace xml {
class Element;
}

namespace oiv {

// Bounds of a package description.
inline constexpr std::uint64_t kMaxAssemblyBytes = 4194304;  // 4 MiB, inclusive
inline constexpr std::size_t kMaxPathBytes = 1024;
inline constexpr std::size_t kMaxInstructions = 20000;
inline constexpr int kMaxArchiveNesting = 16;
// Bound on the bytes of the instructions made from one description (every
// instruction carries the names of its archives): "assembly.xml is too large."
inline constexpr std::uint64_t kMaxModelBytes = 64ull * 1024 * 1024;

// One line edit of a text instruction.
struct TextEdit {
    static constexpr int kInsert = 0;
    static constexpr int kReplace = 1;
    static constexpr int kDelete = 2;
    static constexpr int kUnsupported = 3;

    int op = kUnsupported;
    bool after = false;  // an insert goes after its anchor line (else before it)
    std::string line;    // anchor, replaced line or deleted line (a mask with `mask`)
    std::string text;    // the inserted or replacing text
    bool mask = false;   // `line` holds the wildcards "*" and "?"
};

struct Instruction {
    static constexpr int kAdd = 0;
    static constexpr int kDelete = 1;
    static constexpr int kTextEdit = 2;
    static constexpr int kXmlEdit = 3;
    static constexpr int kDefragment = 4;
    static constexpr int kUnknown = 5;

    int kind = kUnknown;
    // The enclosing archives, outermost first, joined with ">" (each after the
    // first a path inside the one before); empty at the top level.
    std::string archive;
    // The normalised target (relative to the game folder at the top level, to
    // the innermost archive otherwise); for a defragmentation the archive.
    std::string path;
    // Add only: the normalised path of the file in the package's "content".
    std::string source;
    // Unknown only: the element's name as written.
    std::string elementName;
    // Text edit only: the text of each "insert" child, in order.
    std::vector<std::string> insertTexts;
    // A text edit with a child other than "insert", or an XML edit with any child.
    bool hasOtherChildren = false;
    // Text edit only: one edit per child element, in order.
    std::vector<TextEdit> edits;
};

struct Package {
    std::string name;
    std::string version;
    std::string author;
    std::string description;
    std::vector<Instruction> instructions;  // document order, depth first
    // Archives to create when missing, written like Instruction::archive.
    std::vector<std::string> createArchives;
};

// Results of loadPackage and parseAssembly.
inline constexpr int kLoaded = 0;
inline constexpr int kNoAssembly = 1;
inline constexpr int kInvalid = 2;
inline constexpr int kNotForGtaV = 3;

// Reads "assembly.xml" of the unpacked package at `folder` (found without
// regard to letter case; links are followed). On any result but kLoaded,
// `error` holds the translated message and `package` is empty.
int loadPackage(const std::filesystem::path& folder, Package& package, std::string& error);

// The same for a description in memory (results kInvalid and kNotForGtaV on failure).
int parseAssembly(std::string_view text, Package& package, std::string& error);

// The one-line description of an instruction ("Add x in a.rpf", ...), translated.
std::string describeInstruction(const Instruction& instruction);

// Every regular ".oiv" file (extension in any case) below `folder`, sorted by
// path. Links are not entered or listed; folders that cannot be entered are
// skipped; a walk error ends the walk with what was found.
std::vector<std::filesystem::path> findPackageFiles(const std::filesystem::path& folder);

// A package path with "\" made "/" and leading "/" removed; empty when it is
// refused: empty or longer than 1,024 bytes, an empty, "." or ".." segment, a
// segment ending in "." or a space, a byte below 0x20 or one of " * : < > ? |.
std::string normalisePath(std::string_view text);

// "version": the text of "major" ["." minor] [" " tag], else the element's text.
std::string parseVersion(const xml::Element& element);

// The XML helpers of the parser (names compared without regard to case).
xml::Element xmlChild(const xml::Element& element, std::string_view name);
// The attribute's value, trimmed; empty when there is none.
std::string xmlAttribute(const xml::Element& element, std::string_view name);
// The element's direct text and CDATA, trimmed.
std::string xmlText(const xml::Element& element);

}  // namespace oiv
