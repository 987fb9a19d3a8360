#include "native_frame.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <utility>

#include "zentha_schema/wire/time.h"

namespace zentha_schema::binding {
namespace {

struct FrameObject {
  PyObject_HEAD
  uint32_t stream_id;
  uint32_t seq;
  int64_t ts_ns;
  wire::Payload payload;  // constructed by FramesToNativeList, destroyed by Dealloc
};

void Dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<FrameObject*>(self)->payload.~Payload();
  type->tp_free(self);
  Py_DECREF(type);
}

const FrameObject& AsFrame(PyObject* self) { return *reinterpret_cast<FrameObject*>(self); }

PyObject* GetStreamId(PyObject* self, void*) { return PyLong_FromUnsignedLong(AsFrame(self).stream_id); }
PyObject* GetSeq(PyObject* self, void*) { return PyLong_FromUnsignedLong(AsFrame(self).seq); }
PyObject* GetTsNs(PyObject* self, void*) { return PyLong_FromLongLong(AsFrame(self).ts_ns); }
PyObject* GetPayload(PyObject* self, void*) { return PyMemoryView_FromObject(self); }

int GetBuffer(PyObject* self, Py_buffer* view, int flags) {
  const wire::Payload& payload = AsFrame(self).payload;
  // The payload is shared and immutable: a writable request fails.
  return PyBuffer_FillInfo(view, self, const_cast<char*>(payload.data()),
                           static_cast<Py_ssize_t>(payload.size()), /*readonly=*/1, flags);
}

PyObject* Repr(PyObject* self) {
  const FrameObject& frame = AsFrame(self);
  constexpr std::size_t kShownBytes = 16;
  const std::size_t shown = std::min(frame.payload.size(), kShownBytes);
  PyObject* shown_bytes = PyBytes_FromStringAndSize(frame.payload.data(), static_cast<Py_ssize_t>(shown));
  if (shown_bytes == nullptr) return nullptr;
  PyObject* repr = PyUnicode_FromFormat(
      "Frame(stream_id=%lu, seq=%lu, ts_ns=%lld, payload=%R%s (%zu bytes))",
      static_cast<unsigned long>(frame.stream_id), static_cast<unsigned long>(frame.seq),
      static_cast<long long>(frame.ts_ns), shown_bytes, shown < frame.payload.size() ? "..." : "",
      frame.payload.size());
  Py_DECREF(shown_bytes);
  return repr;
}

PyGetSetDef kGetSet[] = {
    {"stream_id", GetStreamId, nullptr, PyDoc_STR("Stream of the message."), nullptr},
    {"seq", GetSeq, nullptr, PyDoc_STR("Sequence number the sender chose."), nullptr},
    {"ts_ns", GetTsNs, nullptr, PyDoc_STR("Header timestamp in nanoseconds."), nullptr},
    {"payload", GetPayload, nullptr, PyDoc_STR("Read-only memoryview of the payload bytes; no copy."),
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(Dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(Repr)},
    {Py_tp_getset, kGetSet},
    {Py_bf_getbuffer, reinterpret_cast<void*>(GetBuffer)},
    {Py_tp_doc, const_cast<char*>(
                    "One received message: stream_id, seq, ts_ns and a zero-copy, read-only "
                    "payload.")},
    {0, nullptr},
};

// Built only from received messages: Python cannot make one.
PyType_Spec kSpec = {"creader._native.Frame", sizeof(FrameObject), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
                     kSlots};

}  // namespace

PyObject* MakeFrameType() { return PyType_FromSpec(&kSpec); }

PyObject* FramesToNativeList(PyObject* frame_type, std::vector<wire::Message>&& messages) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(messages.size()));
  if (list == nullptr) return nullptr;
  auto* type = reinterpret_cast<PyTypeObject*>(frame_type);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    FrameObject* frame = PyObject_New(FrameObject, type);
    if (frame == nullptr) {
      Py_DECREF(list);  // the slots not yet filled are null, which a list may hold
      return nullptr;
    }
    wire::Message& msg = messages[i];
    frame->stream_id = msg.stream_id;
    frame->seq = msg.seq;
    frame->ts_ns = TimestampNs(msg.timestamp);
    new (&frame->payload) wire::Payload(std::move(msg.payload));
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), reinterpret_cast<PyObject*>(frame));
  }
  return list;
}

}  // namespace zentha_schema::binding
