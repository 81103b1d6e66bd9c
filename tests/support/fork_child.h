#pragma once
// Children forked from a running test (runInChild, the HolderChild that takes
// a function): Linux only, see kForkedChildren in support/crash.h.
namespace testsupport {

// Ends the forked child `pid` hard and reaps it.
void killForked(int pid);

}  // namespace testsupport
