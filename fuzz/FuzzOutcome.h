#pragma once

// What a fuzz target did with its last input. libFuzzer sees only the return
// value; the corpus replay reads this to prove that every kept input reached
// the code under test, or was turned away for a reason the target states.

struct FuzzOutcome {
  // Set by the replay: the limits that only keep the fuzzer's rate up do not
  // apply there, so every kept input reaches the loader.
  bool replay = false;
  // The input got to the loader.
  bool reached = false;
  // Why it did not, when it did not.
  const char* skipped = nullptr;
};

// Defined once in each fuzz target's file.
extern "C" FuzzOutcome gFuzzOutcome;
