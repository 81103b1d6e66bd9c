#pragma once
// The judgements of a game folder's journals kept between runs of the program
// in one file beside the journal folder (<game>/.vintrel/journal.cache), so
// that a freshly started program need not read and check every journal of a
// long history again. The file is derived and never needed: each judgement in
// it is taken only for a journal whose two files still show the marks they had
// when it was judged (JournalCache), and a file that is missing, torn, damaged,
// of another journal folder or of another layout is no file at all. It is
// written through a side file renamed over it, without flushes: a write cut
// short by a kill or a power loss leaves the old file, the side file, or a file
// whose checksum fails, and costs only the time of judging the journals again.
//
// Each judgement's marks are read apart from the rest of it, so that the rest
// is read only for a journal that still shows them (and on any thread).
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "txn/tx_records.h"

namespace txjournal {

// What a look at a file showed: which file (volume and file id), its size and
// its last modification and change times. A file rewritten in place or
// replaced shows other marks, once its earlier times are older than the
// clock's tick (JournalCache keeps only such judgements).
struct FileMark {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t modified = 0, changed = 0;  // nanoseconds
    bool operator==(const FileMark&) const = default;
};

inline constexpr const char* kJournalCacheName = "journal.cache";
inline constexpr const char* kJournalCacheSideName = "journal.cache.new";

// The file's bytes for the journal folder `folder` (the folder's own mark:
// volume and file id) and the judgements, each given by its marks and the
// judgement it keeps (only judgements of journals found present, with their
// plan and state, are written).
struct JudgementToStore {
    const FileMark* plan;
    const FileMark* state;
    const JournalInfo* info;
};
std::string encodeJudgements(const FileMark& folder, const std::vector<JudgementToStore>& judgements);

// One judgement of the file as found: the journal's id, the marks its plan
// and state files had when it was judged, and the rest of it (its plan's
// checksum and plan), read by decodeJudgement; views into the file's bytes.
struct StoredJudgement {
    std::string_view id;
    FileMark plan, state;
    std::string_view rest;
};
// The judgements of such bytes; false (and `out` empty) unless the bytes are
// whole, undamaged, of this layout and of the journal folder `folder` (its
// volume and file id).
bool decodeJudgements(std::string_view bytes, const FileMark& folder, std::vector<StoredJudgement>& out);
// The rest of one judgement: the journal of `id` found present, with the plan
// file's checksum as written in it and the plan with the state file's marks
// merged in. False when it does not read as one.
bool decodeJudgement(std::string_view id, std::string_view rest, std::string& planChecksum, txengine::Plan& plan);

// Reads the file of the game folder; false when there is none to read (or it
// is no regular file, or longer than any such file can be).
bool readJudgementFile(const std::filesystem::path& gameFolder, std::string& bytes);
// Writes the file of the game folder through its side file; a failure leaves
// the old file or none (nothing is reported: the file is never needed).
void writeJudgementFile(const std::filesystem::path& gameFolder, std::string_view bytes);

// Called by writeJudgementFile at each point of the write (for tests that end
// the process there): 1 the side file opened, 2 half of it written, 3 all of
// it written and closed, 4 renamed over the file.
using JudgementWriteHook = void (*)(int point);
void setJudgementWriteHook(JudgementWriteHook hook);

}  // namespace txjournal
