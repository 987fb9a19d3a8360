#include "listener_calls.h"

namespace zentha_schema::binding {
namespace {

// Null with an exception set unless listeners is a tuple of (fn, call) pairs.
bool CheckListeners(PyObject* listeners) {
  if (!PyTuple_Check(listeners)) {
    PyErr_Format(PyExc_TypeError, "listeners must be a tuple, not %.100s", Py_TYPE(listeners)->tp_name);
    return false;
  }
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(listeners); ++i) {
    PyObject* entry = PyTuple_GET_ITEM(listeners, i);
    if (!PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) != 2) {
      PyErr_SetString(PyExc_TypeError, "each listener must be a (fn, call) tuple");
      return false;
    }
  }
  return true;
}

// One call; false when it raised something other than an Exception, or the
// report of one raised.
bool CallOne(PyObject* entry, PyObject* item, PyObject* report) {
  PyObject* const call = PyTuple_GET_ITEM(entry, 1);
  PyObject* const result = PyObject_Vectorcall(call, &item, 1, nullptr);
  if (result != nullptr) {
    Py_DECREF(result);
    return true;
  }
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
  PyObject* const raised = PyErr_GetRaisedException();
  PyObject* const args[] = {PyTuple_GET_ITEM(entry, 0), raised};
  PyObject* const reported = PyObject_Vectorcall(report, args, 2, nullptr);
  Py_DECREF(raised);
  if (reported == nullptr) return false;
  Py_DECREF(reported);
  return true;
}

}  // namespace

PyObject* CallListeners(PyObject* listeners, PyObject* items, PyObject* report) {
  if (!CheckListeners(listeners)) return nullptr;
  if (!PyList_Check(items)) {
    PyErr_Format(PyExc_TypeError, "items must be a list, not %.100s", Py_TYPE(items)->tp_name);
    return nullptr;
  }
  const Py_ssize_t count = PyTuple_GET_SIZE(listeners);
  // Sized afresh each turn and each item held while it is handed out: a
  // listener that changes the list can never make the loop read freed memory.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items); ++i) {
    PyObject* const item = Py_NewRef(PyList_GET_ITEM(items, i));
    for (Py_ssize_t j = 0; j < count; ++j) {
      if (!CallOne(PyTuple_GET_ITEM(listeners, j), item, report)) {
        Py_DECREF(item);
        return nullptr;
      }
    }
    Py_DECREF(item);
  }
  Py_RETURN_NONE;
}

}  // namespace zentha_schema::binding
