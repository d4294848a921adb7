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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

[[noreturn]] inline void FuzzCheckFailed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
  std::abort();
}

#define FUZZ_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : FuzzCheckFailed(#condition, __FILE__, __LINE__))
