// The _creader extension module: argument conversion, interpreter-lock
// release around native work, and conversion of results back to Python.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "binding_support.h"
#include "gil_release.h"
#include "zentha_schema/transport/framing.h"
#include "zentha_schema/transport/message_inbox.h"
#include "zentha_schema/transport/serial.h"
#include "zentha_schema/transport/write_policy.h"
#include "zentha_schema/wire/message.h"
#include "zentha_schema/wire/time.h"

namespace py = pybind11;

namespace {

using zentha_schema::transport::Endpoint;
using zentha_schema::transport::MessageInbox;
using zentha_schema::transport::SerialEndpoint;
using zentha_schema::transport::WritePolicy;
using zentha_schema::wire::Message;

// One received message; immutable once built. Python reaches its payload
// through the buffer protocol without a copy.
struct Frame {
  Message msg;

  uint32_t stream_id() const { return msg.stream_id; }
  uint32_t seq() const { return msg.seq; }
  int64_t ts_ns() const { return zentha_schema::TimestampNs(msg.timestamp); }
};

// One serial link: its endpoint's I/O thread delivers into the inbox, and
// Python collects batches with the interpreter lock released.
class Reader {
 public:
  Reader(std::string path, std::size_t max_depth)
      : inbox_(WritePolicy::drop_oldest(max_depth)),
        endpoint_(zentha_schema::binding::CheckedPath(std::move(path)),
                  WritePolicy::drop_oldest(max_depth),
                  std::function<std::string()>(&SerialEndpoint::ReadUsbState)) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() { stop(); }

  void start() {
    // Never wait for the lifecycle lock with the interpreter lock held: a
    // stop() joining the I/O thread would freeze every Python thread.
    zentha_schema::binding::WithoutGil([this] {
      std::lock_guard lock(lifecycle_mu_);
      if (started_) return;
      // A failure to start (no thread) throws with started_ still false, so a
      // later start() may simply try again.
      endpoint_.StartBatched(
          [this](std::vector<Message>& batch, Endpoint*) { inbox_.PushBatch(batch); },
          [](Endpoint*) {});
      started_ = true;
      start_generation_.fetch_add(1, std::memory_order_relaxed);
    });
  }

  void stop() {
    // The start this call is asked to undo; one that completes while this
    // call waits for the lock is newer and stays running.
    const uint64_t generation = start_generation_.load(std::memory_order_relaxed);
    zentha_schema::binding::WithoutGil([this, generation] {
      std::lock_guard lock(lifecycle_mu_);
      if (!started_ || start_generation_.load(std::memory_order_relaxed) != generation) return;
      endpoint_.Stop();
      inbox_.Close();
      started_ = false;
    });
  }

  py::list poll_batch(int timeout_ms, std::size_t max_frames) {
    std::vector<Message> batch;
    // A zero or negative timeout keeps its meaning: one look, no wait.
    zentha_schema::binding::InterruptibleWait(std::max(timeout_ms, 0), [&](int slice_ms) {
      batch = inbox_.PopBatch(timeout_ms <= 0 ? timeout_ms : slice_ms, max_frames);
      return !batch.empty() || inbox_.closed();
    });
    return zentha_schema::binding::FramesToList<Frame>(std::move(batch));
  }

  void send(uint32_t stream_id, uint32_t seq, int64_t ts_ns, std::string payload) {
    endpoint_.Send(
        zentha_schema::binding::MessageFromArgs(stream_id, seq, ts_ns, std::move(payload)));
  }

  uint64_t dropped() const { return inbox_.Dropped(); }

 private:
  // Declared first so it outlives the endpoint, whose I/O thread pushes into it.
  MessageInbox inbox_;
  SerialEndpoint endpoint_;
  // Serialises start() and stop() between interpreter threads; always taken
  // with the interpreter lock released.
  std::mutex lifecycle_mu_;
  bool started_ = false;  // guarded by lifecycle_mu_
  // Written under lifecycle_mu_; read by stop() before it waits for the lock.
  std::atomic<uint64_t> start_generation_{0};
};

}  // namespace

PYBIND11_MODULE(_creader, m) {
  m.doc() = "Native GIL-free CDC-ACM frame reader for zentha_schema.";

  py::class_<Frame> frame_class(m, "Frame", py::buffer_protocol());
  frame_class
      .def_buffer(
          [](Frame& frame) { return zentha_schema::binding::PayloadBuffer(frame.msg); })
      .def_property_readonly("stream_id", &Frame::stream_id)
      .def_property_readonly("seq", &Frame::seq)
      .def_property_readonly("ts_ns", &Frame::ts_ns)
      .def_property_readonly("payload", [](py::object self) {
        return zentha_schema::binding::PayloadView(self);
      });
  // Frames come only from received messages: one made by __new__ alone would
  // hold no message, and reading it would crash the interpreter. Refused by
  // Frame.__new__ and, below it, by the type's allocation slot, which the
  // base class's __new__ checks before it would make one.
  frame_class.attr("__new__") = py::staticmethod(py::cpp_function(
      [](const py::args&, const py::kwargs&) -> py::object {
        throw py::type_error("cannot create '_creader.Frame' instances");
      }));
  auto* frame_type = reinterpret_cast<PyTypeObject*>(frame_class.ptr());
  frame_type->tp_new = [](PyTypeObject*, PyObject*, PyObject*) -> PyObject* {
    PyErr_SetString(PyExc_TypeError, "cannot create '_creader.Frame' instances");
    return nullptr;
  };
  PyType_Modified(frame_type);

  py::class_<Reader>(m, "Reader")
      .def(py::init<std::string, std::size_t>(), py::arg("path"), py::arg("max_depth") = 4096)
      .def("start", &Reader::start)
      .def("stop", &Reader::stop)
      .def("poll_batch", &Reader::poll_batch, py::arg("timeout_ms"), py::arg("max_frames") = 0)
      .def("send", &Reader::send, py::arg("stream_id"), py::arg("seq"), py::arg("ts_ns"),
           py::arg("payload"))
      .def("dropped", &Reader::dropped);

  m.def("deframe", &zentha_schema::binding::Deframe<Frame>, py::arg("data"));
}
