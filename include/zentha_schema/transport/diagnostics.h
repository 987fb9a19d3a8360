// The transport's diagnostic lines ("zentha-schema: ...\n", one per event),
// limited per kind so that a broken or hostile peer cannot fill a device's
// logs faster than it sends: each kind prints at most kBurstLines lines per
// window, then one line saying how many like it were suppressed.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>

namespace zentha_schema::transport {

enum class DiagnosticKind : uint8_t {
  kCobsDecodeFailed,
  kFrameDecodeDropped,
  kReceiveOverflow,
  kLinkCongested,
  kLinkStalled,
  kLinkRecovered,
  kCongestionCleared,
  kRefusedPath,
  kOutboundDrops,
  kFrameTooLarge,
};
inline constexpr std::size_t kDiagnosticKinds = 10;

// Short name of a kind, as the suppression line quotes it.
const char* DiagnosticKindName(DiagnosticKind kind);

// Decides which lines of each kind are printed. Pure: the caller passes the
// clock and writes what it is told to. Not synchronised.
class DiagnosticLimiter {
 public:
  static constexpr int kBurstLines = 5;
  static constexpr int64_t kWindowNs = 1'000'000'000;

  struct Decision {
    bool emit = false;
    // Lines of this kind suppressed in the window that just ended; when not 0
    // the caller reports the count before the line itself.
    uint64_t suppressed_before = 0;
  };

  Decision Admit(DiagnosticKind kind, int64_t now_ns);
  // Takes the suppressed count of a kind whose window has ended (all of them
  // when `force`), so a summary is not held back until that kind's next line.
  uint64_t TakeSuppressed(DiagnosticKind kind, int64_t now_ns, bool force);
  uint64_t suppressed(DiagnosticKind kind) const {
    return kinds_[static_cast<std::size_t>(kind)].suppressed;
  }

 private:
  struct KindState {
    int64_t window_start_ns = 0;
    int printed = 0;
    uint64_t suppressed = 0;
    bool started = false;
  };
  std::array<KindState, kDiagnosticKinds> kinds_{};
};

// Receives each complete line (prefix and newline included) instead of
// standard error.
using DiagnosticSink = std::function<void(std::string_view line)>;

// Any thread. Replaces where lines go; an empty sink restores standard error.
// Returns only after no call can still reach the previous sink.
void SetDiagnosticSink(DiagnosticSink sink);

// Any thread. Writes summaries of suppressed lines whose window has ended.
// Cheap when nothing is suppressed, so a loop may call it every pass.
void FlushSuppressedDiagnostics();
// Any thread. Writes every summary still held, windows open or not: for a
// program about to stop listening (a logging bridge ending).
void FlushAllSuppressedDiagnostics();

namespace internal {
bool AdmitDiagnostic(DiagnosticKind kind);
void WriteDiagnostic(const std::string& line);
}  // namespace internal

// Forgets every window and suppressed count, so a test that checks lines is
// not limited by the lines of the tests before it.
void ResetDiagnosticLimitsForTesting();

// Any thread. `compose(std::ostream&)` writes the text after "zentha-schema: "
// and runs only when the line is printed, so a suppressed line costs no
// formatting.
template <typename Compose>
void Diagnose(DiagnosticKind kind, Compose&& compose) {
  if (!internal::AdmitDiagnostic(kind)) return;
  std::ostringstream line;
  line << "zentha-schema: ";
  compose(line);
  line << '\n';
  internal::WriteDiagnostic(line.str());
}

}  // namespace zentha_schema::transport
