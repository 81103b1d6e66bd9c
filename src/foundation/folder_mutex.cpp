/*
 * Turns a folder path into a mutex name and tries to take the named mutex behind it. A path is
 * first brought to one spelling, then hashed as UTF-16 units, and the hash is put behind a prefix.
 * Game folders and snapshot folders share this route and differ only in the prefix, so the two
 * kinds of lock never collide even for the same path. A successful take is handed out as a
 * FolderLock, whose lifetime is the lifetime of the take. A refused one yields null and a text for
 * the user, chosen by whether the mutex was busy or could not be used.
 */
#include "foundation/folder_mutex.h"

#include "foundation/message.h"
#include "platform/pathtext.h"
#include "platform/fs.h"
#include "platform/userdirs.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

namespace {

// UTF-16 code units of UTF-8 text; a byte that does not start a valid sequence
// stands for U+FFFD.
std::u16string toUtf16(std::string_view text) {
    std::u16string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        // These defaults are the result for a bad byte: one U+FFFD, then on to the next byte. A
        // cut-off E2 82 at the end of the text therefore gives two U+FFFD.
        char32_t cp = 0xFFFD;
        std::size_t len = 1;
        // The bounds test comes first, so a sequence cut off by the end of the text is refused
        // without reading past it.
        auto cont = [&](std::size_t k) {
            return i + k < text.size() && (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        };
        if (b0 < 0x80) {
            cp = b0;
        } else if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
            cp = ((b0 & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
            len = 2;
        } else if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
            cp = ((b0 & 0x0Fu) << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6) |
                 (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
            len = 3;
            // Refuses overlong forms and encoded surrogates: E0 80 80 would decode to 0, and ED A0
            // 80 to 0xD800.
            if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) {
                cp = 0xFFFD;
                len = 1;
            }
        } else if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
            cp = ((b0 & 0x07u) << 18) | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 12) |
                 ((static_cast<unsigned char>(text[i + 2]) & 0x3Fu) << 6) |
                 (static_cast<unsigned char>(text[i + 3]) & 0x3Fu);
            len = 4;
            if (cp < 0x10000 || cp > 0x10FFFF) {
                cp = 0xFFFD;
                len = 1;
            }
        }
        // Above the 16-bit range a surrogate pair is needed: U+1F600 leaves 0xF600, which gives
        // D83D and DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
        i += len;
    }
    return out;
}

}  // namespace

FolderLock::~FolderLock() { releaseFolderLock(*this); }

// Resetting an empty pointer does nothing, so an early release followed by the destructor is fine.
void releaseFolderLock(FolderLock& lock) { lock.mutex.reset(); }

std::string preparedFolderText(const std::filesystem::path& gameFolder) {
    std::error_code ec;
    std::filesystem::path full = std::filesystem::weakly_canonical(gameFolder, ec);
    // A relative path none of whose leading components exists comes back
    // relative; it names the same folder as its absolute form.
    if (!ec && !full.empty() && full.is_relative()) full = std::filesystem::absolute(full, ec);
    // When links cannot be resolved, the plain absolute path is used instead. An empty input, or a
    // failure here too, ends as empty text.
    if (ec || full.empty()) {
        full.clear();
        if (!gameFolder.empty()) {
            ec.clear();
            full = std::filesystem::absolute(gameFolder, ec);
            if (ec) full.clear();
        }
    }
    // The absolute form may still contain "." and "..", which have to go before the text is
    // hashed.
    full = full.lexically_normal();
    std::string text = platform::utf8OfPath(full);
    // The root ("/", "C:\\") keeps its separator; every other folder loses its
    // trailing ones.
    const std::size_t root = std::max<std::size_t>(1, platform::utf8OfPath(full.root_path()).size());
    while (text.size() > root && (text.back() == '/' || text.back() == '\\')) text.pop_back();
    // Only ASCII letters change; the bytes of longer UTF-8 sequences are left alone. "/Games/gta"
    // and "/games/GTA" both become "\GAMES\GTA" and so share one mutex.
    for (char& c : text) {
        if (c == '/') c = '\\';
        else if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// Each 16-bit unit is mixed in whole, not byte by byte, and the product wraps at 64 bits. Empty
// text returns the starting value. Any change here changes the names, and running programs that
// compute different names no longer exclude each other.
std::uint64_t folderHash(std::string_view prepared) {
    std::uint64_t h = 0x14650fb0739d0383ull;
    for (char16_t unit : toUtf16(prepared)) {
        h ^= static_cast<std::uint64_t>(unit);
        h *= 0x100000001b3ull;
    }
    return h;
}

std::string folderLockNameOfPrepared(std::string_view prepared) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "Local\\VINTREL_folder_%016llx",
                  static_cast<unsigned long long>(folderHash(prepared)));
    return buffer;
}

std::string folderLockName(const std::filesystem::path& gameFolder) {
    return folderLockNameOfPrepared(preparedFolderText(gameFolder));
}

std::unique_ptr<FolderLock> tryLockGameFolder(const std::filesystem::path& gameFolder, std::string& why) {
    why.clear();
    // Starts as failed, so that "busy" is reported only if the attempt itself says so.
    platform::NamedMutex::Outcome outcome = platform::NamedMutex::Outcome::failed;
    std::error_code ec;
    auto mutex = platform::NamedMutex::tryAcquire(folderLockName(gameFolder), outcome, ec);
    if (!mutex) {
        why = outcome == platform::NamedMutex::Outcome::busy ? folderBusyMessage() : lockFolderFailureMessage(ec);
        return nullptr;
    }
    auto lock = std::make_unique<FolderLock>();
    lock->mutex = std::move(mutex);
    return lock;
}

std::string snapshotTakingName(const std::filesystem::path& snapshotFolder) {
    char buffer[64];
    // The longer of the two prefixes has 23 characters; with 16 digits and the terminator that
    // makes 40, within the buffer.
    std::snprintf(buffer, sizeof buffer, "Local\\VINTREL_snapshot_%016llx",
                  static_cast<unsigned long long>(folderHash(preparedFolderText(snapshotFolder))));
    return buffer;
}

std::unique_ptr<FolderLock> claimSnapshot(const std::filesystem::path& snapshotFolder, bool& busy,
                                          std::string& why) {
    busy = false;
    why.clear();
    const std::string name = snapshotTakingName(snapshotFolder);
    platform::NamedMutex::Outcome outcome = platform::NamedMutex::Outcome::failed;
    std::error_code ec;
    // A reader's ask holds the sign's file for a moment only; a taker or
    // another writer holds it for far longer than these tries.
    for (int attempt = 0; attempt < 10; ++attempt) {
        // The first try is immediate; ten busy tries include nine pauses, at least 45 ms in all.
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (auto mutex = platform::NamedMutex::tryAcquire(name, outcome, ec)) {
            auto lock = std::make_unique<FolderLock>();
            lock->mutex = std::move(mutex);
            return lock;
        }
        // Only a busy mutex is worth another try; any other failure ends the loop at once with its
        // error in `ec`.
        if (outcome != platform::NamedMutex::Outcome::busy) break;
    }
    // Judged by the last attempt, since each one writes `outcome` anew.
    busy = outcome == platform::NamedMutex::Outcome::busy;
    why = busy ? snapshotBeingTakenMessage(platform::utf8OfPath(snapshotFolder.filename()))
               : lockFolderFailureMessage(ec);
    return nullptr;
}

std::unique_ptr<FolderLock> claimSnapshot(const std::filesystem::path& snapshotFolder, std::string& why) {
    bool busy = false;
    return claimSnapshot(snapshotFolder, busy, why);
}

bool snapshotBeingTaken(const std::filesystem::path& snapshotFolder) {
    return platform::NamedMutex::isHeld(snapshotTakingName(snapshotFolder));
}

std::string lockFolderFailureMessage(const std::error_code& ec) {
    return lockFolderFailureMessage(ec, platform::lockFolderPath());
}

std::string lockFolderFailureMessage(const std::error_code& ec, const std::filesystem::path& folder) {
    const std::string shown = folder.string();
    platform::FileStatus st;
    // Links are not followed, so that a link in the folder's place is seen as such and not as its
    // target.
    if (!folder.empty() && platform::statPath(folder, st, platform::Follow::no) == 0) {
        if (st.isLink())
            return trUtf8("The program's lock folder is a link: ") + shown +
                   trUtf8(". Remove the link; the program makes the folder again itself.");
        if (!st.isFolder())
            return trUtf8("The program's lock folder is not a folder: ") + shown +
                   trUtf8(". Remove it; the program makes the folder again itself.");
        if (st.owner != platform::currentUserId())
            return trUtf8("The program's lock folder belongs to another user: ") + shown +
                   trUtf8(". Remove it; the program makes the folder again itself.");
        // 022 covers the write bits of group and others: 0775 leaves 020 and is reported, 0755
        // leaves 0 and passes.
        if ((st.permissions & 022) != 0)
            return trUtf8("The program's lock folder can be changed by other users: ") + shown +
                   trUtf8(". Make it private (chmod 700).");
    }
    // Reached when the path is empty, its status cannot be read, or none of the checks above
    // applies; the system's error text is then the only clue.
    return trUtf8("The program's lock folder cannot be used: ") + shown + " (" + ec.message() + ")";
}

std::string snapshotBeingTakenMessage(const std::string& name) {
    std::string text = trUtf8(
        "The snapshot %s is being taken by another Vintrel window or a scheduled snapshot. Wait until it has "
        "finished, then try again.");
    // The name is inserted as plain text, so a "%" in it has no effect. A translation without the
    // placeholder is shown without the name.
    if (const std::size_t at = text.find("%s"); at != std::string::npos) text.replace(at, 2, "\"" + name + "\"");
    return text;
}

std::string folderBusyMessage() {
    return trUtf8(
        "Another snapshot, restore or installation is running for this game folder. Try again when "
        "it has finished.");
}
