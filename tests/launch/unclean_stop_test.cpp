// A run that did not close is known at the next start, and each version's
// libraries are then hashed once.

#include "launch/unclean_stop.h"

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace mc {
namespace {

TEST(UncleanStop, ARunThatDidNotCloseHashesEachVersionOnce) {
    test::TempDir data;
    EXPECT_FALSE(unclean::begin(data.path()));  // a first run
    EXPECT_FALSE(unclean::librariesToCheck("1.21.1"));
    unclean::end(data.path());
    EXPECT_FALSE(unclean::begin(data.path()));  // the previous one closed
    // killed: no end
    EXPECT_TRUE(unclean::begin(data.path()));
    EXPECT_TRUE(unclean::librariesToCheck("1.21.1"));
    unclean::librariesChecked("1.21.1");
    EXPECT_FALSE(unclean::librariesToCheck("1.21.1"));
    EXPECT_TRUE(unclean::librariesToCheck("1.20.1"));
    unclean::end(data.path());
    EXPECT_FALSE(unclean::begin(data.path()));
    unclean::end(data.path());
    unclean::setForTesting(false);
}

} // namespace
} // namespace mc
