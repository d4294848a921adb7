// Linked into the libFuzzer builds of the targets: while fuzzing, the
// costly checks are left to the replay of the committed corpus.
#include "fuzz/fuzz_check.h"

bool EveryCheck() { return false; }
