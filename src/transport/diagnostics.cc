#include "zentha_schema/transport/diagnostics.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <map>
#include <new>
#include <utility>
#include <vector>

#include "zentha_schema/wire/time.h"

namespace zentha_schema::transport {
namespace {

std::size_t Index(DiagnosticKind kind) { return static_cast<std::size_t>(kind); }

// Process-wide: standard error is one stream however many links there are.
struct Registry {
  std::mutex limiter_mu;
  // One limiter per link name ("" for lines under no name), so that a
  // flooding link cannot silence another's lines. A name whose limiter has
  // gone idle is forgotten when a new name arrives, so links that come and
  // go leave nothing behind. Guarded by limiter_mu.
  std::map<std::string, DiagnosticLimiter, std::less<>> limiters;
  // Set while some kind has suppressed lines not yet summarised, so the
  // periodic flush costs one relaxed load in the common case.
  std::atomic<bool> any_suppressed{false};
  // Serialises writers so lines never mix, and lets SetDiagnosticSink wait
  // for a write through the old sink to finish.
  std::mutex write_mu;
  DiagnosticSink sink;  // guarded by write_mu; empty: standard error
};

// The link the thread reports for; see DiagnosticSourceScope.
thread_local const std::string* t_source = nullptr;

void FlushAllAtExit();
Registry* g_registry = nullptr;

// A fork copies the registry's locks in whatever state other threads left
// them, and those threads do not exist in the child: the forking thread takes
// both locks first, so the child starts with consistent state and new locks.
void LockRegistryForFork() {
  g_registry->limiter_mu.lock();
  g_registry->write_mu.lock();
}
void UnlockRegistryAfterFork() {
  g_registry->write_mu.unlock();
  g_registry->limiter_mu.unlock();
}
void RenewRegistryLocksInChild() {
  new (&g_registry->limiter_mu) std::mutex;
  new (&g_registry->write_mu) std::mutex;
}

// Never destroyed: I/O threads may still report while the process exits.
Registry& TheRegistry() {
  static Registry* const registry = [] {
    g_registry = new Registry;
    std::atexit(FlushAllAtExit);
    pthread_atfork(LockRegistryForFork, UnlockRegistryAfterFork, RenewRegistryLocksInChild);
    return g_registry;
  }();
  return *registry;
}

void Write(Registry& registry, DiagnosticLevel level, const std::string& line) {
  std::lock_guard lock(registry.write_mu);
  if (registry.sink) {
    registry.sink(level, line);
  } else {
    std::cerr << line;
  }
}

void WriteSummary(Registry& registry, const std::string& source, DiagnosticKind kind,
                  uint64_t suppressed) {
  std::ostringstream line;
  line << "zentha-schema: ";
  if (!source.empty()) line << source << ": ";
  line << "suppressed " << suppressed << " more \"" << DiagnosticKindName(kind) << "\" lines\n";
  Write(registry, DiagnosticLevelOf(kind), line.str());
}

struct HeldSummary {
  std::string source;
  DiagnosticKind kind;
  uint64_t suppressed;
};

void FlushSuppressed(bool force) {
  Registry& registry = TheRegistry();
  if (!registry.any_suppressed.load(std::memory_order_relaxed)) return;
  std::vector<HeldSummary> summaries;
  {
    std::lock_guard lock(registry.limiter_mu);
    const int64_t now = MonotonicNs();
    bool still_suppressed = false;
    for (auto& [source, limiter] : registry.limiters) {
      for (std::size_t i = 0; i < kDiagnosticKinds; ++i) {
        const auto kind = static_cast<DiagnosticKind>(i);
        const uint64_t count = limiter.TakeSuppressed(kind, now, force);
        if (count > 0) summaries.push_back({source, kind, count});
        // A window still open keeps its count for a later flush.
        if (limiter.suppressed(kind) > 0) still_suppressed = true;
      }
    }
    registry.any_suppressed.store(still_suppressed, std::memory_order_relaxed);
  }
  for (const HeldSummary& held : summaries) {
    WriteSummary(registry, held.source, held.kind, held.suppressed);
  }
}

// The limiter of `source`, made on its first line; under limiter_mu.
DiagnosticLimiter& LimiterOf(Registry& registry, const std::string* source, int64_t now_ns) {
  const std::string_view name = source != nullptr ? std::string_view(*source) : std::string_view();
  const auto found = registry.limiters.find(name);
  if (found != registry.limiters.end()) return found->second;
  std::erase_if(registry.limiters, [now_ns](const auto& entry) {
    return !entry.first.empty() && entry.second.Idle(now_ns);
  });
  return registry.limiters.try_emplace(std::string(name)).first->second;
}

void FlushAllAtExit() { FlushSuppressed(/*force=*/true); }

}  // namespace

const char* DiagnosticKindName(DiagnosticKind kind) {
  switch (kind) {
    case DiagnosticKind::kCobsDecodeFailed:
      return "COBS decode failed";
    case DiagnosticKind::kFrameDecodeDropped:
      return "frame decode dropped";
    case DiagnosticKind::kReceiveOverflow:
      return "receive overflow";
    case DiagnosticKind::kLinkCongested:
      return "link congested";
    case DiagnosticKind::kLinkStalled:
      return "link stalled";
    case DiagnosticKind::kLinkRecovered:
      return "link recovered";
    case DiagnosticKind::kCongestionCleared:
      return "link congestion cleared";
    case DiagnosticKind::kRefusedPath:
      return "refusing to open";
    case DiagnosticKind::kOutboundDrops:
      return "outbound frames dropped";
    case DiagnosticKind::kFrameTooLarge:
      return "frame too large to send";
    case DiagnosticKind::kLinkUp:
      return "link up";
    case DiagnosticKind::kLinkDown:
      return "link down";
    case DiagnosticKind::kLinkBusy:
      return "device busy";
    case DiagnosticKind::kLinkWaiting:
      return "waiting for the device";
  }
  return "unknown";
}

DiagnosticLevel DiagnosticLevelOf(DiagnosticKind kind) {
  switch (kind) {
    case DiagnosticKind::kLinkUp:
    case DiagnosticKind::kLinkDown:
    case DiagnosticKind::kLinkBusy:
      return DiagnosticLevel::kInfo;
    default:
      return DiagnosticLevel::kWarning;
  }
}

DiagnosticLimiter::Decision DiagnosticLimiter::Admit(DiagnosticKind kind, int64_t now_ns) {
  KindState& state = kinds_[Index(kind)];
  Decision decision;
  if (!state.started || now_ns - state.window_start_ns >= kWindowNs) {
    decision.suppressed_before = std::exchange(state.suppressed, 0);
    state.started = true;
    state.window_start_ns = now_ns;
    state.printed = 0;
  }
  if (state.printed < kBurstLines) {
    ++state.printed;
    decision.emit = true;
  } else {
    ++state.suppressed;
  }
  return decision;
}

uint64_t DiagnosticLimiter::TakeSuppressed(DiagnosticKind kind, int64_t now_ns, bool force) {
  KindState& state = kinds_[Index(kind)];
  if (!force && now_ns - state.window_start_ns < kWindowNs) return 0;
  return std::exchange(state.suppressed, 0);
}

bool DiagnosticLimiter::Idle(int64_t now_ns) const {
  return std::all_of(kinds_.begin(), kinds_.end(), [now_ns](const KindState& state) {
    return !state.started || (state.suppressed == 0 && now_ns - state.window_start_ns >= kWindowNs);
  });
}

DiagnosticSourceScope::DiagnosticSourceScope(const std::string* name) : previous_(t_source) {
  t_source = name != nullptr && !name->empty() ? name : nullptr;
}

DiagnosticSourceScope::~DiagnosticSourceScope() { t_source = previous_; }

bool PlainDiagnosticWording() { return t_source != nullptr; }

void SetDiagnosticSink(DiagnosticSink sink) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.write_mu);
  registry.sink = std::move(sink);
}

void FlushSuppressedDiagnostics() { FlushSuppressed(/*force=*/false); }

void FlushAllSuppressedDiagnostics() { FlushSuppressed(/*force=*/true); }

void ResetDiagnosticLimitsForTesting() {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.limiter_mu);
  registry.limiters.clear();
  registry.any_suppressed.store(false, std::memory_order_relaxed);
}

namespace internal {

const std::string* DiagnosticSource() { return t_source; }

bool AdmitDiagnostic(DiagnosticKind kind, const std::string* source) {
  Registry& registry = TheRegistry();
  DiagnosticLimiter::Decision decision;
  {
    std::lock_guard lock(registry.limiter_mu);
    const int64_t now = MonotonicNs();
    decision = LimiterOf(registry, source, now).Admit(kind, now);
    if (!decision.emit) registry.any_suppressed.store(true, std::memory_order_relaxed);
  }
  if (decision.suppressed_before > 0) {
    WriteSummary(registry, source != nullptr ? *source : std::string(), kind,
                 decision.suppressed_before);
  }
  return decision.emit;
}

void WriteDiagnostic(DiagnosticLevel level, const std::string& line) {
  Write(TheRegistry(), level, line);
}

}  // namespace internal
}  // namespace zentha_schema::transport
