#pragma once
// Both files of a journal read, and their canonical form and members checked,
// ahead of its judgement: through the program's own file layer a long listing has its
// journals read on a few threads while the journals before them are judged,
// one after the other, on the reading thread.
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/fileops.h"
#include "txn/canonical_json.h"
#include "txn/tx_records.h"

namespace txjournal {

struct ReadAhead {
    // Both files were opened by their names as regular files and read whole;
    // otherwise the journal is judged as if nothing had been read ahead.
    bool ready = false;
    long long started = 0;  // the real-time clock (nanoseconds) before either file was opened
    std::filesystem::path planPath, statePath, faultPath;  // faultPath: the state file's, as a judgement starts
    fileops::OpenedFile planOpened, stateOpened;  // what opening each file showed
    // Each file read as the judgement reads it, up to what needs no other
    // file: its canonical form and its members (the plan's rules are left
    // to the judgement). The state file is read only when the plan file was
    // accepted; each record is set only when its file was.
    ReadResult planRead, stateRead;
    txengine::Plan plan;
    std::string planSum;
    StateRecord state;
};

// Reads both files of the journal `id` in the open journal folder `folderFd`
// (the folder `folder`) into `out`.
void readAhead(fileops::FileOps& ops, int folderFd, const std::filesystem::path& folder, std::string_view id,
               ReadAhead& out);

// The journals `ids` read ahead in that order, in batches: the batch after
// the one being taken is read on `workers` threads meanwhile (none: each is
// read when taken, on the taking thread). `ops` is only read from.
class ReadAheads {
public:
    ReadAheads(fileops::FileOps& ops, int folderFd, const std::filesystem::path& folder,
               std::vector<std::string_view> ids, unsigned workers);
    ~ReadAheads();
    ReadAheads(const ReadAheads&) = delete;
    ReadAheads& operator=(const ReadAheads&) = delete;

    // The k-th journal read ahead, k going up from 0 one by one; its contents
    // may be moved out, and it lasts until the next call.
    ReadAhead& take(std::size_t k);

    // The threads a reading of `count` journals is worth on this machine
    // beside the reading thread.
    static unsigned workersFor(std::size_t count);

private:
    void start(std::size_t batch);  // reads the batch into its buffer on the workers
    void join();

    fileops::FileOps& ops_;
    int folderFd_;
    const std::filesystem::path& folder_;
    std::vector<std::string_view> ids_;
    unsigned workers_;
    std::size_t batch_;  // journals per batch
    std::vector<ReadAhead> buffers_[2];  // the batch taken and the one read meanwhile
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> next_{0};  // the next journal of the batch being read to take
    std::size_t current_ = static_cast<std::size_t>(-1);  // the batch being taken
};

}  // namespace txjournal
