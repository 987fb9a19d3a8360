// creader's frame: a plain extension type holding one received message's
// header fields and payload. Unlike a pybind11 class it needs no instance
// registry and no separate native allocation, which makes building a batch
// of small frames about twice as fast.
#pragma once

#include <Python.h>

#include <vector>

#include "zentha_schema/wire/message.h"

namespace zentha_schema::binding {

// Creates the type "creader._native.Frame"; a new reference, or null with an
// exception set. Called once, by the module's initialisation.
PyObject* MakeFrameType();

// A new list of frames of type frame_type, the payloads moved in without a
// copy; null with an exception set on failure. Needs the interpreter lock.
PyObject* FramesToNativeList(PyObject* frame_type, std::vector<wire::Message>&& messages);

}  // namespace zentha_schema::binding
