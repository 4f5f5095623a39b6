#pragma once
// FanOut runs fn(i) for i in 0..n-1 on their own threads, all at once, and
// returns when every call has returned. Large fan-outs run in waves of at
// most `width` threads so a huge request cannot start thousands of threads.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

namespace slotd::api {

inline void FanOut(size_t n, const std::function<void(size_t)>& fn, size_t width = 64) {
  if (n == 1) return fn(0);
  for (size_t start = 0; start < n; start += width) {
    std::vector<std::jthread> wave;
    const size_t end = std::min(n, start + width);
    wave.reserve(end - start);
    for (size_t i = start; i < end; ++i) wave.emplace_back([&fn, i] { fn(i); });
  }
}

}  // namespace slotd::api
