"""Framed messages over a serial link, without holding the interpreter lock.

A link runs one serial device (typically the device side of a USB CDC-ACM
gadget) on a native I/O thread that reads, writes and reopens it on its own::

    import creader

    with creader.open("/dev/ttyGS0") as link:
        link.send(b"hello", stream_id=1)
        for frame in link:
            print(frame.stream_id, frame.seq, bytes(frame.payload))

The same link works with ``async with`` and ``async for``. ``encode`` makes
the line bytes of one frame and ``deframe`` decodes a capture. ``Recorder``
writes frames and link events to an MCAP or pcapng file, and
``read_recording`` reads them back. Diagnostics
(corrupt segments, stalls, outbound drops) go to
``logging.getLogger("creader")``, which has only a ``NullHandler`` until the
application configures logging.
"""

from . import _diagnostics
from ._codec import deframe, encode
from ._native import Frame
from .link import Link, open, pair
from ._ports import Port, ports
from ._record_types import Event, RecordingError
from .bridge import Bridge
from ._recording import Recorder, read_recording

_diagnostics.route_to_logging()

__all__ = ["Bridge", "Event", "Frame", "Link", "Port", "Recorder", "RecordingError", "deframe", "encode", "open", "pair",
           "ports", "read_recording"]
