"""Listeners of a link: one thread hands each frame to every listener.

As python-can's Notifier does, but a listener that raises is logged with its
traceback and the others, and the link, go on.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import inspect
import logging
import select
import threading
from collections.abc import Callable, Coroutine
from typing import Any

from ._native import Frame

logger = logging.getLogger("creader.link")

FrameListener = Callable[[Frame], object]
StateListener = Callable[[str, str], object]

# How long the thread waits on the wake descriptor before it checks that it
# is still wanted; only bounds how soon it notices a removal of all listeners.
_WAIT_SECONDS = 1.0


class _Scheduled:
    """A coroutine function called for each frame on an event loop of its own."""

    def __init__(self, fn: Callable[[Frame], Coroutine[Any, Any, object]], loop: asyncio.AbstractEventLoop):
        self.fn = fn
        self.loop = loop

    def __call__(self, frame: Frame) -> None:
        future = asyncio.run_coroutine_threadsafe(self.fn(frame), self.loop)
        future.add_done_callback(self._report)

    def _report(self, future: concurrent.futures.Future[object]) -> None:
        if not future.cancelled() and future.exception() is not None:
            logger.error("listener %r raised", self.fn, exc_info=future.exception())


class Dispatcher:
    """The listeners of one link and the thread that calls them."""

    def __init__(self, path: str, wake_fd: int, take_frames: Callable[[], list[Frame]],
                 clear_wake: Callable[[], None], closed: Callable[[], bool]) -> None:
        self._path = path
        self._wake_fd = wake_fd
        self._take_frames = take_frames
        self._clear_wake = clear_wake
        self._closed = closed
        self._lock = threading.Lock()
        # Replaced, never changed in place, so the thread iterates a snapshot.
        self._frame_listeners: tuple[tuple[object, FrameListener], ...] = ()  # guarded by _lock
        self._thread: threading.Thread | None = None  # guarded by _lock

    def add(self, fn: FrameListener, loop: asyncio.AbstractEventLoop | None) -> None:
        """Adds a frame listener; a coroutine function runs on ``loop`` (default: the running one)."""
        call: FrameListener = fn
        if inspect.iscoroutinefunction(fn):
            if loop is None:
                try:
                    loop = asyncio.get_running_loop()
                except RuntimeError:
                    raise RuntimeError(
                        "a coroutine function listens on an event loop: pass loop=, "
                        "or add it from a coroutine running on that loop") from None
            call = _Scheduled(fn, loop)
        with self._lock:
            self._frame_listeners += ((fn, call),)

    def remove(self, fn: FrameListener) -> None:
        """Removes a frame listener; ``ValueError`` when it was not added."""
        with self._lock:
            kept = tuple(entry for entry in self._frame_listeners if entry[0] is not fn)
            if len(kept) == len(self._frame_listeners):
                raise ValueError(f"{fn!r} is not a listener of this link")
            self._frame_listeners = kept

    def start(self) -> None:
        """Starts the thread unless it runs; it ends when the link stops."""
        with self._lock:
            if self._thread is not None and self._thread.is_alive():
                return
            self._thread = threading.Thread(target=self._run, name=f"creader-listeners {self._path}", daemon=True)
            self._thread.start()

    def join(self, timeout: float) -> None:
        """Waits for the thread to hand out the last frames, unless called from it."""
        with self._lock:
            thread = self._thread
        if thread is not None and thread is not threading.current_thread():
            thread.join(timeout)

    def has_listeners(self) -> bool:
        return bool(self._frame_listeners)

    def _run(self) -> None:
        while True:
            with self._lock:
                listeners = self._frame_listeners
                if not listeners:  # all removed: frames go to other readers again
                    self._thread = None
                    return
            # Cleared before taking, so frames arriving after the take signal
            # the descriptor again and the wait cannot miss them.
            self._clear_wake()
            frames = self._take_frames()
            if frames:
                # Those listening when the frames were taken hear them, so a
                # removal meanwhile loses none.
                self._hand_out(frames, listeners)
                continue
            if self._closed():
                return
            select.select([self._wake_fd], [], [], _WAIT_SECONDS)

    def _hand_out(self, frames: list[Frame], listeners: tuple[tuple[object, FrameListener], ...]) -> None:
        for frame in frames:
            for fn, call in listeners:
                try:
                    call(frame)
                except Exception:
                    logger.exception("%s: listener %r raised; it stays registered", self._path, fn)
