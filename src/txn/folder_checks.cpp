// Folder checks and the space estimate: six checks run before a transaction
// creates its journal, the free-space rule, and the swap of one journal step
// with the proof that the folders on its way are the recorded ones.
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "foundation/message.h"
#include "foundation/sha256.h"
#include "platform/pathrules.h"
#include "platform/winerror.h"
#include "txn/journal_checks.h"
#include "txn/path_policy.h"
#include "txn/txengine.h"

namespace txengine {

namespace {

// The largest 64-bit value, which stands for "too much to count" once a sum or product no longer
// fits.
constexpr std::uint64_t kMax = ~std::uint64_t{0};
constexpr std::uint64_t kReserveFloor = 67108864;  // 64 MiB

// Unsigned arithmetic that sticks at the largest value and remembers it.
struct Saturating {
    // Set by the first result that does not fit and not cleared again, so one instance can carry a
    // whole chain of sums and be asked once at the end.
    bool overflow = false;
    std::uint64_t add(std::uint64_t a, std::uint64_t b) {
        std::uint64_t r;
        // The builtin returns true when the exact result does not fit the type of r. The wrapped
        // value left in r is then dropped.
        if (__builtin_add_overflow(a, b, &r)) {
            overflow = true;
            return kMax;
        }
        return r;
    }
    std::uint64_t mul(std::uint64_t a, std::uint64_t b) {
        std::uint64_t r;
        if (__builtin_mul_overflow(a, b, &r)) {
            overflow = true;
            return kMax;
        }
        return r;
    }
};


std::string decimal(std::uint64_t value) { return std::to_string(value); }

}  // namespace

std::string utf8Path(const Path& path) { return path.empty() ? std::string() : path.string(); }

// Adds a failed line whose text is the message followed by the description of the status. With an
// empty message the description stands alone, and with an ok status the message does. The status
// is also kept on the line, because checkFolder reads it to decide whether asking again could
// help: a line added with Status::ok() rules out a retry.
void addProblem(CheckReport& report, std::int32_t kind, const Path& path, const std::string& message,
                const Status& status) {
    CheckProblem line;
    line.kind = kind;
    line.ok = false;
    line.path = path;
    line.message = message;
    line.status = status;
    if (!status.isOk()) {
        if (!line.message.empty()) line.message += ' ';
        line.message += fileops::describe(status);
    }
    report.problems.push_back(std::move(line));
}

void addPassed(CheckReport& report, std::int32_t kind) {
    CheckProblem line;
    line.kind = kind;
    line.ok = true;
    report.problems.push_back(std::move(line));
}

// Any code of the procguard category counts as busy, but of the Windows codes just the sharing and
// lock violations do. A Windows error such as access denied is therefore not busy.
bool isBusy(const Status& status) {
    if (status.isOk()) return false;
    if (status.code.category() == procguard::category()) return true;
    if (status.code.category() != platform::windowsCategory()) return false;
    return status.code.value() == platform::kErrSharingViolation || status.code.value() == platform::kErrLockViolation;
}

// Adds up the bytes a plan needs: new file contents, file system records, journal, register and a
// reserve. All arithmetic that could grow too large goes through one Saturating, so a plan with
// absurd sizes yields a huge total and the overflow flag, not a small wrapped number.
SpaceEstimate estimateSpace(const Plan& plan, std::uint64_t clusterSize, std::uint64_t registerSize,
                            bool stagedWritten) {
    Saturating s;
    // The caller passes 0 when the drive could not be read. The fallback keeps the estimate usable
    // and the divisions below from dividing by zero.
    const std::uint64_t c = clusterSize == 0 ? 4096 : clusterSize;
    const std::uint64_t steps = plan.steps.size();
    const std::uint64_t folders = plan.dirs.size();
    std::uint64_t d = 0, l = 0, places = 0;
    for (const Step& step : plan.steps) {
        if (step.type != StepType::remove) {
            // afterSize rounded up to whole clusters
            const std::uint64_t clusters = step.afterSize / c + (step.afterSize % c ? 1 : 0);
            // With 4096-byte clusters, a file of 10000 bytes takes 3 clusters and counts as 12288
            // bytes, while an empty file counts as 0. Steps that remove a file add nothing here.
            d = s.add(d, s.mul(clusters, c));
        }
        l = s.add(l, step.path.size());
        l = s.add(l, step.staged.size());
        l = s.add(l, step.backup.size());
        places = s.add(places, step.place.size());
    }
    for (const PlanFolder& folder : plan.dirs) l = s.add(l, folder.path.size());
    const std::uint64_t e = s.mul(48, places);

    SpaceEstimate out;
    // Contents already staged are on the drive and need no further room. The reserve below is
    // still taken from d, so it does not shrink once staging is done.
    out.data = stagedWritten ? 0 : d;
    // One cluster is counted for each folder and four for each step.
    out.metadata = s.add(s.mul(c, folders), s.mul(s.mul(4, c), steps));
    // Worked example: one step, one folder, 100 bytes of path text in all and 2 recorded places
    // give 600 + 512 + 96 + 1024 + 128 + 512 = 2872 bytes, which the doubling below turns into
    // 5744. The 512 bytes per step are counted twice on purpose of the sum, so removing one of the
    // two lines lowers the estimate.
    std::uint64_t journal = s.mul(6, l);
    journal = s.add(journal, s.mul(512, steps));
    journal = s.add(journal, e);
    journal = s.add(journal, 1024);
    journal = s.add(journal, s.mul(128, folders));
    journal = s.add(journal, s.mul(512, steps));
    out.journalBytes = s.mul(2, journal);
    out.registerBytes = s.add(s.mul(2, registerSize), 4096);
    const std::uint64_t twentieth = d / 20;
    // The floor holds until the data passes 1342177280 bytes (20 times 64 MiB). For 2 GiB of new
    // data the reserve is 107374182 bytes.
    out.reserve = twentieth > kReserveFloor ? twentieth : kReserveFloor;
    std::uint64_t total = s.add(out.data, out.metadata);
    total = s.add(total, out.journalBytes);
    total = s.add(total, out.registerBytes);
    total = s.add(total, out.reserve);
    out.total = total;
    // The total alone cannot tell a stuck sum from a real one, so the flag goes out with it and
    // check 3 refuses on it.
    out.overflow = s.overflow;
    return out;
}

Status Engine::checkFolder(const Plan& plan, CheckReport& report) {
    // Only a refusal whose every reason is a sharing or lock violation is
    // asked again: a running program, a changed file or a full drive stays as
    // it is for longer than this, and is told at once. The pauses add up to
    // about a third of a second, as a refused replace waits for its target.
    const auto onlyInUse = [&] {
        // Stays false when the report has no failed line, as after an early return of
        // checkFolderOnce. Such an error is then returned without a retry.
        bool any = false;
        for (const CheckProblem& line : report.problems) {
            if (line.ok) continue;
            // The category is tested besides isBusy because isBusy also accepts procguard codes,
            // which are not worth a short wait. One line of another kind is enough to give up,
            // since the refusal would stand even if the file were released.
            if (line.status.isOk() || line.status.code.category() != platform::windowsCategory() ||
                !isBusy(line.status))
                return false;
            any = true;
        }
        return any;
    };
    Status st = checkFolderOnce(plan, report);
    // At most six attempts are made, with pauses of 300 milliseconds in all. The result of the
    // last attempt is returned as it is.
    for (const int pause : {10, 20, 40, 80, 150}) {
        if (st || !onlyInUse()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        // The whole set runs again, not just the check that failed, because anything may have
        // changed during the pause. The report is started afresh, so lines of earlier attempts do
        // not pile up.
        st = checkFolderOnce(plan, report);
    }
    return st;
}

// An error in the three tests at the top returns at once with an empty report. After that all six
// checks run even if one fails, so that the report can name everything that stands in the way, and
// the result is decided from its lines at the end.
Status Engine::checkFolderOnce(const Plan& plan, CheckReport& report) {
    report = CheckReport{};
    if (Status st = refreshStatus(); !st) return st;
    if (state_ != ready) return engineError(Errc::notReady, gameFolder_);
    if (Status st = checkPlanConsistency(plan); !st) return st;

    // 0. Running programs.
    {
        procguard::Guard guard(gameFolder_, processLister_);
        guard.readUserList(procguard::userListPath(gameFolder_));
        const procguard::Result found = guard.findBlocking();
        if (found.status != procguard::kNothingBlocks) {
            addProblem(report, 0, Path(), procguard::describe(found), Status::ok());
        } else {
            addPassed(report, 0);
        }
    }

    // 1. The drive.
    std::uint64_t clusterSize = 0;
    {
        fileops::VolumeInfo volume;
        Status st = files_.volumeInfo(gameFolder_, volume);
        const std::string folderText = utf8Path(gameFolder_);
        if (!st) {
            addProblem(report, 1, gameFolder_, std::string(), st);
        } else {
            // Stays 0 if the drive cannot be read. The space check further down still runs then,
            // with the fallback cluster size of estimateSpace.
            clusterSize = volume.clusterSize;
            checkedClusterSize_ = clusterSize;
            if (volume.fileSystem != "NTFS") {
                addProblem(report, 1, gameFolder_,
                           trUtf8("The game folder is on a drive that is not NTFS. Changes cannot be made safely "
                                  "there: ") +
                               folderText,
                           Status::ok());
            } else if (volume.driveKind != 0) {
                addProblem(report, 1, gameFolder_,
                           trUtf8("The game folder is on a network or removable drive. Changes cannot be made "
                                  "safely there: ") +
                               folderText,
                           Status::ok());
            } else if (volume.readOnly) {
                addProblem(report, 1, gameFolder_,
                           trUtf8("The drive with the game folder is read-only: ") + folderText, Status::ok());
            } else {
                addPassed(report, 1);
            }
        }
    }

    // 2. The staged and backup files stay on the game file's drive.
    {
        bool problem = false;
        // The drive of a path that does not exist yet is that of its nearest
        // existing folder. The staged and backup files of a plan lie in a few
        // folders that mostly do not exist yet, so each folder is looked at
        // once here and the drive is asked of the nearest one that exists,
        // instead of walking up from every file again. When the file's own
        // folder exists, or a folder cannot be looked at, the file itself is
        // asked about.
        std::map<Path, bool> folderExists;
        // Returns the path to ask about in place of the file. If a/b is missing and a exists,
        // a/b/x is answered with a; if a/b exists, with a/b/x itself. Each folder's answer is kept
        // in folderExists, so files that share folders cost one look per folder.
        const auto driveProbe = [&](const Path& file) {
            Path folder = file.parent_path();
            while (!folder.empty()) {
                auto known = folderExists.find(folder);
                if (known == folderExists.end()) {
                    fileops::FileInfo info;
                    if (!files_.stat(folder, info)) return file;
                    known = folderExists.emplace(folder, info.exists).first;
                }
                if (known->second) return folder == file.parent_path() ? file : folder;
                const Path parent = folder.parent_path();
                // The parent of a drive root is the root itself, so without this test the loop
                // would not end when even the root is missing.
                if (parent == folder) break;
                folder = parent;
            }
            return file;
        };
        for (const Step& step : plan.steps) {
            const Path target = join(step.path);
            for (const std::string* other : {&step.staged, &step.backup}) {
                // An empty name means that the step has no such file, and joining it would give
                // the game folder instead.
                if (other->empty()) continue;
                bool same = false;
                const Path otherPath = join(*other), probe = driveProbe(otherPath);
                Status st = files_.sameVolume(target, probe, same);
                // A failure is told of the file, as asked of it.
                if (!st && probe != otherPath) st = files_.sameVolume(target, otherPath, same);
                if (!st) {
                    addProblem(report, 2, target, std::string(), st);
                    problem = true;
                } else if (!same) {
                    addProblem(report, 2, target,
                               trUtf8("The file and the tool's working folder are on different drives: ") +
                                   utf8Path(target),
                               Status::ok());
                    problem = true;
                }
            }
        }
        if (!problem) addPassed(report, 2);
    }

    // 3. Free space.
    {
        fileops::FileInfo registerInfo;
        Status st = files_.stat(txregistry::registerPath(gameFolder_), registerInfo);
        // If the size cannot be read, 0 is used just to fill in the estimate for the report. The
        // check itself fails on st below.
        const std::uint64_t registerSize = st && registerInfo.exists ? registerInfo.size : 0;
        // These checks come before staging, so the new contents are counted in full.
        report.estimate = estimateSpace(plan, clusterSize, registerSize, false);
        report.neededBytes = report.estimate.total;
        if (!st) {
            addProblem(report, 3, gameFolder_, std::string(), st);
        } else if (Status fs = files_.freeSpace(gameFolder_ / ".vintrel", report.freeBytes); !fs) {
            addProblem(report, 3, gameFolder_, std::string(), fs);
        } else if (report.estimate.overflow || report.freeBytes < report.neededBytes) {
            // Needed is rounded up and free rounded down, so a shortage shows as two different
            // numbers: 104857601 bytes needed and 104857600 free read as 101 and 100.
            const std::uint64_t needed = report.neededBytes / 1048576 + (report.neededBytes % 1048576 ? 1 : 0);
            const std::uint64_t free = report.freeBytes / 1048576;
            addProblem(report, 3, gameFolder_,
                       trUtf8("Not enough free disk space for the change. Needed (MB): ") + decimal(needed) +
                           trUtf8(", free (MB): ") + decimal(free),
                       Status::ok());
        } else {
            addPassed(report, 3);
        }
    }

    // 4. Nothing changed since the plan was made.
    {
        bool problem = false;
        const auto mustNotExist = [&](const Path& path) {
            fileops::FileInfo info;
            Status st = files_.stat(path, info);
            if (!st) {
                addProblem(report, 4, path, std::string(), st);
                problem = true;
            } else if (info.exists) {
                addProblem(report, 4, path,
                           trUtf8("The file has changed since the change was prepared: ") + utf8Path(path),
                           Status::ok());
                problem = true;
            }
        };
        const auto unchanged = [&](const Path& path, const std::string& sha, std::uint64_t size) {
            FileProblem found;
            // A true result means that a problem was found and described in found, not that the
            // file is unchanged.
            if (checkFileUnchanged(path, sha, size, found)) {
                addProblem(report, 4, found.path, found.message, found.status);
                problem = true;
            }
        };
        for (std::size_t i = 0; i < plan.steps.size(); ++i) {
            const Step& step = plan.steps[i];
            const Path target = join(step.path);
            // A file to be created must not be there yet; a file to be replaced or removed must
            // still have the recorded checksum and size.
            if (step.type == StepType::create) {
                mustNotExist(target);
            } else {
                unchanged(target, step.before, step.beforeSize);
            }
            if (step.type != StepType::remove) {
                // The source is indexed by the step's number, so plan.sources must run in parallel
                // with plan.steps.
                unchanged(plan.sources[i], step.after, step.afterSize);
                mustNotExist(join(step.staged));
            }
            if (step.type != StepType::create) mustNotExist(join(step.backup));
            if (Status st = checkStep(plan, i); !st) {
                // A changed way is told with an ok status, which keeps checkFolder from retrying
                // it. Other errors keep their status, so a sharing violation met here can still be
                // asked again.
                if (isEngineError(st, Errc::wayChanged)) {
                    addProblem(report, 4, st.path,
                               trUtf8("A folder or link on the way to the file has changed since the change was "
                                      "prepared: ") +
                                   utf8Path(st.path),
                               Status::ok());
                } else {
                    addProblem(report, 4, st.path, std::string(), st);
                }
                problem = true;
            }
        }
        if (!problem) addPassed(report, 4);
    }

    // 5. Files in use.
    {
        bool problem = false;
        for (const Step& step : plan.steps) {
            if (step.type == StepType::create) continue;
            const Path target = join(step.path);
            // The status goes into the line along with the text; without it checkFolder could not
            // see that the file was merely in use and would not wait for it.
            if (Status st = files_.checkExclusive(target); !st) {
                addProblem(report, 5, target,
                           trUtf8("The file is in use by another program or is write-protected: ") + utf8Path(target),
                           st);
                problem = true;
            }
        }
        if (!problem) addPassed(report, 5);
    }

    // The first failed line gives the path of the error. A blocking program has no path, so the
    // game folder is named for it.
    for (const CheckProblem& line : report.problems) {
        if (!line.ok) return engineError(Errc::cannotChangeNow, line.path.empty() ? gameFolder_ : line.path);
    }
    return Status::ok();
}

// Notes the identity of the folder that holds a staged or backup file. If the name is empty, or
// the parent is missing or is no plain folder, out stays as it was and the result is still ok, so
// the caller must not take ok as proof that an identity was recorded.
Status Engine::recordFolderIdentity(const std::string& relative, const Path& full, fileops::FileIdentity& out) {
    if (relative.empty()) return Status::ok();
    if (Status st = noLinkOnTheWay(relative); !st) return st;
    fileops::FileIdentity id;
    bool exists = false;
    if (Status st = identityIfExists(files_, full.parent_path(), id, exists); !st) return st;
    if (exists && id.isFolder && !id.isReparsePoint) out = id;
    return Status::ok();
}

// Builds the swap for one step and walks from the game folder down to the file's parent, comparing
// each folder with what the journal recorded. For a/b/x.txt it looks at the game folder, a and
// a/b; the file name is not looked at. The first folders are held against step.place, deeper ones
// against the plan's own folders.
Status Engine::stepSwap(const Plan& journalPlan, const Step& step, fileops::Swap& out) {
    out = txjournal::swapForStep(gameFolder_, step);
    out.checkedMoves = true;
    const std::vector<std::string> components = splitPathComponents(step.path);
    // Without recorded places there is nothing to compare the folders with, so the step is refused
    // instead of being carried out unproved.
    if (step.place.empty()) return engineError(Errc::foldersNotRecorded, out.gamePath);

    const std::size_t recorded = step.place.size();
    Path folder = gameFolder_;
    std::string relative;
    bool complete = true;
    fileops::FileIdentity last;
    for (std::size_t k = 0; k < components.size(); ++k) {
        if (k > 0) {
            folder /= Path(components[k - 1]);
            if (!relative.empty()) relative += '/';
            relative += components[k - 1];
        }
        fileops::FileIdentity id;
        Status st = files_.identity(folder, id);
        // A folder that is not there ends the walk without an error, but then no identity is
        // handed over for the file's parent.
        if (isMissingPath(st)) {
            complete = false;
            break;
        }
        if (!st) return st;
        if (!id.isFolder) return engineError(Errc::wayChanged, folder);
        // place[0] belongs to the game folder itself and place[k] to the folder k levels below it.
        // Volume and index together identify a folder, so one that was swapped for another of the
        // same name is refused.
        if (k < recorded) {
            if (id.isReparsePoint || id.volumeSerial != step.place[k].volume || id.fileIndex != step.place[k].index)
                return engineError(Errc::wayChanged, folder);
        } else {
            // A folder this change created or will create.
            const PlanFolder* entry = nullptr;
            const std::string wanted = platform::asciiUpper(relative);
            for (const PlanFolder& dir : journalPlan.dirs) {
                if (platform::asciiUpper(dir.path) == wanted) entry = &dir;
            }
            // The path comparison folds ASCII letters, so a folder may fail to match by name. It
            // is then looked up by identity, among entries marked done, whose volume and index can
            // be relied on for this.
            if (!entry) {
                for (const PlanFolder& dir : journalPlan.dirs) {
                    if (dir.mark == txjournal::FolderMark::done && dir.volume == id.volumeSerial &&
                        dir.index == id.fileIndex)
                        entry = &dir;
                }
            }
            if (!entry) return engineError(Errc::wayChanged, folder);
            if (id.isReparsePoint) return engineError(Errc::wayChanged, folder);
            // The entry is not marked done, so its volume and index are not used as proof. The
            // walk stops without one.
            if (entry->mark != txjournal::FolderMark::done) {
                complete = false;
                break;
            }
            // Matters for entries found by path: the name is right, but the folder may be a
            // different one from the one this change created.
            if (entry->volume != id.volumeSerial || entry->index != id.fileIndex)
                return engineError(Errc::wayChanged, folder);
        }
        last = id;
    }
    // After a full walk, last is the file's direct parent. After a walk that stopped early it is
    // some folder higher up, which must not be passed off as the parent.
    if (complete) out.gameFolder = last;
    if (Status st = recordFolderIdentity(step.staged, out.newPath, out.newFolder); !st) return st;
    if (Status st = recordFolderIdentity(step.backup, out.backupPath, out.backupFolder); !st) return st;
    return Status::ok();
}

}  // namespace txengine
