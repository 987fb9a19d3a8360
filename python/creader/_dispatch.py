"""Listeners of a link: one thread hands each frame and change of state to every listener.

As python-can's Notifier does, but a listener that raises is logged with its
traceback and the others, and the link, go on.
"""

from __future__ import annotations

import logging
import os
import select
import threading
import weakref
from collections.abc import Callable, Coroutine
from typing import TYPE_CHECKING, Any

from . import _native
from ._native import Frame

if TYPE_CHECKING:
    # Imported where a coroutine function is involved, as the link does.
    import asyncio
    import concurrent.futures

logger = logging.getLogger("creader.link")

FrameListener = Callable[[Frame], object]
# Called with each list of frames taken, which it must not change.
BatchListener = Callable[[list[Frame]], object]
StateListener = Callable[[str, str], object]

_Listeners = tuple[tuple[object, Callable[..., object]], ...]

# How long a take that follows a batch waits for the next frames of a run.
_RUN_WAIT_MS = 1


class _Scheduled:
    """A coroutine function run on an event loop of its own for each call."""

    def __init__(self, fn: Callable[..., Coroutine[Any, Any, object]], loop: asyncio.AbstractEventLoop):
        self.fn = fn
        self.loop = loop

    def __call__(self, *args: object) -> None:
        import asyncio

        future = asyncio.run_coroutine_threadsafe(self.fn(*args), self.loop)
        future.add_done_callback(self._report)

    def _report(self, future: concurrent.futures.Future[object]) -> None:
        if not future.cancelled() and future.exception() is not None:
            logger.error("listener %r raised", self.fn, exc_info=future.exception())


def _callable_for(fn: Callable[..., object], loop: asyncio.AbstractEventLoop | None) -> Callable[..., object]:
    import asyncio
    import inspect

    if not inspect.iscoroutinefunction(fn):
        return fn
    if loop is None:
        try:
            loop = asyncio.get_running_loop()
        except RuntimeError:
            raise RuntimeError(
                "a coroutine function listens on an event loop: pass loop=, "
                "or add it from a coroutine running on that loop") from None
    return _Scheduled(fn, loop)


def _drain(fd: int) -> None:
    try:
        os.eventfd_read(fd)
    except BlockingIOError:
        pass


class Dispatcher:
    """The listeners of one link and the thread that calls them."""

    def __init__(self, path: str, native: _native.Link, take_frames: Callable[[int], list[Frame]]) -> None:
        """``take_frames(timeout_ms)`` takes the frames waiting, waiting up to that long for the first."""
        self._path = path
        self._native = native
        self._take_frames = take_frames
        # Signalled when the listeners change, so the thread waits on the
        # descriptors that the listeners now need.
        self._changed = os.eventfd(0, os.EFD_NONBLOCK | os.EFD_CLOEXEC)
        weakref.finalize(self, os.close, self._changed)
        self._lock = threading.Lock()
        # Replaced, never changed in place, so the thread iterates a snapshot.
        self._frame_listeners: _Listeners = ()  # guarded by _lock
        self._state_listeners: _Listeners = ()  # guarded by _lock
        self._batch_listeners: _Listeners = ()  # guarded by _lock
        self._thread: threading.Thread | None = None  # guarded by _lock

    def add(self, fn: FrameListener, loop: asyncio.AbstractEventLoop | None) -> None:
        """Adds a frame listener; a coroutine function runs on ``loop`` (default: the running one)."""
        call = _callable_for(fn, loop)
        with self._lock:
            self._frame_listeners += ((fn, call),)
        os.eventfd_write(self._changed, 1)

    def add_state(self, fn: StateListener, loop: asyncio.AbstractEventLoop | None) -> None:
        """Adds a listener of changes of state, as ``add`` does for frames."""
        call = _callable_for(fn, loop)
        with self._lock:
            self._state_listeners += ((fn, call),)
        os.eventfd_write(self._changed, 1)

    def add_batch(self, fn: BatchListener) -> None:
        """Adds a listener called on the thread with the frames of each take at once, sparing a call per frame."""
        with self._lock:
            self._batch_listeners += ((fn, fn),)
        os.eventfd_write(self._changed, 1)

    def remove(self, fn: Callable[..., object]) -> None:
        """Removes ``fn`` as a listener of frames and of state; ``ValueError`` when it is neither."""
        # By equality, not identity: each ``handler.on_frame`` is a new bound
        # method, equal to the one added.
        with self._lock:
            frame_listeners = tuple(entry for entry in self._frame_listeners if entry[0] != fn)
            state_listeners = tuple(entry for entry in self._state_listeners if entry[0] != fn)
            batch_listeners = tuple(entry for entry in self._batch_listeners if entry[0] != fn)
            if (len(frame_listeners) + len(state_listeners) + len(batch_listeners)
                    == len(self._frame_listeners) + len(self._state_listeners) + len(self._batch_listeners)):
                raise ValueError(f"{fn!r} is not a listener of this link")
            self._frame_listeners = frame_listeners
            self._state_listeners = state_listeners
            self._batch_listeners = batch_listeners
        os.eventfd_write(self._changed, 1)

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
        return bool(self._frame_listeners or self._state_listeners or self._batch_listeners)

    def _run(self) -> None:
        native = self._native
        changed = self._changed
        # Registered once; the descriptors of frames and of state follow the
        # kinds of listener registered, without a list built per wait.
        poller = select.poll()
        poller.register(changed, select.POLLIN)
        wake_fd, state_fd = native.wake_fd(), native.state_fd()
        watched: set[int] = set()
        wait_ms = 0
        while True:
            # Read before taking, so whatever arrived before a stop is taken
            # and heard before the thread ends.
            stopped = native.closed()
            with self._lock:
                frame_listeners = self._frame_listeners
                state_listeners = self._state_listeners
                batch_listeners = self._batch_listeners
                takes_frames = bool(frame_listeners or batch_listeners)
                if not takes_frames and not state_listeners:
                    # All removed: frames and changes go to other consumers again.
                    self._thread = None
                    return
                # Taken under the lock that adding and removing hold: those
                # listening when frames or changes were taken hear every one.
                # Descriptors are quieted before each take, so what arrives
                # after it signals them again and the wait cannot miss it.
                frames: list[Frame] = []
                if takes_frames:
                    native.clear_wake()
                    frames = self._take_frames(wait_ms)
                changes = native.take_events() if state_listeners else []
            # A change heard before the frames taken with it: "up" comes
            # before the frames that follow it.
            for state, reason in changes:
                self._hand_out(state_listeners, state, reason)
            if frames and batch_listeners:
                self._hand_out(batch_listeners, frames)
            if frames and frame_listeners:
                self._hand_out_frames(frame_listeners, frames)
            if stopped:
                return
            # Frames come in runs: after a take that brought some, the next
            # one waits for more in the inbox itself, which the I/O thread
            # wakes directly and which gathers a run into one batch, rather
            # than a batch per read through the wake descriptor. The wait is
            # short, as adding and removing listeners wait for it.
            wait_ms = _RUN_WAIT_MS if frames else 0
            if wait_ms:
                continue
            # Only the descriptors of what is listened for: a link's frames
            # left for other consumers must not keep this thread spinning.
            # What arrived since the take has signalled its descriptor, so
            # the wait returns at once for it.
            for fd, wanted in ((wake_fd, takes_frames), (state_fd, bool(state_listeners))):
                if wanted and fd not in watched:
                    poller.register(fd, select.POLLIN)
                    watched.add(fd)
                elif not wanted and fd in watched:
                    poller.unregister(fd)
                    watched.discard(fd)
            for fd, _ in poller.poll():
                if fd == changed:
                    _drain(changed)

    def _hand_out(self, listeners: _Listeners, *args: object) -> None:
        for fn, call in listeners:
            try:
                call(*args)
            except Exception:
                logger.exception("%s: listener %r raised; it stays registered", self._path, fn)

    def _hand_out_frames(self, listeners: _Listeners, frames: list[Frame]) -> None:
        # One loop over the batch, without an inner one for the usual single
        # listener: at full rate the call per frame is most of this thread's
        # work. A Python loop, as the interpreter calls a Python listener from
        # its own loop without entering itself anew, which a native loop's
        # call would cost.
        if len(listeners) == 1:
            [(fn, call)] = listeners
            for frame in frames:
                try:
                    call(frame)
                except Exception:
                    logger.exception("%s: listener %r raised; it stays registered", self._path, fn)
            return
        for frame in frames:
            self._hand_out(listeners, frame)
