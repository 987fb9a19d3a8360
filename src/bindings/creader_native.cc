// creader._native, the core of the creader package: frames, encoding,
// decoding, links that can be watched and steered, and the bridge that lets
// Python log the transport's diagnostics. Argument conversion and lock
// release only; the logic lives in the transport library.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <fcntl.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "arguments.h"
#include "binding_support.h"
#include "gil_release.h"
#include "native_frame.h"
#include "zentha_schema/recording/recorder.h"
#include "zentha_schema/transport/device_lock.h"
#include "zentha_schema/transport/diagnostic_queue.h"
#include "zentha_schema/transport/diagnostics.h"
#include "zentha_schema/transport/framed_fd.h"
#include "zentha_schema/transport/framing.h"
#include "zentha_schema/transport/link.h"
#include "zentha_schema/transport/serial_link.h"
#include "zentha_schema/transport/usb_selector.h"
#include "zentha_schema/wire/message.h"
#include "zentha_schema/wire/time.h"

namespace py = pybind11;

namespace {

using zentha_schema::binding::Int64Arg;
using zentha_schema::binding::InterruptibleWait;
using zentha_schema::binding::PayloadBytes;
using zentha_schema::binding::Uint32Arg;
using zentha_schema::binding::WithoutGil;
using zentha_schema::transport::DiagnosticQueue;
using zentha_schema::transport::FlushResult;
using zentha_schema::transport::DiagnosticLevel;
using zentha_schema::transport::FindUsbTty;
using zentha_schema::transport::FramedFdEndpoint;
using zentha_schema::transport::LinkStateEvent;
using zentha_schema::transport::LinkStateName;
using zentha_schema::transport::SerialLink;
using zentha_schema::transport::SerialLinkOptions;
using zentha_schema::transport::UsbSelector;
using zentha_schema::WallClockNs;
using zentha_schema::wire::Message;

// Lines wait here for the package's logging thread; a burst beyond this is
// counted as lost rather than held in memory.
constexpr std::size_t kDiagnosticQueueLines = 1024;

DiagnosticQueue& Diagnostics() {
  static DiagnosticQueue* const queue = new DiagnosticQueue(kDiagnosticQueueLines);
  return *queue;
}

// Counts forks since the module was loaded, as seen by this process: a link
// remembers the count it was made under, and a child (whose count is higher)
// knows the link's thread and locks are its parent's.
std::atomic<uint64_t> g_fork_generation{0};

void AfterForkInChild() {
  Diagnostics().ResetInForkedChild();
  g_fork_generation.fetch_add(1, std::memory_order_relaxed);
}

// The largest payload whose frame a receiver takes whatever its bytes and
// header: the longest header the encoder writes (36 bytes), its length byte
// and the CRC around it, every 254 bytes stuffed with one more.
constexpr std::size_t kLongestHeaderBytes = 36;
constexpr std::size_t LargestPayloadThatAlwaysFits() {
  const std::size_t frame_overhead = 1 + kLongestHeaderBytes + 2;
  // Stuffing n frame bytes without a zero adds ceil(n / 254) code bytes.
  std::size_t frame_bytes = FramedFdEndpoint::kMaxFrameLineBytes;
  while (frame_bytes + (frame_bytes + 253) / 254 > FramedFdEndpoint::kMaxFrameLineBytes) {
    --frame_bytes;
  }
  return frame_bytes - frame_overhead;
}
constexpr std::size_t kLargestPayloadThatAlwaysFits = LargestPayloadThatAlwaysFits();
static_assert(kLargestPayloadThatAlwaysFits == 1'044'424,
              "README.md and docs/wire-format.md give this number");

// The most a receiver built on this library takes in one frame; a longer
// frame would only be thrown away at the other end. Both sizes are named, as
// the line size of a payload depends on its bytes as well as its length.
// `framed_bytes` counts the delimiter.
void CheckLineSize(std::size_t framed_bytes, std::size_t payload_bytes) {
  const std::size_t line_bytes = framed_bytes - 1;
  if (line_bytes > FramedFdEndpoint::kMaxFrameLineBytes) {
    throw py::value_error("a payload of " + std::to_string(payload_bytes) + " bytes is " +
                          std::to_string(line_bytes) + " bytes on the line once stuffed, more than the " +
                          std::to_string(FramedFdEndpoint::kMaxFrameLineBytes) +
                          " a receiver accepts (a payload of up to " +
                          std::to_string(kLargestPayloadThatAlwaysFits) + " bytes always fits)");
  }
}

// The message for send's arguments, encoded here, straight from the caller's
// buffer, so that its line size can be checked: it carries only its line
// bytes, which is all the endpoint reads of a message it sends.
Message CheckedMessage(uint32_t stream_id, uint32_t seq, int64_t ts_ns, std::string_view payload) {
  Message msg{};
  msg.stream_id = stream_id;
  msg.seq = seq;
  zentha_schema::SetTimestampNs(&msg.timestamp, ts_ns);
  msg.framed = std::make_shared<const std::vector<uint8_t>>(
      zentha_schema::transport::EncodeFramed(stream_id, seq, msg.timestamp, payload));
  CheckLineSize(msg.framed->size(), payload.size());
  return msg;
}

// The message for send's arguments without its frame, which the caller
// appends to a buffer it keeps (AppendCheckedFrame).
Message UnframedMessage(uint32_t stream_id, uint32_t seq, int64_t ts_ns) {
  Message msg{};
  msg.stream_id = stream_id;
  msg.seq = seq;
  zentha_schema::SetTimestampNs(&msg.timestamp, ts_ns);
  return msg;
}

// A send's encoding buffer grown past this by a big frame is given back.
constexpr std::size_t kKeptLineBytes = 64 * 1024;

void ReleaseIfLarge(std::vector<uint8_t>& lines) {
  if (lines.capacity() > kKeptLineBytes) std::vector<uint8_t>().swap(lines);
}

// Appends msg's frame with `payload` to `lines`; returns its length, or
// throws ValueError, its buffer then given back if the refused frame grew it
// large (what lines holds is then not to be used).
std::size_t AppendCheckedFrame(std::vector<uint8_t>& lines, const Message& msg,
                               std::string_view payload) {
  const std::size_t framed_bytes = zentha_schema::transport::AppendFramed(
      lines, msg.stream_id, msg.seq, msg.timestamp, payload);
  try {
    CheckLineSize(framed_bytes, payload.size());
  } catch (...) {
    ReleaseIfLarge(lines);
    throw;
  }
  return framed_bytes;
}

// The frame type, made once by the module's initialisation and kept for the
// life of the process (the module cannot be loaded twice in one interpreter).
PyObject* g_frame_type = nullptr;

py::list ToFrames(std::vector<Message>&& messages) {
  PyObject* list = zentha_schema::binding::FramesToNativeList(g_frame_type, std::move(messages));
  if (list == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(list);
}

// What the package's links add to the shared transport: the device opens as
// soon as it appears and is taken exclusively unless the caller shares it,
// every change of state is told, and each diagnostic line names its link.
SerialLinkOptions PackageLinkOptions(std::string name, bool exclusive) {
  SerialLinkOptions options;
  options.exclusive = exclusive;
  options.prompt_reopen = true;
  options.serial_devices_only = true;
  options.name = std::move(name);
  return options;
}

// A link's path: bytes as they are (a path need not be UTF-8), refused when
// it can never name a device.
std::string CheckedLinkPath(std::string path) {
  if (path.empty()) {
    throw py::value_error("the path is empty; name a serial device such as /dev/ttyGS0");
  }
  return zentha_schema::binding::CheckedPath(std::move(path));
}

// A path that names a device by its USB ids is looked up again before every
// open, natively, so that the I/O thread never needs the interpreter.
UsbSelector CheckedSelector(const std::string& text) {
  const std::optional<UsbSelector> selector = UsbSelector::Parse(text);
  if (!selector) {
    throw py::value_error("a USB device is named usb:VID:PID or usb:VID:PID:SERIAL, ids in hex, not " +
                          py::repr(py::str(text)).cast<std::string>());
  }
  return *selector;
}

SerialLinkOptions Located(const std::string& path, SerialLinkOptions options) {
  if (!UsbSelector::Names(path)) return options;
  options.locate = [selector = CheckedSelector(path)] { return FindUsbTty(selector); };
  options.node_directory = "/dev";
  return options;
}

// The node a selector names now, as a link opening it would find it; the
// roots let a test point it at a made-up sysfs.
std::string Locate(const std::string& selector, const std::string& sys_root,
                   const std::string& dev_root) {
  return FindUsbTty(CheckedSelector(selector), sys_root, dev_root);
}

// Why a link would refuse the node at `path` as it is now; '' when it would
// not (or the node does not exist).
std::string DeviceRefusal(const std::string& path) {
  return zentha_schema::transport::SerialDeviceRefusal(
      zentha_schema::binding::CheckedPath(path).c_str());
}

// A recording written natively (see recording/recorder.h): frames from a
// link go to it on the link's I/O thread, never through Python; a program's
// own frames and events through write_frames and write_event.
class RecordingWriter {
 public:
  RecordingWriter(std::string path, bool pcapng, std::string application, uint64_t split_size,
                  double split_seconds, bool overwrite, std::optional<std::vector<uint32_t>> streams,
                  std::size_t max_buffered_frames, uint64_t frame_limit, bool message_indexes) {
    using zentha_schema::recording::RecorderOptions;
    using zentha_schema::recording::RecordingFormat;
    RecorderOptions options;
    options.path = zentha_schema::binding::CheckedPath(std::move(path));
    options.format = pcapng ? RecordingFormat::kPcapng : RecordingFormat::kMcap;
    options.application = std::move(application);
    options.split_bytes = split_size;
    options.split_ns = static_cast<int64_t>(split_seconds * 1e9);
    options.overwrite = overwrite;
    if (streams) options.streams.insert(streams->begin(), streams->end());
    options.max_buffered_frames = max_buffered_frames;
    options.frame_limit = frame_limit;
    options.message_indexes = message_indexes;
    zentha_schema::recording::RecordingFailure failure;
    recorder_ = WithoutGil([&] { return zentha_schema::recording::Recorder::Open(std::move(options), &failure); });
    if (!recorder_) RaiseFailure(failure);
  }
  RecordingWriter(const RecordingWriter&) = delete;
  RecordingWriter& operator=(const RecordingWriter&) = delete;
  ~RecordingWriter() {
    if (recorder_) WithoutGil([this] { recorder_->Close(); });
  }

  // Each frame at its rx_ns; the caller has checked their types and times.
  void write_frames(const py::sequence& frames) {
    std::vector<Message> messages;
    std::vector<uint64_t> times;
    messages.reserve(frames.size());
    times.reserve(frames.size());
    for (const py::handle frame : frames) {
      const py::buffer_info payload = py::reinterpret_borrow<py::buffer>(frame).request();
      messages.push_back(zentha_schema::binding::MessageFromArgs(
          frame.attr("stream_id").cast<uint32_t>(), frame.attr("seq").cast<uint32_t>(),
          frame.attr("ts_ns").cast<int64_t>(),
          std::string(static_cast<const char*>(payload.ptr), static_cast<std::size_t>(payload.size))));
      times.push_back(frame.attr("rx_ns").cast<uint64_t>());
    }
    Live().AddFrames(messages, times);
  }

  void write_event(const std::string& kind, uint64_t rx_ns, uint64_t count, const std::string& detail,
                   const py::bytes& data) {
    const std::string_view bytes = data;
    Live().AddEvent({kind, rx_ns, count, detail, bytes});
  }

  bool flush() {
    auto& recorder = Live();
    return WithoutGil([&] { return recorder.Flush(); });
  }

  // Finishes the last file; OSError naming the file when writing failed.
  void close() {
    if (!recorder_) return;
    auto failure = WithoutGil([this] { return recorder_->Close(); });
    if (failure) RaiseFailure(*failure);
  }

  py::dict counters() const {
    const zentha_schema::recording::Recorder::Counters c = recorder_->GetCounters();
    py::dict d;
    d["frames"] = c.frames;
    d["events"] = c.events;
    d["dropped"] = c.dropped;
    d["bytes_written"] = c.bytes_written;
    d["file_bytes"] = c.file_bytes;
    d["buffered_bytes"] = c.buffered_bytes;
    d["failed"] = c.failure.has_value();
    return d;
  }

  // OSError for the first failure, if writing stopped at one.
  void check() const {
    const auto c = recorder_->GetCounters();
    if (c.failure) RaiseFailure(*c.failure);
  }

  std::vector<std::string> paths() const { return recorder_->Paths(); }

  std::shared_ptr<zentha_schema::recording::Recorder> recorder() const { return recorder_; }

 private:
  zentha_schema::recording::Recorder& Live() {
    if (!recorder_) throw std::runtime_error("the recording is closed");
    return *recorder_;
  }

  [[noreturn]] static void RaiseFailure(const zentha_schema::recording::RecordingFailure& failure) {
    const int error = failure.error != 0 ? failure.error : EINVAL;
    const std::string reason = failure.message.empty() ? std::strerror(error) : failure.message;
    PyErr_SetObject(PyExc_OSError, py::make_tuple(error, reason, failure.path).ptr());
    throw py::error_already_set();
  }

  std::shared_ptr<zentha_schema::recording::Recorder> recorder_;
};

class Link {
 public:
  // `name` (default: the path) begins the link's diagnostic lines.
  Link(std::string path, std::size_t max_depth, bool exclusive, std::string name)
      : Link(std::make_unique<SerialLink>(
            CheckedLinkPath(path), max_depth,
            Located(path, PackageLinkOptions(name.empty() ? path : std::move(name), exclusive)))) {}
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // A link over a descriptor the caller keeps open, such as the host end of
  // a pseudo-terminal: every open takes a duplicate of it, and no USB gadget
  // state applies.
  static std::unique_ptr<Link> OverDescriptor(int fd, std::size_t max_depth, std::string name) {
    if (fd < 0) throw py::value_error("fd must be an open descriptor, not " + std::to_string(fd));
    SerialLinkOptions options = PackageLinkOptions(std::move(name), /*exclusive=*/false);
    options.serial_devices_only = false;  // a socket pair's end serves as well
    return std::unique_ptr<Link>(new Link(std::make_unique<SerialLink>(
        [fd] {
          return zentha_schema::transport::OpenKeptFromForks(
              [fd] { return fcntl(fd, F_DUPFD_CLOEXEC, 0); });
        },
        max_depth, [] { return std::string(); }, nullptr, std::move(options))));
  }

  ~Link() {
    // In a forked child the link's I/O thread does not exist and its locks
    // may be held by threads that never will: stopping it could only hang.
    // The parent still runs it; here it is let go without being touched.
    if (forked()) static_cast<void>(link_.release());
  }

  void start() {
    CheckSameProcess();
    if (!WithoutGil([this] { return link_->Start(); })) {
      throw std::runtime_error("the link has been stopped; open a new one");
    }
    fresh_ = false;
  }

  // The number of frames the stop threw away unwritten.
  uint64_t stop() {
    CheckSameProcess();
    fresh_ = false;
    return WithoutGil([this] { return link_->Stop(); });
  }

  // Without a seq, the stream's next one (0 first); without ts_ns, the
  // wall clock now. The interpreter lock is held throughout, so sends from
  // several threads take a stream's numbers in the order they are queued, and
  // a send that raises uses none.
  void send(py::handle payload, py::handle stream_id_arg, py::handle seq, py::handle ts_ns) {
    CheckSameProcess();
    CheckStarted();
    const uint32_t stream_id = Uint32Arg(stream_id_arg, "stream_id");
    const std::optional<uint32_t> given_seq =
        seq.is_none() ? std::nullopt : std::optional(Uint32Arg(seq, "seq"));
    const int64_t chosen_ts_ns = ts_ns.is_none() ? WallClockNs() : Int64Arg(ts_ns, "ts_ns");
    const PayloadBytes bytes(payload);
    auto [next, inserted] = next_seq_.try_emplace(stream_id, 0);
    const uint32_t chosen = given_seq.value_or(next->second);
    const Message msg = UnframedMessage(stream_id, chosen, chosen_ts_ns);
    // Encoded into the link's own buffer and copied into the outbox from
    // there: a short frame costs no allocation of its own.
    lines_.clear();
    try {
      AppendCheckedFrame(lines_, msg, bytes.bytes());
    } catch (...) {
      if (inserted) next_seq_.erase(next);
      throw;
    }
    const bool sent = link_->SendLine(msg, lines_);
    ReleaseIfLarge(lines_);
    if (!sent) {
      if (inserted) next_seq_.erase(next);
      throw std::runtime_error("the link has been stopped; open a new one");
    }
    next->second = chosen + 1;  // wraps past 2**32 - 1 to 0, as the field does
  }

  // Each payload in turn on one stream, numbered on from its next seq and
  // stamped ts_ns (the wall clock now when None): every frame is checked and
  // encoded before any is queued, so a batch that raises queues none and
  // uses no seq. The I/O thread is woken once, for the first.
  std::size_t send_many(py::iterable payloads, py::handle stream_id_arg, py::handle ts_ns) {
    CheckSameProcess();
    CheckStarted();
    const uint32_t stream_id = Uint32Arg(stream_id_arg, "stream_id");
    const int64_t chosen_ts_ns = ts_ns.is_none() ? WallClockNs() : Int64Arg(ts_ns, "ts_ns");
    const auto found = next_seq_.find(stream_id);
    const uint32_t first_seq = found == next_seq_.end() ? 0 : found->second;
    // The frames one after another in the link's own buffers, taken for the
    // call: iterating runs Python code, which may send on this link too.
    std::vector<uint8_t> lines = std::move(lines_);
    std::vector<std::size_t> ends = std::move(line_ends_);
    lines.clear();
    ends.clear();
    const auto give_back = [&] {
      ReleaseIfLarge(lines);
      lines_ = std::move(lines);
      line_ends_ = std::move(ends);
    };
    Message msg = UnframedMessage(stream_id, first_seq, chosen_ts_ns);
    try {
      if (const Py_ssize_t hint = PyObject_LengthHint(payloads.ptr(), 0); hint > 0) {
        ends.reserve(static_cast<std::size_t>(hint));
      } else if (hint < 0) {
        throw py::error_already_set();
      }
      for (const py::handle payload : payloads) {
        const PayloadBytes bytes(payload);
        AppendCheckedFrame(lines, msg, bytes.bytes());
        ends.push_back(lines.size());
        ++msg.seq;
      }
    } catch (...) {
      give_back();
      throw;
    }
    if (!link_->SendLines(msg, lines, ends)) {
      give_back();
      throw std::runtime_error("the link has been stopped; open a new one");
    }
    const std::size_t sent = ends.size();
    if (sent > 0) {
      // Wraps past 2**32 - 1 to 0, as the field does.
      next_seq_[stream_id] = first_seq + static_cast<uint32_t>(sent);
    }
    give_back();
    return sent;
  }

  // send, except that a frame is queued only when its outbound queue has
  // room, waiting up to timeout_ms (negative: no limit) for it with the
  // interpreter lock released; nothing queued gives way. TimeoutError when
  // no room came in time; the frame then uses no seq. While the lock is
  // released other threads may send: the seq is chosen when the frame is
  // queued, so seq still follows the queue's order.
  void send_waiting(py::handle payload, py::handle stream_id_arg, py::handle seq,
                    py::handle ts_ns, int timeout_ms) {
    CheckSameProcess();
    CheckStarted();
    using Clock = std::chrono::steady_clock;
    const Clock::time_point began = Clock::now();
    const uint32_t stream_id = Uint32Arg(stream_id_arg, "stream_id");
    const std::optional<uint32_t> given_seq =
        seq.is_none() ? std::nullopt : std::optional(Uint32Arg(seq, "seq"));
    const int64_t chosen_ts_ns = ts_ns.is_none() ? WallClockNs() : Int64Arg(ts_ns, "ts_ns");
    const PayloadBytes bytes(payload);
    std::optional<Message> msg;
    for (;;) {
      auto [next, inserted] = next_seq_.try_emplace(stream_id, 0);
      const uint32_t chosen = given_seq.value_or(next->second);
      if (!msg || msg->seq != chosen) {
        try {
          msg.emplace(CheckedMessage(stream_id, chosen, chosen_ts_ns, bytes.bytes()));
        } catch (...) {
          if (inserted) next_seq_.erase(next);
          throw;
        }
      }
      const SerialLink::SendOutcome outcome = link_->SendIfRoom(*msg);
      if (outcome == SerialLink::SendOutcome::kQueued) {
        next->second = chosen + 1;
        return;
      }
      if (inserted) next_seq_.erase(next);
      if (outcome == SerialLink::SendOutcome::kStopped) {
        throw std::runtime_error("the link has been stopped; open a new one");
      }
      int remaining_ms = -1;
      if (timeout_ms >= 0) {
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
        remaining_ms = static_cast<int>(std::max<int64_t>(timeout_ms - waited.count(), 0));
      }
      const bool room = remaining_ms != 0 && InterruptibleWait(remaining_ms, [&](int slice_ms) {
        return link_->WaitForRoom(*msg, slice_ms);
      });
      if (!room) {
        const std::string message = "the outbound queue stayed full for " +
                                    py::repr(py::float_(timeout_ms / 1000.0)).cast<std::string>() +
                                    " s; the frame was not queued";
        PyErr_SetString(PyExc_TimeoutError, message.c_str());
        throw py::error_already_set();
      }
    }
  }

  py::list poll(int timeout_ms, std::size_t max_frames) {
    CheckSameProcess();
    CheckStarted();
    std::vector<Message> batch;
    InterruptibleWait(std::max(timeout_ms, 0), [&](int slice_ms) {
      batch = link_->PopBatch(timeout_ms <= 0 ? timeout_ms : slice_ms, max_frames);
      return !batch.empty() || link_->closed();
    });
    return ToFrames(std::move(batch));
  }

  // Outbound drops so far, for drain_state.
  uint64_t drop_mark() {
    CheckSameProcess();
    CheckStarted();
    return link_->DropMark();
  }

  // flush's verdict now, without waiting: a FlushResult as declared (0
  // drained, 1 pending, 2 failed).
  int drain_state(uint64_t mark) {
    CheckSameProcess();
    CheckStarted();
    return static_cast<int>(link_->WaitDrained(0, mark));
  }

  bool flush(int timeout_ms) {
    CheckSameProcess();
    CheckStarted();
    const uint64_t mark = link_->DropMark();
    FlushResult result = FlushResult::kPending;
    InterruptibleWait(timeout_ms, [&](int slice_ms) {
      result = link_->WaitDrained(slice_ms, mark);
      return result != FlushResult::kPending;
    });
    return result == FlushResult::kDrained;
  }

  py::dict stats() {
    CheckSameProcess();
    CheckStarted();
    const SerialLink::Stats s = link_->GetStats();
    py::dict d;
    d["link_up"] = s.link_up;
    d["frames_in"] = s.frames_in;
    d["bytes_in"] = s.bytes_in;
    d["decode_errors"] = s.decode_errors;
    d["dropped"] = s.dropped;
    d["frames_out"] = s.frames_out;
    d["bytes_out"] = s.bytes_out;
    d["dropped_out"] = s.dropped_out;
    d["pending_out"] = s.pending_out;
    d["stalled"] = s.stalled;
    d["reopens"] = s.reopens;
    d["busy"] = s.busy;
    return d;
  }

  // Up to timeout_ms (negative: no limit) for the device to be open; False
  // on timeout and once the link has stopped.
  bool wait_up(int timeout_ms) {
    CheckSameProcess();
    CheckStarted();
    bool up = false;
    InterruptibleWait(timeout_ms, [&](int slice_ms) {
      up = link_->WaitUp(slice_ms);
      return up || link_->closed();
    });
    return up;
  }

  // The changes of state since the last call, oldest first: (state, reason).
  // Quiets state_fd.
  std::vector<std::tuple<std::string, std::string>> take_events() {
    CheckSameProcess();
    std::vector<std::tuple<std::string, std::string>> events;
    for (LinkStateEvent& event : link_->TakeStateEvents()) {
      events.emplace_back(LinkStateName(event.state), std::move(event.reason));
    }
    return events;
  }

  // Before start: every frame received goes to `recording`, natively, and
  // none to poll; the link's changes of state and corrupt segments too.
  void record_to(const RecordingWriter& recording) {
    CheckSameProcess();
    if (!link_->SetReceiveTap(recording.recorder(), /*to_inbox=*/false)) {
      throw std::runtime_error("a recording is attached before the link starts");
    }
  }

  int wake_fd() const {
    CheckSameProcess();
    return link_->wake_fd();
  }
  int state_fd() const {
    CheckSameProcess();
    return link_->state_fd();
  }
  void clear_wake() {
    CheckSameProcess();
    link_->ClearWake();
  }
  bool closed() const {
    CheckSameProcess();
    return link_->closed();
  }

 private:
  explicit Link(std::unique_ptr<SerialLink> link)
      : link_(std::move(link)),
        fork_generation_(g_fork_generation.load(std::memory_order_relaxed)) {}

  bool forked() const {
    return g_fork_generation.load(std::memory_order_relaxed) != fork_generation_;
  }
  void CheckSameProcess() const {
    if (forked()) {
      throw std::runtime_error(
          "this link belongs to the process that opened it, not to this forked child; "
          "open a new link here");
    }
  }
  // A link made but never started reads nothing, yet its device is open:
  // used as it is, it would look up and never deliver.
  void CheckStarted() const {
    if (fresh_) {
      throw std::runtime_error(
          "the link is not started: call start(), or use it in a with block "
          "(creader.open() returns a started link)");
    }
  }

  std::unique_ptr<SerialLink> link_;
  // The fork count when the link was made; constant.
  const uint64_t fork_generation_;
  // Next automatic seq per stream; guarded by the interpreter lock.
  std::unordered_map<uint32_t, uint32_t> next_seq_;
  // send's and send_many's encoded frames, kept for their capacity; guarded
  // by the interpreter lock (send_many holds them while it runs).
  std::vector<uint8_t> lines_;
  std::vector<std::size_t> line_ends_;
  // Neither started nor stopped yet; guarded by the interpreter lock.
  bool fresh_ = true;
};

py::bytes Encode(py::handle stream_id, py::handle seq, py::handle ts_ns, py::handle payload) {
  const uint32_t checked_stream_id = Uint32Arg(stream_id, "stream_id");
  const uint32_t checked_seq = Uint32Arg(seq, "seq");
  const int64_t checked_ts_ns = Int64Arg(ts_ns, "ts_ns");
  const PayloadBytes bytes(payload);
  // Encoded into a buffer kept from call to call; the bytes object is the one allocation.
  thread_local std::vector<uint8_t> line;
  line.clear();
  const Message msg = UnframedMessage(checked_stream_id, checked_seq, checked_ts_ns);
  AppendCheckedFrame(line, msg, bytes.bytes());
  py::bytes encoded(reinterpret_cast<const char*>(line.data()), line.size());
  ReleaseIfLarge(line);
  return encoded;
}

// Every frame gets the caller's rx_ns: a capture's frames were not read here.
std::tuple<py::list, std::size_t> Deframe(const zentha_schema::binding::CaptureBytes& data,
                                          py::handle rx_ns_arg) {
  const int64_t rx_ns = Int64Arg(rx_ns_arg, "rx_ns");
  auto [messages, consumed] = zentha_schema::binding::ExtractCapture(data);
  if (rx_ns != 0) {
    for (Message& msg : messages) msg.rx_ns = rx_ns;
  }
  return {ToFrames(std::move(messages)), consumed};
}

void CaptureDiagnostics() {
  zentha_schema::transport::SetDiagnosticSink(
      [](DiagnosticLevel level, std::string_view line) { Diagnostics().Push(level, line); });
}

// For a logging bridge that is ending: the summaries of suppressed lines are
// queued while it still listens, lines reported after it has gone are dropped
// (the package never writes behind logging's back), and every waiter is
// released for good so the bridge can take the last lines and end before the
// interpreter does.
void ReleaseDiagnostics() {
  zentha_schema::transport::FlushAllSuppressedDiagnostics();
  zentha_schema::transport::SetDiagnosticSink([](DiagnosticLevel, std::string_view) {});
  Diagnostics().Close();
}

// Summaries of suppressed lines, even of windows still open, are queued now;
// returns every line reported so far, for a consumer to wait until it has
// forwarded that many.
uint64_t FlushDiagnostics() {
  zentha_schema::transport::FlushAllSuppressedDiagnostics();
  return Diagnostics().Reported();
}

// Python's logging levels, which the bridge logs each line at.
int LoggingLevel(DiagnosticLevel level) {
  constexpr int kLoggingInfo = 20;
  constexpr int kLoggingWarning = 30;
  return level == DiagnosticLevel::kInfo ? kLoggingInfo : kLoggingWarning;
}

std::tuple<std::vector<std::tuple<int, std::string>>, uint64_t> WaitDiagnostics(int timeout_ms) {
  DiagnosticQueue::Batch batch =
      WithoutGil([timeout_ms] { return Diagnostics().Take(timeout_ms); });
  std::vector<std::tuple<int, std::string>> entries;
  entries.reserve(batch.entries.size());
  for (DiagnosticQueue::Entry& entry : batch.entries) {
    entries.emplace_back(LoggingLevel(entry.level), std::move(entry.line));
  }
  return {std::move(entries), batch.lost};
}

}  // namespace

PYBIND11_MODULE(_native, m) {
  m.doc() = "The creader package's native core: links, frames, encoding and diagnostics capture.";

  pthread_atfork(nullptr, nullptr, AfterForkInChild);
  g_frame_type = zentha_schema::binding::MakeFrameType();
  if (g_frame_type == nullptr) throw py::error_already_set();
  m.attr("Frame") = py::reinterpret_borrow<py::object>(g_frame_type);

  py::class_<Link>(m, "Link")
      .def(py::init<std::string, std::size_t, bool, std::string>(), py::arg("path"),
           py::arg("max_depth") = 4096, py::arg("exclusive") = true, py::arg("name") = "")
      .def("start", &Link::start)
      .def("stop", &Link::stop)
      .def("send", &Link::send, py::arg("payload"), py::arg("stream_id"), py::arg("seq"),
           py::arg("ts_ns"))
      .def("send_many", &Link::send_many, py::arg("payloads"), py::arg("stream_id"),
           py::arg("ts_ns"))
      .def("send_waiting", &Link::send_waiting, py::arg("payload"), py::arg("stream_id"),
           py::arg("seq"), py::arg("ts_ns"), py::arg("timeout_ms"))
      .def("poll", &Link::poll, py::arg("timeout_ms"), py::arg("max_frames") = 0)
      .def_static("over_descriptor", &Link::OverDescriptor, py::arg("fd"),
                  py::arg("max_depth") = 4096, py::arg("name") = "")
      .def("flush", &Link::flush, py::arg("timeout_ms"))
      .def("drop_mark", &Link::drop_mark)
      .def("drain_state", &Link::drain_state, py::arg("mark"))
      .def("stats", &Link::stats)
      .def("wait_up", &Link::wait_up, py::arg("timeout_ms"))
      .def("take_events", &Link::take_events)
      .def("record_to", &Link::record_to, py::arg("recording"))
      .def("wake_fd", &Link::wake_fd)
      .def("state_fd", &Link::state_fd)
      .def("clear_wake", &Link::clear_wake)
      .def("closed", &Link::closed);

  py::class_<RecordingWriter>(m, "RecordingWriter")
      .def(py::init<std::string, bool, std::string, uint64_t, double, bool,
                    std::optional<std::vector<uint32_t>>, std::size_t, uint64_t, bool>(),
           py::arg("path"), py::arg("pcapng"), py::arg("application"), py::arg("split_size") = 0,
           py::arg("split_seconds") = 0.0, py::arg("overwrite") = false, py::arg("streams") = py::none(),
           py::arg("max_buffered_frames") = 0, py::arg("frame_limit") = 0,
           py::arg("message_indexes") = false)
      .def("write_frames", &RecordingWriter::write_frames, py::arg("frames"))
      .def("write_event", &RecordingWriter::write_event, py::arg("kind"), py::arg("rx_ns"),
           py::arg("count"), py::arg("detail"), py::arg("data"))
      .def("flush", &RecordingWriter::flush)
      .def("close", &RecordingWriter::close)
      .def("check", &RecordingWriter::check)
      .def("counters", &RecordingWriter::counters)
      .def("paths", &RecordingWriter::paths);

  m.def("encode", &Encode, py::arg("stream_id"), py::arg("seq"), py::arg("ts_ns"),
        py::arg("payload"),
        "The line bytes of one frame: stuffed, with its delimiter.");
  m.def("deframe", &Deframe, py::arg("data"), py::arg("rx_ns") = 0,
        "Decodes a captured stream: (frames, bytes consumed); an unterminated tail is left over. "
        "Every frame's rx_ns is the rx_ns given.");
  m.def("locate", &Locate, py::arg("selector"), py::kw_only(), py::arg("sys_root") = "/sys",
        py::arg("dev_root") = "/dev",
        "The device node a usb:VID:PID[:SERIAL] selector names now; '' when no device matches.");
  m.def("device_refusal", &DeviceRefusal, py::arg("path"),
        "Why a link would refuse the node at path as it is now (\"is a FIFO, not a serial "
        "device\"); '' when it would not, or the node does not exist.");
  m.def("capture_diagnostics", &CaptureDiagnostics,
        "Queues the transport's diagnostic lines for wait_diagnostics instead of standard error.");
  m.def("release_diagnostics", &ReleaseDiagnostics,
        "Queues the last summaries, drops later lines and ends every wait_diagnostics wait.");
  m.def("flush_diagnostics", &FlushDiagnostics,
        "Queues every held summary; returns the lines reported so far, queued or lost.");
  m.def("wait_diagnostics", &WaitDiagnostics, py::arg("timeout_ms"),
        "Waits up to timeout_ms for diagnostic lines: ([(logging level, line)], lines lost since "
        "the last call).");
}
