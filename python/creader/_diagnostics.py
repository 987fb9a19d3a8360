"""Carries the native layer's diagnostic lines into logging.

The I/O threads never touch Python: they queue each line natively (bounded),
and one daemon thread here waits for lines with the interpreter lock released
and logs them to the ``creader`` logger, with a warning when lines were lost
because this thread fell behind. At exit the lines go back to standard error
and the thread logs what is left and ends before the interpreter does.
"""

from __future__ import annotations

import atexit
import logging
import threading

from . import _native

logger = logging.getLogger("creader")
logger.addHandler(logging.NullHandler())

_lock = threading.Lock()
_forwarder: threading.Thread | None = None
_closing = threading.Event()


def _forward() -> None:
    while True:
        lines, lost = _native.wait_diagnostics(1000)
        if lost:
            logger.warning("%d diagnostic lines lost: the log bridge fell behind", lost)
        for line in lines:
            logger.warning("%s", line.removeprefix("zentha-schema: ").rstrip("\n"))
        if _closing.is_set() and not lines and not lost:
            return


def _stop_forwarding() -> None:
    _closing.set()
    _native.release_diagnostics()
    if _forwarder is not None:
        _forwarder.join(timeout=5.0)


def route_to_logging() -> None:
    """Sends every later diagnostic of the package's native layer to logging."""
    global _forwarder
    with _lock:
        if _forwarder is not None:
            return
        _native.capture_diagnostics()
        _forwarder = threading.Thread(target=_forward, name="creader-log", daemon=True)
        _forwarder.start()
        atexit.register(_stop_forwarding)
