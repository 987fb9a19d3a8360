// The creader package's arguments read like Python's own: one plain
// sentence, a TypeError for a wrong type and a ValueError for a value out of
// range, where pybind11's conversions would print its overload table.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>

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

// The payload's bytes, copied once: a str as UTF-8, or any object with a
// contiguous buffer (bytes, bytearray, memoryview, array, numpy arrays).
inline std::string PayloadArg(pybind11::handle value) {
  PyObject* obj = value.ptr();
  if (PyUnicode_Check(obj)) {
    const auto utf8 =
        pybind11::reinterpret_steal<pybind11::object>(PyUnicode_AsUTF8String(obj));
    if (!utf8) throw pybind11::error_already_set();
    return std::string(PyBytes_AS_STRING(utf8.ptr()),
                       static_cast<std::size_t>(PyBytes_GET_SIZE(utf8.ptr())));
  }
  if (!PyObject_CheckBuffer(obj)) {
    throw pybind11::type_error("payload must be bytes-like or str, not " + TypeName(value));
  }
  Py_buffer view;
  if (PyObject_GetBuffer(obj, &view, PyBUF_SIMPLE) != 0) {
    PyErr_Clear();
    throw pybind11::type_error("payload must be a contiguous bytes-like object");
  }
  std::string bytes(static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len));
  PyBuffer_Release(&view);
  return bytes;
}

}  // namespace zentha_schema::binding
