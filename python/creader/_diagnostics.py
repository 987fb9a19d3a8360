"""Carries the native layer's diagnostic lines into logging.

The I/O threads never touch Python: they queue each line natively (bounded),
and one daemon thread here waits for lines with the interpreter lock released
and logs them to the ``creader`` logger, with a warning when lines were lost
because this thread fell behind.
"""

from __future__ import annotations

import logging
import threading

from . import _native

logger = logging.getLogger("creader")
logger.addHandler(logging.NullHandler())

_started = False
_lock = threading.Lock()


def _forward() -> None:
    while True:
        lines, lost = _native.wait_diagnostics(1000)
        if lost:
            logger.warning("%d diagnostic lines lost: the log bridge fell behind", lost)
        for line in lines:
            logger.warning("%s", line.removeprefix("zentha-schema: ").rstrip("\n"))


def route_to_logging() -> None:
    """Sends every later diagnostic of the package's native layer to logging."""
    global _started
    with _lock:
        if _started:
            return
        _native.capture_diagnostics()
        threading.Thread(target=_forward, name="creader-log", daemon=True).start()
        _started = True
