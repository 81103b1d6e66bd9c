#pragma once
// Narrows the processors the test may run on to one for a scope, the way
// `taskset` or a launcher would, and gives the earlier set back after it.
// On Linux the set is the calling thread's (which is what the product reads
// for it); on Windows the whole process's.
namespace testsupport {

class OnOneProcessor {
public:
    OnOneProcessor();
    ~OnOneProcessor();
    OnOneProcessor(const OnOneProcessor&) = delete;
    OnOneProcessor& operator=(const OnOneProcessor&) = delete;

    // Whether the set could be narrowed.
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
    alignas(8) unsigned char saved_[128] = {};
};

}  // namespace testsupport
