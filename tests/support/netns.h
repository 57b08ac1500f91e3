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
int rerunInOwnNetns();
// ip link set lo up.
void bringUpLoopback();
// Number of threads of this process.
int threadCount();

} // namespace mc::test

// Puts the rest of a test body into its own network namespace with lo up.
#define OLVANE_IN_OWN_NETNS()                                          \
    do {                                                               \
        if (!::mc::test::inOwnNetns()) {                               \
            int rc_ = ::mc::test::rerunInOwnNetns();                   \
            if (rc_ == -1) GTEST_SKIP() << "unshare is not available"; \
            EXPECT_EQ(rc_, 0);                                         \
            return;                                                    \
        }                                                              \
        ::mc::test::bringUpLoopback();                                 \
    } while (0)
