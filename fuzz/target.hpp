#pragma once
// One fuzz target: FUZZ_TARGET(name) { ... } defines the body once, a plain
// function of the input bytes. Built for the fuzzer (FUZZ_ENGINE defined,
// one executable per target) it becomes LLVMFuzzerTestOneInput; built for
// the replay test, every target registers itself under its name and the test
// feeds it each file of its corpus.
//
// FUZZ_CHECK states what must hold for every input (differential checks,
// invariants of an answer); a failure prints the condition and aborts, which
// the fuzzer reports as a crash with its input and the replay test as a
// dead test.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace fuzz {

using Body = void (*)(std::string_view data);

// Register is called once per target before main (replay build only).
bool Register(const char* name, Body body);

// The input being replayed (replay build), named when a check fails.
inline const char* current_input = nullptr;

[[noreturn]] inline void CheckFailed(const char* cond, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, cond);
  if (current_input) std::fprintf(stderr, "input: %s\n", current_input);
  std::abort();
}

}  // namespace fuzz

#define FUZZ_CHECK(cond) ((cond) ? (void)0 : ::fuzz::CheckFailed(#cond, __FILE__, __LINE__))

#ifdef FUZZ_ENGINE
#define FUZZ_TARGET(name)                                                   \
  static void FuzzBody_##name(std::string_view data);                       \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { \
    FuzzBody_##name({reinterpret_cast<const char*>(data), size});           \
    return 0;                                                               \
  }                                                                         \
  static void FuzzBody_##name(std::string_view data)
#else
#define FUZZ_TARGET(name)                                     \
  static void FuzzBody_##name(std::string_view data);         \
  [[maybe_unused]] static const bool kFuzzRegistered_##name = \
      ::fuzz::Register(#name, &FuzzBody_##name);              \
  static void FuzzBody_##name(std::string_view data)
#endif
