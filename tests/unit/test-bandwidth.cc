#include "libquenlit/bandwidth.h"

#include <vector>

#include <gtest/gtest.h>

TEST(Bandwidth, AllowanceSteersTowardTheLimit) {
    struct Case {
        double limit;
        double current;
        double allowance;
    } cases[] = {
        {40, 40, 10 * 1024},  // on target
        {40, 0, 12 * 1024},   // far below: 1.2 of the share
        {40, 80, 8 * 1024},   // far above: 0.8 of the share
        {40, 39, 10 * 1024 + 8 * 256},
        {0, 0, 0},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(ql_bandwidthAllowance(c.limit, c.current), c.allowance)
            << c.limit << " " << c.current;
}

TEST(Bandwidth, SplitFloorAndProportions) {
    struct Case {
        double allowance;
        std::vector<uint64_t> used;
        std::vector<uint64_t> expected;
    } cases[] = {
        // floor 2048 (not 0.2 * 20480): rest 18432 split 3:1, floor halved
        {20480, {3000, 1000}, {13824 + 1024, 4608 + 1024}},
        // nothing used: equal shares
        {20480, {0, 0}, {10240, 10240}},
        // small allowance: floor 0.2 * 500 = 100
        {500, {1, 0}, {400 + 50, 50}},
        {500, {1, 1, 0, 0}, {200 + 25, 200 + 25, 25, 25}},
    };
    for (const auto& c : cases) {
        std::vector<uint64_t> left(c.used.size());
        ql_bandwidthSplit(c.allowance, c.used, left);
        EXPECT_EQ(left, c.expected) << c.allowance;
    }
}
