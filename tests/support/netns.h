#pragma once
// Tests that need a network of their own run again inside a new user and
// network namespace (unshare -rn), where only lo exists until they add more.
//
//     TEST(X, Y) {
//         if (!mc::test::inOwnNetns()) { EXPECT_EQ(mc::test::rerunInOwnNetns(), 0); return; }
//         mc::test::runProgram (fixture_server.h)({"ip", "link", "set", "lo", "up"});
//         ...  // runs in the namespace
//     }


namespace mc::test {

// True inside the namespace made by rerunInOwnNetns.
bool inOwnNetns();
// Runs the current test again in a fresh namespace (lo down: the test brings
// up what it needs with runProgram and ip); its exit code
// (-1 when unshare could not be started).
// withoutNameService: also in a mount namespace where names resolve from
// /etc/hosts alone, as on a machine with no network (any other name is
// "no such name").
int rerunInOwnNetns(bool withoutNameService = false);
// ip link set lo up.
void bringUpLoopback();
// Number of threads of this process.
int threadCount();

} // namespace mc::test

// Puts the rest of a test body into its own network namespace with lo up;
// withoutNames: where no name but /etc/hosts' resolves.
#define OLVANE_RERUN_IN_OWN_NETNS_(withoutNames)                       \
    do {                                                               \
        if (!::mc::test::inOwnNetns()) {                               \
            int rc_ = ::mc::test::rerunInOwnNetns(withoutNames);       \
            if (rc_ == -1) GTEST_SKIP() << "unshare is not available"; \
            EXPECT_EQ(rc_, 0);                                         \
            return;                                                    \
        }                                                              \
        ::mc::test::bringUpLoopback();                                 \
    } while (0)
#define OLVANE_IN_OWN_NETNS() OLVANE_RERUN_IN_OWN_NETNS_(false)
#define OLVANE_IN_OWN_NETNS_WITHOUT_NAMES() OLVANE_RERUN_IN_OWN_NETNS_(true)
