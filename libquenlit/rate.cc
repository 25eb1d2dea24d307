/*
 * Adds up transferred bytes in a ring of time buckets and turns the recent ones into a speed.
 */
#include "libquenlit/rate.h"

#include "libquenlit/utils.h"

ql_rateMeter* ql_rateNew() noexcept {
    return new ql_rateMeter{};
}

void ql_rateFree(ql_rateMeter* meter) noexcept {
    delete meter;
}

void ql_rateAdd(ql_rateMeter* meter, uint64_t size) noexcept {
    ql_rateAddAt(meter, size, ql_date());
}

void ql_rateAddAt(ql_rateMeter* meter, uint64_t size, uint64_t now) noexcept {
    ql_rateTransfer& newest = meter->transfers[meter->newest];
    if (newest.date + QL_RATE_GRANULARITY_MSEC >= now) {
        newest.size += size;
        return;
    }
    // New buckets start at least 251 ms apart, so a filled one overwritten here is at least 8 *
    // 251 = 2008 ms old, already outside the 2000 ms window.
    meter->newest = (meter->newest + 1) % QL_RATE_BUCKETS;
    meter->transfers[meter->newest] = {now, size};
}

double ql_rateGet(const ql_rateMeter* meter) noexcept {
    return ql_rateGetAt(meter, ql_date());
}

double ql_rateGetAt(const ql_rateMeter* meter, uint64_t now) noexcept {
    uint64_t bytes = 0;
    for (int n = 0, i = meter->newest; n < QL_RATE_BUCKETS;
         ++n, i = (i + QL_RATE_BUCKETS - 1) % QL_RATE_BUCKETS) {
        const ql_rateTransfer& transfer = meter->transfers[i];
        // Written as a sum so that a clock still below the window cannot wrap around.
        if (transfer.date + QL_RATE_WINDOW_MSEC <= now) break;
        bytes += transfer.size;
    }
    // 204800 bytes are 200 KiB, and over 2000 ms that gives 100 KiB/s.
    return static_cast<double>(bytes) / 1024.0 * 1000.0 / QL_RATE_WINDOW_MSEC;
}
