#pragma once

// The figures the whole-road benchmarks print of their rounds.

#include <algorithm>
#include <vector>

namespace glimmary::bench {

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

inline double p90(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, v.size() * 9 / 10)];
}

}  // namespace glimmary::bench
