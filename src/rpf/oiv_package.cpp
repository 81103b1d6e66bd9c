/*
 * Reads the XML description of an unpacked package into a Package, turns instructions into display
 * lines and lists .oiv files below a folder. loadPackage finds and reads assembly.xml within a
 * size bound and hands the bytes to parseAssembly, which checks the document, copies the metadata
 * and lets a Parser walk the content element. The walk makes Instruction values in document order,
 * recursing into archives, and passes the paths through normalisePath. The first failure stops the
 * walk, and failWith then empties the package, so a caller sees either a whole model or an empty
 * one with a message.
 */
#include "rpf/oiv_package.h"


#include <algorithm>
#include <cerrno>
#include <system_error>

#include "foundation/helpers.h"
#include "foundation/message.h"
#include "platform/fs.h"
#include "platform/fd.h"
#include "platform/pathrules.h"
#include "rpf/xml_document.h"

namespace fs = std::filesystem;

namespace oiv {
namespace {

// One run of the parser: the package being filled and the first failure.
class Parser {
public:
    explicit Parser(Package& package) : package_(package) {}

    const std::string& error() const { return error_; }

    // Only the first message is kept, because a failure deep in nested archives passes through
    // every caller on its way out. The constant false lets a check return this call directly.
    bool fail(std::string message) {
        if (error_.empty()) error_ = std::move(message);
        return false;
    }

    // The normalised path into `out`; a refused path records the failure.
    bool checkPackagePath(const std::string& text, std::string& out) {
        out = normalisePath(text);
        if (out.empty()) return fail(trUtf8("The package has an unsafe or empty path: ") + trimSpace(text));
        return true;
    }

    bool addInstruction(Instruction&& instruction) {
        if (package_.instructions.size() >= kMaxInstructions)
            return fail(trUtf8("The package has too many instructions."));
        // Each instruction repeats the names of its archives, so a small
        // description could otherwise grow into a very large model.
        modelBytes_ += sizeOf(instruction);
        if (modelBytes_ > kMaxModelBytes) return fail(trUtf8("assembly.xml is too large."));
        package_.instructions.push_back(std::move(instruction));
        return true;
    }

    // The instruction elements of one level: the content element (depth 0) or
    // an archive element (its nesting depth).
    bool parseContent(const xml::Element& element, const std::string& archive, int depth) {
        // The content element is depth 0 and each archive adds one, so sixteen archives inside
        // each other are read and a seventeenth is refused. This also bounds the recursion.
        if (depth > kMaxArchiveNesting) return fail(trUtf8("The package's archives are nested too deep."));
        for (xml::Element child = element.firstChild(); child; child = child.nextSibling()) {
            const std::string name = toLower(child.name());
            Instruction ins;
            ins.kind = Instruction::kUnknown;
            ins.archive = archive;
            if (name == "add") {
                if (!checkPackagePath(xmlAttribute(child, "source"), ins.source)) return false;
                if (!checkPackagePath(xmlText(child), ins.path)) return false;
                ins.kind = Instruction::kAdd;
                if (!addInstruction(std::move(ins))) return false;
            } else if (name == "delete") {
                if (!checkPackagePath(xmlText(child), ins.path)) return false;
                ins.kind = Instruction::kDelete;
                if (!addInstruction(std::move(ins))) return false;
            } else if (name == "archive") {
                std::string path;
                if (!checkPackagePath(xmlAttribute(child, "path"), path)) return false;
                // Each level appends its own path: a.rpf holding x/b.rpf gives a.rpf>x/b.rpf. The
                // separator cannot occur inside a path, because normalisePath refuses >, so the
                // chain can be split again without doubt.
                const std::string inner = archive.empty() ? path : archive + ">" + path;
                // Recorded before the recursion, so an outer archive stands in the list ahead of
                // the ones inside it.
                if (toLower(xmlAttribute(child, "createIfNotExist")) == "true")
                    package_.createArchives.push_back(inner);
                if (!parseContent(child, inner, depth + 1)) return false;
            } else if (name == "text" || name == "xml") {
                const bool text = name == "text";
                ins.kind = text ? Instruction::kTextEdit : Instruction::kXmlEdit;
                if (!checkPackagePath(xmlAttribute(child, "path"), ins.path)) return false;
                for (xml::Element edit = child.firstChild(); edit; edit = edit.nextSibling()) {
                    if (!text) {
                        ins.hasOtherChildren = true;
                        continue;
                    }
                    const std::string editName = toLower(edit.name());
                    if (editName == "insert") ins.insertTexts.push_back(xmlText(edit));
                    else ins.hasOtherChildren = true;
                    // Unsupported children get an entry too, so edits keeps one element per child
                    // and applyTextInstructions can refuse the whole text edit instead of applying
                    // part of it.
                    ins.edits.push_back(parseTextEdit(edit, editName));
                }
                if (!addInstruction(std::move(ins))) return false;
            } else if (name == "defragmentation") {
                if (!checkPackagePath(xmlAttribute(child, "archive"), ins.path)) return false;
                ins.kind = Instruction::kDefragment;
                if (!addInstruction(std::move(ins))) return false;
            } else {
                // An unfamiliar element does not fail the parse. It is kept with its original
                // spelling so that describeInstruction can show it, and it counts towards the
                // instruction limit.
                ins.kind = Instruction::kUnknown;
                ins.elementName = child.name();
                if (!addInstruction(std::move(ins))) return false;
            }
        }
        return true;
    }

private:
    // Expects name in lower case. The edit starts as unsupported and gains a real operation only
    // when its element and attributes are understood, so anything odd ends up refused rather than
    // guessed.
    static TextEdit parseTextEdit(const xml::Element& element, const std::string& name) {
        TextEdit edit;
        edit.op = TextEdit::kUnsupported;
        edit.after = false;
        if (name == "insert") {
            const std::string where = toLower(xmlAttribute(element, "where"));
            if (where == "before" || where == "after") edit.op = TextEdit::kInsert;
            edit.after = where == "after";
            edit.line = xmlAttribute(element, "line");
            edit.text = xmlText(element);
        } else if (name == "replace") {
            edit.op = TextEdit::kReplace;
            edit.line = xmlAttribute(element, "line");
            edit.text = xmlText(element);
        } else if (name == "delete") {
            edit.op = TextEdit::kDelete;
            edit.line = xmlText(element);
        }
        // A mask turns on wildcard matching, and no condition means plain comparison. Any other
        // value withdraws the operation, since treating it as plain comparison could change the
        // wrong line.
        const std::string condition = toLower(xmlAttribute(element, "condition"));
        if (condition == "mask") edit.mask = true;
        else if (!condition.empty()) edit.op = TextEdit::kUnsupported;
        // A blank anchor would equal the first blank line of a file, so it is not accepted.
        if (edit.op != TextEdit::kUnsupported && trimSpace(edit.line).empty()) edit.op = TextEdit::kUnsupported;
        return edit;
    }

    // An estimate from the struct sizes plus the text lengths, not the allocated capacity. The
    // enclosing archive name is counted again for each instruction, as each holds its own copy.
    static std::uint64_t sizeOf(const Instruction& ins) {
        std::uint64_t bytes = sizeof(Instruction) + ins.archive.size() + ins.path.size() + ins.source.size() +
                              ins.elementName.size();
        for (const std::string& text : ins.insertTexts) bytes += sizeof(std::string) + text.size();
        for (const TextEdit& edit : ins.edits) bytes += sizeof(TextEdit) + edit.line.size() + edit.text.size();
        return bytes;
    }

    Package& package_;
    std::string error_;
    std::uint64_t modelBytes_ = 0;
};

int failWith(Package& package, std::string& error, int code, std::string message) {
    package = Package{};
    error = std::move(message);
    return code;
}

}  // namespace

xml::Element xmlChild(const xml::Element& element, std::string_view name) { return element.child(name); }

std::string xmlAttribute(const xml::Element& element, std::string_view name) {
    const auto value = element.attribute(name);
    return value ? trimSpace(*value) : std::string();
}

std::string xmlText(const xml::Element& element) { return trimSpace(element.text()); }

// Walks the path segment by segment and returns an empty string at the first broken rule. For
// example \a\b.txt becomes a/b.txt, while a/../b is refused at its second segment. Blanks around
// the text are not trimmed here, so a trailing space is refused; the parser passes trimmed text.
std::string normalisePath(std::string_view text) {
    std::string path = platform::normalizeSeparators(text);
    const std::size_t start = path.find_first_not_of('/');
    path.erase(0, start == std::string::npos ? path.size() : start);
    if (path.empty() || path.size() > kMaxPathBytes) return {};
    std::size_t begin = 0;
    while (true) {
        // The last segment has no slash after it; find then gives npos, which min turns into the
        // path's end. With a/ the loop runs once more with begin equal to the size and refuses the
        // empty segment.
        const std::size_t end = std::min(path.find('/', begin), path.size());
        const std::string_view segment(path.data() + begin, end - begin);
        if (segment.empty() || segment == "." || segment == "..") return {};
        // Windows drops trailing dots and spaces from names, so such a segment could reach a
        // different file than the one written.
        if (segment.back() == '.' || segment.back() == ' ') return {};
        for (const char c : segment) {
            // Without the cast, bytes of UTF-8 characters would be negative where char is signed
            // and would be refused as control characters.
            const auto byte = static_cast<unsigned char>(c);
            if (byte < 0x20) return {};
            switch (c) {
                case '"': case '*': case ':': case '<': case '>': case '?': case '|':
                    return {};
                default:
                    break;
            }
        }
        if (end == path.size()) break;
        begin = end + 1;
    }
    return path;
}

// Major 1, minor 2 and tag beta give 1.2 beta. Without a major element the text directly in the
// element is the version, and a missing element gives an empty string.
std::string parseVersion(const xml::Element& element) {
    if (!element) return {};
    const xml::Element major = xmlChild(element, "major");
    if (!major) return xmlText(element);
    std::string version = xmlText(major);
    if (const xml::Element minor = xmlChild(element, "minor")) version += "." + xmlText(minor);
    if (const xml::Element tag = xmlChild(element, "tag")) {
        const std::string tagText = xmlText(tag);
        if (!tagText.empty()) version += " " + tagText;
    }
    return version;
}

// The checks go from cheap to detailed: size, well-formed XML, entities, root and target, then the
// content. The target comes before the content so that a package for another game gets kNotForGtaV
// even if its instructions are faulty too.
int parseAssembly(std::string_view text, Package& package, std::string& error) {
    package = Package{};
    error.clear();
    if (text.empty()) return failWith(package, error, kInvalid, trUtf8("assembly.xml is empty."));
    if (text.size() > kMaxAssemblyBytes) return failWith(package, error, kInvalid, trUtf8("assembly.xml is too large."));

    xml::Document doc;
    if (!doc.parse(text)) return failWith(package, error, kInvalid, trUtf8("assembly.xml is not valid XML."));
    // Entities are never expanded: text that needs one would be read without it.
    if (const std::string entity = doc.firstEntityReference(); !entity.empty())
        return failWith(package, error, kInvalid,
                        trUtf8("assembly.xml uses an entity that is not expanded: &") + entity + ";");
    const xml::Element root = doc.root();
    if (!root.nameIs("package"))
        return failWith(package, error, kInvalid, trUtf8("assembly.xml is not an OpenIV package."));
    if (toLower(xmlAttribute(root, "target")) != "five")
        return failWith(package, error, kNotForGtaV, trUtf8("The package is not made for GTA V."));

    if (const xml::Element metadata = xmlChild(root, "metadata")) {
        if (const xml::Element name = xmlChild(metadata, "name")) package.name = xmlText(name);
        package.version = parseVersion(xmlChild(metadata, "version"));
        if (const xml::Element author = xmlChild(metadata, "author")) {
            const xml::Element display = xmlChild(author, "displayName");
            package.author = display ? xmlText(display) : xmlText(author);
        }
        if (const xml::Element description = xmlChild(metadata, "description"))
            package.description = xmlText(description);
    }

    const xml::Element content = xmlChild(root, "content");
    if (!content) return failWith(package, error, kInvalid, trUtf8("The package has no content section."));
    Parser parser(package);
    if (!parser.parseContent(content, std::string(), 0)) return failWith(package, error, kInvalid, parser.error());
    if (package.instructions.empty())
        return failWith(package, error, kInvalid, trUtf8("The package has no instructions."));
    return kLoaded;
}

// Size and type are checked twice: first by path, to turn away a wrong file before opening it,
// then on the open descriptor, which keeps referring to the same file even if the path is replaced
// meanwhile.
int loadPackage(const fs::path& folder, Package& package, std::string& error) {
    package = Package{};
    error.clear();
    const auto noAssembly = [&] { return failWith(package, error, kNoAssembly, trUtf8("The package has no assembly.xml.")); };
    const auto tooLarge = [&] { return failWith(package, error, kInvalid, trUtf8("assembly.xml is too large.")); };
    const auto unreadable = [&] { return failWith(package, error, kInvalid, trUtf8("assembly.xml could not be read.")); };

    platform::ResolveOptions options;
    options.refuseLinks = false;  // the description may be reached through links
    options.allowNew = false;
    const platform::Resolution found = platform::resolvePath(folder, "assembly.xml", options);
    if (!found.exists() || found.isFolder) return noAssembly();

    platform::FileStatus st;
    if (platform::statPath(found.path, st, platform::Follow::yes) != 0 || !st.isFile()) return noAssembly();
    if (st.size > kMaxAssemblyBytes) return tooLarge();

    // Non-blocking: the file may have been swapped for a FIFO since the stat.
    int err = 0;
    platform::UniqueFd fd = platform::openPath(found.path, platform::Open::read | platform::Open::nonBlocking, err);
    if (!fd) return unreadable();
    if (platform::statFd(fd.get(), st) != 0) return tooLarge();
    if (!st.isFile()) return noAssembly();
    if (st.size > kMaxAssemblyBytes) return tooLarge();

    // One byte more than the bound shows a file that grew since its size was read.
    std::string bytes(static_cast<std::size_t>(st.size) + 1, '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const std::int64_t n = platform::readSome(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) return unreadable();
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
        if (done > kMaxAssemblyBytes) return tooLarge();
    }
    // Cuts off the zero bytes that no read filled; the parser would otherwise get them as part of
    // the text.
    bytes.resize(done);
    return parseAssembly(bytes, package, error);
}

std::string describeInstruction(const Instruction& instruction) {
    const std::string inArchive = instruction.archive.empty() ? std::string() : trUtf8(" in ") + instruction.archive;
    switch (instruction.kind) {
        case Instruction::kAdd: return trUtf8("Add ") + instruction.path + inArchive;
        case Instruction::kDelete: return trUtf8("Delete ") + instruction.path + inArchive;
        case Instruction::kTextEdit: return trUtf8("Edit the text of ") + instruction.path + inArchive;
        case Instruction::kXmlEdit: return trUtf8("Edit the XML of ") + instruction.path + inArchive;
        // Leaves out the enclosing archive, as the path itself names the archive to defragment.
        case Instruction::kDefragment: return trUtf8("Defragment ") + instruction.path;
        default: return trUtf8("Unknown instruction ") + instruction.elementName + inArchive;
    }
}

std::vector<fs::path> findPackageFiles(const fs::path& folder) {
    std::vector<fs::path> found;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // A separate error code, so an entry whose status fails is skipped; an error in ec would
        // end the whole walk.
        std::error_code statError;
        // symlink_status looks at the link itself, so a link to a package is not a regular file
        // here and is passed over.
        const fs::file_status status = it->symlink_status(statError);
        if (statError || !fs::is_regular_file(status)) continue;
        if (toLower(it->path().extension().string()) == ".oiv") found.push_back(it->path());
    }
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace oiv
