// The quantiles of a benchmark's timings that its report gives: the median,
// the 99th percentile.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace quorvel::bench {

// The timing that a share `q` (0 to 1) of `sorted` is no longer than, or 0
// when there is none.
inline double quantile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) {
    return 0.0;
  }
  const auto at = static_cast<std::size_t>(q * static_cast<double>(sorted.size()));
  return sorted[std::min(sorted.size() - 1, at)];
}

}  // namespace quorvel::bench
