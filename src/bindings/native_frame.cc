#include "native_frame.h"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "arguments.h"
#include "zentha_schema/wire/time.h"

namespace zentha_schema::binding {
namespace {

struct FrameObject {
  PyObject_HEAD
  uint32_t stream_id;
  uint32_t seq;
  int64_t ts_ns;
  int64_t rx_ns;
  const char* data;  // never null
  Py_ssize_t size;
  // Keeps data alive (null for an empty payload). The frames of one owner
  // count themselves on it under the interpreter lock, so making and freeing
  // them changes no atomic count but once per owner.
  wire::PayloadOwner* owner;
};

// Moves a payload into a frame.
void Hold(FrameObject* frame, wire::Payload&& payload) {
  frame->data = payload.data();
  frame->size = static_cast<Py_ssize_t>(payload.size());
  frame->owner = payload.Detach();
  if (frame->owner != nullptr) frame->owner->JoinLocal();
}

void Dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  if (wire::PayloadOwner* owner = reinterpret_cast<FrameObject*>(self)->owner) owner->LeaveLocal();
  type->tp_free(self);
  Py_DECREF(type);
}

const FrameObject& AsFrame(PyObject* self) { return *reinterpret_cast<FrameObject*>(self); }
std::string_view PayloadOf(const FrameObject& frame) {
  return {frame.data, static_cast<std::size_t>(frame.size)};
}

PyObject* GetStreamId(PyObject* self, void*) { return PyLong_FromUnsignedLong(AsFrame(self).stream_id); }
PyObject* GetSeq(PyObject* self, void*) { return PyLong_FromUnsignedLong(AsFrame(self).seq); }
PyObject* GetTsNs(PyObject* self, void*) { return PyLong_FromLongLong(AsFrame(self).ts_ns); }
PyObject* GetRxNs(PyObject* self, void*) { return PyLong_FromLongLong(AsFrame(self).rx_ns); }
PyObject* GetPayload(PyObject* self, void*) { return PyMemoryView_FromObject(self); }

int GetBuffer(PyObject* self, Py_buffer* view, int flags) {
  const FrameObject& frame = AsFrame(self);
  // The payload is shared and immutable: a writable request fails.
  return PyBuffer_FillInfo(view, self, const_cast<char*>(frame.data), frame.size, /*readonly=*/1, flags);
}

// Frame(stream_id, seq, ts_ns, payload, rx_ns=0): a frame made in Python
// (tests, replay) holds a copy of its payload; frames from links and deframe
// share theirs without copying.
PyObject* New(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* const kKeywords[] = {"stream_id", "seq", "ts_ns", "payload", "rx_ns", nullptr};
  PyObject* stream_id = nullptr;
  PyObject* seq = nullptr;
  PyObject* ts_ns = nullptr;
  PyObject* payload = nullptr;
  PyObject* rx_ns = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO|O:Frame", const_cast<char**>(kKeywords),
                                   &stream_id, &seq, &ts_ns, &payload, &rx_ns)) {
    return nullptr;
  }
  FrameObject* frame = nullptr;
  try {
    const uint32_t stream_id_value = Uint32Arg(stream_id, "stream_id");
    const uint32_t seq_value = Uint32Arg(seq, "seq");
    const int64_t ts_ns_value = Int64Arg(ts_ns, "ts_ns");
    const int64_t rx_ns_value = rx_ns == nullptr ? 0 : Int64Arg(rx_ns, "rx_ns");
    wire::Payload bytes(PayloadArg(payload));
    frame = reinterpret_cast<FrameObject*>(type->tp_alloc(type, 0));
    if (frame == nullptr) return nullptr;
    frame->stream_id = stream_id_value;
    frame->seq = seq_value;
    frame->ts_ns = ts_ns_value;
    frame->rx_ns = rx_ns_value;
    Hold(frame, std::move(bytes));
  } catch (pybind11::error_already_set& error) {
    error.restore();
    return nullptr;
  } catch (pybind11::builtin_exception& error) {
    error.set_error();
    return nullptr;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  return reinterpret_cast<PyObject*>(frame);
}

// Equal when the messages are: header fields and payload bytes. rx_ns is
// not compared, since it says when a copy arrived, not what it holds: a frame
// replayed or read back from a recording equals the one sent.
PyObject* RichCompare(PyObject* self, PyObject* other, int op) {
  if ((op != Py_EQ && op != Py_NE) || Py_TYPE(other) != Py_TYPE(self)) Py_RETURN_NOTIMPLEMENTED;
  const FrameObject& a = AsFrame(self);
  const FrameObject& b = AsFrame(other);
  const bool equal = a.stream_id == b.stream_id && a.seq == b.seq && a.ts_ns == b.ts_ns &&
                     PayloadOf(a) == PayloadOf(b);
  return PyBool_FromLong((op == Py_EQ) == equal);
}

// From what == compares, so equal frames hash alike: the header fields and
// the payload's bytes (hashed as bytes hash, without a copy).
Py_hash_t Hash(PyObject* self) {
  const FrameObject& frame = AsFrame(self);
  // A view of the bytes alone: a view of the frame would hash the frame first.
  PyObject* view = PyMemoryView_FromMemory(const_cast<char*>(frame.data), frame.size, PyBUF_READ);
  if (view == nullptr) return -1;
  const Py_hash_t payload_hash = PyObject_Hash(view);
  Py_DECREF(view);
  if (payload_hash == -1) return -1;
  PyObject* fields = Py_BuildValue("(kkLn)", static_cast<unsigned long>(frame.stream_id),
                                   static_cast<unsigned long>(frame.seq),
                                   static_cast<long long>(frame.ts_ns), payload_hash);
  if (fields == nullptr) return -1;
  const Py_hash_t hash = PyObject_Hash(fields);
  Py_DECREF(fields);
  return hash;
}

// Pickles as the arguments that make it again; the payload as bytes.
PyObject* Reduce(PyObject* self, PyObject*) {
  const FrameObject& frame = AsFrame(self);
  return Py_BuildValue("O(kkLy#L)", reinterpret_cast<PyObject*>(Py_TYPE(self)),
                       static_cast<unsigned long>(frame.stream_id),
                       static_cast<unsigned long>(frame.seq), static_cast<long long>(frame.ts_ns),
                       frame.data, frame.size, static_cast<long long>(frame.rx_ns));
}

PyMethodDef kMethods[] = {
    {"__reduce__", Reduce, METH_NOARGS, PyDoc_STR("Pickles the frame by its fields and payload.")},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* Repr(PyObject* self) {
  const FrameObject& frame = AsFrame(self);
  constexpr std::size_t kShownBytes = 16;
  const std::size_t size = static_cast<std::size_t>(frame.size);
  const std::size_t shown = std::min(size, kShownBytes);
  PyObject* shown_bytes = PyBytes_FromStringAndSize(frame.data, static_cast<Py_ssize_t>(shown));
  if (shown_bytes == nullptr) return nullptr;
  // rx_ns only where there is one: a frame made in Python or by deframe has 0.
  PyObject* repr =
      frame.rx_ns == 0
          ? PyUnicode_FromFormat(
                "Frame(stream_id=%lu, seq=%lu, ts_ns=%lld, payload=%R%s (%zu bytes))",
                static_cast<unsigned long>(frame.stream_id), static_cast<unsigned long>(frame.seq),
                static_cast<long long>(frame.ts_ns), shown_bytes,
                shown < size ? "..." : "", size)
          : PyUnicode_FromFormat(
                "Frame(stream_id=%lu, seq=%lu, ts_ns=%lld, payload=%R%s (%zu bytes), rx_ns=%lld)",
                static_cast<unsigned long>(frame.stream_id), static_cast<unsigned long>(frame.seq),
                static_cast<long long>(frame.ts_ns), shown_bytes,
                shown < size ? "..." : "", size,
                static_cast<long long>(frame.rx_ns));
  Py_DECREF(shown_bytes);
  return repr;
}

PyGetSetDef kGetSet[] = {
    {"stream_id", GetStreamId, nullptr, PyDoc_STR("Stream of the message."), nullptr},
    {"seq", GetSeq, nullptr, PyDoc_STR("Sequence number the sender chose."), nullptr},
    {"ts_ns", GetTsNs, nullptr, PyDoc_STR("Header timestamp in nanoseconds."), nullptr},
    {"rx_ns", GetRxNs, nullptr,
     PyDoc_STR("When the frame arrived: time.time_ns() as the read that carried it returned, one "
               "reading per read. 0, or the time the caller gave, for frames from deframe or "
               "made in Python. Not compared by ==."),
     nullptr},
    {"payload", GetPayload, nullptr, PyDoc_STR("Read-only memoryview of the payload bytes; no copy."),
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(New)},
    {Py_tp_dealloc, reinterpret_cast<void*>(Dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(Repr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(RichCompare)},
    {Py_tp_hash, reinterpret_cast<void*>(Hash)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {Py_bf_getbuffer, reinterpret_cast<void*>(GetBuffer)},
    {Py_tp_doc, const_cast<char*>(
                    "Frame(stream_id, seq, ts_ns, payload, rx_ns=0)\n--\n\n"
                    "One message: stream_id, seq, ts_ns and a read-only payload, shared without "
                    "a copy when the frame comes from a link or deframe, and rx_ns, when it "
                    "arrived. Frames are equal when their header fields and payload bytes are, "
                    "whatever their rx_ns, and hash alike then.")},
    {0, nullptr},
};

PyType_Spec kSpec = {"creader._native.Frame", sizeof(FrameObject), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, kSlots};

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
    frame->rx_ns = msg.rx_ns;
    Hold(frame, std::move(msg.payload));
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), reinterpret_cast<PyObject*>(frame));
  }
  return list;
}

}  // namespace zentha_schema::binding
