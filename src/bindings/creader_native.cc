// creader._native, the core of the creader package: frames, encoding,
// decoding, links that can be watched and steered, and the bridge that lets
// Python log the transport's diagnostics. Argument conversion and lock
// release only; the logic lives in the transport library.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "binding_support.h"
#include "gil_release.h"
#include "native_frame.h"
#include "zentha_schema/transport/diagnostic_queue.h"
#include "zentha_schema/transport/diagnostics.h"
#include "zentha_schema/transport/framing.h"
#include "zentha_schema/transport/serial_link.h"
#include "zentha_schema/wire/message.h"

namespace py = pybind11;

namespace {

using zentha_schema::binding::InterruptibleWait;
using zentha_schema::binding::WithoutGil;
using zentha_schema::transport::DiagnosticQueue;
using zentha_schema::transport::SerialLink;
using zentha_schema::wire::Message;

// Lines wait here for the package's logging thread; a burst beyond this is
// counted as lost rather than held in memory.
constexpr std::size_t kDiagnosticQueueLines = 1024;

DiagnosticQueue& Diagnostics() {
  static DiagnosticQueue* const queue = new DiagnosticQueue(kDiagnosticQueueLines);
  return *queue;
}

// The frame type, made once by the module's initialisation and kept for the
// life of the process (the module cannot be loaded twice in one interpreter).
PyObject* g_frame_type = nullptr;

py::list ToFrames(std::vector<Message>&& messages) {
  PyObject* list = zentha_schema::binding::FramesToNativeList(g_frame_type, std::move(messages));
  if (list == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(list);
}

class Link {
 public:
  Link(std::string path, std::size_t max_depth)
      : link_(zentha_schema::binding::CheckedPath(std::move(path)), max_depth) {}

  void start() {
    if (!WithoutGil([this] { return link_.Start(); })) {
      throw std::runtime_error("the link has been stopped; open a new one");
    }
  }

  void stop() {
    WithoutGil([this] { link_.Stop(); });
  }

  void send(uint32_t stream_id, uint32_t seq, int64_t ts_ns, std::string payload) {
    link_.Send(zentha_schema::binding::MessageFromArgs(stream_id, seq, ts_ns, std::move(payload)));
  }

  py::list poll(int timeout_ms, std::size_t max_frames) {
    std::vector<Message> batch;
    InterruptibleWait(std::max(timeout_ms, 0), [&](int slice_ms) {
      batch = link_.PopBatch(timeout_ms <= 0 ? timeout_ms : slice_ms, max_frames);
      return !batch.empty() || link_.closed();
    });
    return ToFrames(std::move(batch));
  }

  bool flush(int timeout_ms) {
    using zentha_schema::transport::FlushResult;
    const uint64_t mark = link_.DropMark();
    FlushResult result = FlushResult::kPending;
    InterruptibleWait(timeout_ms, [&](int slice_ms) {
      result = link_.WaitDrained(slice_ms, mark);
      return result != FlushResult::kPending;
    });
    return result == FlushResult::kDrained;
  }

  py::dict stats() {
    const SerialLink::Stats s = link_.GetStats();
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
    return d;
  }

  int wake_fd() const { return link_.wake_fd(); }
  void clear_wake() { link_.ClearWake(); }
  bool closed() const { return link_.closed(); }

 private:
  SerialLink link_;
};

py::bytes Encode(uint32_t stream_id, uint32_t seq, int64_t ts_ns, std::string payload) {
  const std::vector<uint8_t> framed =
      zentha_schema::transport::EncodeFramed(
          zentha_schema::binding::MessageFromArgs(stream_id, seq, ts_ns, std::move(payload)));
  return py::bytes(reinterpret_cast<const char*>(framed.data()), framed.size());
}

std::tuple<py::list, std::size_t> Deframe(const zentha_schema::binding::CaptureBytes& data) {
  auto [messages, consumed] = zentha_schema::binding::ExtractCapture(data);
  return {ToFrames(std::move(messages)), consumed};
}

void CaptureDiagnostics() {
  zentha_schema::transport::SetDiagnosticSink(
      [](std::string_view line) { Diagnostics().Push(line); });
}

// Back to standard error, and every waiter released for good, so the logging
// thread can take the last lines and end before the interpreter does.
void ReleaseDiagnostics() {
  zentha_schema::transport::SetDiagnosticSink(nullptr);
  Diagnostics().Close();
}

std::tuple<std::vector<std::string>, uint64_t> WaitDiagnostics(int timeout_ms) {
  DiagnosticQueue::Batch batch =
      WithoutGil([timeout_ms] { return Diagnostics().Take(timeout_ms); });
  return {std::move(batch.lines), batch.lost};
}

}  // namespace

PYBIND11_MODULE(_native, m) {
  m.doc() = "The creader package's native core: links, frames, encoding and diagnostics capture.";

  g_frame_type = zentha_schema::binding::MakeFrameType();
  if (g_frame_type == nullptr) throw py::error_already_set();
  m.attr("Frame") = py::reinterpret_borrow<py::object>(g_frame_type);

  py::class_<Link>(m, "Link")
      .def(py::init<std::string, std::size_t>(), py::arg("path"), py::arg("max_depth") = 4096)
      .def("start", &Link::start)
      .def("stop", &Link::stop)
      .def("send", &Link::send, py::arg("stream_id"), py::arg("seq"), py::arg("ts_ns"),
           py::arg("payload"))
      .def("poll", &Link::poll, py::arg("timeout_ms"), py::arg("max_frames") = 0)
      .def("flush", &Link::flush, py::arg("timeout_ms"))
      .def("stats", &Link::stats)
      .def("wake_fd", &Link::wake_fd)
      .def("clear_wake", &Link::clear_wake)
      .def("closed", &Link::closed);

  m.def("encode", &Encode, py::arg("stream_id"), py::arg("seq"), py::arg("ts_ns"),
        py::arg("payload"),
        "The line bytes of one frame: stuffed, with its delimiter.");
  m.def("deframe", &Deframe, py::arg("data"),
        "Decodes a captured stream: (frames, bytes consumed); an unterminated tail is left over.");
  m.def("capture_diagnostics", &CaptureDiagnostics,
        "Queues the transport's diagnostic lines for wait_diagnostics instead of standard error.");
  m.def("release_diagnostics", &ReleaseDiagnostics,
        "Sends diagnostics to standard error again and ends every wait_diagnostics wait.");
  m.def("wait_diagnostics", &WaitDiagnostics, py::arg("timeout_ms"),
        "Waits up to timeout_ms for diagnostic lines: (lines, lines lost since the last call).");
}
