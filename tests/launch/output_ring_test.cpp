// The ring of kept lines against a deque doing the same.

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "launch/output_ring.h"

namespace mc {
namespace {

// After push the caller's line holds what the ring let go: the oldest line when the ring was full,
// otherwise an empty one.
TEST(OutputRing, KeepsWhatADequeKeepsAndHandsBackTheDroppedLine) {
    // A small limit makes the ring fill and wrap many times within the 3000 steps.
    constexpr std::size_t kCap = 5;
    OutputRing ring(kCap);
    std::deque<std::string> model;
    std::size_t modelBytes = 0;
    std::uint32_t seed = 7;
    const auto next = [&] { return (seed = seed * 1103515245 + 12345) >> 16; };
    // pushes and pops in every mix, before the ring is first full and after it
    for (int step = 0; step < 3000; ++step) {
        // This also pops from an empty ring, which must change nothing.
        if (next() % 4 == 0) {
            ring.popFront();
            if (!model.empty()) {
                modelBytes -= model.front().size();
                model.pop_front();
            }
        } else {
            // The step number ends each text, so no two lines are equal and a wrong slot cannot go
            // unnoticed.
            OutputLine line{OutputWarning, std::string(next() % 40, char('a' + step % 26)) + std::to_string(step)};
            // The text is copied first because push changes the line it is given.
            const std::string text = line.text;
            ring.push(line);
            std::string dropped;
            if (model.size() == kCap) {
                dropped = model.front();
                modelBytes -= dropped.size();
                model.pop_front();
            }
            model.push_back(text);
            modelBytes += text.size();
            EXPECT_EQ(line.text, dropped) << step;
        }
        ASSERT_EQ(ring.size(), model.size()) << step;
        EXPECT_EQ(ring.bytes(), modelBytes) << step;
        for (std::size_t i = 0; i < model.size(); ++i) EXPECT_EQ(ring[i].text, model[i]) << step << " " << i;
        // The start runs from 0 to one past the size. With five lines, 5 and 6 must both give an
        // empty copy.
        const std::size_t from = next() % (model.size() + 2);
        const auto copied = ring.copyFrom(from);
        ASSERT_EQ(copied.size(), from < model.size() ? model.size() - from : 0) << step;
        for (std::size_t i = 0; i < copied.size(); ++i) EXPECT_EQ(copied[i].text, model[from + i]);
    }
}

TEST(OutputRing, ALineLetGoFreesItsMemory) {
    OutputRing ring(3);
    OutputLine big{OutputInfo, std::string(60000, 'x')};
    ring.push(big);
    ring.popFront();
    EXPECT_EQ(ring.bytes(), 0u);
    for (int i = 0; i < 2; ++i) {
        OutputLine y{OutputInfo, "y"};
        ring.push(y);
    }
    // the next line takes the emptied slot and gets its buffer: none of size
    OutputLine z{OutputInfo, "z"};
    ring.push(z);
    EXPECT_EQ(ring.size(), 3u);
    EXPECT_TRUE(z.text.empty());
    // Clearing a string keeps its buffer, so a pop that only cleared the slot would hand 60000
    // bytes of capacity back here.
    EXPECT_LT(z.text.capacity(), 1000u);
}

} // namespace
} // namespace mc
