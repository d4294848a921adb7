#include "host/baton/watched_run.h"

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

int ReportLostRun(const RunProgress& progress, int wait_status, bool json) {
  const std::string call = progress.note.call[0] != '\0' ? progress.note.call : "the simulation";
  const std::string what = call + " did not complete: the run's process ended with " + HowItEnded(wait_status) +
                           " (image code ends it so when it jumps into the simulator's own code, calls it with the "
                           "stack misaligned or writes into its memory through a stray pointer)";
  const std::string verdict = "FAIL: the run ended early: " + what;
  if (json) {
    Json text = Json::MakeObject();
    text.Set("passed", false).Set("text", verdict);
    Json report = Json::MakeObject();
    report.Set("verdict", std::move(text));
    Print(report.Render() + "\n");
  } else {
    Print("\nVerdict: " + verdict + "\n");
  }
  PrintError("baton run: " + what);
  return kExitFailure;
}

}  // namespace

int RunWatched(const std::function<int(RunProgress&)>& command, bool json) {
  void* shared = ::mmap(nullptr, sizeof(RunProgress), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) throw InputError(std::string("cannot share memory with the run: ") + std::strerror(errno));
  auto* progress = new (shared) RunProgress{};
  // With SIGCHLD ignored, as a caller may leave it, the system would reap
  // the child unasked and its exit status would be lost.
  std::signal(SIGCHLD, SIG_DFL);
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) throw InputError(std::string("cannot start the run's process: ") + std::strerror(errno));
  // The child goes on as the command, and ends as it would have; it ends
  // with this process too, which may be killed while it waits, so that no
  // image code goes on running alone.
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(kExitFailure);  // it ended before the line above
    return command(*progress);
  }
  int wait_status = 0;
  pid_t waited = 0;
  while ((waited = ::waitpid(child, &wait_status, 0)) < 0 && errno == EINTR) {
  }
  const int wait_error = errno;
  const RunProgress ended = *progress;
  ::munmap(shared, sizeof(RunProgress));
  if (waited < 0) {
    throw InputError(std::string("cannot learn how the run's process ended: ") + std::strerror(wait_error));
  }
  if (ended.simulating != 0) return ReportLostRun(ended, wait_status, json);
  // It ended before or after the simulation, having said why itself, and
  // with the status that says whether its report held and was written.
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  PrintError("baton run: the run's process ended with " + HowItEnded(wait_status) + " after the simulation");
  return kExitFailure;
}

}  // namespace baton::cli
