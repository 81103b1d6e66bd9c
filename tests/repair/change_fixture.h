#pragma once
// What the tests of the changes through a full safety snapshot lend a change:
// the process list that shows the game only when asked, and a file layer that
// lets a test act before a chosen call.
#include <functional>
#include <optional>

#include "repair/guarded_fixture.h"
#include "support/faulty_fileops.h"

namespace changetest {

using QuietLister = guardedtest::SwitchLister;

class HookedFileOps : public testsupport::ForwardingFileOps {
public:
    using Hook = std::function<std::optional<fileops::Status>(fileops::Slot, const fileops::Path&)>;
    explicit HookedFileOps(fileops::FileOps& inner) : ForwardingFileOps(inner) {}
    Hook hook;

protected:
    std::optional<fileops::Status> before(fileops::Slot slot, const fileops::Path& path,
                                          const fileops::Path&) override {
        return hook ? hook(slot, path) : std::nullopt;
    }
};

}  // namespace changetest
