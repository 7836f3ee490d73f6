// Which serving thread answers which router: a router and every copy of
// its datagrams go one way, and new routers spread over the threads.
#include <gtest/gtest.h>

#include "serving.h"

namespace {

HardwareAddress router(uint8_t last) { return {0x52, 0x54, 0x00, 0x12, 0x34, last}; }

TEST(RouterTable, CopiesOfADiscoveryFollowTheRouterWhereverItWasTakenUp) {
    RouterTable table(4);
    int placed = table.route(router(1), true, 10.0);
    ASSERT_GE(placed, 0);
    // A copy before the thread took the router up, one after: the same
    // thread each time, never a placement of its own.
    EXPECT_EQ(table.route(router(1), true, 10.001), placed);
    EXPECT_EQ(table.take(router(1), placed), placed);
    EXPECT_EQ(table.route(router(1), true, 10.002), placed);
    EXPECT_EQ(table.route(router(1), false, 10.003), placed);
    // A later router goes elsewhere while this one is held.
    EXPECT_NE(table.route(router(2), true, 10.004), placed);
}

TEST(RouterTable, RoutersSpreadOverTheThreadsCountingThosePlacedAndNotYetTakenUp) {
    RouterTable table(4);
    std::vector<int> load(4, 0);
    for (uint8_t k = 0; k < 12; ++k) ++load[size_t(table.route(router(k), true, 1.0))];
    EXPECT_EQ(load, std::vector<int>({3, 3, 3, 3}));
}

TEST(RouterTable, ARequestOfARouterNotPlacedIsNotPlaced) {
    RouterTable table(2);
    EXPECT_EQ(table.route(router(7), false, 1.0), -1);
    // A placement lasts while the router repeats its broadcast, then ends.
    int placed = table.route(router(7), true, 1.0);
    EXPECT_EQ(table.route(router(7), false, 2.5), placed);
    EXPECT_EQ(table.route(router(7), false, 3.5), -1);
}

TEST(RouterTable, ARouterReleasedByItsThreadIsPlacedAfresh) {
    RouterTable table(2);
    int placed = table.route(router(3), true, 1.0);
    ASSERT_EQ(table.take(router(3), placed), placed);
    // Another thread's release leaves it where it is.
    table.release(router(3), 1 - placed);
    EXPECT_EQ(table.owner(router(3)), placed);
    table.release(router(3), placed);
    EXPECT_EQ(table.owner(router(3)), -1);
    EXPECT_EQ(table.route(router(3), false, 1.1), -1);
}

TEST(RouterTable, ARouterMovedByItsThreadIsRoutedToTheOtherAndCountedThere) {
    RouterTable table(3);
    ASSERT_EQ(table.take(router(1), 0), 0);
    ASSERT_EQ(table.take(router(2), 0), 0);
    ASSERT_EQ(table.take(router(3), 1), 1);
    // Only the thread that has it moves it.
    EXPECT_FALSE(table.move(router(1), 1, 2));
    EXPECT_FALSE(table.move(router(9), 0, 2));
    EXPECT_FALSE(table.move(router(1), 0, 3));
    ASSERT_TRUE(table.move(router(1), 0, 2));
    EXPECT_EQ(table.owner(router(1)), 2);
    EXPECT_EQ(table.route(router(1), false, 1.0), 2);
    // One router on each thread now: the next new one goes to the first.
    EXPECT_EQ(table.route(router(4), true, 1.0), 0);
    // Its new thread releases it, the old one cannot.
    table.release(router(1), 0);
    EXPECT_EQ(table.owner(router(1)), 2);
    table.release(router(1), 2);
    EXPECT_EQ(table.owner(router(1)), -1);
}

}  // namespace
