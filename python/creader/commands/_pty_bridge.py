"""Two pseudo-terminals wired back to back: a serial cable with a device path at each end.

A pseudo-terminal's host side (its master) has no path of its own, so two
links cannot share one pair; instead each link opens the device side of its
own pair and a thread copies bytes between the two host sides.
"""

from __future__ import annotations

import os
import select
import threading
import tty
from types import TracebackType

# Bytes held for one direction before the bridge stops reading that way,
# so a side that is not read from slows its writer instead of filling memory.
PENDING_LIMIT = 1 << 16
READ_BYTES = 1 << 16


class PtyBridge:
    """Two device paths joined like a null-modem cable while the bridge is entered."""

    def __init__(self) -> None:
        self._pairs = [os.openpty(), os.openpty()]
        for master, device in self._pairs:
            tty.setraw(master)
            tty.setraw(device)
            os.set_blocking(master, False)
        self.paths = (os.ttyname(self._pairs[0][1]), os.ttyname(self._pairs[1][1]))
        self._wake_read, self._wake_write = os.pipe()
        self._thread = threading.Thread(target=self._copy, name="creader-pty-bridge", daemon=True)

    def __enter__(self) -> PtyBridge:
        self._thread.start()
        return self

    def __exit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
    ) -> None:
        os.write(self._wake_write, b"x")
        self._thread.join()
        # The device sides stay open until here so that a link reopening its
        # side never makes the host side report a hang-up.
        for fd in (self._wake_read, self._wake_write, *(fd for pair in self._pairs for fd in pair)):
            os.close(fd)

    def _copy(self) -> None:
        masters = (self._pairs[0][0], self._pairs[1][0])
        pending = (bytearray(), bytearray())  # pending[i]: bytes waiting to be written to masters[i]
        while True:
            readable = [self._wake_read] + [masters[i] for i in (0, 1) if len(pending[1 - i]) < PENDING_LIMIT]
            writable = [masters[i] for i in (0, 1) if pending[i]]
            ready_to_read, ready_to_write, _ = select.select(readable, writable, [])
            if self._wake_read in ready_to_read:
                return
            for i in (0, 1):
                if masters[i] in ready_to_read:
                    try:
                        pending[1 - i].extend(os.read(masters[i], READ_BYTES))
                    except BlockingIOError:
                        pass
                if masters[i] in ready_to_write:
                    try:
                        del pending[i][:os.write(masters[i], pending[i])]
                    except BlockingIOError:
                        pass
