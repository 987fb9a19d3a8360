// The transport's diagnostic lines ("zentha-schema: ...\n", one per event),
// limited per kind so that a broken or hostile peer cannot fill a device's
// logs faster than it sends: each kind prints at most kBurstLines lines per
// window, then one line saying how many like it were suppressed.
//
// A thread may name the link it reports for (DiagnosticSourceScope): its
// lines then begin with that name, are limited apart from other links'
// lines, and are worded for a program's users rather than the transport's
// developers. Lines reported under no name read as they always have.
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
  kLinkUp,
  kLinkDown,
  kLinkBusy,
  kLinkWaiting,
};
inline constexpr std::size_t kDiagnosticKinds = 14;

// Short name of a kind, as the suppression line quotes it.
const char* DiagnosticKindName(DiagnosticKind kind);

// How much a line matters to whoever reads the log: a link coming and going
// is news, everything else a warning.
enum class DiagnosticLevel : uint8_t { kInfo, kWarning };
DiagnosticLevel DiagnosticLevelOf(DiagnosticKind kind);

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
  // True when no kind has a window still open or a count held: the limiter
  // then decides as a new one would.
  bool Idle(int64_t now_ns) const;

 private:
  struct KindState {
    int64_t window_start_ns = 0;
    int printed = 0;
    uint64_t suppressed = 0;
    bool started = false;
  };
  std::array<KindState, kDiagnosticKinds> kinds_{};
};

// Receives each complete line (prefix and newline included), with its
// level, instead of standard error.
using DiagnosticSink = std::function<void(DiagnosticLevel level, std::string_view line)>;

// Any thread. Replaces where lines go; an empty sink restores standard error.
// Returns only after no call can still reach the previous sink.
void SetDiagnosticSink(DiagnosticSink sink);

// Any thread. Writes summaries of suppressed lines whose window has ended.
// Cheap when nothing is suppressed, so a loop may call it every pass.
void FlushSuppressedDiagnostics();
// Any thread. Writes every summary still held, windows open or not: for a
// program about to stop listening (a logging bridge ending).
void FlushAllSuppressedDiagnostics();

// Names the link the constructing thread reports for, until destroyed (the
// name in scope before it is restored then). `name` must outlive the scope;
// nullptr or an empty name reports under no name.
class DiagnosticSourceScope {
 public:
  explicit DiagnosticSourceScope(const std::string* name);
  ~DiagnosticSourceScope();
  DiagnosticSourceScope(const DiagnosticSourceScope&) = delete;
  DiagnosticSourceScope& operator=(const DiagnosticSourceScope&) = delete;

 private:
  const std::string* const previous_;
};

// True while the calling thread reports for a named link: composers then
// write plain words for a program's users (the line already begins with the
// link's name) instead of the transport's own terms.
bool PlainDiagnosticWording();

namespace internal {
// The calling thread's link name, or nullptr.
const std::string* DiagnosticSource();
bool AdmitDiagnostic(DiagnosticKind kind, const std::string* source);
void WriteDiagnostic(DiagnosticLevel level, const std::string& line);
}  // namespace internal

// Forgets every window and suppressed count, so a test that checks lines is
// not limited by the lines of the tests before it.
void ResetDiagnosticLimitsForTesting();

// Any thread. `compose(std::ostream&)` writes the text after "zentha-schema: "
// (and the link's name, when the thread reports for one) and runs only when
// the line is printed, so a suppressed line costs no formatting.
template <typename Compose>
void Diagnose(DiagnosticKind kind, Compose&& compose) {
  const std::string* const source = internal::DiagnosticSource();
  if (!internal::AdmitDiagnostic(kind, source)) return;
  std::ostringstream line;
  line << "zentha-schema: ";
  if (source != nullptr) line << *source << ": ";
  compose(line);
  line << '\n';
  internal::WriteDiagnostic(DiagnosticLevelOf(kind), line.str());
}

}  // namespace zentha_schema::transport
