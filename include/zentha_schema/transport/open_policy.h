// When a link that is down tries to open its device again. A missing node is
// waited for (a NodeWatch says when it appears), a busy device is tried often
// enough to be taken soon after its holder lets go, and only a node that
// exists and fails to open is retried with growing pauses, so that a broken
// device is not hammered. Pure: no I/O, no clock, no lock; one thread uses it.
#pragma once

#include <cstdint>

namespace zentha_schema::transport {

// What an attempt to open the device found.
enum class OpenOutcome : uint8_t {
  kOpened,
  kMissing,  // no such node (ENOENT, ENOTDIR)
  kBusy,     // another open holds it exclusively (EWOULDBLOCK, EBUSY)
  kFailed,   // the node exists and cannot be opened, or is not a device
};

// The outcome an open that failed with `error` (an errno value) stands for.
OpenOutcome OutcomeOfOpenError(int error);

class OpenPolicy {
 public:
  // Busy: how soon the device is tried again.
  static constexpr int64_t kBusyRetryNs = 500'000'000;
  // Missing, with the node's directory watched: a last resort for file
  // systems that do not report new entries; the watch is what opens promptly.
  static constexpr int64_t kMissingRecheckNs = 5'000'000'000;
  // Missing, with nothing watched: a short poll instead.
  static constexpr int64_t kMissingPollNs = 100'000'000;
  // Failing: the first pause, doubled after each failure up to the longest.
  static constexpr int64_t kFirstFailurePauseNs = 500'000'000;
  static constexpr int64_t kLongestFailurePauseNs = 30'000'000'000;
  // A device that closes sooner than this after opening failed, as far as
  // pauses go: one that opens and hangs up at once is not reopened at once.
  static constexpr int64_t kShortestHealthyOpenNs = 1'000'000'000;

  // Whether to try opening now.
  bool Due(int64_t now_ns) const { return now_ns >= next_attempt_ns_; }
  int64_t next_attempt_ns() const { return next_attempt_ns_; }

  // An attempt made at now_ns found `outcome`; node_watched says whether a
  // NodeWatch will tell when a missing node appears.
  void OnAttempt(OpenOutcome outcome, int64_t now_ns, bool node_watched);
  // The device, open until now, closed: tried again at once unless it had
  // been open for less than kShortestHealthyOpenNs.
  void OnClosed(int64_t now_ns);
  // The node, or a directory on its way, changed: tried at once, and any
  // pauses start afresh.
  void OnNodeChanged();

 private:
  int64_t FailurePauseNs() const;

  int64_t next_attempt_ns_ = 0;
  int64_t opened_at_ns_ = 0;
  int failures_in_a_row_ = 0;
};

}  // namespace zentha_schema::transport
