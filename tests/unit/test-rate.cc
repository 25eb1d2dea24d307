#include "libquenlit/rate.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace {

const uint64_t T = 1700000000000;  // an arbitrary wall-clock time, in milliseconds

struct Transfer {
    uint64_t at;  // milliseconds after T
    uint64_t bytes;
};

}  // namespace

TEST(Rate, ReadsTheLastTwoSeconds) {
    std::vector<Transfer> eightBuckets;
    for (uint64_t i = 0; i < 8; ++i)
        eightBuckets.push_back({i * 251, 1024});
    struct Case {
        const char* what;
        std::vector<Transfer> transfers;
        uint64_t readAt;
        double kibPerSecond;
    } cases[] = {
        {"nothing recorded", {}, 0, 0},
        {"1024 bytes read at once", {{0, 1024}}, 0, 0.5},
        {"read 1999 ms later", {{0, 1024}}, 1999, 0.5},
        {"read 2000 ms later", {{0, 1024}}, 2000, 0},
        {"read a minute later", {{0, 1024}}, 60000, 0},
        {"bytes within 250 ms join the older bucket", {{0, 1024}, {250, 1024}}, 2000, 0},
        {"older buckets leave the window", {{0, 1024}, {1500, 2048}}, 2100, 1.0},
        {"eight buckets in the window", eightBuckets, 7 * 251, 4.0},
    };
    for (const auto& c : cases) {
        ql_rateMeter meter{};
        for (const auto& t : c.transfers)
            ql_rateAddAt(&meter, t.bytes, T + t.at);
        EXPECT_DOUBLE_EQ(ql_rateGetAt(&meter, T + c.readAt), c.kibPerSecond) << c.what;
    }
}

TEST(Rate, BucketsAreSharedWithin250Milliseconds) {
    ql_rateMeter meter{};
    ql_rateAddAt(&meter, 100, T);
    const int first = meter.newest;
    ql_rateAddAt(&meter, 200, T + 100);
    ql_rateAddAt(&meter, 300, T + 250);
    EXPECT_EQ(meter.newest, first);
    EXPECT_EQ(meter.transfers[first].date, T);
    EXPECT_EQ(meter.transfers[first].size, 600u);

    ql_rateAddAt(&meter, 400, T + 251);
    EXPECT_EQ(meter.newest, (first + 1) % QL_RATE_BUCKETS);
    EXPECT_EQ(meter.transfers[meter.newest].date, T + 251);
    EXPECT_EQ(meter.transfers[meter.newest].size, 400u);
}

TEST(Rate, NinthBucketOverwritesTheOldest) {
    ql_rateMeter meter{};
    for (uint64_t i = 0; i < 8; ++i)
        ql_rateAddAt(&meter, 1024, T + i * 251);
    const int oldest = (meter.newest + 1) % QL_RATE_BUCKETS;
    EXPECT_EQ(meter.transfers[oldest].date, T);

    ql_rateAddAt(&meter, 4096, T + 8 * 251);
    EXPECT_EQ(meter.newest, oldest);
    EXPECT_EQ(meter.transfers[oldest].date, T + 8 * 251);
    EXPECT_EQ(meter.transfers[oldest].size, 4096u);
    // The seven younger 1 KiB buckets and the new 4 KiB one.
    EXPECT_DOUBLE_EQ(ql_rateGetAt(&meter, T + 8 * 251), (7 + 4) * 0.5);
}

TEST(Rate, NewMeterIsEmptyAndReadsTheClock) {
    std::unique_ptr<ql_rateMeter, decltype(&ql_rateFree)> meter(ql_rateNew(), ql_rateFree);
    ASSERT_TRUE(meter);
    EXPECT_EQ(meter->newest, 0);
    for (const auto& t : meter->transfers)
        EXPECT_EQ(t.date, 0u);
    EXPECT_EQ(ql_rateGet(meter.get()), 0);
    ql_rateAdd(meter.get(), 2048);
    EXPECT_DOUBLE_EQ(ql_rateGet(meter.get()), 1.0);
}
