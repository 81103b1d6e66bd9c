// Reading and judging the journal files of a transaction, listing the journal
// folder, and the status text of a journal. Nothing here changes a file.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <system_error>

#include "foundation/helpers.h"
#include "foundation/message.h"
#include "platform/fd.h"
#include "platform/fs.h"
#include "platform/pathrules.h"
#include "platform/pathtext.h"
#include "txn/canonical_json.h"
#include "txn/journal_cache.h"
#include "txn/journal_checks.h"
#include "txn/journal_read_ahead.h"
#include "txn/plan_files.h"
#include "txn/plan_rules.h"
#include "txn/txengine.h"
#include "txn/txjournal.h"
#include "txn/txregistry.h"

namespace txjournal {

namespace {

constexpr std::uint64_t kReadLimit = 67108864;
// Journals read ahead per batch: an eighth of them within these bounds, so
// that the first batch, waited for, is short, and a long listing starts few
// threads.
constexpr std::size_t kFewestPerBatch = 64, kMostPerBatch = 512;
// The fewest journals worth threads of their own.
constexpr std::size_t kFewJournals = 64;

std::string_view textOf(const fileops::Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The judgement being built for one id.
struct Judge {
    fileops::FileOps& ops;
    const std::filesystem::path& gameFolder;
    JournalInfo info;
    // The open journal folder, when known.
    int folderFd = -1;

    // Turns the judgement into one of damage and moves it out, so the judge must not be used
    // afterwards. The fault path is the plan file's for JournalFile::plan and the state file's for
    // the other values, none included; the plan is reset so that a damaged journal hands out no
    // steps.
    JournalInfo damaged(Damage damage, JournalFile file, std::string message) {
        info.kind = JournalKind::damaged;
        info.damage = damage;
        info.file = file;
        info.message = std::move(message);
        info.faultPath = file == JournalFile::plan ? info.planPath : info.statePath;
        info.plan = txengine::Plan();
        return std::move(info);
    }

    JournalInfo unreadable(JournalFile file, const fileops::Status& status) {
        info.status = status;
        return damaged(Damage::unreadable, file, "the file could not be read");
    }

    // The file's bytes, looked at in place as text.
    fileops::Status read(const std::filesystem::path& path, fileops::Bytes& bytes, std::string_view& text) {
        fileops::Status status = folderFd >= 0
                                     ? ops.readFileAt(folderFd, platform::utf8OfPath(path.filename()).c_str(), path, kReadLimit, bytes)
                                     : ops.readFile(path, kReadLimit, bytes);
        text = status ? textOf(bytes) : std::string_view();
        return status;
    }

    // The file read and its canonical form checked; on failure to read, the
    // judgement.
    bool load(JournalFile file, const std::filesystem::path& path, const std::string& kind, ReadResult& result,
              Json& inner, std::string& checksum, JournalInfo& failed) {
        // Two kinds of failure leave by different ways: a failed read returns false with failed
        // filled in, while bytes that are not canonical return true with a result that is not ok.
        // Callers have to test both.
        fileops::Bytes bytes;
        std::string_view text;
        if (auto status = read(path, bytes, text); !status) {
            failed = unreadable(file, status);
            return false;
        }
        result = loadCanonical(text, kind, inner, checksum);
        return true;
    }

    JournalInfo judgePending(const txengine::Plan* plan, const std::string& checksum, bool planPresent,
                             const fileops::FileInfo& pendingState);
};

// Returns an empty text when the folder marks agree with the transaction's state, with each other
// and with the steps, else a message for the first thing that does not. Runs on the merged plan,
// as the marks it looks at come from the state file.
std::string checkFolders(const txengine::Plan& plan) {
    using txengine::StepType;
    if (!plan.hasFolderList) return plan.dirs.empty() ? std::string() : "a journal without a folder list has folders";
    std::map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < plan.dirs.size(); ++i) index[toLower(plan.dirs[i].path)] = i;
    const TxState state = plan.state;
    for (const auto& dir : plan.dirs) {
        // Volume and index both 0 count as no identity, which is what a folder not yet done, or no
        // longer done, must show.
        if (dir.mark != FolderMark::done && (dir.volume != 0 || dir.index != 0))
            return "a folder that is not done has an identity";
        if ((dir.mark == FolderMark::removed || dir.mark == FolderMark::left) && state != TxState::rollingBack &&
            state != TxState::rolledBack && state != TxState::blocked && state != TxState::overrideAccepted)
            return "a folder is marked as rolled back although the transaction is not being rolled back";
        // Together with the next test this ties marks to progress: in planned and staging each
        // folder must be pending, in verifying and committed each must be done.
        if (dir.mark != FolderMark::pending && (state == TxState::planned || state == TxState::staging))
            return "a folder is marked although nothing has been applied";
        if (dir.mark != FolderMark::done && (state == TxState::verifying || state == TxState::committed))
            return "the transaction is past applying although a folder is not done";
        // Only the nearest parent is looked up: for a/b/c that is a/b. Its own turn in the loop
        // checks a/b against a, so a chain is covered link by link; a parent outside the list is
        // not judged.
        if (dir.mark == FolderMark::intent || dir.mark == FolderMark::done) {
            const std::string lower = toLower(dir.path);
            const std::size_t slash = lower.rfind('/');
            if (slash != std::string::npos) {
                const auto parent = index.find(lower.substr(0, slash));
                if (parent != index.end() && plan.dirs[parent->second].mark == FolderMark::pending)
                    return "a folder is marked before the folder it lies in";
            }
        }
    }
    for (const auto& step : plan.steps) {
        // These steps have no new file in place that would need its folder: a removal brings none,
        // a pending one has not been moved, and a restored one has been taken back.
        if (step.type == StepType::remove || step.newMark == Mark::pending || step.restoreMark == Mark::done)
            continue;
        const std::string lower = toLower(step.path);
        // Looks at every folder above the file: for a/b/c.txt first a/b, then a. The test slash >
        // 0 is needed since slash - 1 would wrap to npos at 0 and the search would start again
        // from the end.
        for (std::size_t slash = lower.rfind('/'); slash != std::string::npos && slash > 0;
             slash = lower.rfind('/', slash - 1)) {
            const auto it = index.find(lower.substr(0, slash));
            if (it != index.end() && plan.dirs[it->second].mark != FolderMark::done)
                return "a file is marked as moved into a folder that is not done";
        }
    }
    return {};
}

// Each step has three letters in the order backup, new, restore, starting at `at`: step 2 reads
// letters 6, 7 and 8. The caller must have checked the length of marks. A letter other than p, i
// or d leaves the mark as the plan had it.
void mergeMarks(txengine::Step& step, const std::string& marks, std::size_t at) {
    auto merge = [](Mark& mark, char letter) {
        if (letter == 'p') mark = Mark::pending;
        else if (letter == 'i') mark = Mark::intent;
        else if (letter == 'd') mark = Mark::done;
    };
    merge(step.backupMark, marks[at]);
    merge(step.newMark, marks[at + 1]);
    merge(step.restoreMark, marks[at + 2]);
}

// Whether the pending state file proves that the transaction never started.
bool provesNeverStarted(const StateRecord& state, const txengine::Plan* plan, const std::string& checksum) {
    // With a plan at hand the pending state must name its checksum and match its number of steps
    // and folders and its format; without one only the state's own contents are weighed.
    if (plan) {
        if (toLower(state.plan) != toLower(checksum)) return false;
        if (state.marks.size() != plan->steps.size() * 3 || state.dirs.size() != plan->dirs.size() ||
            state.format != plan->format)
            return false;
    }
    // The proof asks for the first sequence number, the planned state and nothing but pending
    // marks; a single i or d among the letters refuses it.
    if (state.seq != 1 || state.state != TxState::planned) return false;
    for (char c : state.marks)
        if (c != 'p') return false;
    for (const auto& dir : state.dirs)
        if (dir.mark != FolderMark::pending) return false;
    return true;
}

// Decides what a journal without a state file, or without either file, is. It asks in turn whether
// the pending state file shows a start, whether the backup folder holds files, and, when a plan
// could be read, whether the game folder still matches it. Each answer against ends in damage;
// neverStarted is reached only past all of them.
JournalInfo Judge::judgePending(const txengine::Plan* plan, const std::string& checksum, bool planPresent,
                                const fileops::FileInfo& pendingState) {
    bool proven = false;
    if (pendingState.exists) {
        if (pendingState.isFolder)
            return damaged(Damage::unproven, JournalFile::none, "a folder is in the place of the pending state file");
        const std::filesystem::path pendingPath = withNewSuffix(info.statePath);
        fileops::Bytes bytes;
        std::string_view text;
        // A file that cannot be read ends the judgement, unlike one that reads but is not a valid
        // record: that proves nothing either way and leaves proven false.
        if (auto status = read(pendingPath, bytes, text); !status) return unreadable(JournalFile::state, status);
        Json inner;
        std::string sum;
        StateRecord state;
        if (loadCanonical(text, "state", inner, sum).ok() && readState(inner, info.id, state).ok()) {
            if (!provesNeverStarted(state, plan, checksum)) {
                if (planPresent)
                    return damaged(Damage::stateMissing, JournalFile::state,
                                   "the plan file exists but the state file is missing");
                return damaged(Damage::unproven, JournalFile::none,
                               "the pending state file shows that the transaction had started");
            }
            proven = true;
        }
    }
    // Past this point either the pending state gave its proof or there is no plan file.
    if (!proven && planPresent)
        return damaged(Damage::stateMissing, JournalFile::state, "the plan file exists but the state file is missing");

    bool holds = false;
    if (auto status = txregistry::folderHoldsFiles(ops, backupFolder(gameFolder, info.id), holds); !status)
        return unreadable(JournalFile::none, status);
    if (holds) return damaged(Damage::unproven, JournalFile::none, "files exist in the transaction's backup folder");
    if (plan) {
        bool untouched = false;
        if (auto status = isUntouched(ops, gameFolder, *plan, untouched); !status)
            return unreadable(JournalFile::none, status);
        if (!untouched)
            return damaged(Damage::unproven, JournalFile::none, "the game folder is not in the state the plan started from");
    }
    info.kind = JournalKind::neverStarted;
    return std::move(info);
}

}  // namespace

JournalInfo Journal::open(fileops::FileOps& ops, const std::filesystem::path& gameFolder, const std::string& id) {
    return open(ops, gameFolder, id, Known{});
}

// Judges one journal: the plan file, then the state file, then whether the two belong together,
// and last the state's marks merged into the plan. A failed check at any stage returns at once as
// damage. With no plan file, a state file is damage, pending files go to judgePending, and with
// nothing found info is returned as it was set up.
JournalInfo Journal::open(fileops::FileOps& ops, const std::filesystem::path& gameFolder, const std::string& id,
                          const Known& known) {
    Judge judge{ops, gameFolder, JournalInfo{}};
    judge.folderFd = known.folderFd;
    JournalInfo& info = judge.info;
    info.id = id;
    // An id that breaks the rule never becomes part of a path.
    const bool validId = isValidId(id);
    // Work read ahead counts only when both files were read whole, the caller vouches for plain
    // files and the id is valid; otherwise the files are read here as if there were none. What is
    // used is moved out, so a ReadAhead serves one judgement.
    ReadAhead* const ahead = known.ahead && known.ahead->ready && known.plainFiles && validId ? known.ahead : nullptr;
    if (ahead) {
        info.planPath = std::move(ahead->planPath);
        info.statePath = std::move(ahead->statePath);
        info.faultPath = std::move(ahead->faultPath);
    } else {
        // damaged below copies one of these paths into the fault path, so they are filled in even
        // for an id that is refused.
        const std::string safeId = validId ? id : std::string("invalid");
        info.planPath = txjournal::planPath(gameFolder, safeId);
        info.statePath = txjournal::statePath(gameFolder, safeId);
        info.faultPath = info.statePath;
    }
    if (!validId) return judge.damaged(Damage::content, JournalFile::none, "not a valid journal id");

    fileops::FileInfo planInfo, stateInfo, pendingPlan, pendingState;
    if (known.plainFiles) {
        // Only whether each exists and is a folder is asked below.
        planInfo.exists = true;
        stateInfo.exists = true;
    } else {
        // A failed look is not taken for a missing file: it is reported as unreadable, so that it
        // cannot pass for a journal that never started.
        if (auto status = ops.stat(info.planPath, planInfo); !status)
            return judge.unreadable(JournalFile::plan, status);
        if (auto status = ops.stat(info.statePath, stateInfo); !status)
            return judge.unreadable(JournalFile::state, status);
        if (auto status = ops.stat(withNewSuffix(info.planPath), pendingPlan); !status)
            return judge.unreadable(JournalFile::plan, status);
        if (auto status = ops.stat(withNewSuffix(info.statePath), pendingState); !status)
            return judge.unreadable(JournalFile::state, status);
    }
    info.pendingFound = pendingPlan.exists || pendingState.exists;

    if (planInfo.exists) {
        if (planInfo.isFolder)
            return judge.damaged(Damage::content, JournalFile::plan, "a folder is in the place of the plan file");
        JournalInfo failed;
        std::string checksum;
        ReadResult result;
        txengine::Plan plan;
        if (ahead) {
            result = std::move(ahead->planRead);
            if (result.ok()) {
                checksum = std::move(ahead->planSum);
                plan = std::move(ahead->plan);
                result = checkPlanMembers(gameFolder, plan, known.looks);
            }
        } else {
            Json inner;
            if (!judge.load(JournalFile::plan, info.planPath, "plan", result, inner, checksum, failed)) return failed;
            if (result.ok()) result = readPlan(inner, id, gameFolder, plan, known.looks);
        }
        // The cast needs both enumerations to give the same number to the same damage.
        if (!result.ok()) return judge.damaged(static_cast<Damage>(result.damage), JournalFile::plan, result.detail);
        info.planChecksum = checksum;

        // A plan without a state file may be a transaction cut off before it began, so the pending
        // state file gets a say before this is called damage.
        if (!stateInfo.exists) return judge.judgePending(&plan, checksum, true, pendingState);
        if (stateInfo.isFolder)
            return judge.damaged(Damage::content, JournalFile::state, "a folder is in the place of the state file");
        StateRecord state;
        if (ahead) {
            result = std::move(ahead->stateRead);
            if (result.ok()) state = std::move(ahead->state);
        } else {
            Json stateInner;
            std::string stateSum;
            if (!judge.load(JournalFile::state, info.statePath, "state", result, stateInner, stateSum, failed))
                return failed;
            if (result.ok()) result = readState(stateInner, id, state);
        }
        if (!result.ok()) return judge.damaged(static_cast<Damage>(result.damage), JournalFile::state, result.detail);

        // These comparisons come before the merge because it indexes the state's marks and folders
        // by the plan's: 4 steps need exactly 12 letters.
        if (toLower(state.plan) != toLower(checksum))
            return judge.damaged(Damage::mismatch, JournalFile::state, "the state file belongs to another plan");
        if (state.marks.size() != plan.steps.size() * 3)
            return judge.damaged(Damage::mismatch, JournalFile::state,
                                 "the state file does not have one set of marks per step");
        if (state.format != plan.format)
            return judge.damaged(Damage::mismatch, JournalFile::state, "the state file has another format than the plan");
        if (state.dirs.size() != plan.dirs.size())
            return judge.damaged(Damage::mismatch, JournalFile::state, "the state file does not have one mark per folder");
        for (std::size_t i = 0; i < plan.dirs.size(); ++i) {
            plan.dirs[i].mark = state.dirs[i].mark;
            plan.dirs[i].volume = state.dirs[i].volume;
            plan.dirs[i].index = state.dirs[i].index;
        }
        for (std::size_t k = 0; k < plan.steps.size(); ++k) mergeMarks(plan.steps[k], state.marks, k * 3);
        plan.state = state.state;
        plan.seq = state.seq;
        for (const auto& step : plan.steps)
            if (!marksFit(step)) return judge.damaged(Damage::content, JournalFile::state, "the marks do not fit the plan");
        if (std::string message = checkFolders(plan); !message.empty())
            return judge.damaged(Damage::content, JournalFile::state, message);
        info.kind = JournalKind::present;
        info.plan = std::move(plan);
        return std::move(info);
    }
    if (stateInfo.exists)
        return judge.damaged(Damage::planMissing, JournalFile::plan, "the state file exists but the plan file is missing");
    if (!info.pendingFound) return std::move(info);

    txengine::Plan pendingPlanRecord;
    std::string pendingChecksum;
    bool havePlan = false;
    // A pending plan is a help, not a requirement: one that is a folder or does not parse is
    // treated as absent, while one that cannot be read is unreadable.
    if (pendingPlan.exists && !pendingPlan.isFolder) {
        fileops::Bytes bytes;
        std::string_view text;
        if (auto status = judge.read(withNewSuffix(info.planPath), bytes, text); !status)
            return judge.unreadable(JournalFile::plan, status);
        Json inner;
        if (loadCanonical(text, "plan", inner, pendingChecksum).ok() &&
            readPlan(inner, id, gameFolder, pendingPlanRecord, known.looks).ok())
            havePlan = true;
    }
    // The checksum goes along only with an accepted plan, since loadCanonical may have filled it
    // in before readPlan refused.
    return judge.judgePending(havePlan ? &pendingPlanRecord : nullptr, havePlan ? pendingChecksum : std::string(),
                              false, pendingState);
}

void readAhead(fileops::FileOps& ops, int folderFd, const std::filesystem::path& folder, std::string_view id,
               ReadAhead& out) {
    // The buffers are used again for later batches, so what an earlier journal left is cleared
    // first, ready included. From here each early return leaves ready false, and Journal::open
    // then reads the files itself.
    out = ReadAhead{};
    out.started = static_cast<long long>(platform::nowNs());
    std::string name(id);
    name += ".plan.json";
    out.planPath = folder / name;
    fileops::Bytes bytes;
    if (!ops.readFileAt(folderFd, name.c_str(), out.planPath, kReadLimit, bytes, &out.planOpened) ||
        !out.planOpened.known)
        return;
    const std::string expectedId(id);
    {
        Json inner;
        out.planRead = loadCanonical(textOf(bytes), "plan", inner, out.planSum);
        if (out.planRead.ok()) out.planRead = readPlanMembers(inner, expectedId, out.plan);
    }
    name.assign(id);
    name += ".state.json";
    out.statePath = folder / name;
    // The state file is opened and read even after a refused plan, because ready and stateOpened
    // stand for both files; only its parsing below is skipped.
    if (!ops.readFileAt(folderFd, name.c_str(), out.statePath, kReadLimit, bytes, &out.stateOpened) ||
        !out.stateOpened.known)
        return;
    out.faultPath = out.statePath;
    if (out.planRead.ok()) {
        Json inner;
        std::string sum;
        out.stateRead = loadCanonical(textOf(bytes), "state", inner, sum);
        if (out.stateRead.ok()) out.stateRead = readState(inner, expectedId, out.state);
    }
    // Says that both files were read, not that they are good: a refused file carries its damage in
    // planRead or stateRead.
    out.ready = true;
}

namespace {

// A journal that could not be read ahead is read again when judged.
void readAheadOrNot(fileops::FileOps& ops, int folderFd, const std::filesystem::path& folder, std::string_view id,
                    ReadAhead& out) {
    // An exception leaving a thread's function would end the process. One caught here only costs
    // the work ahead, as ready is false and the rest of out is then ignored.
    try {
        readAhead(ops, folderFd, folder, id, out);
    } catch (const std::exception&) {
        out.ready = false;
    }
}

}  // namespace

// The batch is an eighth of the ids within bounds: 200 ids give 64, 2400 give 300 and 8000 give
// 512. Batch 0 starts at once when there are workers. folder is kept by reference and ids are
// views, so the caller must keep both the path and the names alive.
ReadAheads::ReadAheads(fileops::FileOps& ops, int folderFd, const std::filesystem::path& folder,
                       std::vector<std::string_view> ids, unsigned workers)
    : ops_(ops),
      folderFd_(folderFd),
      folder_(folder),
      ids_(std::move(ids)),
      workers_(workers),
      batch_(std::clamp(ids_.size() / 8, kFewestPerBatch, kMostPerBatch)) {
    if (workers_ > 0) start(0);
}

// Threads still reading write into buffers_, and destroying a joinable std::thread ends the
// process, so the destructor waits for them.
ReadAheads::~ReadAheads() { join(); }

// At most three: with 8 hardware threads min gives 4, less the reading thread. One thread, or 0
// when the number is unknown, gives no workers, as do fewer than 64 journals.
unsigned ReadAheads::workersFor(std::size_t count) {
    if (count < kFewJournals) return 0;
    const unsigned threads = std::min(std::thread::hardware_concurrency(), 4u);
    return threads > 1 ? threads - 1 : 0;
}

// Must run with no worker active, since it resets next_ and refills a buffer. Even batches use
// buffer 0 and odd ones buffer 1, so reading batch 3 overwrites batch 1 while batch 2 is being
// taken.
void ReadAheads::start(std::size_t batch) {
    const std::size_t first = batch * batch_;
    if (first >= ids_.size()) return;
    const std::size_t count = std::min(batch_, ids_.size() - first);
    std::vector<ReadAhead>& buffer = buffers_[batch % 2];
    buffer.resize(count);
    next_.store(0);
    // fetch_add hands each index to one thread, so no two write the same slot. The buffer got its
    // size before the threads start and keeps it while they run.
    const auto work = [this, &buffer, first, count] {
        for (std::size_t i = next_.fetch_add(1); i < count; i = next_.fetch_add(1))
            readAheadOrNot(ops_, folderFd_, folder_, ids_[first + i], buffer[i]);
    };
    for (unsigned t = 0; t < workers_; ++t) {
        try {
            threads_.emplace_back(work);
        } catch (const std::system_error&) {
            break;
        }
    }
    // With no thread to be had, the batch is read here.
    if (threads_.empty()) work();
}

// Once this returns, all that the workers wrote is visible to the calling thread. Clearing the
// list lets start see whether it got any thread and makes a second join do nothing.
void ReadAheads::join() {
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
}

ReadAhead& ReadAheads::take(std::size_t k) {
    if (workers_ == 0) {
        buffers_[0].resize(1);
        readAheadOrNot(ops_, folderFd_, folder_, ids_[k], buffers_[0][0]);
        return buffers_[0][0];
    }
    const std::size_t batch = k / batch_;
    // On the first journal of a batch, join waits until that batch is read, and only then is the
    // next one started into the other buffer. current_ begins at the largest value, so k = 0
    // counts as a change too. With batches of 64, k = 130 is slot 2 of batch 2, in buffer 0.
    if (batch != current_) {
        join();
        current_ = batch;
        start(batch + 1);
    }
    return buffers_[batch % 2][k % batch_];
}

// Copies each shared journal for callers that want their own. When the listing fails, shared is
// empty and so is out.
fileops::Status listJournals(fileops::FileOps& ops, const std::filesystem::path& gameFolder,
                             std::vector<JournalInfo>& out) {
    out.clear();
    std::vector<std::shared_ptr<const JournalInfo>> shared;
    const fileops::Status status = listJournals(ops, gameFolder, shared);
    out.reserve(shared.size());
    for (const auto& journal : shared) out.push_back(*journal);
    return status;
}

// Gathers the names, groups them into ids, and judges each id once, through the cache when there
// is one. Each failure that is returned comes before the first entry is added, so out is then
// empty.
fileops::Status listJournals(fileops::FileOps& ops, const std::filesystem::path& gameFolder,
                             std::vector<std::shared_ptr<const JournalInfo>>& out) {
    out.clear();
    const std::filesystem::path folder = journalFolder(gameFolder);
    fileops::FileInfo info;
    if (auto status = ops.stat(folder, info); !status) return status;
    if (!info.exists) return fileops::Status::ok();
    if (!info.isFolder) return journalError(Errc::damaged, folder);
    // Journals written through a link would land, and be judged, wherever it
    // points.
    fileops::FileIdentity identity;
    if (auto status = ops.identity(folder, identity); !status) return status;
    if (identity.isReparsePoint) return txengine::engineError(txengine::Errc::linkToOtherPlace, folder);
    // Through the program's own file layer the folder is read by name alone
    // and kept judgements are checked against it; any other layer lists it
    // with its own calls and judges every journal afresh.
    JournalCache* cache = JournalCache::forFolder(ops, gameFolder);
    platform::UniqueFd folderFd;
    std::string buffer;
    std::vector<std::string_view> names;
    std::vector<fileops::DirEntry> entries;
    if (cache) {
        int err = 0;
        folderFd = platform::openPath(folder, platform::Open::read | platform::Open::folder | platform::Open::noFollow, err);
        if (!folderFd || !JournalCache::listNames(folderFd.get(), buffer, names)) cache = nullptr;
    }
    if (!cache) {
        if (auto status = ops.listFolder(folder, entries); !status) return status;
        // listNames may have left some names behind. From here the names, and the ids cut from
        // them, are views into buffer or entries, which have to outlive the judging.
        names.clear();
        names.reserve(entries.size());
        for (const auto& entry : entries) names.emplace_back(entry.name);
    }

    static const std::string kEndings[] = {".plan.json.new", ".state.json.new", ".plan.json", ".state.json"};
    // Each journal file's id (a view into the names) and which file it is:
    // 0 or 1 a pending ".new" file, 2 the plan file, 3 the state file.
    std::vector<std::pair<std::string_view, std::size_t>> files;
    files.reserve(names.size());
    auto stray = [&](std::string_view name) {
        JournalInfo journal;
        journal.kind = JournalKind::damaged;
        journal.damage = Damage::content;
        journal.message = "a file in the journal folder is not a journal";
        journal.id = std::string(name);
        journal.faultPath = folder / journal.id;
        out.push_back(std::make_shared<const JournalInfo>(std::move(journal)));
    };
    for (const std::string_view name : names) {
        bool matched = false;
        for (std::size_t e = 0; e < 4; ++e) {
            const std::string& ending = kEndings[e];
            if (name.size() < ending.size() || name.compare(name.size() - ending.size(), ending.size(), ending) != 0)
                continue;
            matched = true;
            const std::string_view id(name.data(), name.size() - ending.size());
            if (!isValidId(id)) {
                stray(name);
                break;
            }
            files.emplace_back(id, e);
            break;
        }
        if (matched) continue;
        auto endsWith = [&](const std::string& ending) {
            return name.size() > ending.size() &&
                   name.compare(name.size() - ending.size(), ending.size(), ending) == 0;
        };
        if (endsWith(".json") || endsWith(".json.new")) stray(name);
    }
    // The ids, highest first, with what the listing showed of each.
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::pair<std::string_view, JournalCache::Listed>> ids;
    ids.reserve(files.size() / 2 + 1);
    for (const auto& [id, e] : files) {
        if (ids.empty() || ids.back().first != id) ids.emplace_back(id, JournalCache::Listed{});
        JournalCache::Listed& listed = ids.back().second;
        if (e < 2) listed.pending = true;
        else if (e == 2) listed.plan = true;
        else listed.state = true;
    }
    out.reserve(out.size() + ids.size());
    if (cache) {
        // The plans of this listing are checked against the game folder as
        // it stands now: each path on disk is looked at once for all of them.
        GameFolderLooks looks(gameFolder);
        // Held until the journals are judged and endReading is done, so that two listings do not
        // use the cache at once.
        std::lock_guard<std::mutex> kept(cache->mutex());
        cache->startReading(gameFolder, folderFd.get());
        cache->restoreListed(gameFolder, folderFd.get(), ids);
        // The journals to be judged afresh (every one at the first reading
        // in a process) have both files read ahead, a long listing's on a
        // few threads; they are judged here one after the other, in order.
        std::vector<char> fresh(ids.size(), 0);
        std::vector<std::string_view> freshIds;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            if (!cache->wantsReadAhead(ids[i].first, ids[i].second)) continue;
            fresh[i] = 1;
            freshIds.push_back(ids[i].first);
        }
        // A test's hook on the reads sees them on the reading thread alone.
        const bool hooked = static_cast<bool>(static_cast<fileops::WindowsFileOps&>(ops).readPieceHook);
        // Worked out before freshIds is moved away on the next line.
        const unsigned workers = hooked ? 0 : ReadAheads::workersFor(freshIds.size());
        ReadAheads ahead(ops, folderFd.get(), folder, std::move(freshIds), workers);
        std::size_t taken = 0;
        // take wants its numbers one by one, so taken counts only the fresh journals: with 0, 2
        // and 3 of five fresh, they take 0, 1 and 2.
        for (std::size_t i = 0; i < ids.size(); ++i)
            out.push_back(cache->open(ops, gameFolder, ids[i].first, folderFd.get(), ids[i].second, looks,
                                      fresh[i] ? &ahead.take(taken++) : nullptr));
        cache->endReading(gameFolder);
    } else {
        for (const auto& entry : ids)
            out.push_back(std::make_shared<const JournalInfo>(Journal::open(ops, gameFolder, std::string(entry.first))));
    }
    // Highest id first (ids are unique: a stray's name is no valid id).
    const auto higher = [](const auto& a, const auto& b) { return a->id > b->id; };
    // Strays were added before the journals, so a listing with strays may be out of order; one
    // without is already sorted and skips this.
    if (!std::is_sorted(out.begin(), out.end(), higher)) std::stable_sort(out.begin(), out.end(), higher);
    return fileops::Status::ok();
}

bool listOneJournal(fileops::FileOps& ops, const std::filesystem::path& gameFolder, std::string_view id,
                    std::shared_ptr<const JournalInfo>& out) {
    out.reset();
    // False means that the question could not be answered here; true with an empty out means that
    // no file of this id exists.
    if (!JournalCache::forFolder(ops, gameFolder) || !isValidId(id)) return false;
    const std::filesystem::path folder = journalFolder(gameFolder);
    int err = 0;
    const platform::UniqueFd folderFd =
        platform::openPath(folder, platform::Open::read | platform::Open::folder | platform::Open::noFollow, err);
    if (!folderFd) return false;
    // A listing shows a name whatever it names.
    bool listed = false;
    std::string name;
    for (const char* ending : {".plan.json", ".state.json", ".plan.json.new", ".state.json.new"}) {
        name.assign(id).append(ending);
        platform::FileStatus st;
        err = platform::statAt(folderFd.get(), name, st, platform::Follow::no);
        if (err == 0) {
            listed = true;
            break;
        }
        // Only a missing name lets the search go on: with any other error it is not known whether
        // the file is there.
        if (err != ENOENT) return false;
    }
    if (listed) out = std::make_shared<const JournalInfo>(Journal::open(ops, gameFolder, std::string(id)));
    return true;
}

std::string describeJournal(const JournalInfo& info) {
    const std::string path = platform::toDisplayUtf8(info.faultPath.string());
    // Kinds without a plan are answered here by path; only a present journal goes on to the second
    // switch, which needs the plan's state and name.
    switch (info.kind) {
        case JournalKind::none: return trUtf8("No transaction journal: ") + path;
        case JournalKind::neverStarted:
            return trUtf8("A transaction was prepared but never started; nothing was changed: ") + path;
        case JournalKind::damaged: {
            std::string text = trUtf8(
                                   "The transaction journal is damaged and was left untouched. No changes are "
                                   "allowed until it has been dealt with: ") +
                               path;
            if (info.damage == Damage::unreadable) text += " - " + fileops::describe(info.status);
            else text += " (" + damageName(info.damage) + ")";
            return text;
        }
        case JournalKind::present: break;
    }
    switch (info.plan.state) {
        case TxState::committed: return trUtf8("Completed: ") + info.plan.name;
        case TxState::rolledBack: return trUtf8("Undone, the previous state was restored: ") + info.plan.name;
        case TxState::blocked:
            return trUtf8("Could not be restored. No changes are allowed until this is resolved: ") + info.plan.name;
        case TxState::overrideAccepted:
            return trUtf8("Not restored - the block was lifted manually: ") + info.plan.name;
        default: return trUtf8("Interrupted and waiting to be restored: ") + info.plan.name;
    }
}

}  // namespace txjournal
