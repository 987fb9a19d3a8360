/*
 * Maps an open attempt's errno to an outcome, and turns each attempt, close and node change into
 * the time of the next open attempt. Failed opens, and closes that come too soon after an open,
 * add to failures_in_a_row_, which sets a doubling pause capped at kLongestFailurePauseNs. A
 * missing or busy device, or an open that lasted long enough, resets the count.
 */
#include "zentha_schema/transport/open_policy.h"

#include <cerrno>

namespace zentha_schema::transport {

OpenOutcome OutcomeOfOpenError(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return OpenOutcome::kMissing;
    case EWOULDBLOCK:
    case EBUSY:
      return OpenOutcome::kBusy;
    default:
      return OpenOutcome::kFailed;
  }
}

void OpenPolicy::OnAttempt(OpenOutcome outcome, int64_t now_ns, bool node_watched) {
  switch (outcome) {
    case OpenOutcome::kOpened:
      // Whether the device works shows when it closes (OnClosed).
      opened_at_ns_ = now_ns;
      return;
    case OpenOutcome::kMissing:
      failures_in_a_row_ = 0;
      next_attempt_ns_ = now_ns + (node_watched ? kMissingRecheckNs : kMissingPollNs);
      return;
    case OpenOutcome::kBusy:
      failures_in_a_row_ = 0;
      next_attempt_ns_ = now_ns + kBusyRetryNs;
      return;
    case OpenOutcome::kFailed:
      ++failures_in_a_row_;
      next_attempt_ns_ = now_ns + FailurePauseNs();
      return;
  }
}

void OpenPolicy::OnClosed(int64_t now_ns) {
  // An open that lasted less than kShortestHealthyOpenNs counts as a failed attempt, so a device
  // that keeps dropping at once backs off like one that never opens.
  if (now_ns - opened_at_ns_ < kShortestHealthyOpenNs) {
    ++failures_in_a_row_;
    next_attempt_ns_ = now_ns + FailurePauseNs();
    return;
  }
  failures_in_a_row_ = 0;
  next_attempt_ns_ = now_ns;
}

void OpenPolicy::OnNodeChanged() {
  failures_in_a_row_ = 0;
  next_attempt_ns_ = 0;
}

int64_t OpenPolicy::FailurePauseNs() const {
  int64_t pause = kFirstFailurePauseNs;
  // With failures_in_a_row_ at 3 the pause doubles twice, to four times kFirstFailurePauseNs; at 0
  // or 1 it stays at the first pause. The loop stops once the cap is reached, so the pause never
  // grows past twice the cap.
  for (int i = 1; i < failures_in_a_row_ && pause < kLongestFailurePauseNs; ++i) pause *= 2;
  return pause < kLongestFailurePauseNs ? pause : kLongestFailurePauseNs;
}

}  // namespace zentha_schema::transport
