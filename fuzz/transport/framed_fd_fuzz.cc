// FramedFdEndpoint driven on the fuzzer's own thread, one loop pass at a
// time, over a socket pair whose other end the harness plays. The input is a
// script: link setup, then operations mixing what the peer writes (frames,
// garbage, corrupted frames, stray delimiters), sends of every kind under
// stream rules, flush and degrade requests, peer reads of any size (or none
// for a while, so the link backs up), hangups, loop passes, a consumer taking
// frames from the inbox the endpoint hands them to (one by one or a read at a
// time), and stops (whose close may throw the unsent end of the line away)
// and restarts, which open a reopenable link anew.
//
// Checked: the peer reads nothing but whole frames that were sent, each
// outbox's frames in send order, and after a flush request no data frame
// queued before it but those the outbox had taken up; a link opened anew
// starts with a delimiter and none of a frame begun on the old one; every
// send is counted exactly once, and no pass moves a frame out of the counts;
// the frames written are the frames the peer decodes, a stop moving those
// whose ends its close threw away to the discarded; every inbound segment is
// delivered in order or counted corrupt, and the inbox holds and drops
// exactly what its bound says; a fixed link reports its close once, a
// reopenable one reopens.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "../fuzz_messages.h"
#include "zentha_schema/transport/diagnostics.h"
#include "zentha_schema/transport/framed_fd.h"
#include "zentha_schema/transport/framing.h"
#include "zentha_schema/transport/link.h"
#include "zentha_schema/transport/message_inbox.h"
#include "zentha_schema/wire/codec/cobs.h"
#include "zentha_schema/wire/codec/frame.h"

namespace {

using zentha_schema::fuzz::SameWireFields;
using zentha_schema::transport::EncodeFramed;
using zentha_schema::transport::Endpoint;
using zentha_schema::transport::FramedFdEndpoint;
using zentha_schema::transport::FramedOutbox;
using zentha_schema::transport::MakeFdPair;
using zentha_schema::transport::MessageInbox;
using zentha_schema::transport::ReadSome;
using zentha_schema::transport::SetDiagnosticSink;
using zentha_schema::transport::StreamPolicy;
using zentha_schema::transport::StreamRule;
using zentha_schema::transport::WritePolicy;
using zentha_schema::transport::WriteSome;
using zentha_schema::wire::CobsDecode;
using zentha_schema::wire::DecodeFrame;
using zentha_schema::wire::FrameStatus;
using zentha_schema::wire::Message;
using zentha_schema::wire::Payload;

constexpr int kMaxOperations = 200;
// Above half the smallest socket buffer, so that one frame alone can be
// written in part (an AF_UNIX stream takes a write in pieces of about half
// the sender's SO_SNDBUF).
constexpr std::size_t kMaxPayloadBytes = 4096;
// Any inbound operation's bytes: garbage, or a frame with the largest payload
// plus header, CRC, stuffing and delimiter (and one inserted zero).
constexpr std::size_t kMaxInboundChunkBytes = kMaxPayloadBytes + 128;
constexpr std::size_t kMaxPeerReadBytes = 16384;
constexpr int kMaxPassesPerOperation = 8;
// Far more passes than reading everything the peer wrote, or draining every
// pending frame to a peer that reads all, can take; reaching it is a hang.
constexpr int kSettlePasses = 100000;
// Stream ids below this are the ones stream rules name.
constexpr uint32_t kRuledStreams = 8;
constexpr std::size_t kReadAll = std::numeric_limits<std::size_t>::max();

// The model leaves the overflow discard out, so the peer never writes a run
// that long.
static_assert(kMaxOperations * kMaxInboundChunkBytes < FramedFdEndpoint::kMaxUnterminatedBytes);

[[noreturn]] void Fail(const char* property) {
  std::fprintf(stderr, "framed_fd_fuzz: %s\n", property);
  std::abort();
}

void Require(bool holds, const char* property) {
  if (!holds) Fail(property);
}

std::string_view AsView(const std::vector<uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Reads the input front to back, so seeds are easy to write by hand; past the
// end every value is 0, so any input is a complete script.
class Script {
 public:
  Script(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool exhausted() const { return offset_ >= size_; }
  uint8_t Byte() { return offset_ < size_ ? data_[offset_++] : 0; }
  // Little-endian, `bytes` at most 8.
  uint64_t Number(int bytes) {
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value |= uint64_t{Byte()} << (8 * i);
    return value;
  }
  std::size_t Length(std::size_t max) { return static_cast<std::size_t>(Number(2) % (max + 1)); }
  std::vector<uint8_t> Bytes(std::size_t n) {
    const std::size_t taken = std::min(n, size_ - std::min(offset_, size_));
    std::vector<uint8_t> bytes(data_ + offset_, data_ + offset_ + taken);
    offset_ += taken;
    return bytes;
  }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t offset_ = 0;
};

struct Setup {
  bool reopenable = false;
  WritePolicy data_policy;
  int64_t stall_ns = 0;
  int64_t degrade_hold_ns = 0;
  int socket_buffer_bytes = 0;  // 0 leaves the kernel's default
  bool batched_hand_over = false;  // a read's frames in one call, as StartBatched does
  std::size_t inbox_depth = WritePolicy::kUnbounded;
};

// Thirteen bytes, one field each, so a seed's setup reads straight off its head.
Setup ReadSetup(Script& script) {
  constexpr int64_t kMaxAgesUs[] = {0, 50, 1000, 1'000'000};
  constexpr int64_t kStallsNs[] = {0, 1'000'000, FramedFdEndpoint::kDefaultStallNs};
  constexpr int64_t kDegradeHoldsNs[] = {0, 1'000'000, FramedFdEndpoint::kDefaultDegradeHoldNs};
  // 1 asks for the kernel's minimum.
  constexpr int kSocketBuffers[] = {0, 1, 4096, 32768};

  Setup setup;
  setup.reopenable = script.Byte() & 1;
  WritePolicy& policy = setup.data_policy;
  policy.drop = static_cast<WritePolicy::DropMode>(script.Byte() % 3);
  policy.drain = script.Byte() & 1 ? WritePolicy::DrainMode::BatchAll
                                   : WritePolicy::DrainMode::OneAtATime;
  const uint8_t depth = script.Byte();
  policy.max_depth = depth == 0 ? WritePolicy::kUnbounded : depth % 32 + 1;
  const auto max_bytes = static_cast<std::size_t>(script.Number(2));
  policy.max_bytes = max_bytes == 0 ? WritePolicy::kUnbounded : max_bytes;
  policy.max_age = std::chrono::microseconds(kMaxAgesUs[script.Byte() % 4]);
  policy.protect_below_bytes = std::size_t{script.Byte()} * 8;
  setup.stall_ns = kStallsNs[script.Byte() % 3];
  setup.degrade_hold_ns = kDegradeHoldsNs[script.Byte() % 3];
  setup.socket_buffer_bytes = kSocketBuffers[script.Byte() % 4];
  setup.batched_hand_over = script.Byte() & 1;
  const uint8_t inbox_depth = script.Byte();
  setup.inbox_depth = inbox_depth == 0 ? WritePolicy::kUnbounded : inbox_depth % 32 + 1;
  return setup;
}

// An AF_UNIX stream is bounded by the sender's SO_SNDBUF; both are set so
// that either end backs up early and writes come back partial.
void ShrinkSocketBuffers(int fd, int bytes) {
  if (bytes == 0) return;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

// Runs the endpoint's loop passes on the caller's thread; no I/O thread is
// ever started.
class SteppedEndpoint : public FramedFdEndpoint {
 public:
  using FramedFdEndpoint::FramedFdEndpoint;

  void PrepareWithoutThread(InboundFn on_inbound, ClosedFn on_closed) {
    PrepareToRun(std::move(on_inbound), std::move(on_closed));
  }
  void PrepareWithoutThread(InboundBatchFn on_inbound_batch, ClosedFn on_closed) {
    PrepareToRun(std::move(on_inbound_batch), std::move(on_closed));
  }
  // True when the loop would end.
  bool Pass() { return RunOnePass(0); }
};

// What became of a send, as the harness predicts it from the endpoint's
// visible state and the stream rules.
enum class Fate { kDoorDropped, kDegradeDropped, kRuleDropped, kDecimated, kOutbox };

struct SentFrame {
  Message msg;
  // The frame the endpoint queued (its cache in the message), delimiter
  // included; null when the send never reached an outbox.
  FramedOutbox::SharedFrame framed;
  bool decoded = false;
};

// A flush request: of the data frames sent before it, only the buffer the
// data outbox had taken up by then may finish afterwards.
struct FlushRequest {
  std::size_t first_later_seq;
  uint64_t line_offset;  // bytes the endpoint had written at the request
  // Where the last data frame finished that was on the line at the request,
  // when the data outbox joins its frames into one write.
  uint64_t in_flight_end = std::numeric_limits<uint64_t>::max();
};

// When the endpoint last let a stream through its min_gap rule: somewhere
// between the clock readings taken around that Send; 0 before the first.
struct PassWindow {
  int64_t earliest_us = 0;
  int64_t latest_us = 0;
};

// The harness's end of the current connection.
struct Peer {
  int fd = -1;
  bool expects_lead_delimiter = false;
  uint64_t bytes_read = 0;
  std::vector<uint8_t> unwritten;    // script bytes the socket has not taken yet
  std::vector<uint8_t> written_run;  // written after the last written delimiter
  std::vector<uint8_t> read_run;     // read after the last read delimiter
  uint64_t read_run_start = 0;       // line offset of read_run's first byte
};

class Session {
 public:
  explicit Session(const Setup& setup)
      : setup_(setup), inbox_(WritePolicy::drop_oldest(setup.inbox_depth)) {
    if (setup.reopenable) {
      endpoint_ = std::make_unique<SteppedEndpoint>([this] { return OpenConnection(); },
                                                    setup.data_policy, /*reopen_backoff_ns=*/0,
                                                    setup.stall_ns, setup.degrade_hold_ns);
    } else {
      endpoint_ = std::make_unique<SteppedEndpoint>(OpenConnection(), setup.data_policy,
                                                    setup.stall_ns, setup.degrade_hold_ns);
    }
    Prepare();
    Require(endpoint_->link_up(), "link down before the first pass");
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    endpoint_.reset();
    if (peer_.fd >= 0) close(peer_.fd);
  }

  void RunOperation(Script& script) {
    switch (script.Byte() % 16) {
      case 0:
        QueueInbound(EncodeFramed(ReadPeerMessage(script)));
        break;
      case 1:
        QueueInbound(script.Bytes(script.Length(kMaxInboundChunkBytes)));
        break;
      case 2:
        QueueInbound(ReadCorruptedFrame(script));
        break;
      case 3:
        QueueInbound(std::vector<uint8_t>(1 + script.Byte() % 8, 0));
        break;
      case 4:
      case 5:
      case 6:
        Send(script);
        break;
      case 7:
        flushes_.push_back({sent_.size(), endpoint_->bytes_written()});
        endpoint_->RequestBulkFlush();
        break;
      case 8:
        endpoint_->RequestVideoDegrade();
        Require(endpoint_->video_degraded(), "degrade request did not take");
        break;
      case 9:
        PeerRead(script.Length(kMaxPeerReadBytes));
        break;
      case 10: {
        FlushInbound();
        const int passes = 1 + script.Byte() % kMaxPassesPerOperation;
        for (int i = 0; i < passes; ++i) Pass();
        break;
      }
      case 11:
        Hangup();
        break;
      case 12:
        SetStreamPolicy(script);
        break;
      case 13:
        TakeFromInbox(script.Byte() % 8);
        break;
      case 14:
        Stop(script);
        break;
      case 15:
        Restart();
        break;
    }
    CheckCounts();
  }

  // Lets the peer read everything and the endpoint write everything, then
  // checks the totals.
  void Finish() {
    Restart();
    const bool closed_for_good = FixedLinkGone();
    if (closed_for_good) {
      Pass();
    } else {
      for (int i = 0;; ++i) {
        Require(i < kSettlePasses, "pending frames never drained to a peer reading everything");
        FlushInbound();
        Pass();
        PeerRead(kReadAll);
        // A second round, so that a lead delimiter that found the socket full
        // in the first has been written and read.
        if (i >= 1 && endpoint_->pending_frames() == 0 && peer_.unwritten.empty() &&
            endpoint_->bytes_read() == inbound_written_) {
          break;
        }
      }
      Require(peer_.read_run.empty(), "a partial frame on the line with nothing pending");
    }
    CheckCounts();

    const FramedOutbox::Accounting counts = endpoint_->outbound_accounting();
    Require(closed_for_good || counts.pending == 0, "frames pending after the drain");
    Require(counts.written == frames_decoded_, "frames written differ from frames the peer read");
    Require(endpoint_->bytes_written() == line_offset_,
            "bytes written differ from bytes the peer read");
    Require(endpoint_->bytes_read() == inbound_written_,
            "bytes read differ from bytes the peer wrote");
    Require(delivered_ == expected_inbound_.size(), "valid inbound frames not delivered");
    TakeFromInbox(0);
    Require(inbox_.size() == 0, "inbox not emptied by a consumer taking everything");
    Require(endpoint_->corrupt_segments() == expected_corrupt_,
            "corrupt segments miscounted");
    Require(closed_reports_ == (expect_close_report_ ? 1u : 0u), "close reported wrongly");
    Require(endpoint_->opens() == (setup_.reopenable ? connections_ : 0),
            "opens miscounted");
  }

 private:
  // The factory, and the fixed link's one descriptor.
  int OpenConnection() {
    Require(peer_.fd < 0, "reopened while the peer was still connected");
    const auto [harness_end, endpoint_end] = MakeFdPair();
    if (harness_end < 0) Fail("socketpair failed (descriptors exhausted?)");
    ShrinkSocketBuffers(harness_end, setup_.socket_buffer_bytes);
    ShrinkSocketBuffers(endpoint_end, setup_.socket_buffer_bytes);
    peer_ = Peer{};
    peer_.fd = harness_end;
    peer_.expects_lead_delimiter = setup_.reopenable;
    ++connections_;
    return endpoint_end;
  }

  // Starts the endpoint as the setup says, without a thread.
  void Prepare() {
    auto on_closed = [this](Endpoint* from) {
      Require(from == endpoint_.get(), "close reported by another endpoint");
      ++closed_reports_;
    };
    if (setup_.batched_hand_over) {
      endpoint_->PrepareWithoutThread(
          [this](std::vector<Message>& batch, Endpoint* from) { OnBatch(batch, from); },
          on_closed);
    } else {
      endpoint_->PrepareWithoutThread(
          [this](Message msg, Endpoint* from) { OnInbound(std::move(msg), from); }, on_closed);
    }
  }

  // A fixed link whose one descriptor is gone: the peer hung up, or a stop
  // closed it.
  bool FixedLinkGone() const { return !setup_.reopenable && (hung_up_ || stopped_once_); }

  // Not while stopped: no thread would run a pass then.
  void Pass() {
    if (loop_ended_ || stopped_) return;
    loop_ended_ = endpoint_->Pass();
    Require(!loop_ended_ || FixedLinkGone(), "loop ended on a live or reopenable link");
    if (setup_.reopenable) {
      Require(endpoint_->link_up(), "reopenable link not reopened in the pass");
    } else if (FixedLinkGone()) {
      Require(!endpoint_->link_up(), "fixed link still up after it was closed");
      if (expect_close_report_) {
        Require(closed_reports_ == 1, "fixed link's close not reported once");
      }
    }
  }

  // ---- Inbound: the peer writes, the model decides what must arrive.

  static Message ReadPeerMessage(Script& script) {
    Message msg{};
    msg.stream_id = static_cast<uint32_t>(script.Number(4));
    msg.seq = static_cast<uint32_t>(script.Number(4));
    msg.timestamp.seconds = static_cast<int64_t>(script.Number(8));
    msg.timestamp.nanos = static_cast<int32_t>(script.Number(4));
    std::vector<uint8_t> payload = script.Bytes(script.Length(kMaxPayloadBytes));
    if (!payload.empty()) msg.payload = Payload(std::string(AsView(payload)));
    return msg;
  }

  static std::vector<uint8_t> ReadCorruptedFrame(Script& script) {
    std::vector<uint8_t> framed = EncodeFramed(ReadPeerMessage(script));
    const uint8_t edit = script.Byte() % 4;
    const auto at = static_cast<std::ptrdiff_t>(script.Number(2) % framed.size());
    const uint8_t mask = script.Byte();
    switch (edit) {
      case 0:
        framed[static_cast<std::size_t>(at)] ^= mask == 0 ? 0xFF : mask;
        break;
      case 1:  // the rest runs into whatever the peer writes next
        framed.resize(static_cast<std::size_t>(at));
        break;
      case 2:
        framed.insert(framed.begin() + at, 0);
        break;
      case 3:
        framed.erase(framed.begin() + at);
        break;
    }
    return framed;
  }

  void QueueInbound(const std::vector<uint8_t>& bytes) {
    if (peer_.fd < 0) return;
    peer_.unwritten.insert(peer_.unwritten.end(), bytes.begin(), bytes.end());
    FlushInbound();
  }

  void FlushInbound() {
    while (peer_.fd >= 0 && !peer_.unwritten.empty()) {
      const long n = WriteSome(peer_.fd, peer_.unwritten.data(), peer_.unwritten.size());
      Require(n >= 0, "the endpoint closed a link the peer had not closed");
      if (n == 0) return;
      const auto taken = static_cast<std::size_t>(n);
      ExpectInbound(peer_.unwritten.data(), taken);
      peer_.unwritten.erase(peer_.unwritten.begin(),
                            peer_.unwritten.begin() + static_cast<std::ptrdiff_t>(taken));
    }
  }

  // Splits what the socket took at zeros and decodes each segment, as any
  // receiver must: valid frames are expected in order, the rest as corrupt.
  void ExpectInbound(const uint8_t* bytes, std::size_t n) {
    inbound_written_ += n;
    const uint8_t* const end = bytes + n;
    while (bytes < end) {
      const auto* zero = static_cast<const uint8_t*>(std::memchr(bytes, 0, static_cast<std::size_t>(end - bytes)));
      peer_.written_run.insert(peer_.written_run.end(), bytes, zero ? zero : end);
      if (zero == nullptr) return;
      bytes = zero + 1;
      if (peer_.written_run.empty()) continue;
      std::vector<uint8_t> unstuffed;
      Message msg{};
      if (CobsDecode(AsView(peer_.written_run), &unstuffed) &&
          DecodeFrame(AsView(unstuffed), &msg) == FrameStatus::kOk) {
        expected_inbound_.push_back(std::move(msg));
      } else {
        ++expected_corrupt_;
      }
      peer_.written_run.clear();
    }
  }

  void OnInbound(Message msg, Endpoint* from) {
    ExpectDelivered(msg, from);
    inbox_.Push(std::move(msg));
    CheckInbox();
  }

  void OnBatch(std::vector<Message>& batch, Endpoint* from) {
    Require(!batch.empty(), "empty batch handed over");
    for (const Message& msg : batch) ExpectDelivered(msg, from);
    inbox_.PushBatch(batch);
    CheckInbox();
  }

  // The next frame the peer wrote, whole; the inbox model takes it as the
  // bound says: the oldest gives way.
  void ExpectDelivered(const Message& msg, Endpoint* from) {
    Require(from == endpoint_.get(), "inbound frame from another endpoint");
    Require(delivered_ < expected_inbound_.size(), "inbound frame the peer never wrote");
    Require(SameWireFields(msg, expected_inbound_[delivered_]), "inbound frame out of order");
    Require(!msg.bulk && !msg.keyframe && !msg.decimatable && !msg.no_degrade && !msg.framed,
            "inbound frame carries send-side hints");
    ++delivered_;
    inbox_model_.push_back(msg);
    if (inbox_model_.size() > setup_.inbox_depth) {
      inbox_model_.pop_front();
      ++inbox_model_dropped_;
    }
  }

  void CheckInbox() const {
    Require(inbox_.size() <= setup_.inbox_depth, "inbox holds more than its bound");
    Require(inbox_.size() == inbox_model_.size() && inbox_.Dropped() == inbox_model_dropped_,
            "inbox keeps or drops other frames than its bound says");
  }

  // A consumer takes up to `max_frames` (0: all): the oldest the inbox kept.
  void TakeFromInbox(std::size_t max_frames) {
    const std::vector<Message> taken = inbox_.PopBatch(0, max_frames);
    const std::size_t expected =
        max_frames == 0 ? inbox_model_.size() : std::min(max_frames, inbox_model_.size());
    Require(taken.size() == expected, "consumer took another number of frames than were kept");
    for (const Message& msg : taken) {
      Require(SameWireFields(msg, inbox_model_.front()), "consumer took frames out of order");
      inbox_model_.pop_front();
    }
    CheckInbox();
  }

  // ---- Outbound: sends, and what the peer reads.

  const StreamRule* RuleFor(uint32_t stream_id) const {
    if (!policy_) return nullptr;
    const auto it = policy_->find(stream_id);
    return it == policy_->end() ? nullptr : &it->second;
  }

  void SetStreamPolicy(Script& script) {
    constexpr int64_t kMinGapsUs[] = {1, 1000, int64_t{1} << 40};
    const int rules = script.Byte() % 5;
    std::shared_ptr<StreamPolicy> policy;
    if (rules > 0) policy = std::make_shared<StreamPolicy>();
    for (int i = 0; i < rules; ++i) {
      const uint32_t stream_id = script.Byte() % kRuledStreams;
      const uint8_t kind = script.Byte() % 4;
      (*policy)[stream_id] = kind == 0 ? StreamRule{.drop = true}
                                       : StreamRule{.min_gap_us = kMinGapsUs[kind - 1]};
    }
    policy_ = policy;
    endpoint_->SetStreamPolicy(policy);
  }

  // The endpoint reads the clock itself between before_us and after_us, so
  // the rule's verdict is certain unless the gap ends inside that window;
  // then what the endpoint did decides, and only the window is tracked.
  Fate GapFate(uint32_t stream_id, int64_t min_gap_us, int64_t before_us, int64_t after_us,
               bool observed_pass) {
    PassWindow& last = last_pass_[stream_id];
    const bool surely_passes = before_us - last.latest_us >= min_gap_us;
    const bool surely_held = after_us - last.earliest_us < min_gap_us;
    const bool passes = surely_passes || (!surely_held && observed_pass);
    if (passes) last = {before_us, after_us};
    return passes ? Fate::kOutbox : Fate::kDecimated;
  }

  uint64_t OutboxCount() const {
    const FramedOutbox::Accounting counts = endpoint_->outbound_accounting();
    return counts.dropped + counts.discarded + counts.written + counts.pending;
  }

  void Send(Script& script) {
    const uint8_t kind = script.Byte();
    Message msg{};
    msg.bulk = kind & 1;
    msg.keyframe = kind & 2;
    msg.decimatable = kind & 4;
    msg.no_degrade = kind & 8;
    msg.stream_id = kind & 16 ? static_cast<uint32_t>(script.Number(4))
                              : script.Byte() % kRuledStreams;
    // The send's index, so the peer knows which send a frame came from.
    msg.seq = static_cast<uint32_t>(sent_.size());
    msg.timestamp.seconds = static_cast<int64_t>(script.Number(8));
    msg.timestamp.nanos = static_cast<int32_t>(script.Number(4));
    std::vector<uint8_t> payload = script.Bytes(script.Length(kMaxPayloadBytes));
    if (!payload.empty()) msg.payload = Payload(std::string(AsView(payload)));

    const bool stalled = endpoint_->Stalled();
    const bool degraded = endpoint_->video_degraded();
    const StreamRule* rule = RuleFor(msg.stream_id);
    const uint64_t outbox_before = OutboxCount();
    const uint64_t door_before = endpoint_->door_dropped();
    const uint64_t degrade_before = endpoint_->degrade_dropped();
    const int64_t before_us = FramedOutbox::SteadyNowUs();
    endpoint_->Send(msg);
    const int64_t after_us = FramedOutbox::SteadyNowUs();
    const uint64_t entered_outbox = OutboxCount() - outbox_before;

    Fate fate = Fate::kOutbox;
    if (stalled && (msg.bulk || msg.decimatable)) {
      fate = Fate::kDoorDropped;
    } else if (!stalled && msg.bulk && !msg.no_degrade && degraded && !msg.keyframe) {
      fate = Fate::kDegradeDropped;
    } else if (rule != nullptr && rule->drop) {
      fate = Fate::kRuleDropped;
    } else if (rule != nullptr && rule->min_gap_us != 0 && !msg.bulk) {
      fate = GapFate(msg.stream_id, rule->min_gap_us, before_us, after_us, entered_outbox == 1);
    }

    Require(endpoint_->door_dropped() - door_before == (fate == Fate::kDoorDropped ? 1u : 0u),
            "door drop miscounted");
    Require(endpoint_->degrade_dropped() - degrade_before ==
                (fate == Fate::kDegradeDropped ? 1u : 0u),
            "degrade drop miscounted");
    Require(entered_outbox == (fate == Fate::kOutbox ? 1u : 0u),
            "send not counted exactly once in the outboxes");
    Require((fate == Fate::kOutbox) == (msg.framed != nullptr),
            "frame cache filled for a send that was not queued, or not for one that was");

    switch (fate) {
      case Fate::kDoorDropped:
        ++door_dropped_;
        break;
      case Fate::kDegradeDropped:
        ++degrade_dropped_;
        break;
      case Fate::kRuleDropped:
      case Fate::kDecimated:
        ++ruled_out_;
        break;
      case Fate::kOutbox:
        ++reached_outbox_;
        break;
    }
    FramedOutbox::SharedFrame framed = msg.framed;
    sent_.push_back({std::move(msg), std::move(framed)});
  }

  void PeerRead(std::size_t max_bytes) {
    uint8_t chunk[4096];
    while (peer_.fd >= 0 && max_bytes > 0) {
      const long n = ReadSome(peer_.fd, chunk, std::min(max_bytes, sizeof chunk));
      Require(n >= 0, "the endpoint closed a link the peer had not closed");
      if (n == 0) return;
      DecodeOutbound(chunk, static_cast<std::size_t>(n));
      max_bytes -= static_cast<std::size_t>(n);
    }
  }

  void DecodeOutbound(const uint8_t* bytes, std::size_t n) {
    const uint8_t* const end = bytes + n;
    if (bytes < end && peer_.bytes_read == 0 && peer_.expects_lead_delimiter) {
      Require(*bytes == 0, "reopened link does not begin with a delimiter");
      ++bytes;
      ++peer_.bytes_read;
      ++line_offset_;
    }
    while (bytes < end) {
      const auto* zero = static_cast<const uint8_t*>(std::memchr(bytes, 0, static_cast<std::size_t>(end - bytes)));
      const uint8_t* const run_end = zero ? zero + 1 : end;
      if (peer_.read_run.empty()) peer_.read_run_start = line_offset_;
      peer_.read_run.insert(peer_.read_run.end(), bytes, zero ? zero : end);
      peer_.bytes_read += static_cast<uint64_t>(run_end - bytes);
      line_offset_ += static_cast<uint64_t>(run_end - bytes);
      bytes = run_end;
      if (zero == nullptr) return;
      Require(!peer_.read_run.empty(), "stray delimiter on the line");
      CheckOutboundFrame();
      peer_.read_run.clear();
    }
  }

  void CheckOutboundFrame() {
    std::vector<uint8_t> unstuffed;
    Require(CobsDecode(AsView(peer_.read_run), &unstuffed), "peer read a badly stuffed segment");
    Message msg{};
    Require(DecodeFrame(AsView(unstuffed), &msg) == FrameStatus::kOk,
            "peer read a segment that is no frame (interleaved or torn)");
    Require(msg.seq < sent_.size(), "peer read a frame never sent");
    SentFrame& sent = sent_[msg.seq];
    Require(sent.framed != nullptr, "peer read a frame that was dropped at the send");
    Require(!sent.decoded, "peer read a frame twice");
    Require(sent.framed->size() == peer_.read_run.size() + 1 &&
                std::equal(peer_.read_run.begin(), peer_.read_run.end(), sent.framed->begin()),
            "peer read other bytes than the frame queued");
    Require(SameWireFields(msg, sent.msg), "peer decoded other fields than were sent");
    int64_t& last_seq = sent.msg.bulk ? last_data_seq_ : last_control_seq_;
    Require(msg.seq > last_seq, "frames of one outbox out of send order");
    last_seq = msg.seq;
    sent.decoded = true;
    ++frames_decoded_;
    if (sent.msg.bulk) CheckAgainstFlushes(msg.seq, peer_.read_run_start, line_offset_);
  }

  void CheckAgainstFlushes(std::size_t seq, uint64_t start, uint64_t end) {
    const bool joined = setup_.data_policy.drain == WritePolicy::DrainMode::BatchAll;
    for (FlushRequest& flush : flushes_) {
      if (seq >= flush.first_later_seq || end <= flush.line_offset) continue;
      // Only a buffer already begun on the line is finished; joined frames
      // leave as one buffer, so the rest of a begun batch follow back to back.
      const bool on_line_then =
          start < flush.line_offset || (joined && start == flush.in_flight_end);
      Require(on_line_then, "data frame queued before a flush request written after it");
      flush.in_flight_end = end;
    }
  }

  bool IsPrefixOfUnwrittenFrame(const std::vector<uint8_t>& bytes) const {
    return std::any_of(sent_.begin(), sent_.end(), [&](const SentFrame& sent) {
      return sent.framed && !sent.decoded && sent.framed->size() > bytes.size() &&
             std::equal(bytes.begin(), bytes.end(), sent.framed->begin());
    });
  }

  // Before a connection ends the endpoint reads all the peer wrote, so that
  // the inbound counts stay exact; what the peer could not write yet is lost.
  void LetTheEndpointReadEverything() {
    peer_.unwritten.clear();
    for (int i = 0; endpoint_->bytes_read() < inbound_written_; ++i) {
      Require(i < kSettlePasses, "endpoint never read what the peer wrote");
      Pass();
    }
  }

  void ClosePeer() {
    Require(peer_.read_run.empty() || IsPrefixOfUnwrittenFrame(peer_.read_run),
            "the line ends in part of no frame that was sent");
    close(peer_.fd);
    peer_.fd = -1;
  }

  // The peer closes its end, having read all the endpoint wrote.
  void Hangup() {
    if (peer_.fd < 0) return;
    LetTheEndpointReadEverything();
    PeerRead(kReadAll);
    ClosePeer();
    hung_up_ = true;
    // A fixed link notices on its next pass, unless a stop closes it first.
    if (!setup_.reopenable) expect_close_report_ = true;
  }

  // Stops the endpoint, closing the link as the low bits of `how` say:
  // plainly, by draining it (with no time to wait), or with a close that
  // throws away the unsent end of the line as a terminal's flush does; with
  // bit 2 set it then discards what is pending. The peer reads what is left
  // and the connection ends.
  void Stop(Script& script) {
    if (stopped_) return;
    const uint8_t how = script.Byte();
    const auto thrown_choice = static_cast<std::size_t>(script.Number(2));
    if (peer_.fd >= 0) LetTheEndpointReadEverything();
    // The peer's socket holds what the endpoint wrote and the peer did not
    // read; a device's output buffer is never larger than what the endpoint
    // keeps track of.
    const uint64_t unread = endpoint_->bytes_written() - line_offset_;
    const std::size_t thrown = static_cast<std::size_t>(
        thrown_choice % (std::min<uint64_t>(unread, FramedFdEndpoint::kTrackedLineBytes) + 1));
    const uint64_t written_before = endpoint_->outbound_accounting().written;

    uint64_t unwritten = 0;
    bool thrown_away = false;
    switch (how & 3) {
      case 0:
        endpoint_->Stop();
        break;
      case 1:
        unwritten = endpoint_->StopLettingOutputDrain(0);
        break;
      default:
        unwritten = endpoint_->StopLettingOutputDrain(0, [&](int fd, int64_t) {
          close(fd);
          thrown_away = true;
          return thrown;
        });
        break;
    }
    stopped_ = true;
    stopped_once_ = true;
    // A fixed link that had not yet noticed a hangup never will.
    if (closed_reports_ == 0) expect_close_report_ = false;
    Require(!endpoint_->link_up(), "link up after a stop");
    Require(written_before - endpoint_->outbound_accounting().written == unwritten,
            "a stop moved other frames out of the written than it reported");
    if (peer_.fd >= 0) {
      ReadTheRestOfTheLine(thrown_away ? thrown : 0, unread, unwritten);
      ClosePeer();
    } else {
      Require(unread == 0, "bytes written after the peer had read everything and left");
    }

    if (how & 4) {
      const uint64_t pending = endpoint_->pending_frames();
      const uint64_t discarded_before = endpoint_->discarded();
      Require(endpoint_->DiscardPending() == pending, "discarded another number than pending");
      Require(endpoint_->pending_frames() == 0 && endpoint_->pending_bytes() == 0,
              "frames pending after they were discarded");
      Require(endpoint_->discarded() - discarded_before == pending,
              "discarded frames not counted as discarded");
    }
  }

  // After a stop: the peer reads to the end of the connection. The close
  // threw the last `thrown` bytes away, so the peer never sees them; the
  // frames that ended among them are exactly those the stop took back from
  // the written.
  void ReadTheRestOfTheLine(std::size_t thrown, uint64_t unread, uint64_t unwritten) {
    std::vector<uint8_t> rest;
    uint8_t chunk[4096];
    for (;;) {
      const long n = ReadSome(peer_.fd, chunk, sizeof chunk);
      if (n <= 0) break;
      rest.insert(rest.end(), chunk, chunk + n);
    }
    Require(rest.size() == unread, "the peer found other bytes than the endpoint wrote");
    const std::size_t kept = rest.size() - thrown;
    DecodeOutbound(rest.data(), kept);
    auto frame_ends =
        static_cast<uint64_t>(std::count(rest.begin() + static_cast<std::ptrdiff_t>(kept),
                                         rest.end(), uint8_t{0}));
    // The delimiter a reopened link writes first ends no frame.
    if (thrown > 0 && peer_.bytes_read == 0 && peer_.expects_lead_delimiter) --frame_ends;
    Require(frame_ends == unwritten,
            "a stop took back other frames than ended in what its close threw away");
    peer_.bytes_read += thrown;
    line_offset_ += thrown;
  }

  // Starts the endpoint again after a stop; a reopenable link opens anew.
  void Restart() {
    if (!stopped_) return;
    Prepare();
    stopped_ = false;
    loop_ended_ = false;
    if (setup_.reopenable) Require(endpoint_->link_up(), "restart did not reopen the link");
  }

  void CheckCounts() const {
    const FramedOutbox::Accounting counts = endpoint_->outbound_accounting();
    Require(counts.dropped == endpoint_->dropped() && counts.discarded == endpoint_->discarded() &&
                counts.written == endpoint_->frames_written() &&
                counts.pending == endpoint_->pending_frames(),
            "accounting snapshot disagrees with the single counters");
    Require(counts.dropped + counts.discarded + counts.written + counts.pending == reached_outbox_,
            "a frame left the outbound counts or entered them twice");
    Require(endpoint_->door_dropped() == door_dropped_ &&
                endpoint_->degrade_dropped() == degrade_dropped_,
            "send-side drop counters moved outside a send");
    Require(reached_outbox_ + door_dropped_ + degrade_dropped_ + ruled_out_ == sent_.size(),
            "a send counted nowhere");
    Require(frames_decoded_ <= counts.written, "peer read more frames than were written");
    Require(counts.pending != 0 || endpoint_->pending_bytes() == 0,
            "pending bytes without pending frames");
    Require(endpoint_->corrupt_segments() <= expected_corrupt_, "more corrupt segments than sent");
    Require(endpoint_->bytes_read() <= inbound_written_, "read more bytes than the peer wrote");
    Require(line_offset_ <= endpoint_->bytes_written(), "peer read more bytes than were written");
  }

  const Setup setup_;
  Peer peer_;
  // Declared before the endpoint, which hands frames to it until it is gone.
  MessageInbox inbox_;
  std::unique_ptr<SteppedEndpoint> endpoint_;
  bool loop_ended_ = false;
  bool hung_up_ = false;
  bool stopped_ = false;
  bool stopped_once_ = false;
  bool expect_close_report_ = false;
  uint64_t connections_ = 0;
  uint64_t closed_reports_ = 0;

  // Inbound model.
  uint64_t inbound_written_ = 0;
  std::vector<Message> expected_inbound_;
  uint64_t expected_corrupt_ = 0;
  std::size_t delivered_ = 0;
  std::deque<Message> inbox_model_;  // what the inbox must hold, oldest first
  uint64_t inbox_model_dropped_ = 0;

  // Outbound model.
  std::shared_ptr<const StreamPolicy> policy_;
  std::unordered_map<uint32_t, PassWindow> last_pass_;
  std::vector<SentFrame> sent_;
  std::vector<FlushRequest> flushes_;
  uint64_t reached_outbox_ = 0;
  uint64_t door_dropped_ = 0;
  uint64_t degrade_dropped_ = 0;
  uint64_t ruled_out_ = 0;
  // Bytes the peer read, over every connection, and those a stop's close
  // threw away before it could.
  uint64_t line_offset_ = 0;
  uint64_t frames_decoded_ = 0;
  int64_t last_control_seq_ = -1;
  int64_t last_data_seq_ = -1;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Corrupt segments, stalls and congestion print rate-limited lines; fuzzing needs none.
  SetDiagnosticSink([](zentha_schema::transport::DiagnosticLevel, std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  Script script(data, size);
  Session session(ReadSetup(script));
  for (int op = 0; op < kMaxOperations && !script.exhausted(); ++op) session.RunOperation(script);
  session.Finish();
  return 0;
}
