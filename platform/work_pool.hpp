#pragma once
// WorkPool: runs posted jobs on at most a fixed number of threads, started
// when every existing one is busy and ended after idling a while. For work
// that mostly waits on events (a job per event, not a thread per waiter):
// the threads stay bounded however many waiters exist. It is the pool the
// HTTP server runs its handlers on, offered to the programs under this name.
// Destroying it runs what is queued and joins every thread.

#include "platform/internal/worker_pool.hpp"

namespace platform {

using WorkPool = internal::WorkerPool;

}  // namespace platform
