// Threads for the compressor's tasks.  Which thread runs which task is left
// to chance, so a task must write only what no task running beside it
// touches; each thread has a number, for scratch of its own.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace baton::compressor {

// A pool of `threads` threads: the caller's, which takes tasks while it
// waits, and threads - 1 of its own.  Tasks come in groups, each waited
// for on its own, and in two priorities: a thread takes an urgent task
// before any other.
class TaskPool {
 public:
  // Tasks waited for together.
  class Group {
    friend class TaskPool;
    size_t left_ = 0;
  };
  using Task = std::function<void(uint32_t thread)>;

  explicit TaskPool(uint32_t threads) {
    for (uint32_t t = 1; t < threads; ++t) helpers_.emplace_back([this, t] { Serve(t); });
  }
  ~TaskPool() {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : helpers_) t.join();
  }
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void Add(Group& group, bool urgent, Task task) {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      ++group.left_;
      (urgent ? urgent_ : other_).push_back({&group, std::move(task)});
    }
    // A thread that waits for urgent tasks only must not swallow the call
    // for another task.
    if (urgent) {
      wake_.notify_one();
    } else {
      wake_.notify_all();
    }
  }

  // Returns once every task of `group` has run, running tasks meanwhile
  // (only urgent ones with `urgent_only`, for a caller that must go on as
  // soon as the group is done, rather than once a long task it took ends).
  // An exception from any task is thrown here once no task runs any more,
  // and no task starts after it.
  void Wait(Group& group, bool urgent_only = false) {
    std::unique_lock<std::mutex> hold(lock_);
    while (group.left_ != 0 && !failure_) {
      if (!RunOne(hold, 0, urgent_only)) wake_.wait(hold);
    }
    if (!failure_) return;
    wake_.wait(hold, [this] { return running_ == 0; });
    std::rethrow_exception(failure_);
  }

 private:
  struct Queued {
    Group* group;
    Task task;
  };

  void Serve(uint32_t thread) {
    std::unique_lock<std::mutex> hold(lock_);
    while (!stopping_) {
      if (!RunOne(hold, thread)) wake_.wait(hold);
    }
  }

  // Runs the next task, if there is one and nothing failed, with the lock
  // released meanwhile.
  bool RunOne(std::unique_lock<std::mutex>& hold, uint32_t thread, bool urgent_only = false) {
    std::deque<Queued>& queue = !urgent_.empty() || urgent_only ? urgent_ : other_;
    if (queue.empty() || failure_) return false;
    Queued next = std::move(queue.front());
    queue.pop_front();
    ++running_;
    hold.unlock();
    std::exception_ptr failed;
    try {
      next.task(thread);
    } catch (...) {
      failed = std::current_exception();
    }
    hold.lock();
    if (failed && !failure_) failure_ = failed;
    --running_;
    if (--next.group->left_ == 0 || failure_) wake_.notify_all();
    return true;
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<Queued> urgent_;
  std::deque<Queued> other_;
  std::exception_ptr failure_;
  uint32_t running_ = 0;  // tasks taken and not yet done
  bool stopping_ = false;
  std::vector<std::thread> helpers_;
};

}  // namespace baton::compressor
