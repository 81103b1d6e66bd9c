#pragma once
// Everything a judgement of a journal and a folder's status say, as text, so
// that a judgement kept or taken from elsewhere can be compared whole with a
// fresh one.
#include <string>

#include "txn/folder_status.h"
#include "txn/plan_files.h"
#include "txn/txjournal.h"
#include "txn/txregistry.h"

namespace txtest {

// Everything a judgement says, as one text.
inline std::string judgementText(const txjournal::JournalInfo& info) {
    std::string text = info.id + "|" + std::to_string(static_cast<int>(info.kind)) + "|" +
                       std::to_string(static_cast<int>(info.damage)) + "|" +
                       std::to_string(static_cast<int>(info.file)) + "|" + info.message + "|" +
                       info.faultPath.string() + "|" + info.planChecksum + "|" + txjournal::describeJournal(info);
    if (info.kind == txjournal::JournalKind::present)
        text += "|" + txjournal::writePlan(info.plan) + "|" + txjournal::writeState(info.plan, info.planChecksum);
    return text;
}

// Everything a status says: the register as loaded, each transaction with
// its entry and judgement, and the user's text.
inline std::string statusText(const txregistry::FolderStatus& status) {
    std::string text = status.changesAllowed ? "allowed\n" : "refused\n";
    const txregistry::Register& reg = status.reg;
    text += std::to_string(reg.condition) + " " + std::to_string(reg.damage) + " " + reg.detail + " " +
            std::to_string(reg.seq) + (reg.pending ? " pending " : " ") + reg.path.string() + "\n";
    auto entryText = [](const txregistry::Entry& e) {
        return e.id + "|" + e.plan + "|" + txregistry::phaseName(e.phase) + "|" + e.created + "|" + e.outcome;
    };
    for (const auto& e : reg.entries) text += "entry " + entryText(e) + "\n";
    for (const auto& t : status.transactions)
        text += std::string(t.id) + " " + std::to_string(static_cast<int>(t.verdict)) + " " +
                std::to_string(static_cast<int>(t.severity)) + (t.registered ? " registered " : " ") +
                entryText(*t.entry) + " " + judgementText(*t.journal) + "\n";
    return text + txregistry::describeFolderStatus(status);
}

}  // namespace txtest
