// Runs the tasks of one step on several threads.  Which thread runs which
// task is left to chance, so a task must write only what no other task of
// the step touches; the caller's thread takes tasks too, and the call
// returns once every task has run.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace baton::compressor {

// Calls `task(index, worker)` for every index below `count`, on at most
// `threads` threads; `worker` (below `threads`) names the thread, for
// per-thread scratch.  An exception from a task is thrown again here, after
// the other threads have stopped.
template <typename Task>
void RunTasks(uint32_t threads, size_t count, const Task& task) {
  const uint32_t used = static_cast<uint32_t>(std::min<size_t>(threads == 0 ? 1 : threads, count));
  if (used <= 1) {
    for (size_t i = 0; i < count; ++i) task(i, 0u);
    return;
  }
  std::atomic<size_t> next{0};
  std::exception_ptr failure;
  std::mutex failure_lock;
  auto work = [&](uint32_t worker) {
    try {
      for (size_t i; (i = next.fetch_add(1)) < count;) task(i, worker);
    } catch (...) {
      const std::lock_guard<std::mutex> hold(failure_lock);
      if (!failure) failure = std::current_exception();
      next.store(count);
    }
  };
  std::vector<std::thread> helpers;
  helpers.reserve(used - 1);
  for (uint32_t w = 1; w < used; ++w) helpers.emplace_back(work, w);
  work(0);
  for (std::thread& t : helpers) t.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace baton::compressor
