// What every fuzz target shares: the check that ends a run on a broken
// promise, and the entry point both drivers call.
//
// A target is one function, LLVMFuzzerTestOneInput, that runs a service on
// one input and checks what the service promises for it.  libFuzzer calls it
// in the fuzz build; the replay driver (replay_main.cpp) calls it for every
// file of the committed regression corpus in the test build.  A broken
// promise aborts, so both report it the same way: as a crash with a message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// True when the costly checks run as well: when the committed corpus is
// replayed (replay_main.cpp).  While fuzzing (fuzzing_mode.cpp) only the
// cheap ones run, so that a target makes thousands of executions a second;
// a costly check is one whose work grows with a buffer's whole size or
// repeats a whole service call, and that has found nothing the cheap ones
// did not.
bool EveryCheck();

[[noreturn]] inline void FuzzCheckFailed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
  std::abort();
}

#define FUZZ_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : FuzzCheckFailed(#condition, __FILE__, __LINE__))

// Every one of `size` bytes is `value`: the first one is, and each equals
// the one before it (one memcmp of the buffer against itself shifted by a
// byte).  The untouched-destination checks' test.
inline bool AllAre(const uint8_t* bytes, uint64_t size, uint8_t value) {
  return size == 0 || (bytes[0] == value && std::memcmp(bytes, bytes + 1, size - 1) == 0);
}

// FNV-1a of the input's bytes: what a target picks a variant, a setting, a
// fill or a seed by when it should depend on the whole input.  The targets'
// own code is not instrumented, so the fuzzer cannot steer the pick.
inline uint64_t InputHash(const uint8_t* data, size_t size) {
  uint64_t hash = 0xCBF29CE484222325;
  for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 0x100000001B3;
  return hash;
}
