#include "zentha_schema/transport/diagnostics.h"

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <new>
#include <utility>

#include "zentha_schema/wire/time.h"

namespace zentha_schema::transport {
namespace {

std::size_t Index(DiagnosticKind kind) { return static_cast<std::size_t>(kind); }

// Process-wide: standard error is one stream however many links there are.
struct Registry {
  std::mutex limiter_mu;
  DiagnosticLimiter limiter;  // guarded by limiter_mu
  // Set while some kind has suppressed lines not yet summarised, so the
  // periodic flush costs one relaxed load in the common case.
  std::atomic<bool> any_suppressed{false};
  // Serialises writers so lines never mix, and lets SetDiagnosticSink wait
  // for a write through the old sink to finish.
  std::mutex write_mu;
  DiagnosticSink sink;  // guarded by write_mu; empty: standard error
};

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

void Write(Registry& registry, const std::string& line) {
  std::lock_guard lock(registry.write_mu);
  if (registry.sink) {
    registry.sink(line);
  } else {
    std::cerr << line;
  }
}

void WriteSummary(Registry& registry, DiagnosticKind kind, uint64_t suppressed) {
  std::ostringstream line;
  line << "zentha-schema: suppressed " << suppressed << " more \"" << DiagnosticKindName(kind)
       << "\" lines\n";
  Write(registry, line.str());
}

void FlushSuppressed(bool force) {
  Registry& registry = TheRegistry();
  if (!registry.any_suppressed.load(std::memory_order_relaxed)) return;
  std::array<uint64_t, kDiagnosticKinds> counts{};
  {
    std::lock_guard lock(registry.limiter_mu);
    const int64_t now = MonotonicNs();
    bool still_suppressed = false;
    for (std::size_t i = 0; i < kDiagnosticKinds; ++i) {
      const auto kind = static_cast<DiagnosticKind>(i);
      counts[i] = registry.limiter.TakeSuppressed(kind, now, force);
      // A window still open keeps its count for a later flush.
      if (registry.limiter.suppressed(kind) > 0) still_suppressed = true;
    }
    registry.any_suppressed.store(still_suppressed, std::memory_order_relaxed);
  }
  for (std::size_t i = 0; i < kDiagnosticKinds; ++i) {
    if (counts[i] > 0) WriteSummary(registry, static_cast<DiagnosticKind>(i), counts[i]);
  }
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
  }
  return "unknown";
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
  registry.limiter = DiagnosticLimiter();
  registry.any_suppressed.store(false, std::memory_order_relaxed);
}

namespace internal {

bool AdmitDiagnostic(DiagnosticKind kind) {
  Registry& registry = TheRegistry();
  DiagnosticLimiter::Decision decision;
  {
    std::lock_guard lock(registry.limiter_mu);
    decision = registry.limiter.Admit(kind, MonotonicNs());
    if (!decision.emit) registry.any_suppressed.store(true, std::memory_order_relaxed);
  }
  if (decision.suppressed_before > 0) WriteSummary(registry, kind, decision.suppressed_before);
  return decision.emit;
}

void WriteDiagnostic(const std::string& line) { Write(TheRegistry(), line); }

}  // namespace internal
}  // namespace zentha_schema::transport
