// Bounded queue of diagnostic lines, each with its level, between the threads
// that report them and one consumer that forwards them elsewhere (Python's
// logging) and may fall behind. Reporting never blocks; lines that do not fit
// are counted as lost.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "zentha_schema/transport/diagnostics.h"

namespace zentha_schema::transport {

class DiagnosticQueue {
 public:
  struct Entry {
    DiagnosticLevel level;
    std::string line;
    bool operator==(const Entry&) const = default;
  };
  struct Batch {
    std::vector<Entry> entries;  // oldest first
    uint64_t lost = 0;           // lines refused since the previous Take
  };

  explicit DiagnosticQueue(std::size_t capacity) : capacity_(capacity) {}
  DiagnosticQueue(const DiagnosticQueue&) = delete;
  DiagnosticQueue& operator=(const DiagnosticQueue&) = delete;

  // Any thread. A full queue keeps its older lines (they tell how a problem
  // began) and counts the new one as lost.
  void Push(DiagnosticLevel level, std::string_view line);

  // Any thread. Waits up to timeout_ms while nothing is queued or lost and
  // the queue is open, then takes every entry and the lost count.
  Batch Take(int timeout_ms);

  // Any thread. From now on Take never waits; Push still queues.
  void Close();

  // Any thread. Lines pushed so far, queued or lost: a consumer that has
  // taken this many (lines plus lost counts) has seen everything up to now.
  uint64_t Reported();

  // In a child just forked (pthread_atfork's child handler): the parent's
  // threads, including any waiting in Take, do not exist here, and the lock
  // and condition variable may hold their traces. Starts afresh, empty and
  // open; the parent's lines stay the parent's.
  void ResetInForkedChild();

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;    // signalled when a line is queued or lost
  std::deque<Entry> entries_;      // guarded by mu_
  uint64_t lost_ = 0;              // guarded by mu_
  uint64_t reported_ = 0;          // guarded by mu_
  bool closed_ = false;            // guarded by mu_
};

}  // namespace zentha_schema::transport
