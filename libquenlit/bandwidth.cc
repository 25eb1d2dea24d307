#include "libquenlit/bandwidth.h"

#include <algorithm>

double ql_bandwidthAllowance(double limitKiBps, double currentKiBps) noexcept {
    const double desired = limitKiBps * 1024 / QL_BANDWIDTH_PULSES_PER_SECOND;
    const double current = currentKiBps * 1024 / QL_BANDWIDTH_PULSES_PER_SECOND;
    return std::clamp(9 * desired - 8 * current, 0.8 * desired, 1.2 * desired);
}

void ql_bandwidthSplit(double allowance, std::span<const uint64_t> bytesUsed,
                       std::span<uint64_t> bytesLeft) noexcept {
    const size_t n = std::min(bytesUsed.size(), bytesLeft.size());
    if (n == 0) return;
    const double floor = std::min(0.2 * allowance, 2048.0);
    const double rest = std::max(allowance - floor, 0.0);
    double used = 0;
    for (size_t i = 0; i < n; ++i)
        used += double(bytesUsed[i]);
    for (size_t i = 0; i < n; ++i) {
        double share = used > 0 ? rest * double(bytesUsed[i]) / used : rest / double(n);
        bytesLeft[i] = uint64_t(share + floor / double(n));
    }
}
