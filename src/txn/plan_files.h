#pragma once
// The plan file and the state file of a transaction: their members, the
// readers that turn an accepted document's inner object into a record (every
// refusal is damage class 6 with a fixed detail), and the writers that make
// the whole file text.
#include <filesystem>
#include <string>

#include "txn/canonical_json.h"
#include "txn/tx_records.h"

namespace txjournal {

class GameFolderLooks;

// The inner object of a "plan" document as the plan of `expectedId`; the
// plan rules look at the game folder (through `looks` when given). State and
// seq stay at planned and 0.
ReadResult readPlan(const Json& inner, const std::string& expectedId, const std::filesystem::path& gameFolder,
                    txengine::Plan& out, GameFolderLooks* looks = nullptr);
// readPlan in two parts, with the same verdicts: the members read into `out`
// (set only on acceptance), which looks at nothing else; then the plan rules.
ReadResult readPlanMembers(const Json& inner, const std::string& expectedId, txengine::Plan& out);
ReadResult checkPlanMembers(const std::filesystem::path& gameFolder, const txengine::Plan& plan,
                            GameFolderLooks* looks);

// The whole plan file; `checksum` (when given) receives the plan checksum.
std::string writePlan(const txengine::Plan& plan, std::string* checksum = nullptr);

// The inner object of a "state" document as the state of `expectedId`.
ReadResult readState(const Json& inner, const std::string& expectedId, StateRecord& out);

// The whole state file of the record, naming the given plan checksum.
std::string writeState(const txengine::Plan& plan, const std::string& planChecksum);

}  // namespace txjournal
