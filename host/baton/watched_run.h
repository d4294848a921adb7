// `baton run` in a process of its own.
//
// The driver's code runs inside the simulator's process.  The trap catches
// what it does wrong in its own code and in the memory it was given, but
// image code that jumps into the simulator's code, or writes through a
// stray pointer into the simulator's memory, can bring the process down
// where no trap looks.  So the run goes on in a child process, and this
// one watches it: when the child ends while the simulation runs, the
// command still ends with a verdict, naming the call into image code that
// was in progress.  The trap's time limit cannot end a call that blocks
// its signal, or that keeps the processor in the simulator's own code, so
// this process also ends a call that runs well past that limit.
#pragma once

#include <functional>

#include "host/simulator/simulation.h"

namespace baton::cli {

// What the child reports back, in memory the two processes share.
struct RunProgress {
  sim::CallNote note;  // the call into image code in progress
  int simulating;      // 1 while the simulation runs
};

// Marks the simulation as running for as long as it lives.
class Simulating {
 public:
  explicit Simulating(RunProgress& progress) : progress_(progress) { progress_.simulating = 1; }
  Simulating(const Simulating&) = delete;
  Simulating& operator=(const Simulating&) = delete;
  ~Simulating() { progress_.simulating = 0; }

 private:
  RunProgress& progress_;
};

// Calls `command` in a child process with `progress`: the child returns
// what `command` returns and ends as the command would have.  The parent
// answers the exit status the command should have: the child's, or 1 when
// the child ended while `Simulating`, after printing a failing verdict (as
// JSON when `json`), or when a signal ended it after the simulation, after
// an error line.  A call noted in `progress` that is still running
// kWatchGraceSeconds after `time_limit_seconds` ends the child with
// SIGKILL, and so fails the same way.  A parent killed while it waits
// takes the child with it.
inline constexpr unsigned kWatchGraceSeconds = 5;
int RunWatched(const std::function<int(RunProgress&)>& command, unsigned time_limit_seconds, bool json);

}  // namespace baton::cli
