// A serial endpoint with what a program needs to see and steer it: an inbox
// whose arrivals signal a descriptor an event loop can watch, counters that
// account for every frame in and out, a flush that waits for the device to
// take what is queued, one diagnostic line per outbound drop episode, and
// (with prompt_reopen) the link's changes of state, queued and waited for.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "zentha_schema/transport/link_state.h"
#include "zentha_schema/transport/message_inbox.h"
#include "zentha_schema/transport/receive_tap.h"
#include "zentha_schema/transport/serial.h"
#include "zentha_schema/transport/wake_fd.h"
#include "zentha_schema/wire/message.h"

namespace zentha_schema::transport {

// What SerialLink::WaitDrained found.
enum class FlushResult : uint8_t {
  kDrained,  // nothing queued or partly written, and no frame dropped since the mark
  kPending,  // frames still queued or partly written when the wait timed out
  kFailed,   // a frame was dropped since the mark, or the link stopped with frames unwritten
};

// The defaults keep SerialEndpoint's; see SerialEndpointOptions.
struct SerialLinkOptions {
  bool exclusive = false;
  bool prompt_reopen = false;
  bool serial_devices_only = false;
  std::string name;
  std::function<std::string()> locate;
  std::string node_directory;
};

class SerialLink {
 public:
  // Cumulative since construction unless marked "now".
  struct Stats {
    bool link_up = false;        // now: the device is open
    uint64_t frames_in = 0;      // frames decoded from the device
    uint64_t bytes_in = 0;       // line bytes read
    uint64_t decode_errors = 0;  // corrupt or overlong inbound segments
    uint64_t dropped = 0;        // inbound frames lost because nobody took them in time
    uint64_t frames_out = 0;     // frames whose last byte the device accepted
    uint64_t bytes_out = 0;      // line bytes the device accepted
    uint64_t dropped_out = 0;    // frames sent that will never be written
    uint64_t pending_out = 0;    // now: frames queued or partly written
    bool stalled = false;        // now: the peer has stopped reading
    uint64_t reopens = 0;        // times the device was opened again after its first open
    bool busy = false;           // now: another open holds the device exclusively
  };


  // Outbound drops closer together than this belong to one episode.
  static constexpr int64_t kDropEpisodeGapNs = 1'000'000'000;
  // Longest Stop waits for accepted output to leave the device.
  static constexpr int64_t kStopDrainNs = 500'000'000;

  SerialLink(std::string path, std::size_t max_depth, SerialLinkOptions options = {});
  // Any way of opening the device (the path is then unknown: no node is
  // watched, no lock's holder named), of reading the gadget state and of
  // closing the device at Stop (empty: CloseFdAfterDrain).
  SerialLink(FdFactory factory, std::size_t max_depth, SerialEndpoint::UsbStateFn usb_state,
             DrainAndCloseFn drain_and_close = nullptr, SerialLinkOptions options = {});
  SerialLink(const SerialLink&) = delete;
  SerialLink& operator=(const SerialLink&) = delete;
  ~SerialLink();

  // Starts the I/O thread; false (and nothing started) once the link has
  // been stopped, since a stopped link's inbox never reopens. Throws
  // std::system_error when the thread cannot be created. Serialised with Stop.
  bool Start();
  // Stops and joins the I/O thread, closes the device (after at most
  // kStopDrainNs for accepted output to leave it) and the inbox, ends every
  // WaitUp, and signals the wake descriptor so an event loop waiting on it
  // notices. Every frame
  // that can then no longer be written — queued, partly written, or accepted
  // by the device but thrown away unsent at the close — moves to dropped_out,
  // so pending_out is 0 from then on. Returns how many frames this call so
  // dropped: 0 when the link was already stopped.
  uint64_t Stop();
  bool closed() const { return inbox_.closed(); }

  // One thread at a time (the caller serialises sends). Hands msg to the
  // device's endpoint, which counts it (see Stats), and returns true; once
  // Stop has begun, queues nothing and returns false. Before the first Start
  // frames are queued for it.
  bool Send(const wire::Message& msg);
  // As Send, except that a frame its outbound queue has no room for now is
  // not queued: kNoRoom, with nothing given way and nothing counted.
  enum class SendOutcome : uint8_t { kQueued, kNoRoom, kStopped };
  SendOutcome SendIfRoom(const wire::Message& msg);
  // Send of msg as the frame `line` (its line bytes, the delimiter
  // included), which is copied: see FramedFdEndpoint::SendLine.
  bool SendLine(const wire::Message& msg, std::span<const uint8_t> line);
  // SendLine of each frame of `lines`, the i-th ending at ends[i]: all of
  // them, or (once Stop has begun) none, and false.
  bool SendLines(const wire::Message& msg, std::span<const uint8_t> lines,
                 std::span<const std::size_t> ends);
  // Any thread. Waits up to timeout_ms (negative: no limit) until msg (its
  // framed bytes set) would find room in its outbound queue, or the link
  // stops; true when it would find room or has stopped.
  bool WaitForRoom(const wire::Message& msg, int timeout_ms);
  // Before Start: `tap` hears every segment received and every change of
  // state (at its wall-clock time) from then on; without `to_inbox` the
  // frames go to the tap alone and PopBatch finds none. False, and nothing
  // changed, once started.
  bool SetReceiveTap(std::shared_ptr<ReceiveTap> tap, bool to_inbox);
  // Any thread: see MessageInbox::PopBatch.
  std::vector<wire::Message> PopBatch(int timeout_ms, std::size_t max_frames);
  // Any thread: outbound frames dropped so far (dropped_out), the mark that
  // WaitDrained compares with.
  uint64_t DropMark() const;
  // Any thread. Waits up to timeout_ms (negative: no limit) until no frame is
  // queued or partly written. kDrained when that happened with no frame
  // dropped since `mark` (and, on a stopped link, none dropped by the stop);
  // kFailed, within a few milliseconds and at once on a stopped link, when a
  // frame was dropped since `mark`, the link is stopping with frames still
  // unwritten, or it stopped with frames dropped by the stop; kPending on timeout.
  FlushResult WaitDrained(int timeout_ms, uint64_t mark);

  // Any thread.
  Stats GetStats();

  // Any thread. Waits up to timeout_ms (negative: no limit) until the device
  // is open; true when it is. False at once once the link has stopped. A
  // change of state ends the wait at once; without prompt_reopen, none is
  // told, so a caller waits in short slices.
  bool WaitUp(int timeout_ms);
  // One consumer thread. The changes of state told since the last call,
  // oldest first (the newest LinkStateQueue::kCapacity of them); quiets
  // state_fd first, so a change told during the take signals it again.
  std::vector<LinkStateEvent> TakeStateEvents() {
    state_wake_.Drain();
    return states_.Take();
  }
  // Readable after the state changes or the link stops, and only then: a
  // consumer of state alone waits on it without taking frames. Valid from
  // construction to destruction.
  int state_fd() const { return state_wake_.poll_fd(); }

  // Readable after frames arrive, the state changes or the link stops;
  // ClearWake (before taking frames and events) makes it quiet again. Valid
  // from construction to destruction.
  int wake_fd() const { return wake_.poll_fd(); }
  void ClearWake() { wake_.Drain(); }

 private:
  uint64_t DroppedOut() const;
  void TellTap(const LinkStateEvent& event);
  // Prints one line when outbound drops resume after a quiet spell.
  void ReportOutboundDrops();

  // Declared first so they outlive the endpoint, whose I/O thread pushes into them.
  MessageInbox inbox_;
  LinkStateQueue states_;
  // Opened once for the link's whole life, so a descriptor number handed to
  // an event loop stays valid; signalled by the I/O thread and by Stop.
  WakeFd wake_;
  // As wake_, for changes of state only.
  WakeFd state_wake_;
  SerialEndpoint endpoint_;
  // Set at construction; used by Stop.
  const DrainAndCloseFn drain_and_close_;
  // Written by the I/O thread (inbound callback), read by anyone.
  std::atomic<uint64_t> frames_in_{0};
  // Set by SetReceiveTap before the I/O thread starts; read by it and by
  // whatever thread tells a change of state.
  std::shared_ptr<ReceiveTap> receive_tap_;
  bool frames_to_inbox_ = true;
  // Serialises Start and Stop.
  std::mutex lifecycle_mu_;
  bool started_ = false;  // guarded by lifecycle_mu_
  // Held by Send while it hands a frame over and by Stop while it ends
  // sending, so that no frame is queued once Stop has begun; never held
  // longer than one Send.
  std::mutex send_mu_;
  enum class StopPhase : uint8_t { kNotStopped, kStopping, kStopped };
  // Written by Stop only: kStopping under send_mu_, kStopped after
  // stop_dropped_. Read by anyone.
  std::atomic<StopPhase> stop_phase_{StopPhase::kNotStopped};
  // What Stop returned; written before stop_phase_ becomes kStopped.
  std::atomic<uint64_t> stop_dropped_{0};
  // Drop-episode state: read without the lock as a fast check, updated under it.
  std::mutex episode_mu_;
  std::atomic<uint64_t> drops_seen_{0};
  int64_t last_drop_ns_ = 0;  // guarded by episode_mu_; 0: no drop seen yet
  // Why frames were dropped, counted by cause when drops_seen_ was last
  // updated, and the device's opens then; guarded by episode_mu_.
  struct DropCauses {
    uint64_t evicted = 0;    // the outbound bound, or too large
    uint64_t discarded = 0;  // the device went away or was reopened, or a bulk flush
    uint64_t refused = 0;    // not queued while the host was not reading
    uint64_t opens = 0;
  };
  DropCauses causes_seen_;
  DropCauses CurrentCauses() const;
};

}  // namespace zentha_schema::transport
