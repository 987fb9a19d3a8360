// Long native waits made from short ones, so that Python's signal handlers
// (Ctrl-C) run during them: the interpreter lock is released for each slice
// and signals are checked between slices.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>

namespace zentha_schema::binding {

inline constexpr std::chrono::milliseconds kSignalCheckInterval{100};

// Calls attempt(slice_ms) with the interpreter lock released until it returns
// true or timeout_ms has passed (negative: no limit; 0: one attempt that does
// not wait). Between attempts a signal handler may raise, which propagates:
// attempts must therefore take nothing they would lose by it. Returns the
// last attempt's result.
template <typename Attempt>
bool InterruptibleWait(int timeout_ms, Attempt&& attempt) {
  using std::chrono::milliseconds;
  using std::chrono::steady_clock;
  const bool unlimited = timeout_ms < 0;
  const steady_clock::time_point deadline =
      steady_clock::now() + milliseconds(std::max(timeout_ms, 0));
  for (;;) {
    const auto remaining = deadline - steady_clock::now();
    const bool last_slice = !unlimited && remaining <= kSignalCheckInterval;
    const int slice_ms =
        last_slice ? static_cast<int>(std::max<long long>(
                         std::chrono::ceil<milliseconds>(remaining).count(), 0))
                   : static_cast<int>(kSignalCheckInterval.count());
    bool done = false;
    {
      pybind11::gil_scoped_release release;
      done = attempt(slice_ms);
    }
    if (done || last_slice) return done;
    if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
  }
}

}  // namespace zentha_schema::binding
