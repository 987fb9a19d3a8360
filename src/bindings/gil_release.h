// Releasing the interpreter lock around native work, and long native waits
// made from short ones so that Python's signal handlers (Ctrl-C) run during
// them.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <type_traits>
#include <utility>

namespace zentha_schema::binding {

// Runs fn with the interpreter lock released and returns its result. Not an
// RAII guard on purpose: when the interpreter is shutting down, re-taking the
// lock ends the thread by unwinding its stack, which a (noexcept) destructor
// would turn into std::terminate; from a plain call the unwinding goes on.
template <typename Fn>
auto WithoutGil(Fn&& fn) -> decltype(fn()) {
  using Result = decltype(fn());
  PyThreadState* const saved = PyEval_SaveThread();
  if constexpr (std::is_void_v<Result>) {
    try {
      fn();
    } catch (...) {
      PyEval_RestoreThread(saved);
      throw;
    }
    PyEval_RestoreThread(saved);
  } else {
    std::optional<Result> result;
    try {
      result.emplace(fn());
    } catch (...) {
      PyEval_RestoreThread(saved);
      throw;
    }
    PyEval_RestoreThread(saved);
    return std::move(*result);
  }
}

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
    const bool done = WithoutGil([&] { return attempt(slice_ms); });
    if (done || last_slice) return done;
    if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
  }
}

}  // namespace zentha_schema::binding
