// Where controls sharing a line go: the decisions behind sameLineOrWrap,
// sameLineRightOrWrap and the room they leave, in plain numbers.

#include <gtest/gtest.h>

#include "ui/line_fit.h"

namespace mc::ui::fit {
namespace {

TEST(LineFit, RowWidthCountsTheSpacingBetweenItems) {
    EXPECT_FLOAT_EQ(rowWidth({}, 10), 0);
    EXPECT_FLOAT_EQ(rowWidth({36}, 10), 36);
    EXPECT_FLOAT_EQ(rowWidth({190, 150, 36}, 10), 396);
    EXPECT_FLOAT_EQ(rowWidth({36, 36, 36, 36, 36}, 4), 196);
}

TEST(LineFit, FollowingAndRightAlignedControls) {
    EXPECT_TRUE(fitsAfter(100, 300, 200));
    EXPECT_TRUE(fitsAfter(100.4f, 300, 200)) << "sub-pixel rounding keeps the line";
    EXPECT_FALSE(fitsAfter(101, 300, 200));

    EXPECT_FLOAT_EQ(rightEnd(50, 300, 100), 200);
    EXPECT_FLOAT_EQ(rightEnd(200, 300, 100), 200);
    EXPECT_LT(rightEnd(201, 300, 100), 0) << "would cover what the line holds: wraps";
    EXPECT_LT(rightEnd(0, 80, 100), 0) << "wider than the whole line: wraps";
}

// What the item before a right-aligned control may take, the spacing
// sameLineRightOrWrap adds counted: then the control keeps the line.
TEST(LineFit, RoomBeforeARightAlignedControlKeepsTheLine) {
    const struct {
        float x, maxX, trailing, spacing;
    } cases[] = {
        {60, 900, 396, 10},   // the networks account line at scale 1
        {90, 1300, 594, 15},  // and at 1.5
        {24, 700, 196, 10},   // the console status and its tools
        {0, 500, 500, 10},    // no room at all
    };
    for (const auto& c : cases) {
        const float room = roomBefore(c.x, c.maxX, c.trailing, c.spacing);
        EXPECT_GE(room, 0);
        if (room == 0) continue;
        // the item ends at x + room; the control's SameLine adds the spacing
        EXPECT_GE(rightEnd(c.x + room + c.spacing, c.maxX, c.trailing), 0) << c.x << "/" << c.maxX;
        // one pixel more and it would wrap
        EXPECT_LT(rightEnd(c.x + room + 1 + c.spacing, c.maxX, c.trailing), 0);
    }
}

} // namespace
} // namespace mc::ui::fit
