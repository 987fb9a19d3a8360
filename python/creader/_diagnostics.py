"""Carries the native layer's diagnostic lines into logging.

The I/O threads never touch Python: they queue each line natively (bounded),
with its level, and one daemon thread here waits for lines with the
interpreter lock released and logs each at its level to the ``creader``
logger (a link coming up or going down at INFO, everything else a warning),
with a warning when lines were lost because this thread fell behind. At exit the last summaries of suppressed
lines are logged too, the thread ends before the interpreter does, and lines
reported after that are dropped: nothing reaches standard error except
through logging. A forked child gets a thread of its own.
"""

from __future__ import annotations

import atexit
import logging
import os
import threading

from . import _native

logger = logging.getLogger("creader")
logger.addHandler(logging.NullHandler())

_lock = threading.Lock()
_forwarder: threading.Thread | None = None
_closing = threading.Event()
# Lines (and lost lines) the forwarder has logged; guarded by _forwarded_cv.
_forwarded = 0
_forwarded_cv = threading.Condition()


def _forward() -> None:
    global _forwarded
    while True:
        lines, lost = _native.wait_diagnostics(1000)
        if lost:
            logger.warning("%d diagnostic lines lost: the log bridge fell behind", lost)
        for level, line in lines:
            logger.log(level, "%s", line.removeprefix("zentha-schema: ").rstrip("\n"))
        if lines or lost:
            with _forwarded_cv:
                _forwarded += len(lines) + lost
                _forwarded_cv.notify_all()
        if _closing.is_set() and not lines and not lost:
            return


def flush(timeout: float = 1.0) -> bool:
    """Logs every diagnostic reported so far, summaries of suppressed lines included.

    For a program about to change or remove its log handlers (the command
    line does, on its way out). True when all were logged within ``timeout``.
    """
    reported = _native.flush_diagnostics()
    with _forwarded_cv:
        return _forwarded_cv.wait_for(lambda: _forwarded >= reported, timeout)


def _start_forwarder() -> None:
    global _forwarder
    _forwarder = threading.Thread(target=_forward, name="creader-log", daemon=True)
    _forwarder.start()


def _stop_forwarding() -> None:
    _closing.set()
    _native.release_diagnostics()
    if _forwarder is not None:
        _forwarder.join(timeout=5.0)


def _forward_in_child() -> None:
    # The parent's thread does not exist here; the native queue has been
    # emptied for the child by the module itself.
    global _lock, _closing, _forwarded, _forwarded_cv
    _lock = threading.Lock()
    _closing = threading.Event()
    _forwarded = 0
    _forwarded_cv = threading.Condition()
    if _forwarder is not None:
        _start_forwarder()


def route_to_logging() -> None:
    """Sends every later diagnostic of the package's native layer to logging."""
    with _lock:
        if _forwarder is not None:
            return
        _native.capture_diagnostics()
        _start_forwarder()
        atexit.register(_stop_forwarding)
        os.register_at_fork(after_in_child=_forward_in_child)
