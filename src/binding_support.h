// What both extension modules do the same way: turn decoded messages into
// Python frame objects without copying payloads, build a message from send's
// arguments, and check a device path.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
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

// Decodes a capture with the interpreter lock released around extraction
// only: (frames, bytes consumed).
template <typename FrameT>
std::tuple<pybind11::list, std::size_t> Deframe(const std::string& data) {
  std::vector<uint8_t> buf(data.begin(), data.end());
  std::vector<wire::Message> messages = WithoutGil([&] { return transport::ExtractFrames(buf); });
  const std::size_t consumed = data.size() - buf.size();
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

inline wire::Message MessageFromArgs(uint32_t stream_id, uint32_t seq, int64_t ts_ns,
                                     const std::string& payload) {
  wire::Message msg{};
  msg.stream_id = stream_id;
  msg.seq = seq;
  SetTimestampNs(&msg.timestamp, ts_ns);
  msg.payload = wire::Payload(payload);
  return msg;
}

// A NUL would silently cut the path short and open some other file, so it is
// refused as os.open refuses it.
inline std::string CheckedPath(std::string path) {
  if (path.find('\0') != std::string::npos) throw pybind11::value_error("embedded null byte");
  return path;
}

}  // namespace zentha_schema::binding
