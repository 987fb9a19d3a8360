// Handing a batch of frames to a link's listeners in one native loop, the
// interpreter lock held once for the batch: at full rate the bytecode of a
// Python loop around each call costs about as much as the call.
#pragma once

#include <Python.h>

namespace zentha_schema::binding {

// Calls call(item) for each item of the list `items`, in order, and for each
// item each (fn, call) pair of the tuple `listeners`, in order. A call that
// raises an Exception is reported as report(fn, exception) and the rest go
// on; any other exception (SystemExit, KeyboardInterrupt), or one that report
// raises, ends the loop there and propagates. A new reference to None, or
// null with an exception set. Needs the interpreter lock.
PyObject* CallListeners(PyObject* listeners, PyObject* items, PyObject* report);

}  // namespace zentha_schema::binding
