/*
 * Decides whether a loaded package amounts to one add-on vehicle pack that the ordinary installer
 * can handle. asAddonVehiclePack first goes through the instructions, where a single one that does
 * not fit ends the attempt, and only then looks up the package's files and builds the unit.
 * classifyPackage returns that unit, or turns the rejection reason into a message and lists the
 * instructions as skipped. No state is kept between calls.
 */
#include "rpf/oiv_classify.h"


#include <unordered_set>

#include "foundation/helpers.h"
#include "foundation/message.h"
#include "platform/fs.h"
#include "platform/pathrules.h"

namespace fs = std::filesystem;

namespace oiv {
namespace {

constexpr std::string_view kPackPrefix = "update/x64/dlcpacks/";
constexpr std::string_view kItemStart = "<item>dlcpacks:/";
constexpr std::string_view kItemEnd = "/</item>";

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The size test comes first because the subtraction is unsigned and would wrap for a text shorter
// than the suffix.
bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The package's file at `source` in the content folder: a regular file with no
// link on the way (found without regard to letter case).
bool packageFileAt(const fs::path& contentFolder, const std::string& source, fs::path& found) {
    platform::ResolveOptions options;
    options.refuseLinks = true;
    options.allowNew = false;
    const platform::Resolution r = platform::resolvePath(contentFolder, source, options);
    if (!r.exists()) return false;
    platform::FileStatus st;
    // Follow::no asks for the status of the entry itself, so a link in the last place does not
    // pass as a regular file. `found` is written only on success.
    if (platform::statPath(r.path, st, platform::Follow::no) != 0 || !st.isFile()) return false;
    found = r.path;
    return true;
}

}  // namespace

bool asAddonVehiclePack(const Package& package, const fs::path& contentFolder, bool intoModsFolder,
                        InstallUnit& unit, std::string& reason) {
    unit = InstallUnit{};
    reason.clear();
    std::string pack;  // as written
    bool hasDlcRpf = false;
    bool hasDlclistLine = false;
    // Points into package.instructions, so the order of the adds is kept and nothing is copied.
    std::vector<const Instruction*> adds;

    for (const Instruction& ins : package.instructions) {
        bool fits = false;
        if (ins.kind == Instruction::kDefragment) {
            continue;
        } else if (ins.kind == Instruction::kAdd && ins.archive.empty()) {
            const std::string lower = toLower(ins.path);
            if (startsWith(lower, kPackPrefix)) {
                const std::string rest = ins.path.substr(kPackPrefix.size());
                const std::size_t slash = rest.find('/');
                // Exactly one slash may remain: "mycar/dlc.rpf" fits, while "mycar/data/a.rpf" or
                // a bare "dlc.rpf" rejects the package.
                if (slash != std::string::npos && rest.find('/', slash + 1) == std::string::npos) {
                    const std::string folder = rest.substr(0, slash);
                    if (classifier::isValidPackFolderName(folder) && (pack.empty() || toLower(pack) == toLower(folder))) {
                        // The latest add decides the spelling of the folder, and all targets use
                        // that one spelling, so adds to "MyCar" and "mycar" end up in the same
                        // folder.
                        pack = folder;
                        if (toLower(rest.substr(slash + 1)) == "dlc.rpf") hasDlcRpf = true;
                        adds.push_back(&ins);
                        fits = true;
                    }
                }
            }
        } else if (ins.kind == Instruction::kTextEdit && toLower(ins.archive) == "update/update.rpf" &&
                   toLower(ins.path) == "common/data/dlclist.xml" && !ins.hasOtherChildren &&
                   ins.insertTexts.size() == 1) {
            const std::string line = trimSpace(ins.insertTexts.front());
            const std::string lower = toLower(line);
            // Strictly greater, so the name between the two markers has at least one character.
            // The match is made on the lower-case copy, but the name is cut from the original line
            // to keep its case.
            if (lower.size() > kItemStart.size() + kItemEnd.size() && startsWith(lower, kItemStart) &&
                endsWith(lower, kItemEnd)) {
                // For "<item>dlcpacks:/mycar/</item>" this is 29 - 16 - 8 = 5, the length of
                // "mycar".
                const std::size_t length = line.size() - kItemStart.size() - kItemEnd.size();
                const std::string name = line.substr(kItemStart.size(), length);
                // A second dlclist line does not fit, even for the same pack. The line may come
                // before or after the adds; whichever is first sets the name the others must
                // match.
                if (!hasDlclistLine && (pack.empty() || toLower(name) == toLower(pack)) &&
                    classifier::isValidPackFolderName(name)) {
                    if (pack.empty()) pack = name;
                    hasDlclistLine = true;
                    fits = true;
                }
            }
        }
        if (!fits) {
            reason = describeInstruction(ins);
            return false;
        }
    }
    if (!hasDlcRpf || !hasDlclistLine || adds.empty()) {
        reason = trUtf8("not a single add-on vehicle package (dlc.rpf and its dlclist.xml line)");
        return false;
    }

    const std::string prefix = std::string(intoModsFolder ? "mods/" : "") + std::string(kPackPrefix);
    InstallUnit made;
    made.name = pack;
    made.kind = InstallType::addonVehicle;
    made.packName = pack;
    std::unordered_set<std::string> names;
    for (const Instruction* add : adds) {
        fs::path source;
        if (!packageFileAt(contentFolder, add->source, source)) {
            reason = trUtf8("the package lacks the file ") + add->source;
            return false;
        }
        const std::string fileName = add->path.substr(add->path.rfind('/') + 1);
        // Names that differ only in case, such as "dlc.rpf" and "DLC.RPF", count as the same
        // target and reject the package.
        if (!names.insert(toLower(fileName)).second) {
            reason = describeInstruction(*add);
            return false;
        }
        // The folder that holds the source dlc.rpf in the unpacked package, not the install
        // target.
        if (toLower(fileName) == "dlc.rpf") made.packFolder = source.parent_path();
        ClassifiedFile file;
        file.source = source;
        file.relPath = "content/" + add->source;
        file.target = prefix + pack + "/" + fileName;
        file.kind = InstallType::addonVehicle;
        made.files.push_back(std::move(file));
    }
    // Assigned only once every file is found, so a failure above leaves the caller's unit empty.
    unit = std::move(made);
    return true;
}

ClassifyResult classifyPackage(const Package& package, const fs::path& contentFolder, bool intoModsFolder) {
    ClassifyResult result;
    InstallUnit unit;
    std::string reason;
    if (asAddonVehiclePack(package, contentFolder, intoModsFolder, unit, reason)) {
        result.units.push_back(std::move(unit));
        return result;
    }
    for (const Instruction& ins : package.instructions) result.skipped.push_back(describeInstruction(ins));
    const std::string name = package.name.empty() ? trUtf8("(unnamed)") : package.name;
    const std::string version = package.version.empty() ? std::string() : " " + package.version;
    const std::string why = reason.empty() ? std::string() : trUtf8(" Not supported here: ") + reason;
    result.message = trUtf8("OpenIV package ") + "\"" + name + "\"" + version +
                     trUtf8(". Its instructions are listed under Skipped. Install it with the OpenIV Package Installer.") +
                     why;
    return result;
}

bool hasInstallableContent(const Package& package) {
    for (const Instruction& ins : package.instructions) {
        if (ins.kind == Instruction::kDefragment) continue;
        // Loose adds alone do not count: a package made only of them gives false.
        if (!ins.archive.empty() || ins.kind == Instruction::kDelete || ins.kind == Instruction::kTextEdit)
            return true;
    }
    return false;
}

}  // namespace oiv
