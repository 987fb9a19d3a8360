// What both extension modules do the same way: turn decoded messages into
// Python frame objects without copying payloads, build a message from send's
// arguments, and check a device path.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "gil_release.h"
#include "zentha_schema/transport/framing.h"
#include "zentha_schema/wire/message.h"
#include "zentha_schema/wire/time.h"

namespace zentha_schema::binding {

// Moves each message into a FrameT owned by a new Python object.
template <typename FrameT>
pybind11::list FramesToList(std::vector<wire::Message>&& messages) {
  pybind11::list frames(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    frames[i] =
        pybind11::cast(FrameT{std::move(messages[i])}, pybind11::return_value_policy::move);
  }
  return frames;
}

// deframe's argument: what pybind11 converts to std::string (str as UTF-8,
// bytes, bytearray, subclasses of them), without copying what cannot change
// while the interpreter lock is released. bytes and an ASCII str are read in
// place. Other str are encoded into a bytes object of their own, so the
// caller's str does not keep a UTF-8 copy of a large capture for its life;
// a bytearray, which another thread could resize meanwhile, is copied.
class CaptureBytes {
 public:
  std::string_view view() const { return copied_ ? std::string_view(copy_) : view_; }

 private:
  friend pybind11::detail::type_caster<CaptureBytes>;
  std::string_view view_;
  pybind11::object encoded_;  // keeps view_ valid when it points into an encoding of a str
  std::string copy_;
  bool copied_ = false;
};

// Decodes a capture with the interpreter lock released around extraction
// only: (frames, bytes consumed).
inline std::pair<std::vector<wire::Message>, std::size_t> ExtractCapture(const CaptureBytes& data) {
  const std::string_view bytes = data.view();
  std::vector<wire::Message> messages;
  uint64_t corrupt_segments = 0;
  const std::size_t consumed = WithoutGil([&] {
    return transport::ExtractFramesFrom(
        {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, &messages,
        &corrupt_segments);
  });
  return {std::move(messages), consumed};
}

template <typename FrameT>
std::tuple<pybind11::list, std::size_t> Deframe(const CaptureBytes& data) {
  auto [messages, consumed] = ExtractCapture(data);
  return {FramesToList<FrameT>(std::move(messages)), consumed};
}

// The payload as a read-only byte buffer, exported without a copy.
inline pybind11::buffer_info PayloadBuffer(const wire::Message& msg) {
  const auto& payload = msg.payload;
  return pybind11::buffer_info(const_cast<char*>(payload.data()), 1,
                               pybind11::format_descriptor<uint8_t>::format(), 1,
                               {static_cast<pybind11::ssize_t>(payload.size())},
                               {pybind11::ssize_t{1}}, /*readonly=*/true);
}

// A new memoryview of a frame object's own buffer; it keeps the frame alive.
inline pybind11::memoryview PayloadView(const pybind11::object& frame) {
  PyObject* view = PyMemoryView_FromObject(frame.ptr());
  if (view == nullptr) throw pybind11::error_already_set();
  return pybind11::reinterpret_steal<pybind11::memoryview>(view);
}

// Takes the payload by value: the string argument conversion made is the
// payload's one copy.
inline wire::Message MessageFromArgs(uint32_t stream_id, uint32_t seq, int64_t ts_ns,
                                     std::string payload) {
  wire::Message msg{};
  msg.stream_id = stream_id;
  msg.seq = seq;
  SetTimestampNs(&msg.timestamp, ts_ns);
  msg.payload = wire::Payload(std::move(payload));
  return msg;
}

// A NUL would silently cut the path short and open some other file, so it is
// refused as os.open refuses it.
inline std::string CheckedPath(std::string path) {
  if (path.find('\0') != std::string::npos) throw pybind11::value_error("embedded null byte");
  return path;
}

}  // namespace zentha_schema::binding

namespace pybind11::detail {

template <>
struct type_caster<zentha_schema::binding::CaptureBytes> {
  PYBIND11_TYPE_CASTER(zentha_schema::binding::CaptureBytes, const_name("str"));

  bool load(handle src, bool /*convert*/) {
    PyObject* obj = src.ptr();
    if (PyBytes_Check(obj)) {
      value.view_ = {PyBytes_AS_STRING(obj), static_cast<std::size_t>(PyBytes_GET_SIZE(obj))};
      return true;
    }
    if (PyByteArray_Check(obj)) {
      value.copy_.assign(PyByteArray_AS_STRING(obj),
                         static_cast<std::size_t>(PyByteArray_GET_SIZE(obj)));
      value.copied_ = true;
      return true;
    }
    if (PyUnicode_Check(obj)) {
      if (PyUnicode_IS_ASCII(obj)) {  // its characters are its UTF-8 bytes
        value.view_ = {static_cast<const char*>(PyUnicode_DATA(obj)),
                       static_cast<std::size_t>(PyUnicode_GET_LENGTH(obj))};
        return true;
      }
      PyObject* utf8 = PyUnicode_AsUTF8String(obj);
      if (utf8 == nullptr) {  // lone surrogates: refused, as for std::string
        PyErr_Clear();
        return false;
      }
      value.encoded_ = reinterpret_steal<object>(utf8);
      value.view_ = {PyBytes_AS_STRING(utf8), static_cast<std::size_t>(PyBytes_GET_SIZE(utf8))};
      return true;
    }
    return false;
  }
};

}  // namespace pybind11::detail
