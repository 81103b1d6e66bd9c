/*
 * Guards a game folder against two windows changing it at once. acquire locks the file first and
 * only then writes the JSON from holderText into it; an attempt refused with a sharing violation
 * reads that JSON back through readHolder and copies it into the Result, which describe turns into
 * text for the user. The content only names the holder, so missing or damaged JSON costs the name
 * and leaves the outcome as it is.
 */
#include "foundation/lockfile.h"

#include "foundation/helpers.h"
#include "foundation/message.h"
#include "platform/pathtext.h"
#include "platform/fd.h"
#include "platform/fs.h"
#include "platform/winerror.h"

#include <cerrno>
#include <limits>

#include <nlohmann/json.hpp>

namespace gamelock {

std::string holderText(std::uint32_t pid, const std::string& program, const std::string& started) {
    nlohmann::json doc = nlohmann::json::object();
    doc["pid"] = pid;
    doc["program"] = program;
    doc["started"] = started;
    // Indent -1 keeps the text on one line. A program path with invalid UTF-8 gets replacement
    // characters; the default handler would throw here.
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result acquire(const std::filesystem::path& gameFolder, std::unique_ptr<Lock>& lock) {
    // Released before the new attempt, since a lock still held by this caller would refuse it.
    // After a failure the caller therefore holds nothing.
    lock.reset();
    Result result;
    result.error = platform::winError(platform::kErrSuccess);
    const std::filesystem::path workFolder = gameFolder / ".vintrel";
    result.lockPath = workFolder / "lock";

    std::error_code ec;
    // Checked first because create_directories would also create a missing game folder.
    if (!std::filesystem::is_directory(gameFolder, ec) || ec) {
        result.error = platform::winError(platform::kErrPathNotFound);
        return result;
    }
    std::filesystem::create_directories(workFolder, ec);
    if (ec) {
        result.error = ec.category() == std::generic_category() ? platform::errorFromErrno(ec.value()) : ec;
        return result;
    }

    platform::FileLock handle = platform::FileLock::tryAcquire(result.lockPath, ec);
    if (!handle.held()) {
        result.error = ec;
        if (ec == platform::winError(platform::kErrSharingViolation)) {
            result.kind = kHeldElsewhere;
            // The holder may not have written its content yet, or may be gone by now; holderKnown
            // then stays false and the kind is still kHeldElsewhere.
            const Holder holder = readHolder(result.lockPath);
            result.holderKnown = holder.known;
            result.holderPid = holder.pid;
            result.holderStarted = holder.started;
            result.holderProgram = holder.program;
        }
        return result;
    }

    // The lock is held by the descriptor whatever the content: a failed write
    // only leaves other windows without a named holder.
    (void)handle.replaceContent(
        holderText(platform::currentProcessId(), platform::utf8OfPath(programPath()), nowLocalIso()));
    lock = std::make_unique<Lock>(std::move(handle), result.lockPath);
    result.kind = kAcquired;
    return result;
}

Holder readHolder(const std::filesystem::path& lockPath) {
    Holder holder;
    int err = 0;
    platform::UniqueFd fd = platform::openPath(lockPath, platform::Open::read | platform::Open::nonBlocking, err);
    if (!fd) return holder;
    char buffer[4096];
    // A single read: content beyond 4096 bytes is cut off, no longer parses and gives an unknown
    // holder.
    const std::int64_t n = platform::readSome(fd.get(), buffer, sizeof buffer);
    fd.reset();
    if (n <= 0) return holder;

    // With exceptions off, broken JSON gives a discarded value, which is not an object.
    const nlohmann::json doc = nlohmann::json::parse(buffer, buffer + n, nullptr, false);
    if (!doc.is_object()) return holder;
    const auto pid = doc.find("pid");
    if (pid == doc.end() || !pid->is_number_unsigned()) return holder;
    const auto value = pid->get<std::uint64_t>();
    // Refused, not truncated: 4294967296 would otherwise become pid 0.
    if (value > std::numeric_limits<std::uint32_t>::max()) return holder;
    holder.pid = static_cast<std::uint32_t>(value);
    if (const auto started = doc.find("started"); started != doc.end() && started->is_string())
        holder.started = started->get<std::string>();
    if (const auto program = doc.find("program"); program != doc.end() && program->is_string())
        holder.program = program->get<std::string>();
    // A valid pid is enough; started and program may stay empty.
    holder.known = true;
    return holder;
}

std::string describe(const Result& result) {
    if (result.kind == kHeldElsewhere) {
        std::string text = trUtf8(
            "Another Vintrel window is changing this game folder right now. Wait until it has "
            "finished, or close it, and try again.");
        // Pid 4242 without a start time gives " (process 4242)".
        if (result.holderKnown) {
            text += " (" + trUtf8("process") + " " + std::to_string(result.holderPid);
            if (!result.holderStarted.empty()) text += ", " + trUtf8("started") + " " + result.holderStarted;
            text += ")";
        }
        return text;
    }
    if (result.kind == kFailed) {
        return trUtf8("Could not lock the game folder for changes: ") + platform::utf8OfPath(result.lockPath) + ": " +
               result.error.message() + " (" + trUtf8("Windows error") + " " +
               std::to_string(platform::toWinError(result.error)) + ")";
    }
    return {};
}

}  // namespace gamelock
