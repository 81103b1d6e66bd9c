#include "install/conflict_checker.h"

#include <sys/stat.h>

#include <utility>

#include "foundation/file_probe.h"
#include "foundation/helpers.h"
#include "foundation/message.h"
#include "install/dlclist.h"
#include "install/els_checks.h"
#include "platform/pathrules.h"
#include "platform/pe_image.h"
#include "rpf/rpf_reader.h"

namespace {

bool isFolderFollowing(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The sub-folders of a folder (links followed), in the platform's listing
// order; none when it is not a folder.
fileops::Status listSubfolders(fileops::FileOps& ops, const std::filesystem::path& folder,
                               std::vector<std::string>& names) {
    names.clear();
    if (!isFolderFollowing(folder)) return fileops::Status::ok();
    std::vector<fileops::DirEntry> entries;
    if (fileops::Status st = ops.listFolder(folder, entries); !st) return st;
    for (const fileops::DirEntry& e : entries) {
        if (e.isFolder || isFolderFollowing(folder / e.name)) names.push_back(e.name);
    }
    platform::sortForDisplay(names);
    return fileops::Status::ok();
}

}  // namespace

std::wstring formatNameList(const std::vector<std::string>& names, std::size_t limit) {
    std::wstring out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i == limit) {
            out += L", \u2026 (+";
            out += toWideDecimal(names.size() - limit);
            out += L")";
            break;
        }
        if (i != 0) out += L", ";
        out += wideFromUtf8(names[i]);
    }
    return out;
}

std::wstring toWideDecimal(std::uint64_t value) {
    std::wstring digits;
    do {
        digits.insert(digits.begin(), static_cast<wchar_t>(L'0' + value % 10));
        value /= 10;
    } while (value != 0);
    return digits;
}

std::string readVersionString(const std::filesystem::path& file, std::u16string_view key) {
    return platform::peVersionStringOfFile(file, key);
}

ConflictChecker::ConflictChecker(std::filesystem::path dir) : gameDir(std::move(dir)), ops_(&readOnlyFileOps()) {}
ConflictChecker::ConflictChecker(fileops::FileOps& ops, std::filesystem::path dir)
    : gameDir(std::move(dir)), ops_(&ops) {}

fileops::Status ConflictChecker::baseGamePackNames(std::set<std::string>& names) const {
    names.clear();
    for (const std::string& name : builtInDlcPackNames()) names.insert(toLower(name));
    const std::filesystem::path dlcpacks = gamePath(gameDir, "update/x64/dlcpacks");
    std::vector<std::string> folders;
    if (fileops::Status st = listSubfolders(*ops_, dlcpacks, folders); !st) return st;
    for (const std::string& folder : folders) {
        RpfReader reader;
        if (reader.open(gamePath(dlcpacks / folder, "dlc.rpf")) && reader.isEncrypted()) names.insert(toLower(folder));
    }
    return fileops::Status::ok();
}

ConflictCheckRun ConflictChecker::runConflictChecks(const Progress& progress, const std::atomic<bool>& stop) const {
    ConflictCheckRun run;
    std::vector<Finding>& findings = run.findings;
    std::set<std::string> baseNames;

    struct Step {
        const char* text;
        std::function<fileops::Status()> work;
    };
    const Step steps[] = {
        {"Scanning addon packs...", [&] { return baseGamePackNames(baseNames); }},
        {"Checking vehicles...", [&] { return fileops::Status::ok(); }},
        {"Checking dlclist.xml...", [&] { return fileops::Status::ok(); }},
        {"Checking the install ledger...", [&] { return checkInstallLedger(findings); }},
        {"Checking plugins...", [&] { return checkPlugins(findings); }},
        {"Checking ASI files...", [&] { return checkAsi(findings); }},
        {"Checking ELS...", [&] { return checkElsWithModels({}, findings); }},
    };
    const std::size_t count = sizeof steps / sizeof steps[0];
    for (std::size_t i = 0; i < count; ++i) {
        fileops::Status status;
        if (!progress) {
            status = fileops::Status(fileops::Op::none, fileops::makeErrorCode(fileops::Errc::badRequest));
        } else {
            progress(trUtf8(steps[i].text));
            try {
                status = steps[i].work();
            } catch (const std::filesystem::filesystem_error& e) {
                status = fileops::Status(fileops::Op::listFolder, e.code(), e.path1(), e.path2());
            }
        }
        if (!status) {
            findings.clear();
            run.error = status;
            return run;
        }
        if (i + 1 < count && stop.load()) {
            run.stopped = true;
            return run;
        }
    }
    return run;
}
