// Rate meters: how fast bytes flowed in one direction over the last two seconds.
#pragma once

#include <cstdint>

constexpr int QL_RATE_BUCKETS = 8;
// Transfers recorded within this many milliseconds of a bucket's start share it.
constexpr uint64_t QL_RATE_GRANULARITY_MSEC = 250;
// The rate counts the buckets that started within this many milliseconds.
constexpr uint64_t QL_RATE_WINDOW_MSEC = 2000;

struct ql_rateTransfer {
    uint64_t date;  // milliseconds since 1970 when the bucket started
    uint64_t size;  // bytes
};

// Eight time buckets used as a ring. A zero-initialised meter (`ql_rateMeter meter{}`) is
// a new, empty one, so owners may embed it instead of calling ql_rateNew. A meter has no
// lock: its owner's lock covers it.
struct ql_rateMeter {
    int32_t newest;  // index of the most recent bucket
    ql_rateTransfer transfers[QL_RATE_BUCKETS];
};

// A new, empty meter; the caller frees it with ql_rateFree.
ql_rateMeter* ql_rateNew() noexcept;
void ql_rateFree(ql_rateMeter* meter) noexcept;

// Records `size` bytes transferred now (ql_date()), or at `now` in milliseconds since 1970.
void ql_rateAdd(ql_rateMeter* meter, uint64_t size) noexcept;
void ql_rateAddAt(ql_rateMeter* meter, uint64_t size, uint64_t now) noexcept;

// The rate in KiB/s over the two seconds before now (ql_date()), or before `now`.
double ql_rateGet(const ql_rateMeter* meter) noexcept;
double ql_rateGetAt(const ql_rateMeter* meter, uint64_t now) noexcept;
