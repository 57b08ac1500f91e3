#pragma once
// Which thread may call what, checked where a mistake would freeze the frame
// or deadlock the pool. Debug and test builds throw ThreadRuleError (after an
// ERROR line); release builds compile the checks away.

#include <stdexcept>

namespace mc {

class ThreadRuleError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// The UI thread, once the App marked it (markMainThread); false before that.
bool isMainThread();
void markMainThread();
// Forgets the mark; for tests.
void unmarkMainThread();
// True on a worker of the shared ThreadPool.
bool onPoolWorker();

// For calls that block (network, disk, child processes): never on the UI thread.
void checkMayBlock(const char* what);
// For calls that also wait for tasks they give the shared pool: neither on the
// UI thread nor on a pool worker.
void checkMayWaitForPool(const char* what);

} // namespace mc
