#pragma once
// ParallelFor: a bounded parallel loop on one process-wide pool of worker
// threads. The calling thread takes part and claims items like any helper,
// so the loop always makes progress: a ParallelFor called from inside
// another one (or while every pool thread is busy) runs on its caller
// instead of waiting for a free thread, and cannot deadlock.
//
// The pool starts threads on demand up to a fixed bound and keeps them for
// the life of the process.

#include <cstddef>
#include <functional>

namespace platform {

// The most pool threads the process ever runs.
inline constexpr size_t kParallelThreads = 16;

// ParallelFor calls fn(i) for every i in 0..n-1, each exactly once, some on
// pool threads and some on the caller, and returns when all calls have
// returned. fn must not throw.
void ParallelFor(size_t n, const std::function<void(size_t)>& fn);

}  // namespace platform
