#pragma once
// The system's trusted roots, loaded once in this process before anything
// else needs them. On Windows this is crypt32's first opening of the root
// store, which Wine makes a step of its own: the first process fills the
// store under a named semaphore that the others wait for without a
// time-out, and a process ended during that step never releases it, so
// every later certificate check in the Wine session waits for good. A test
// that ends processes at random moments calls this at the child's start and
// ends it only afterwards. Elsewhere it does nothing.
namespace testsupport {

void loadSystemRoots();

}  // namespace testsupport
