#include "host/baton/watched_run.h"

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "host/baton/cli.h"
#include "host/baton/commands.h"
#include "host/baton/json.h"

namespace baton::cli {

namespace {

std::string HowItEnded(int wait_status) {
  if (WIFSIGNALED(wait_status)) {
    const int signal = WTERMSIG(wait_status);
    const char* name = sigabbrev_np(signal);
    return "signal " + std::to_string(signal) + (name != nullptr ? std::string(" (SIG") + name + ")" : "");
  }
  return "exit status " + std::to_string(WEXITSTATUS(wait_status));
}

// Why the child ended while it simulated: killed by this process for a
// call that ran too long, or ended by what image code did.
std::string WhyItEnded(int wait_status, std::optional<unsigned> overdue_seconds) {
  if (overdue_seconds) {
    return "it was still running after " + std::to_string(*overdue_seconds) +
           " s, where the time limit could not abandon it (image code that blocks the timer's signal or stays in "
           "the simulator's own code), and the run's process was ended";
  }
  return "the run's process ended with " + HowItEnded(wait_status) +
         " (image code ends it so when it jumps into the simulator's own code, calls it with the stack misaligned "
         "or writes into its memory through a stray pointer)";
}

int ReportLostRun(const RunProgress& progress, const std::string& why, bool json) {
  const std::string call = progress.note.call[0] != '\0' ? progress.note.call : "the simulation";
  const std::string what = call + " did not complete: " + why;
  const std::string verdict = "FAIL: the run ended early: " + what;
  if (json) {
    Json text = Json::MakeObject();
    text.Set("passed", false).Set("text", verdict);
    Json report = Json::MakeObject();
    report.Set("verdict", std::move(text));
    Print(FailureJson(kExitFailure, what, report));
  } else {
    Print("\nVerdict: " + verdict + "\n");
  }
  PrintError("baton run: " + what);
  return kExitFailure;
}

// Tells from the child's note whether one call has run past `limit`.
class CallWatch {
 public:
  CallWatch(const RunProgress& progress, std::chrono::seconds limit) : progress_(progress), limit_(limit) {}

  bool Overdue(std::chrono::steady_clock::time_point now) {
    const uint32_t calls = __atomic_load_n(&progress_.note.calls, __ATOMIC_ACQUIRE);
    const bool in_call = __atomic_load_n(&progress_.note.call[0], __ATOMIC_RELAXED) != '\0';
    if (!in_call || calls != calls_) {
      calls_ = calls;
      since_ = now;
      return false;
    }
    return now - since_ > limit_;
  }

 private:
  const RunProgress& progress_;
  std::chrono::seconds limit_;
  uint32_t calls_ = 0;
  std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
};

// Keeps SIGCHLD blocked for as long as it lives, so that the parent can
// wait for it with a timeout; the child puts the old mask back itself.
class ChildSignalHeld {
 public:
  ChildSignalHeld() {
    sigemptyset(&held_);
    sigaddset(&held_, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &held_, &previous_);
  }
  ChildSignalHeld(const ChildSignalHeld&) = delete;
  ChildSignalHeld& operator=(const ChildSignalHeld&) = delete;
  ~ChildSignalHeld() { PutBack(); }

  void PutBack() const { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }
  // Returns when a child has ended (or stopped), or after `timeout`.
  void WaitAtMost(const timespec& timeout) const { ::sigtimedwait(&held_, nullptr, &timeout); }

 private:
  sigset_t held_;
  sigset_t previous_;
};

// Waits for `child` to end, ending it first when a call runs past `limit`
// seconds; answers whether it did so.  The watch looks at least every
// tenth of a second.
bool WaitForRun(pid_t child, const ChildSignalHeld& signal, const RunProgress& progress, unsigned limit,
                int& wait_status) {
  constexpr timespec kLookAgain{0, 100'000'000};
  CallWatch watch(progress, std::chrono::seconds(limit));
  bool overdue = false;
  for (;;) {
    const pid_t waited = ::waitpid(child, &wait_status, overdue ? 0 : WNOHANG);
    if (waited == child) return overdue;
    if (waited < 0 && errno != EINTR) {
      throw InputError(std::string("cannot learn how the run's process ended: ") + std::strerror(errno));
    }
    if (overdue) continue;
    if (watch.Overdue(std::chrono::steady_clock::now())) {
      ::kill(child, SIGKILL);
      overdue = true;
      continue;
    }
    signal.WaitAtMost(kLookAgain);
  }
}

}  // namespace

int RunWatched(const std::function<int(RunProgress&)>& command, unsigned time_limit_seconds, bool json) {
  void* shared = ::mmap(nullptr, sizeof(RunProgress), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) throw InputError(std::string("cannot share memory with the run: ") + std::strerror(errno));
  auto* progress = new (shared) RunProgress{};
  // With SIGCHLD ignored, as a caller may leave it, the system would reap
  // the child unasked and its exit status would be lost.
  std::signal(SIGCHLD, SIG_DFL);
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t parent = ::getpid();
  const ChildSignalHeld signal;
  const pid_t child = ::fork();
  if (child < 0) throw InputError(std::string("cannot start the run's process: ") + std::strerror(errno));
  // The child goes on as the command, and ends as it would have; it ends
  // with this process too, which may be killed while it waits, so that no
  // image code goes on running alone.
  if (child == 0) {
    signal.PutBack();
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(kExitFailure);  // it ended before the line above
    return command(*progress);
  }
  int wait_status = 0;
  const unsigned limit = time_limit_seconds + kWatchGraceSeconds;
  const bool overdue = WaitForRun(child, signal, *progress, limit, wait_status);
  const RunProgress ended = *progress;
  ::munmap(shared, sizeof(RunProgress));
  if (ended.simulating != 0) {
    return ReportLostRun(ended, WhyItEnded(wait_status, overdue ? std::optional(limit) : std::nullopt), json);
  }
  // It ended before or after the simulation, having said why itself, and
  // with the status that says whether its report held and was written.
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  PrintError("baton run: the run's process ended with " + HowItEnded(wait_status) + " after the simulation");
  return kExitFailure;
}

}  // namespace baton::cli
