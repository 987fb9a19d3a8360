// The creader package's arguments read like Python's own: one plain
// sentence, a TypeError for a wrong type and a ValueError for a value out of
// range, where pybind11's conversions would print its overload table.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zentha_schema::binding {

inline std::string TypeName(pybind11::handle value) {
  return Py_TYPE(value.ptr())->tp_name;
}

// The value as a C integer, or nullopt when it does not fit in one.
inline std::optional<long long> IndexValue(pybind11::handle value, const char* name) {
  if (!PyIndex_Check(value.ptr())) {
    throw pybind11::type_error(std::string(name) + " must be an int, not " + TypeName(value));
  }
  const auto index =
      pybind11::reinterpret_steal<pybind11::object>(PyNumber_Index(value.ptr()));
  if (!index) throw pybind11::error_already_set();
  int overflow = 0;
  const long long result = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (overflow != 0) return std::nullopt;
  if (result == -1 && PyErr_Occurred()) throw pybind11::error_already_set();
  return result;
}

[[noreturn]] inline void OutOfRange(pybind11::handle value, const char* name, const char* range) {
  const auto index =
      pybind11::reinterpret_steal<pybind11::object>(PyNumber_Index(value.ptr()));
  throw pybind11::value_error(std::string(name) + " must be from " + range + ", not " +
                              pybind11::str(index).cast<std::string>());
}

inline int64_t Int64Arg(pybind11::handle value, const char* name) {
  const std::optional<long long> result = IndexValue(value, name);
  if (!result) OutOfRange(value, name, "-2**63 to 2**63 - 1");
  return *result;
}

inline uint32_t Uint32Arg(pybind11::handle value, const char* name) {
  const std::optional<long long> result = IndexValue(value, name);
  if (!result || *result < 0 || *result > 0xFFFFFFFFLL) OutOfRange(value, name, "0 to 2**32 - 1");
  return static_cast<uint32_t>(*result);
}

// The payload's bytes where they lie, for as long as this lives: a str as its
// UTF-8 form (which the str caches), or any object with a contiguous buffer
// (bytes, bytearray, memoryview, array, numpy arrays). The interpreter lock
// must be held while it is made and destroyed.
class PayloadBytes {
 public:
  explicit PayloadBytes(pybind11::handle value) {
    PyObject* obj = value.ptr();
    if (PyUnicode_Check(obj)) {
      Py_ssize_t size = 0;
      const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
      if (utf8 == nullptr) throw pybind11::error_already_set();
      bytes_ = {utf8, static_cast<std::size_t>(size)};
      return;
    }
    if (!PyObject_CheckBuffer(obj)) {
      throw pybind11::type_error("payload must be bytes-like or str, not " + TypeName(value));
    }
    if (PyObject_GetBuffer(obj, &view_, PyBUF_SIMPLE) != 0) {
      PyErr_Clear();
      throw pybind11::type_error("payload must be a contiguous bytes-like object");
    }
    held_ = true;
    bytes_ = {static_cast<const char*>(view_.buf), static_cast<std::size_t>(view_.len)};
  }
  PayloadBytes(const PayloadBytes&) = delete;
  PayloadBytes& operator=(const PayloadBytes&) = delete;
  ~PayloadBytes() {
    if (held_) PyBuffer_Release(&view_);
  }

  std::string_view bytes() const { return bytes_; }

 private:
  Py_buffer view_{};
  bool held_ = false;
  std::string_view bytes_;
};

// The payload's bytes, copied once.
inline std::string PayloadArg(pybind11::handle value) {
  return std::string(PayloadBytes(value).bytes());
}

}  // namespace zentha_schema::binding
