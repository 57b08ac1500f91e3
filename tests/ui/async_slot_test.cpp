/*
 * Checks that of two overlapping background requests on one slot the newest decides the value, and
 * that a request that throws clears the value and leaves its message in the slot.
 */
#include <future>

#include <gtest/gtest.h>

#include "support/test_env.h"
#include "ui/async_slot.h"

namespace {

TEST(AsyncSlot, NewestRequestWinsAndErrorsCarryTheirText) {
    auto slot = std::make_shared<mc::ui::AsyncSlot<int>>();
    std::promise<void> release;
    auto gate = release.get_future().share();
    mc::ui::runAsync(slot, [gate] { gate.wait(); return 1; });  // superseded before it answers
    mc::ui::runAsync(slot, [] { return 2; });
    ASSERT_TRUE(mc::test::drainMainUntil([&] { return !slot->busy; }));
    EXPECT_EQ(slot->value, 2);
    release.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The predicate never holds, so the drain runs for its full 100 ms and would deliver a late 1.
    mc::test::drainMainUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(slot->value, 2);  // the stale answer was dropped

    mc::ui::runAsync(slot, []() -> int { throw std::runtime_error("Сервер недоступен"); });
    ASSERT_TRUE(mc::test::drainMainUntil([&] { return !slot->busy; }));
    EXPECT_FALSE(slot->value);
    EXPECT_EQ(slot->error, "Сервер недоступен");
}

} // namespace
