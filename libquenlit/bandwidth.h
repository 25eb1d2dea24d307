// The arithmetic of speed limits: a pool's byte allowance per bandwidth pulse, steered
// toward its limit by the measured speed, and its split among the pool's connections.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Bandwidth pulses per second.
constexpr int QL_BANDWIDTH_PULSES_PER_SECOND = 4;

// The bytes a pool with a limit of limitKiBps may move in the coming pulse, given that it
// currently moves currentKiBps: overshoot is paid back and undershoot made up, within 80%
// to 120% of the limit's share of one pulse.
double ql_bandwidthAllowance(double limitKiBps, double currentKiBps) noexcept;

// Splits an allowance among connections: a small floor shared equally, the rest in
// proportion to what each used in the last pulse (equally when none used anything).
// bytesLeft[i] receives the budget of the connection that used bytesUsed[i].
void ql_bandwidthSplit(double allowance, std::span<const uint64_t> bytesUsed,
                       std::span<uint64_t> bytesLeft) noexcept;
