"""A serial link: start it, send to it, take frames from it, watch it."""

from __future__ import annotations

import asyncio
import os
import time
from collections import deque
from collections.abc import AsyncIterator, Iterator
from types import TracebackType

from . import _native
from ._native import Frame

# How long one native wait lasts inside an unbounded one; only bounds how
# often Python checks that the link is still open.
_WAIT_SLICE_MS = 1000


def _to_ms(timeout: float | None) -> int:
    """Seconds (None: no limit) to the native milliseconds (-1: no limit)."""
    if timeout is None:
        return -1
    if timeout < 0:
        raise ValueError("timeout must be None or at least 0")
    return min(int(timeout * 1000 + 0.999), 2**31 - 1)


class Link:
    """One serial link, run by a native I/O thread.

    The device may be missing or unplugged: the link opens it when it appears
    and reopens it when the USB host configures the gadget again or stops
    reading. Entering the link (``with`` or ``async with``) starts it and
    leaving stops it; a stopped link cannot be started again.
    """

    def __init__(self, path: str | bytes, max_depth: int = 4096) -> None:
        """Prepares a link to ``path``; at most ``max_depth`` received frames wait."""
        self._native = _native.Link(path, max_depth)
        self.path = os.fsdecode(path)
        self._next_seq: dict[int, int] = {}
        self._ready: deque[Frame] = deque()

    def __repr__(self) -> str:
        state = "closed" if self._native.closed() else "open"
        return f"<creader.Link {self.path!r} {state}>"

    def start(self) -> None:
        """Starts the I/O thread; does nothing when it runs already."""
        self._native.start()

    def stop(self) -> None:
        """Stops the I/O thread and closes the device; safe to call twice."""
        self._native.stop()

    close = stop

    def __enter__(self) -> Link:
        self.start()
        return self

    def __exit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
    ) -> None:
        self.stop()

    async def __aenter__(self) -> Link:
        self.start()
        return self

    async def __aexit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
    ) -> None:
        self.stop()

    def send(self, payload: bytes | bytearray | str, stream_id: int = 0, seq: int | None = None,
             ts_ns: int | None = None) -> None:
        """Queues one frame; never blocks.

        ``seq`` counts up per stream from 0 when not given; ``ts_ns`` defaults
        to ``time.time_ns()``. A frame that can never be written (evicted by
        the outbound bound, discarded by a reopen) is counted in
        ``stats()["dropped_out"]`` and reported once per episode; pace a burst
        with ``flush``.
        """
        if seq is None:
            seq = self._next_seq.get(stream_id, 0)
        self._next_seq[stream_id] = (seq + 1) & 0xFFFFFFFF
        self._native.send(stream_id, seq, time.time_ns() if ts_ns is None else ts_ns, payload)

    def flush(self, timeout: float | None = None) -> bool:
        """Waits until nothing is pending outbound: True when drained, False on timeout."""
        return self._native.flush(_to_ms(timeout))

    def stats(self) -> dict[str, int | bool]:
        """A snapshot of the link's counters (see the README for each key)."""
        return self._native.stats()

    def frames(self, timeout: float | None = 0.0) -> list[Frame]:
        """Frames that arrived, waiting up to ``timeout`` seconds for the first."""
        if self._ready:
            ready = list(self._ready)
            self._ready.clear()
            return ready + self._native.poll(0)
        if timeout is not None:
            return self._native.poll(_to_ms(timeout))
        while True:
            batch = self._native.poll(_WAIT_SLICE_MS)
            if batch or self._native.closed():
                return batch

    def __iter__(self) -> Iterator[Frame]:
        return self

    def __next__(self) -> Frame:
        """The next frame, waiting as long as it takes; ends when the link stops."""
        if not self._ready:
            self._ready.extend(self.frames(None))
            if not self._ready:
                raise StopIteration
        return self._ready.popleft()

    def __aiter__(self) -> AsyncIterator[Frame]:
        return self._async_frames()

    async def _async_frames(self) -> AsyncIterator[Frame]:
        # The event loop watches the link's wake descriptor; frames are taken
        # in batches when it fires, with no thread per frame or per wait.
        loop = asyncio.get_running_loop()
        fd = self._native.wake_fd()
        while True:
            batch = self.frames(0)
            if not batch:
                if self._native.closed():
                    return
                woken: asyncio.Future[None] = loop.create_future()

                def wake(woken: asyncio.Future[None] = woken) -> None:
                    if not woken.done():
                        woken.set_result(None)

                loop.add_reader(fd, wake)
                try:
                    # Frames that arrived before the reader was added have
                    # already signalled the descriptor, so this cannot miss them.
                    await woken
                finally:
                    loop.remove_reader(fd)
                self._native.clear_wake()
                continue
            for frame in batch:
                yield frame


def open(path: str | bytes, max_depth: int = 4096) -> Link:
    """A link to the serial device at ``path``, not yet started (use ``with``)."""
    return Link(path, max_depth)
