// The Windows forms of the platform layer, exercised on a real (or Wine's)
// Windows file system, one test per facility; each check names what failed.
// Built with MinGW-w64 and run under Wine by run_wine.sh. The same program,
// started with a --try-* or --sweep argument, is the other process of the
// cross-process checks.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>
#include <winioctl.h>

#include "platform/crypto.h"
#include "platform/dataprotect.h"
#include "platform/durable.h"
#include "platform/fileid.h"
#include "platform/filelock.h"
#include "platform/folder_entries.h"
#include "platform/fs.h"
#include "platform/heldfolder.h"
#include "platform/namedmutex.h"
#include "platform/winerror.h"

namespace fs = std::filesystem;
using namespace platform;

namespace {
// Runs the Windows platform layer against real files, locks, mutexes and child processes and
// compares the results with exact error codes. Each gtest case calls one plain function, which
// opens a Section and reports through check(); these three variables carry the running failure
// count and the section name between them. The cases share one random folder under the temp path,
// and some depend on what it holds, so their order matters. For checks that need a second process
// the program starts itself with a task argument, and main sends such a start to childTask, whose
// answer is the exit code.
int failures = 0;
int sectionFailures = 0;
std::string current;
}  // namespace

// A failure is recorded and the function goes on, so one run shows every broken check of a
// section. Code after a failed check therefore still runs with whatever handle or value it got.
void check(bool ok, const char* what, const std::string& detail = {}) {
    if (!ok) {
        ++failures;
        ADD_FAILURE() << current << ": " << what << " " << detail;
    }
}

// Keeps the failure total as it stands now, so that the end can tell the section's own failures
// from earlier ones. There is one current section at a time; they cannot be nested.
void sectionBegin(const char* name) {
    current = name;
    sectionFailures = failures;
}

// The section is ok if the total has not moved: 2 failures at its begin and 2 at its end print ok,
// 3 at its end print FAILED.
void sectionEnd() { std::printf("%-32s %s\n", current.c_str(), failures == sectionFailures ? "ok" : "FAILED"); }

namespace {

// Ties the end of a section to the scope, so its result line is printed on an early return too, as
// when links() finds that it cannot make a junction.
struct Section {
    explicit Section(const char* name) { sectionBegin(name); }
    ~Section() { sectionEnd(); }
};

// One call takes at most 65536 bytes, starting at the descriptor's current position, and the
// string is then cut to the number read. That is ample for the short texts compared here; a larger
// file would come back incomplete.
std::string readAll(int fd) {
    std::string out(1 << 16, '\0');
    out.resize(readFull(fd, out.data(), out.size()));
    return out;
}

// Wine tells itself by an export of its ntdll.
bool underWine() {
    // Every Windows process has ntdll loaded, so its handle is looked up without taking a
    // reference, and there is nothing to free.
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::string hex(const std::string& s) { return hexEncode(s.data(), s.size()); }

// The steps build on one another: a.txt, sub and sub/deep.bin are made early and used almost to
// the end. The listing further down expects an exact set of names, so the root must be empty at
// the start, and this case has to run before those that leave files in it.
void fileSystem(const fs::path& root) {
    Section s("files and folders");
    int err = 0;
    UniqueFd dir = openPath(root, Open::folder, err);
    check(dir.valid() && err == 0, "open root folder", std::to_string(err));

    // Create relative to the held folder, exclusive twice.
    UniqueFd f = openAt(dir.get(), "a.txt", Open::write | Open::create | Open::exclusive, err);
    check(f.valid(), "create a.txt", std::to_string(err));
    check(pwriteFull(f.get(), "hello", 5, 0) == 0, "pwrite");
    // Five bytes at 0 and six at 5 give the 11 bytes that the size check below expects.
    check(pwriteFull(f.get(), " world", 6, 5) == 0, "pwrite at 5");
    UniqueFd again = openAt(dir.get(), "a.txt", Open::write | Open::create | Open::exclusive, err);
    check(!again.valid() && err == EEXIST, "exclusive create refuses", std::to_string(err));
    f.reset();

    FileStatus st;
    check(statAt(dir.get(), "a.txt", st) == 0 && st.isFile() && st.size == 11, "statAt file",
          std::to_string(st.size));
    check(st.links == 1 && st.device != 0, "links and volume");
    FileStatus viaPath;
    // Sameness is judged by the identity of the object, not by its name, so a lookup relative to
    // the held folder and one by full path must agree.
    check(statPath(root / "a.txt", viaPath) == 0 && viaPath.sameObject(st), "statPath same object");
    check(statAt(dir.get(), "missing", st) == ENOENT, "statAt missing is ENOENT");
    // A missing file and a missing folder above it both give ENOENT here. The identity functions
    // further down keep the two apart, as Windows errors 2 and 3.
    check(statPath(root / "nofolder" / "x", st) == ENOENT, "statPath missing folder is ENOENT");

    UniqueFd r = openAt(dir.get(), "a.txt", Open::read, err);
    check(readAll(r.get()) == "hello world", "read back");
    char buf[5] = {};
    check(preadFull(r.get(), buf, 5, 6) == 5 && std::string(buf, 5) == "world", "pread");
    FileStatus fst;
    check(statFd(r.get(), fst) == 0 && fst.sameObject(viaPath), "statFd");
    int derr = 0;
    // The read above has run to the end of the file, so the duplicate is set back to 0 before it
    // can give the whole text again.
    UniqueFd dup = duplicateFd(r.get(), derr);
    check(dup.valid() && seekTo(dup.get(), 0) == 0 && readAll(dup.get()) == "hello world", "duplicate and seek");
    r.reset();
    dup.reset();

    // Folders, entries with their types.
    check(makeFolderAt(dir.get(), "sub") == 0, "makeFolderAt");
    check(makeFolderAt(dir.get(), "sub") == EEXIST, "makeFolderAt again is EEXIST");
    check(makeFolder(root / "sub2") == 0, "makeFolder");
    // The name may contain a separator: it is resolved step by step from the held folder, and sub
    // has to exist already.
    UniqueFd deep = openAt(dir.get(), "sub/deep.bin", Open::write | Open::create, err);
    check(deep.valid(), "create in subfolder by relative path", std::to_string(err));
    deep.reset();
    // "." and ".." relative to an open folder name the folder and its parent,
    // as on Linux (a fresh handle of a folder to list it from its start).
    {
        UniqueFd self = openAt(dir.get(), ".", Open::folder, err);
        FileStatus a, b;
        check(self.valid() && statFd(self.get(), a) == 0 && statFd(dir.get(), b) == 0 && a.sameObject(b),
              "\".\" opens the folder itself", std::to_string(err));
        FileStatus c;
        UniqueFd back = openAt(dir.get(), "sub/..", Open::folder, err);
        check(back.valid() && statFd(back.get(), c) == 0 && c.sameObject(b), "\"sub/..\" opens the folder itself",
              std::to_string(err));
        int listed = 0;
        check(self.valid() && forEachFolderEntry(self.get(), [&](std::string_view, FileType) { ++listed; }) == 0 &&
                  listed > 0,
              "\".\" lists the folder's entries");
    }
    UniqueFd notFolder = openAt(dir.get(), "a.txt", Open::folder, err);
    check(!notFolder.valid() && err == ENOTDIR, "folder open of a file is ENOTDIR", std::to_string(err));
    // "." and ".." in a name relative to a held folder, as on Linux.
    {
        FileStatus held, viaDot;
        statFd(dir.get(), held);
        UniqueFd self = openAt(dir.get(), ".", Open::read | Open::folder, err);
        check(self.valid() && statFd(self.get(), viaDot) == 0 && viaDot.sameObject(held), "\".\" is the folder itself",
              std::to_string(err));
        UniqueFd back = openAt(dir.get(), "sub/./..", Open::read | Open::folder, err);
        check(back.valid() && statFd(back.get(), viaDot) == 0 && viaDot.sameObject(held), "\"sub/./..\" is the folder",
              std::to_string(err));
        UniqueFd file = openAt(dir.get(), "sub/../a.txt", Open::read, err);
        check(file.valid() && readAll(file.get()) == "hello world", "\"sub/../a.txt\" is its file", std::to_string(err));
    }
    std::set<std::string> names;
    bool typesRight = true;
    UniqueFd list = openPath(root, Open::folder, err);
    // The callback gets plain names, and the exact set compared below shows that "." and ".." are
    // not among them. The types are checked in the same pass, as the listing reports them, without
    // a separate status call.
    const int rc = forEachFolderEntry(list.get(), [&](std::string_view name, FileType type) {
        names.insert(std::string(name));
        if (name == "a.txt" && type != FileType::file) typesRight = false;
        if (name == "sub" && type != FileType::folder) typesRight = false;
    });
    check(rc == 0 && names == std::set<std::string>{"a.txt", "sub", "sub2"}, "entries", std::to_string(names.size()));
    check(typesRight, "entry types");

    // A folder whose entries take several reads.
    {
        makeFolderAt(dir.get(), "many");
        UniqueFd many = openAt(dir.get(), "many", Open::folder, err);
        // The names have 39 to 42 characters, which makes about 124,000 bytes in UTF-16 for all
        // 1500. The set below would expose an entry lost where one read ends and the next begins.
        for (int i = 0; i < 1500; ++i) {
            UniqueFd one = openAt(many.get(), "entry-with-a-long-name-of-forty-chars-" + std::to_string(i),
                                  Open::write | Open::create, err);
        }
        UniqueFd listing = openAt(dir.get(), "many", Open::folder, err);
        // A set alone would hide an entry reported twice; what its size proves is that none of the
        // 1500 is missing.
        std::set<std::string> seenNames;
        check(forEachFolderEntry(listing.get(), [&](std::string_view name, FileType) {
                  seenNames.insert(std::string(name));
              }) == 0 && seenNames.size() == 1500,
              "1500 entries over several reads", std::to_string(seenNames.size()));
        // This handle was used to create the files and is used again to delete them, while the
        // listing went through a second handle with a position of its own.
        const bool emptied = removeContentsAt(many.get());
        // The folder goes once nothing holds it open.
        listing.reset();
        many.reset();
        check(emptied && removeFolderAt(dir.get(), "many") == 0, "emptied and removed");
    }

    // A name beyond ASCII crosses the edge as UTF-8.
    const std::string utf8Name = "gr\xC3\xBC\xC3\x9F \xE6\x97\xA5\xE6\x9C\xAC.txt";
    UniqueFd u = openAt(dir.get(), utf8Name, Open::write | Open::create, err);
    check(u.valid(), "create UTF-8 name", std::to_string(err));
    u.reset();
    bool seen = false;
    UniqueFd list2 = openPath(root, Open::folder, err);
    // The result is collected with "or", because the listing goes on after the match and a later
    // name would otherwise set it back to false.
    forEachFolderEntry(list2.get(), [&](std::string_view name, FileType) { seen = seen || name == utf8Name; });
    check(seen, "UTF-8 name listed as written");
    // u8path is needed: a path made from a plain narrow string would be read in the system's code
    // page on Windows and name another file.
    check(pathExists(root / fs::u8path(utf8Name)), "UTF-8 name exists by path");

    // Hard link, identity.
    check(hardLinkAt(dir.get(), "a.txt", dir.get(), "b.txt") == 0, "hardLinkAt");
    FileStatus a, b;
    statAt(dir.get(), "a.txt", a);
    statAt(dir.get(), "b.txt", b);
    check(a.sameObject(b) && a.links == 2, "hard link is the same object", std::to_string(a.links));
    check(hardLinkAt(dir.get(), "a.txt", dir.get(), "b.txt") == EEXIST, "hardLinkAt onto a name is EEXIST");
    FileId ida, idb;
    // These functions return an error code, so the leading "!" means success. Both names must lead
    // to one file with a link count of 2.
    check(!identityOfPath(root / "a.txt", ida) && !identityOfPath(root / "b.txt", idb) && ida.sameObject(idb) &&
              ida.linkCount == 2 && !ida.isFolder && !ida.isLink,
          "identity of hard links");
    FileId idMissing;
    auto ec = identityOfPath(root / "none.txt", idMissing);
    check(ec == winError(kErrFileNotFound), "identity of a missing file is 2", ec.message());
    ec = identityOfPath(root / "nope" / "none.txt", idMissing);
    check(ec == winError(kErrPathNotFound), "identity below a missing folder is 3", ec.message());
    // Starts as true, so the check passes only if the call itself sets it to false. A missing file
    // is an answer here, not an error.
    bool exists = true;
    check(!identityOfPathIfExists(root / "none.txt", idMissing, exists) && !exists, "identityOfPathIfExists");
    FileId idFolder;
    check(!identityOfPath(root / "sub", idFolder) && idFolder.isFolder, "identity of a folder");
    {
        // While the pin lives, the device number from a file status can be turned back into the
        // volume's serial, which must be the one that the identity by path reported.
        VolumePin pin(root);
        std::uint64_t serial = 0;
        check(pin.pinned() && pinnedVolumeSerial(a.device, serial) && serial == ida.volumeSerial, "volume pin");
    }

    // Times and read-only.
    UniqueFd w = openAt(dir.get(), "a.txt", Open::readWrite, err);
    // Windows keeps file times in steps of 100 ns. The fraction 123456700 is a multiple of 100, so
    // the value can be read back exactly; one ending in 89 could not.
    const std::int64_t when = 1600000000LL * 1000000000LL + 123456700;
    check(setModifiedTime(w.get(), when) == 0, "setModifiedTime");
    statFd(w.get(), fst);
    check(fst.modifiedNs == when, "modified time read back", std::to_string(fst.modifiedNs));
    check(truncateFd(w.get(), 3) == 0 && statFd(w.get(), fst) == 0 && fst.size == 3, "truncate");
    check(setPermissions(w.get(), 0444) == 0 && statFd(w.get(), fst) == 0 && fst.permissions == 0444, "read-only");
    // Windows has a single read-only attribute in place of the permission bits, so 0644 reads back
    // as 0666: writable for one means writable for all.
    check(setPermissions(w.get(), 0644) == 0 && statFd(w.get(), fst) == 0 && fst.permissions == 0666, "writable");
    w.reset();

    // Truncating keeps the file's attributes: a hidden file too.
    {
        UniqueFd hidden = openAt(dir.get(), "hidden.txt", Open::write | Open::create, err);
        pwriteFull(hidden.get(), "abc", 3, 0);
        hidden.reset();
        ::SetFileAttributesW((root / "hidden.txt").c_str(), FILE_ATTRIBUTE_HIDDEN);
        // CREATE_ALWAYS in the Windows API refuses an existing hidden file unless the caller
        // passes the hidden attribute again. Opening with truncate must get past that and still
        // leave the attribute in place.
        hidden = openAt(dir.get(), "hidden.txt", Open::write | Open::create | Open::truncate, err);
        check(hidden.valid() && statFd(hidden.get(), st) == 0 && st.size == 0, "truncate a hidden file",
              std::to_string(err));
        check(::GetFileAttributesW((root / "hidden.txt").c_str()) & FILE_ATTRIBUTE_HIDDEN, "still hidden");
        hidden.reset();
        removeFileAt(dir.get(), "hidden.txt");
    }

    // Copy, remove.
    UniqueFd from = openAt(dir.get(), "sub/deep.bin", Open::readWrite, err);
    pwriteFull(from.get(), "0123456789", 10, 0);
    UniqueFd to = openAt(dir.get(), "copy.bin", Open::readWrite | Open::create, err);
    std::uint64_t copied = 0;
    // Five bytes from offset 2 of 0123456789 are 23456, written at offset 0 of the copy.
    check(copyRange(from.get(), 2, to.get(), 0, 5, copied) == 0 && copied == 5, "copyRange");
    char five[5];
    check(preadFull(to.get(), five, 5, 0) == 5 && std::string(five, 5) == "23456", "copied bytes");
    from.reset();
    to.reset();
    // Both refusals are asked for while sub still holds deep.bin. The file goes next, and then the
    // same removal of the folder must succeed.
    check(removeFolderAt(dir.get(), "sub") == ENOTEMPTY, "removeFolderAt of a full folder is ENOTEMPTY");
    check(removeFileAt(dir.get(), "sub") == EISDIR, "removeFileAt of a folder is EISDIR");
    check(removeFileAt(dir.get(), "sub/deep.bin") == 0, "removeFileAt in subfolder");
    check(removeFolderAt(dir.get(), "sub") == 0, "removeFolderAt");
    check(removeFileAt(dir.get(), "b.txt") == 0 && removeFile(root / "copy.bin") == 0, "remove files");
    check(removeFileAt(dir.get(), "b.txt") == ENOENT, "remove missing is ENOENT");
    // A read-only file is removed too, as unlink does.
    UniqueFd ro = openAt(dir.get(), "ro.txt", Open::write | Open::create, err, 0444);
    // The permissions given at creation hold for later opens; the handle that created the file
    // could still have written to it. It is closed here before the file is looked at and removed.
    ro.reset();
    check(statAt(dir.get(), "ro.txt", st) == 0 && st.permissions == 0444, "created read-only");
    check(removeFileAt(dir.get(), "ro.txt") == 0, "remove read-only file");

    // Long paths.
    fs::path longPath = root;
    // Twelve names of 30 characters, each with its separator, add 372 characters to the root, well
    // past the 260 of MAX_PATH. The levels are made one by one, since each needs its parent.
    for (int i = 0; i < 12; ++i) {
        longPath /= std::string(30, static_cast<char>('a' + i));
        makeFolder(longPath);
    }
    check(longPath.wstring().size() > 300, "long path is long");
    UniqueFd lf = openPath(longPath / "file.txt", Open::write | Open::create, err);
    check(lf.valid(), "create beyond MAX_PATH", std::to_string(err));
    lf.reset();
    check(statPath(longPath / "file.txt", st) == 0 && st.isFile(), "stat beyond MAX_PATH");
    check(!writeFileDurably(longPath / "durable.txt", "x"), "durable write beyond MAX_PATH");
}

}  // namespace

// A junction (mount point) from `link` to the folder `target`, made with
// FSCTL_SET_REPARSE_POINT as the system's own tools make one.
bool makeJunction(const fs::path& link, const fs::path& target) {
    // A junction is an ordinary folder that is given a reparse point afterwards, so the folder
    // comes first. A name that is already taken ends the attempt here and leaves that entry
    // untouched.
    if (!::CreateDirectoryW(link.c_str(), nullptr)) return false;
    // Backup semantics are what lets CreateFileW open a folder at all, and the reparse flag opens
    // the entry itself instead of what it may lead to.
    HANDLE h = ::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const std::wstring substitute = L"\\??\\" + fs::absolute(target).wstring();
    const std::wstring print = fs::absolute(target).wstring();
    // Room for an 8-byte header, four 16-bit fields and both names with a closing zero each. A
    // target of 10 characters has a substitute of 14, so the buffer takes 16 + (14 + 10 + 2) * 2 =
    // 68 bytes.
    std::vector<unsigned char> buffer(8 + 8 + (substitute.size() + print.size() + 2) * sizeof(wchar_t), 0);
    // Writes the low byte first, the order in which Windows reads these fields.
    auto put16 = [&](std::size_t at, std::size_t v) {
        buffer[at] = static_cast<unsigned char>(v);
        buffer[at + 1] = static_cast<unsigned char>(v >> 8);
    };
    const std::size_t subBytes = substitute.size() * sizeof(wchar_t), printBytes = print.size() * sizeof(wchar_t);
    buffer[0] = 0x03, buffer[1] = 0x00, buffer[2] = 0x00, buffer[3] = 0xA0;  // IO_REPARSE_TAG_MOUNT_POINT
    // The length counts what follows the 8-byte header: 60 of the 68 bytes in the example.
    put16(4, buffer.size() - 8);
    put16(8, 0);
    put16(10, subBytes);
    // Name offsets count from byte 16, where the names begin, and the lengths leave out the
    // closing zeros. With a substitute of 14 characters, or 28 bytes, the print name starts at 30.
    put16(12, subBytes + sizeof(wchar_t));
    put16(14, printBytes);
    std::memcpy(buffer.data() + 16, substitute.data(), subBytes);
    std::memcpy(buffer.data() + 16 + subBytes + sizeof(wchar_t), print.data(), printBytes);
    DWORD got = 0;
    const bool ok = ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()),
                                      nullptr, 0, &got, nullptr);
    ::CloseHandle(h);
    // Without its reparse data the entry is just an empty folder, so it is taken away again.
    if (!ok) ::RemoveDirectoryW(link.c_str());
    return ok;
}

namespace {

// Where the file system offers no junctions, the section prints a note and returns without a
// failure, so a passing result does not prove that the link checks ran.
void links(const fs::path& root) {
    Section s("links and junctions");
    std::error_code ec;
    fs::create_directory(root / "target", ec);
    int err = 0;
    UniqueFd dir = openPath(root, Open::folder, err);
    const bool made = makeJunction(root / "junction", root / "target");
    // Read before statAt and printf, which make system calls of their own and could replace the
    // value.
    const DWORD why = ::GetLastError();
    FileStatus st;
    if (!made || statAt(dir.get(), "junction", st) != 0) {
        std::printf("  (no junction could be made here, Windows error %lu: skipped)\n", why);
        return;
    }
    check(st.isLink(), "junction is a link without following");
    // The same name gives two answers: the link itself by default, the folder behind it when
    // following is asked for.
    check(statAt(dir.get(), "junction", st, Follow::yes) == 0 && st.isFolder(), "junction followed is a folder");
    UniqueFd nf = openAt(dir.get(), "junction", Open::folder | Open::noFollow, err);
    check(!nf.valid() && err == ELOOP, "noFollow open of a junction is ELOOP", std::to_string(err));
    FileId id;
    check(!identityOfPath(root / "junction", id) && id.isLink, "identity sees the reparse point");
    bool linkEntry = false;
    UniqueFd list = openPath(root, Open::folder, err);
    forEachFolderEntry(list.get(), [&](std::string_view name, FileType type) {
        if (name == "junction") linkEntry = type == FileType::link;
    });
    check(linkEntry, "entry type of a junction is link");
    // To Windows a junction is a kind of folder, yet it is removed here as a file would be,
    // whereas a real folder is refused with EISDIR. The target must survive.
    check(removeFileAt(dir.get(), "junction") == 0 && fs::exists(root / "target"), "junction removed as a link");
}

// The file d.txt goes through the whole function: it is written, replaced, protected against
// replacing, and at the end replaced once more while open.
void durable(const fs::path& root) {
    Section s("durable writes and renames");
    const fs::path target = root / "d.txt";
    check(!writeFileDurably(target, "one"), "write new");
    check(!writeFileDurably(target, "two"), "replace");
    int err = 0;
    UniqueFd r = openPath(target, Open::read, err);
    check(readAll(r.get()) == "two", "content replaced");
    r.reset();
    DurableWriteOptions no;
    no.replace = Replace::no;
    auto ec = writeFileDurably(target, "three", no);
    // The refusal must be "already exists" (183), so that a caller can tell a taken name from a
    // write that failed.
    check(ec == winError(kErrAlreadyExists), "no-replace refuses with 183", ec.message());
    ec = writeFileDurably(root / "missing" / "x.txt", "x");
    check(ec == winError(kErrPathNotFound), "missing folder is 3", ec.message());
    DurableWriteOptions named;
    named.sideName = "d.side";
    UniqueFd dir = openPath(root, Open::folder, err);
    // Puts an empty file under the very side name the next write will use, as an interrupted run
    // would leave it. The write must neither stop at it nor leave it behind.
    UniqueFd left = openAt(dir.get(), "d.side", Open::write | Open::create, err);
    left.reset();
    check(!writeFileDurablyAt(dir.get(), "d.txt", "four", named), "named side file left by a crash");
    FileStatus st;
    check(statAt(dir.get(), "d.side", st) == ENOENT, "side file gone");
    int sideFiles = 0;
    UniqueFd list = openPath(root, Open::folder, err);
    forEachFolderEntry(list.get(), [&](std::string_view name, FileType) {
        // Counts names that end in .tmp, with at least one character before the ending. The writes
        // above that named no side file must have left none of these.
        if (name.size() > 4 && name.substr(name.size() - 4) == ".tmp") ++sideFiles;
    });
    check(sideFiles == 0, "no side files left");

    // Renames.
    check(!writeFileDurably(root / "r1", "r1") && !writeFileDurably(root / "r2", "r2"), "two files");
    // Both refused renames must leave r1 where it is, because the steps after them go on with it:
    // r1 becomes r3, r3 replaces r2, and so r2 ends up with the text "r1".
    ec = renameNoReplace(root / "r1", root / "r2");
    check(ec == winError(kErrAlreadyExists), "renameNoReplace onto a file is 183", ec.message());
    ec = renameAt(dir.get(), "r1", dir.get(), "r2", Replace::no);
    check(ec == winError(kErrAlreadyExists), "renameAt no-replace is 183", ec.message());
    check(!renameAt(dir.get(), "r1", dir.get(), "r3", Replace::no), "renameAt to a new name");
    check(!renameReplace(root / "r3", root / "r2"), "renameReplace");
    r = openPath(root / "r2", Open::read, err);
    check(readAll(r.get()) == "r1", "replaced content");
    // Closed before r2 is moved into another folder, so that the move does not depend on renaming
    // an open file. That case is tested by itself at the end.
    r.reset();
    makeFolderAt(dir.get(), "into");
    UniqueFd into = openAt(dir.get(), "into", Open::folder, err);
    check(!renameAt(dir.get(), "r2", into.get(), "moved", Replace::yes), "renameAt between folders");
    check(statAt(into.get(), "moved", st) == 0, "moved file there");
    check(!fsyncFolder(root), "fsyncFolder");
    ec = fsyncFolder(root / "d.txt");
    check(ec == winError(kErrDirectory), "fsyncFolder of a file is 267", ec.message());
    // A file open in the usual way can still be replaced.
    UniqueFd open = openPath(target, Open::read, err);
    // The write ends with a rename over a file that a reader still holds open, which needs the
    // POSIX form of rename. A failure is passed over under Wine alone; on Windows it counts.
    ec = writeFileDurably(target, "five");
    if (ec && underWine())
        std::printf("  (Wine has no POSIX rename: replacing an open file skipped: %s)\n", ec.message().c_str());
    else
        check(!ec, "replace a file that is open", ec.message());
}

void locks(const fs::path& root) {
    Section s("locks and mutexes");
    std::error_code ec;
    FileLock first = FileLock::tryAcquire(root / "app.lock", ec);
    check(first.held() && !ec, "first lock", ec.message());
    check(!first.replaceContent("1234"), "replaceContent");
    // The refusal comes even within one process, so the lock belongs to the object that holds it
    // and not to the process. The error is the sharing violation (32), which childTask also takes
    // to mean "held by someone else".
    FileLock second = FileLock::tryAcquire(root / "app.lock", ec);
    check(!second.held() && ec == winError(kErrSharingViolation), "second lock refused with 32", ec.message());
    first.release();
    FileLock third = FileLock::tryAcquire(root / "app.lock", ec);
    check(third.held(), "lock again after release", ec.message());
    std::error_code folderEc;
    FileLock onFolder = FileLock::tryAcquire(root, folderEc);
    check(!onFolder.held() && folderEc == winError(kErrAccessDenied), "a folder is no lock file: 5",
          folderEc.message());

    int err = 0;
    UniqueFd f1 = openPath(root / "flock", Open::readWrite | Open::create, err);
    // Opened a second time rather than duplicated, because the lock belongs to one opening of the
    // file; this second one must be refused.
    UniqueFd f2 = openPath(root / "flock", Open::readWrite, err);
    check(tryLockExclusive(f1.get()) == 0, "tryLockExclusive");
    check(tryLockExclusive(f2.get()) == EWOULDBLOCK, "second description refused");
    // A Windows byte-range lock also stops reads of the bytes it covers, so this read through the
    // other handle would fail if the lock lay over the part being read.
    check(readAll(f2.get()).empty(), "the lock keeps nobody from reading");

    NamedMutex::Outcome outcome;
    auto m1 = NamedMutex::tryAcquire("Local\\VINTREL_check_mutex", outcome, ec);
    check(m1 && outcome == NamedMutex::Outcome::acquired, "mutex taken", ec.message());
    // A Windows mutex belongs to a thread and counts how often that thread has taken it. The same
    // thread therefore succeeds again, and the mutex is free only after both holders have let go.
    auto m2 = NamedMutex::tryAcquire("Local\\VINTREL_check_mutex", outcome, ec);
    check(m2 && outcome == NamedMutex::Outcome::acquired, "same thread takes it again");
    // Starts as failed, so a call that reported nothing could not pass for busy. The attempt needs
    // a thread of its own, since this one already owns the mutex; the immediate join keeps the
    // captured variables alive long enough.
    NamedMutex::Outcome other = NamedMutex::Outcome::failed;
    std::thread([&] {
        std::error_code tec;
        auto m = NamedMutex::tryAcquire("Local\\VINTREL_check_mutex", other, tec);
    }).join();
    check(other == NamedMutex::Outcome::busy, "another thread is refused");
    m1.reset();
    m2.reset();
    std::thread([&] {
        std::error_code tec;
        auto m = NamedMutex::tryAcquire("Local\\VINTREL_check_mutex", other, tec);
    }).join();
    check(other == NamedMutex::Outcome::acquired, "free after the last release");
    auto in1 = NamedMutex::tryAcquireIn(root, "x", outcome, ec);
    check(in1 && outcome == NamedMutex::Outcome::acquired, "tryAcquireIn");
    std::thread([&] {
        std::error_code tec;
        auto m = NamedMutex::tryAcquireIn(root, "x", other, tec);
    }).join();
    // The variable still says acquired from the thread before, so busy can only come from this new
    // attempt.
    check(other == NamedMutex::Outcome::busy, "tryAcquireIn refuses another thread");
}

void heldFolders(const fs::path& root) {
    Section s("held folders");
    fs::path made;
    {
        HeldFolder held;
        auto ec = held.make(root, "work-", ".tmp");
        check(!ec && held.held(), "make", ec.message());
        // The path is copied out, because the checks after the block need it when the holder is
        // gone.
        made = held.path();
        int err = 0;
        UniqueFd inner = openAt(held.fd(), "inner.txt", Open::write | Open::create, err);
        check(inner.valid(), "file inside", std::to_string(err));
        // This handle and the nested one are closed before the block ends, so nothing inside is
        // still open when the holder deletes its folder.
        inner.reset();
        makeFolderAt(held.fd(), "nested");
        UniqueFd nested = openAt(held.fd(), "nested/x", Open::write | Open::create, err);
        nested.reset();
        // The return value is the number of folders swept. The held folder matches the prefix and
        // the ending, so it is the hold alone that saves it.
        check(removeUnheldFolders(root, "work-", ".tmp") == 0 && fs::exists(made), "a held folder is not swept");
        HeldFolder bad;
        check(bad.make(root, "a/b") == winError(kErrInvalidParameter), "separator in prefix refused");
    }
    check(!fs::exists(made), "removed with everything inside");
    // A folder nobody holds is swept.
    std::error_code fec;
    fs::create_directories(root / "work-stale.tmp" / "deeper", fec);
    fs::create_directories(root / "other", fec);
    // The count is 1 although the stale folder has another inside it: matching folders are
    // counted, not what they contain. The folder named other does not match and stays.
    check(removeUnheldFolders(root, "work-", ".tmp") == 1, "stale folder swept");
    check(!fs::exists(root / "work-stale.tmp") && fs::exists(root / "other"), "only the stale one");
    // Renamed into place while held, then released.
    HeldFolder keep;
    check(!keep.make(root, "stage-"), "make second");
    check(!renameNoReplace(keep.path(), root / "final"), "rename while held");
    // Letting go explicitly keeps the folder, while the end of the scope in the block above
    // deleted it. This is how a finished folder is moved into place under its final name.
    keep.release();
    check(fs::exists(root / "final"), "kept after release");
}

void crypto() {
    Section s("crypto");
    // A digest that could not be made becomes an empty text, which can never equal the expected
    // hex digits, so the failure shows up in the comparison.
    check(hex(sha256Digest("abc").value_or("")) ==
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
          "sha256 abc");
    check(hex(sha256Digest("").value_or("")) == "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
          "sha256 empty");
    check(hex(md5Digest("abc").value_or("")) == "900150983cd24fb0d6963f7d28e17f72", "md5 abc");
    Digest d(DigestKind::sha256);
    // A million bytes span a great many 64-byte blocks of SHA-256, which the short inputs above do
    // not.
    std::string million(1000000, 'a'), out;
    check(d.update(million) && d.finish(out) &&
              hex(out) == "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
          "sha256 million a");
    // A finished digest stays closed until reset, and after it the same object must give the
    // result for "abc" again, free of the million letters before. The first eight digits are
    // enough to tell.
    check(!d.update("x"), "finished digest refuses updates");
    check(d.reset() && d.update("abc") && d.finish(out) && hex(out).substr(0, 8) == "ba7816bf", "reset");
    std::string r1, r2;
    // Two draws of 32 bytes are equal by chance once in 2^256 tries, so equal results mean that
    // the source is not random.
    check(!randomBytes(32, r1) && !randomBytes(32, r2) && r1.size() == 32 && r1 != r2, "random bytes");
    std::string bytes;
    // Both letter cases are accepted, and a character that is no hex digit makes the call fail.
    // The expected string is given its length because its first byte is zero and would otherwise
    // end it.
    check(hexDecode("00ffA0", bytes) && bytes == std::string("\x00\xff\xa0", 3) && !hexDecode("0g", bytes), "hex");
    // ECDSA P-256, SHA-256: the test vector of RFC 6979 A.2.5 ("sample").
    std::string key, sig, der;
    hexDecode("60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6"
              "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299",
              key);
    hexDecode("EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716"
              "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8",
              sig);
    // In the raw forms the key is X followed by Y and the signature r followed by s, 32 bytes
    // each.
    check(verifyEcdsaP256(key, "sample", sig), "ECDSA raw verifies");
    check(!verifyEcdsaP256(key, "samplf", sig), "ECDSA other message fails");
    std::string badSig = sig;
    badSig[10] ^= 1;
    check(!verifyEcdsaP256(key, "sample", badSig), "ECDSA changed signature fails");
    // The same signature in DER.
    hexDecode("3046022100EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716"
              "022100F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8",
              der);
    // In DER each number has a zero byte in front, since r starts with EF and s with F7, and a set
    // top bit would make them negative. The key stays in its raw form, so the two form arguments
    // are tested independently.
    check(verifyEcdsaP256(key, "sample", der, KeyForm::raw, SignatureForm::der), "ECDSA DER verifies");
    check(!verifyEcdsaP256(key, "sample", der + std::string(1, '\0'), KeyForm::raw, SignatureForm::der),
          "DER with trailing bytes fails");
    // The key as SubjectPublicKeyInfo.
    std::string spki;
    hexDecode("3059301306072A8648CE3D020106082A8648CE3D030107034200", spki);
    // The byte 04 marks an uncompressed point, with X and Y written out in full; the raw key can
    // then follow as it is.
    spki += '\x04';
    spki += key;
    check(verifyEcdsaP256(spki, "sample", sig, KeyForm::spki), "ECDSA SPKI verifies");
    check(!verifyEcdsaP256(spki + "x", "sample", sig, KeyForm::spki), "SPKI with trailing bytes fails");
    std::string offCurve = key;
    // Changes the last bit of Y and leaves X as it was, so the pair no longer satisfies the
    // curve's equation. Such a key must be turned down whatever the signature.
    offCurve[63] ^= 1;
    check(!verifyEcdsaP256(offCurve, "sample", sig), "point off the curve fails");
}

void dataProtection(const fs::path& root) {
    Section s("data protection");
    std::string blob, plain;
    auto ec = protectDataWithKeyIn(root, "secret token", "entropy", blob);
    check(!ec && !blob.empty(), "protect", ec.message());
    check(blob.find("secret token") == std::string::npos, "not in the clear");
    ec = unprotectDataWithKeyIn(root, blob, "entropy", plain);
    check(!ec && plain == "secret token", "round trip", ec.message());
    // Wrong entropy and a damaged blob must both give error 13, so a caller sees unusable data in
    // either case and never a wrong plain text.
    ec = unprotectDataWithKeyIn(root, blob, "other", plain);
    check(ec == winError(kErrInvalidData), "other entropy fails with 13", ec.message());
    std::string changed = blob;
    // Flips one bit in the middle, and the size stays the same, so the change has to be noticed
    // from the content.
    changed[changed.size() / 2] ^= 1;
    ec = unprotectDataWithKeyIn(root, changed, "entropy", plain);
    check(ec == winError(kErrInvalidData), "changed blob fails with 13", ec.message());
    ec = protectData("x", "", blob);
    check(!ec && !unprotectData(blob, "", plain) && plain == "x", "with the user's own folder", ec.message());
}

}  // namespace

void moreChecks(const fs::path& root);
// The second process of the checks in platform_check_facilities.cpp; 100 for
// an unknown task.
int facilityChildTask(int argc, char** argv);

namespace {

// What a second process finds: this program started again with one task.
int childTask(int argc, char** argv) {
    // main comes here only with at least one argument, so this element exists. A known task with
    // the wrong number of arguments matches none of the conditions and falls through to the last
    // line.
    const std::string task = argv[1];
    // The exit code is the whole answer: 0 for taken, 1 for busy, 2 for any other failure. The
    // process ends through ExitProcess, so the mutex object is not destroyed first and the system
    // has to clean up.
    if (task == "--try-mutex" && argc == 3) {
        NamedMutex::Outcome outcome;
        std::error_code ec;
        auto m = NamedMutex::tryAcquire(argv[2], outcome, ec);
        ::ExitProcess(outcome == NamedMutex::Outcome::acquired ? 0 : outcome == NamedMutex::Outcome::busy ? 1 : 2);
    }
    if (task == "--try-lock" && argc == 3) {
        std::error_code ec;
        FileLock lock = FileLock::tryAcquire(argv[2], ec);
        // Ends without releasing anything, as a holder that dies does.
        ::ExitProcess(lock.held() ? 0 : ec == winError(kErrSharingViolation) ? 1 : 2);
    }
    // The number of folders swept is the exit code, so here 1 means one folder and not a refusal.
    if (task == "--sweep" && argc == 4) return removeUnheldFolders(argv[2], argv[3]);
    return facilityChildTask(argc, argv);
}

// Starts this program again with the given task, waits up to a minute and returns its exit code,
// or -1 if it could not be started.
int runChild(const std::vector<std::string>& args) {
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self) + L"\"";
    // Each argument is put in quotes so that a path with spaces stays whole. Nothing is escaped,
    // so an argument must not contain a quote or end in a backslash.
    for (const auto& a : args) line += L" \"" + fs::path(a).wstring() + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // CreateProcessW may write into the command line, hence the buffer of a string and not a
    // constant. No handles are inherited, so the child meets the lock or the mutex by name alone,
    // as a stranger would.
    if (!::CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return -1;
    ::WaitForSingleObject(pi.hProcess, 60000);
    // If the wait has run out, the child is still active and the code reads 259 (STILL_ACTIVE),
    // which matches neither the 0 nor the 1 that the callers expect.
    DWORD code = 0;
    ::GetExitCodeProcess(pi.hProcess, &code);
    ::CloseHandle(pi.hProcess);
    ::CloseHandle(pi.hThread);
    return static_cast<int>(code);
}

void otherProcesses(const fs::path& root) {
    Section s("held across processes");
    std::error_code ec;
    {
        FileLock lock = FileLock::tryAcquire(root / "shared.lock", ec);
        check(lock.held(), "lock held here");
        check(runChild({"--try-lock", (root / "shared.lock").string()}) == 1, "another process is refused (32)");
    }
    // This child gets the lock and ends while holding it. The attempt after it then shows that a
    // dead holder does not block the file.
    check(runChild({"--try-lock", (root / "shared.lock").string()}) == 0, "free once released");
    FileLock after = FileLock::tryAcquire(root / "shared.lock", ec);
    check(after.held(), "free after a holder died", ec.message());
    after.release();
    NamedMutex::Outcome outcome;
    {
        auto m = NamedMutex::tryAcquire("Local\\VINTREL_check_shared", outcome, ec);
        check(m != nullptr, "mutex held here");
        check(runChild({"--try-mutex", "Local\\VINTREL_check_shared"}) == 1, "another process finds it busy");
    }
    check(runChild({"--try-mutex", "Local\\VINTREL_check_shared"}) == 0, "free once released");
    // The child before took the mutex and ended without giving it back. That must count here as
    // acquired, not as failed.
    auto again = NamedMutex::tryAcquire("Local\\VINTREL_check_shared", outcome, ec);
    check(again && outcome == NamedMutex::Outcome::acquired, "mutex free after a holder died");
    {
        HeldFolder held;
        check(!held.make(root, "xproc-"), "held folder made");
        std::error_code fec;
        fs::create_directory(root / "xproc-stale", fec);
        // Two folders match the prefix, one held by this process and one by nobody, so the
        // expected count is 1.
        check(runChild({"--sweep", root.string(), "xproc-"}) == 1, "another process sweeps only the stale one");
        check(fs::exists(held.path()) && !fs::exists(root / "xproc-stale"), "the held one stays");
    }
}

}  // namespace

// One folder for the whole run, removed at its end through the platform
// layer (std::filesystem here stops at MAX_PATH).
class WindowsPlatform : public ::testing::Test {
protected:
    // Six random bytes give 12 hex digits in the name, so two runs at the same time work in
    // different folders.
    static void SetUpTestSuite() {
        std::error_code ec;
        std::string random;
        randomBytes(6, random);
        root = fs::temp_directory_path() / ("vintrel-platform-check-" + hex(random));
        fs::remove_all(root, ec);
        fs::create_directories(root, ec);
    }
    static void TearDownTestSuite() {
        int err = 0;
        {
            // The inner block closes the handle before the folder itself is removed, since a
            // folder that is still open would not go away. If it cannot be opened, the removal is
            // tried all the same.
            UniqueFd top = openPath(root, Open::folder, err);
            if (top) removeContentsAt(top.get());
        }
        removeFolderAt(currentFolder, root.string());
    }
    // Static because gtest makes a new fixture object for each case, while all of them share this
    // folder.
    static fs::path root;
};
fs::path WindowsPlatform::root;

// gtest runs the cases in the order written here unless it is told to shuffle them. This one comes
// first, because it expects to find the shared folder empty.
TEST_F(WindowsPlatform, FileSystem) { fileSystem(root); }
TEST_F(WindowsPlatform, Links) { links(root); }
TEST_F(WindowsPlatform, DurableWrites) { durable(root); }
TEST_F(WindowsPlatform, Locks) { locks(root); }
TEST_F(WindowsPlatform, HeldFolders) { heldFolders(root); }
TEST_F(WindowsPlatform, OtherProcesses) { otherProcesses(root); }
TEST_F(WindowsPlatform, Crypto) { crypto(); }
TEST_F(WindowsPlatform, DataProtection) { dataProtection(root); }
TEST_F(WindowsPlatform, FoldersRegistryVolumesProcesses) { moreChecks(root); }

int main(int argc, char** argv) {
    // A first argument such as --gtest_filter goes to gtest; every other one, such as --sweep,
    // makes this start a child. The choice falls before gtest is set up, so a child runs none of
    // the tests.
    if (argc > 1 && std::strncmp(argv[1], "--gtest", 7) != 0) return childTask(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
