// The network watch in a namespace of the test's own: the kernel's word on an
// interface or address that comes or goes, nothing while all stays.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/network_watch.h"
#include "support/fixture_server.h"
#include "support/netns.h"

namespace {

TEST(NetworkWatch, TellsEachChangeOnceAndNothingWhileAllStays) {
    OLVANE_IN_OWN_NETNS();
    mc::platform::NetworkWatch watch;
    watch.changed();  // whatever bringing lo up said
    EXPECT_FALSE(watch.changed());
    // the kernel queues its word before the command returns; the bound only ends a broken run
    auto waitChange = [&] {
        for (int i = 0; i < 1000; ++i) {
            if (watch.changed()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    ASSERT_EQ(mc::test::runProgram({"ip", "link", "add", "olv-watch", "type", "veth", "peer", "name", "olv-watch-peer"}), 0);
    EXPECT_TRUE(waitChange()) << "an interface added";
    EXPECT_FALSE(watch.changed());
    ASSERT_EQ(mc::test::runProgram({"ip", "link", "set", "olv-watch", "up"}), 0);
    ASSERT_EQ(mc::test::runProgram({"ip", "addr", "add", "10.77.0.1/24", "dev", "olv-watch"}), 0);
    EXPECT_TRUE(waitChange()) << "an address and a route";
    ASSERT_EQ(mc::test::runProgram({"ip", "link", "set", "olv-watch", "down"}), 0);
    EXPECT_TRUE(waitChange()) << "a link down";
}

} // namespace
