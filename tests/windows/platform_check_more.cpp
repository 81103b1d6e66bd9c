// The Windows forms of the per-user and system facilities: folders, known
// folders, the registry, volumes, processes, the Recycle Bin, the Mark of the
// Web, starting programs, the path resolver, PE images and HTTPS failures
// that need no network. Part of platform_check.exe.
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/documents.h"
#include "platform/download_mark.h"
#include "platform/fs.h"
#include "platform/https.h"
#include "platform/knownfolders.h"
#include "platform/launcher.h"
#include "platform/pathrules.h"
#include "platform/pe_image.h"
#include "platform/processes.h"
#include "platform/registry.h"
#include "platform/trash.h"
#include "platform/userdirs.h"
#include "platform/volumes.h"
#include "platform/winerror.h"

namespace fs = std::filesystem;
using namespace platform;

// Declared by hand here instead of through a header, so this signature must match the definition
// linked into the executable. The default for detail applies only to calls in this file.
void check(bool ok, const char* what, const std::string& detail = {});

// Calls come in pairs, one pair for each block below, and are never nested.
void sectionBegin(const char* name);
void sectionEnd();

// The blocks run in order and share root, which must be an existing, writable folder on a fixed
// drive. They are not independent: the PE block reads Mods/Readme.TXT, which the path resolver
// block creates.
void moreChecks(const fs::path& root) {
    {
        sectionBegin("per-user and known folders");
        fs::path data, work, locks;
        auto ec = dataFolder(data);
        check(!ec && fs::is_directory(data), "data folder", ec.message());
        check(data.filename() == "vintrel", "named vintrel", data.string());
        // These calls return an error code, so a leading ! reads as success. The && keeps
        // is_directory from being asked about a path that was never filled in.
        check(!workRoot(work) && fs::is_directory(work), "work root");
        check(!lockFolder(locks) && fs::is_directory(locks), "lock folder");
        fs::path sub;
        check(!workSubfolder("cache", sub) && fs::is_directory(sub), "work subfolder");
        // A backslash separates folders on Windows, so "a\b" would be two levels where one name is
        // wanted. The exact error is compared, so a failure for another reason does not pass.
        check(workSubfolder("a\\b", sub) == winError(kErrInvalidParameter), "work subfolder with a separator");
        check(!homeFolderPath().empty() && fs::is_directory(homeFolderPath()), "home", homeFolderPath().string());
        check(!configHomePath().empty(), "roaming application data");
        check(!xdgDocumentsFolder().empty(), "documents", xdgDocumentsFolder().string());
        const auto programFiles = knownFolder(KnownFolder::programFiles);
        check(programFiles && fs::is_directory(*programFiles), "Program Files from the registry",
              programFiles ? programFiles->string() : "none");
        const auto common = knownFolder(KnownFolder::commonAppData);
        check(common && !common->empty(), "common application data");
        sectionEnd();
    }
    {
        sectionBegin("registry");
        RegistryValue value;
        auto ec = readRegistryValue(RegistryRoot::localMachine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                                    "CurrentBuildNumber", value);
        check(!ec && value.type == RegistryType::sz && !value.text.empty(), "a system value", ec.message());
        // Here the key itself is missing. The later read of "None" finds its key but not the
        // value, and both must give the same error.
        ec = readRegistryValue(RegistryRoot::localMachine, "SOFTWARE\\Nothing\\Here", "x", value);
        check(ec == winError(kErrFileNotFound), "missing key is 2", ec.message());
        // RegDeleteTreeW at the end of this block repeats this path as a wide literal, so the two
        // must be changed together or the values stay behind in the user's registry.
        const char* key = "Software\\Vintrel\\PlatformCheck";
        RegistryValue text;
        // The bytes beyond ASCII are UTF-8, so the round trip also covers text that a plain
        // byte-to-character copy would spoil.
        text.text = "C:\\Games\\Gr\xC3\xBC\xC3\x9F";
        RegistryValue number;
        number.type = RegistryType::dword;
        // Chosen above 2147483647: a value passed through a signed 32-bit integer would come back
        // as -294967296 and fail the comparison.
        number.number = 4000000000u;
        RegistryValue list;
        list.type = RegistryType::multiSz;
        list.texts = {"one", "two"};
        check(!writeRegistryValue(RegistryRoot::currentUser, key, "Path", text) &&
                  !writeRegistryValue(RegistryRoot::currentUser, key, "Number", number) &&
                  !writeRegistryValue(RegistryRoot::currentUser, key, "List", list),
              "write values");
        // Written as "Path" and read as "path", because the registry ignores case in value names.
        check(!readRegistryValue(RegistryRoot::currentUser, key, "path", value) && value.text == text.text,
              "string round trip (name in any case)");
        check(!readRegistryValue(RegistryRoot::currentUser, key, "Number", value) &&
                  value.type == RegistryType::dword && value.number == 4000000000u,
              "number round trip");
        check(!readRegistryValue(RegistryRoot::currentUser, key, "List", value) &&
                  value.type == RegistryType::multiSz && value.texts == list.texts,
              "list round trip");
        ec = readRegistryValue(RegistryRoot::currentUser, key, "None", value);
        check(ec == winError(kErrFileNotFound), "missing value is 2", ec.message());
        ::RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Vintrel\\PlatformCheck");
        sectionEnd();
    }
    {
        sectionBegin("volumes");
        MountEntry mount;
        auto ec = mountOfPath(root, mount);
        check(!ec && !mount.mountPoint.empty() && !mount.fsType.empty(), "volume of a folder", ec.message());
        std::printf("  (%s on %s)\n", mount.fsType.c_str(), mount.mountPoint.string().c_str());
        int err = 0;
        UniqueFd dir = openPath(root, Open::folder, err);
        MountEntry byFd;
        check(!mountOfFd(dir.get(), byFd) && byFd.mountPoint == mount.mountPoint, "volume of a descriptor");
        // This depends on where root lies: on a removable or network drive the check fails
        // although the code under test is right.
        check(driveKindOf(mount) == DriveKind::fixed, "fixed drive");
        std::uint64_t free1 = 0, free2 = 0, cluster = 0, id = 0;
        // Starts as true, and the sizes start as 0, so a call that reports success without filling
        // in its results still fails the checks.
        bool readOnly = true;
        check(!freeSpaceOf(root, free1) && free1 > 0, "free space");
        check(!freeSpaceOfFd(dir.get(), free2) && free2 > 0, "free space of a descriptor");
        check(!volumeGeometryOfFd(dir.get(), cluster, readOnly) && cluster >= 512 && !readOnly, "geometry",
              std::to_string(cluster));
        std::uint64_t clusterOfMount = 0;
        bool readOnlyOfMount = true;
        // Starting from the volume already found must give the same cluster size and read-only
        // state as asking through the descriptor alone.
        check(!volumeGeometryOfMount(dir.get(), byFd, clusterOfMount, readOnlyOfMount) && clusterOfMount == cluster &&
                  readOnlyOfMount == readOnly,
              "geometry of the volume found", std::to_string(clusterOfMount));
        check(!mountIdOfFd(dir.get(), id), "volume id");
        check(!currentMounts().empty(), "volumes listed");
        bool rotating = false;
        // Not every volume can answer this, so the result is only printed: neither an error nor
        // either answer fails the run.
        ec = isRotatingDisk(root, rotating);
        std::printf("  (seek penalty: %s)\n", ec ? ec.message().c_str() : rotating ? "yes" : "no");
        check(isNtfsEquivalent("NTFS") && !isNtfsEquivalent("FAT32"), "NTFS names");
        sectionEnd();
    }
    {
        sectionBegin("processes and programs");
        std::vector<ProcessEntry> list;
        std::error_code ec;
        check(listProcesses(list, ec) && !ec && !list.empty(), "listed", ec.message());
        bool self = false;
        // Our own process is the one entry whose contents are known in advance. It must carry an
        // image path whose last component equals the listed name.
        for (const auto& p : list)
            if (p.pid == ::GetCurrentProcessId())
                self = p.pathKnown && p.path.filename() == fs::path(p.name) && isWindowsProgramName(p.name);
        check(self, "this process with its image path");
        ProcessCache cache;
        std::vector<ProcessEntry> again;
        // The second call runs with the cache the first one has been given, so both the empty and
        // the filled state are exercised.
        check(listProcesses(again, ec, "/proc", &cache) && listProcesses(again, ec, "/proc", &cache) &&
                  !cache.byPid.empty(),
              "listed with a cache");
        int pid = 0;
        StartOptions watch;
        watch.watchMilliseconds = 5000;
        watch.environment = {{"VINTREL_CHECK", "a b"}};
        // cmd exits with 0 only if the variable arrives whole, blank included; otherwise it exits
        // with 3. Because the start is watched, that 3 would come back as an error, as the next
        // call shows. The argument's own quotes and blanks also test how the command line is
        // built.
        ec = startProgram({"cmd", "/c", "if \"%VINTREL_CHECK%\"==\"a b\" (exit 0) else (exit 3)"}, root, pid, watch);
        check(!ec && pid > 0, "started with the environment", ec.message());
        ec = startProgram({"cmd", "/c", "exit 3"}, root, pid, watch);
        // The program's exit code 3 is not passed on; the caller sees only the general failure
        // code.
        check(ec == winError(kErrGenFailure), "a failure while watched is 31", ec.message());
        // No watch is needed here, since the start itself fails.
        ec = startProgram({"no-such-program-here"}, root, pid);
        check(ec == winError(kErrFileNotFound), "a missing program is 2", ec.message());
        sectionEnd();
    }
    {
        sectionBegin("path resolver");
        int err = 0;
        UniqueFd dir = openPath(root, Open::folder, err);
        makeFolderAt(dir.get(), "Mods");
        UniqueFd f = openAt(dir.get(), "Mods/Readme.TXT", Open::write | Open::create, err);
        f.reset();
        // The lookup ignores case, but relative() must return the spelling on disk:
        // "mods/readme.txt" becomes "Mods/Readme.TXT".
        Resolution r = resolvePath(root, "mods/readme.txt");
        check(r.ok() && r.exists() && r.relative() == "Mods/Readme.TXT", "names as the folder holds them",
              r.relative() + " " + r.error.message());
        const std::string umlaut = "Gr\xC3\xBC\xC3\x9F.txt";
        UniqueFd u = openAt(dir.get(), "Mods/" + umlaut, Open::write | Open::create, err);
        u.reset();
        // Only the folder's case differs here. pathExists then shows that the resolved path can
        // really be used, beyond comparing equal as text.
        r = resolvePath(root, "MODS/" + umlaut);
        check(r.ok() && r.relative() == "Mods/" + umlaut && pathExists(r.path), "a name beyond ASCII",
              r.relative());
        r = resolvePath(root, "mods/new/file.txt");
        // existing counts the leading components found on disk. Only "Mods" is there, so it is 1;
        // "new" and "file.txt" keep the caller's spelling.
        check(r.ok() && r.existing == 1 && r.relative() == "Mods/new/file.txt", "new components");
        // The backslash must count as a separator, or "..\x" would pass as one odd file name.
        r = resolvePath(root, "..\\x");
        check(!r.ok() && r.refusal == PathRefusal::dotDot, "\"..\" refused");
        r = resolvePath(root, "mods/readme.txt/x", {true, false, {}});
        // Readme.TXT is a file, so nothing can lie below it. Either of the two errors is accepted.
        check(r.error == winError(kErrDirectory) || r.error == winError(kErrPathNotFound), "a file on the way",
              r.error.message());
        UniqueFd holder;
        r = resolveAt(dir.get(), root, "mods/readme.txt", {}, &holder);
        check(r.ok() && holder.valid(), "holder of the last component");
        // Starts as true so that an answer left unset cannot pass as "no link".
        bool link = true;
        check(!hasLinkBelow(root, "Mods/Readme.TXT", link) && !link, "no link below");
        UniqueFd folder;
        check(!openFolderNoFollow(dir.get(), "Mods", folder) && folder.valid(), "openFolderNoFollow");
        sectionEnd();
    }
    {
        sectionBegin("PE images");
        wchar_t system[MAX_PATH];
        ::GetSystemDirectoryW(system, MAX_PATH);
        const auto version = peFileVersionOfFile(fs::path(system) / "kernel32.dll");
        check(version.has_value() && (*version)[0] >= 5, "kernel32.dll has a file version");
        // Readme.TXT was created and closed without a write, so this is the case of an empty file
        // with no headers to read.
        check(!peFileVersionOfFile(root / "Mods" / "Readme.TXT"), "a text file has none");
        sectionEnd();
    }
    {
        sectionBegin("download mark and Recycle Bin");
        int err = 0;
        UniqueFd f = openPath(root / "download.zip", Open::readWrite | Open::create, err);
        // The mark lives in an alternate stream, which some file systems lack, so failing to write
        // it leads to the other branch and not to a failed check.
        if (writeDownloadMark(f.get(), "https://example.com/a.zip", "https://example.com/")) {
            const DownloadMark mark = readDownloadMark(root / "download.zip");
            check(mark.present && mark.hostUrl == "https://example.com/a.zip" &&
                      mark.referrerUrl == "https://example.com/",
                  "mark read back");
            check(readDownloadMark(f.get()).present, "mark read from the descriptor");
            // A second HostUrl or ReferrerUrl line, added after the first,
            // never changes where the file is said to come from.
            const std::wstring stream = (root / "twice.zip").wstring() + L":Zone.Identifier";
            // Opening the stream also creates twice.zip itself. The share mode is 0, so the handle
            // must be closed before readDownloadMark can open the stream.
            const HANDLE h = ::CreateFileW(stream.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                           FILE_ATTRIBUTE_NORMAL, nullptr);
            // The second pair stands in the opposite order to the first, so a reader that kept the
            // last line of either kind would return the wrong address.
            const std::string text =
                "[ZoneTransfer]\r\nZoneId=3\r\nReferrerUrl=https://dev-c.com/\r\n"
                "HostUrl=https://dev-c.com/a.zip\r\nHostUrl=https://x.y/\r\nReferrerUrl=https://x.y/\r\n";
            DWORD wrote = 0;
            const bool written = h != INVALID_HANDLE_VALUE &&
                                 ::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr);
            if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
            const DownloadMark twice = readDownloadMark(root / "twice.zip");
            check(written && twice.hostUrl == "https://dev-c.com/a.zip" && twice.referrerUrl == "https://dev-c.com/",
                  "the first HostUrl and ReferrerUrl lines count", twice.hostUrl);
        } else {
            std::printf("  (no alternate streams on this file system: no mark kept)\n");
            check(!readDownloadMark(root / "download.zip").present, "no mark read");
        }
        // Closed first, so that our own open descriptor cannot be what prevents the move.
        f.reset();
        // Any outcome is accepted as long as the disk agrees with it: gone after moved, still in
        // place otherwise.
        const TrashResult trashed = moveToTrash(root / "download.zip");
        if (trashed.outcome == TrashOutcome::moved)
            check(!pathExists(root / "download.zip"), "moved to the Recycle Bin");
        else
            check(pathExists(root / "download.zip"), "left where it was when it cannot be moved",
                  trashed.error.message());
        std::printf("  (Recycle Bin: %s)\n", trashed.outcome == TrashOutcome::moved     ? "moved"
                                             : trashed.outcome == TrashOutcome::noTrash ? "none on this volume"
                                                                                        : "failed");
        // The blank is escaped but the slash is kept, so a whole path can be passed in one call.
        check(trashPathEscape("a b/c") == "a%20b/c", "escape");
        sectionEnd();
    }
    {
        sectionBegin("https");
        // Sent as it stands, the line break would end the header and make "b" a line of its own.
        HttpsRequest bad{"GET", "https://example.com/", {{"X", "a\r\nb"}}, {}};
        check(httpsExchange(bad, {}, {}).failure == HttpsFailure::invalidRequest, "line break in a header refused");
        HttpsRequest plain{"GET", "http://example.com/", {}, {}};
        check(httpsExchange(plain, {}, {}).failure == HttpsFailure::invalidRequest, "http refused");
        // Port 1 on the loopback address needs no network, but the check relies on nothing
        // listening there. The timeout below bounds the wait if the connection is not refused at
        // once.
        HttpsRequest closed{"GET", "https://127.0.0.1:1/x", {}, {}};
        HttpsOptions quick;
        quick.connectTimeoutMs = 3000;
        const HttpsResult r = httpsExchange(closed, quick, {});
        check(r.failure == HttpsFailure::noConnection && r.status == 0, "closed port is no connection", r.detail);
        std::atomic<bool> cancel{true};
        // The options hold only a pointer, so the flag must outlive the exchange. Cancelling is
        // reported with the same failure kind as a closed port.
        quick.cancel = &cancel;
        check(httpsExchange(closed, quick, {}).failure == HttpsFailure::noConnection, "cancelled before sending");
        sectionEnd();
    }
}
