// The _creader extension module: argument conversion, interpreter-lock
// release around native work, and conversion of results back to Python.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "zentha_schema/transport/framing.h"
#include "zentha_schema/wire/message.h"
#include "zentha_schema/wire/time.h"

namespace py = pybind11;

namespace {

using zentha_schema::wire::Message;

// One received message; immutable once built. Python reaches its payload
// through the buffer protocol without a copy.
struct Frame {
  Message msg;

  uint32_t stream_id() const { return msg.stream_id; }
  uint32_t seq() const { return msg.seq; }
  int64_t ts_ns() const { return zentha_schema::TimestampNs(msg.timestamp); }
};

// Moves each message into a Frame owned by a new Python object.
py::list FramesToList(std::vector<Message>&& messages) {
  py::list frames(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    frames[i] = py::cast(Frame{std::move(messages[i])}, py::return_value_policy::move);
  }
  return frames;
}

std::tuple<py::list, std::size_t> Deframe(const std::string& data) {
  std::vector<uint8_t> buf(data.begin(), data.end());
  std::vector<Message> messages;
  {
    py::gil_scoped_release release;
    messages = zentha_schema::transport::ExtractFrames(buf);
  }
  const std::size_t consumed = data.size() - buf.size();
  return {FramesToList(std::move(messages)), consumed};
}

}  // namespace

PYBIND11_MODULE(_creader, m) {
  m.doc() = "Native GIL-free CDC-ACM frame reader for zentha_schema.";

  py::class_<Frame>(m, "Frame", py::buffer_protocol())
      .def_buffer([](Frame& frame) {
        const auto& payload = frame.msg.payload;
        return py::buffer_info(const_cast<char*>(payload.data()), 1,
                               py::format_descriptor<uint8_t>::format(), 1,
                               {static_cast<py::ssize_t>(payload.size())}, {py::ssize_t{1}},
                               /*readonly=*/true);
      })
      .def_property_readonly("stream_id", &Frame::stream_id)
      .def_property_readonly("seq", &Frame::seq)
      .def_property_readonly("ts_ns", &Frame::ts_ns)
      .def_property_readonly("payload", [](py::object self) {
        PyObject* view = PyMemoryView_FromObject(self.ptr());
        if (view == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::memoryview>(view);
      });

  m.def("deframe", &Deframe, py::arg("data"));
}
