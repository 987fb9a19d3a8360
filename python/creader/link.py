"""A serial link: start it, send to it, take frames from it, watch it."""

from __future__ import annotations

import enum
import functools
import logging
import os
import threading
import time
import tty
import weakref
from collections import deque
from collections.abc import AsyncIterator, Buffer, Iterable, Iterator
from types import TracebackType
from typing import TYPE_CHECKING, Final, Literal

from . import _native
from ._dispatch import BatchListener, Dispatcher, FrameListener, StateListener
from ._native import Frame

if TYPE_CHECKING:
    # Imported where a coroutine uses it: asyncio alone would double the
    # package's import time for programs that never await a link.
    import asyncio

logger = logging.getLogger(__name__)

# How long one native wait lasts inside an unbounded one; only bounds how
# often Python checks that the link is still open.
_WAIT_SLICE_MS = 1000

DEFAULT_LINGER = 2.0

# How long stop() waits for the listeners to be handed the last frames.
_LISTENERS_FINISH_SECONDS = 5.0

# drain() asks the native link how the outbound queue stands, pausing between
# looks: a short queue answers at once, a long wait costs a look per 10 ms.
_DRAIN_DRAINED, _DRAIN_PENDING = 0, 1  # the native verdicts, in their declared order
_DRAIN_FIRST_PAUSE = 0.0005
_DRAIN_LONGEST_PAUSE = 0.01

# A look that brings this many frames finds them coming faster than a read
# each (one read brings dozens at full rate, a paced frame comes alone): the
# next look of async iteration waits up to _GATHER_SECONDS after it, which an
# event loop's timer rounds up to its millisecond, for the inbox to gather more.
_GATHER_FRAMES = 16
_GATHER_SECONDS = 0.0005
# What such a pause can last, for the room it needs: the timer's millisecond
# and a margin.
_GATHER_LONGEST_SECONDS = 0.0015
# A smaller inbox never pauses: a burst faster than the rate the last look
# saw could fill it within the pause.
_GATHER_LEAST_DEPTH = 4096


class _Default(enum.Enum):
    DROP_OLDEST = "the oldest queued frame gives way"


# send()'s timeout when none is given: it never waits.
_DROP_OLDEST: Final = _Default.DROP_OLDEST


def _stop_dropped(native: _native.Link) -> None:
    """Stops the native link of a Link that was dropped without close()."""
    try:
        native.stop()
    except RuntimeError:  # a forked child: the link is its parent's
        pass


def _take_ready(ready: deque[Frame]) -> list[Frame]:
    """Every frame in ``ready``, each taken once even while other threads take too."""
    taken = []
    while ready:
        try:
            taken.append(ready.popleft())
        except IndexError:  # another thread took the last one
            break
    return taken


def _take_frames(ready: deque[Frame], native: _native.Link, timeout_ms: int) -> list[Frame]:
    """What a link has for a consumer: the frames taken earlier, then the inbox's, waiting up to timeout_ms for one."""
    if ready:
        return _take_ready(ready) + native.poll(0)
    return native.poll(timeout_ms)


def _check_max_depth(max_depth: int) -> int:
    if isinstance(max_depth, bool) or not isinstance(max_depth, int):
        raise TypeError(f"max_depth must be an int, not {type(max_depth).__name__}")
    if not 1 <= max_depth <= 2**32:
        raise ValueError(f"max_depth must be from 1 to 2**32, not {max_depth}")
    return max_depth


def _seconds(value: float, name: str) -> float:
    """A number of seconds, at least 0, checked as the package checks numbers."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{name} must be a number of seconds, not {type(value).__name__}")
    if not value >= 0:  # also refuses NaN
        raise ValueError(f"{name} must be at least 0, not {value}")
    return value


def _to_ms(timeout: float | None) -> int:
    """Seconds (None: no limit) to the native milliseconds (-1: no limit)."""
    if timeout is None:
        return -1
    return min(int(_seconds(timeout, "timeout") * 1000 + 0.999), 2**31 - 1)


class _WakeWaiters:
    """Tasks of any number of event loops waiting for a link's frames.

    Each loop watches the wake descriptor once, from its first wait until the
    descriptor fires while none of its tasks waits; when it fires with tasks
    waiting, the loop takes the inbox's frames into ``ready`` once and wakes
    every one of them. One task's wait therefore never replaces or removes
    another's, and loops in different threads each get their own.
    """

    def __init__(self, native: _native.Link, ready: deque[Frame]) -> None:
        self._native = native
        self._ready = ready
        self._fd = native.wake_fd()
        self._lock = threading.Lock()
        self._by_loop: dict[asyncio.AbstractEventLoop, set[asyncio.Future[None]]] = {}  # guarded by _lock
        # Loops whose reader is on the descriptor; weak, so that a loop closed
        # while watching is not kept. Guarded by _lock.
        self._watching: weakref.WeakSet[asyncio.AbstractEventLoop] = weakref.WeakSet()
        # Tasks waiting, over all loops: read without the lock by a task
        # deciding whether to share what it took. Guarded by _lock for writes.
        self.waiting = 0

    async def wait(self, loop: asyncio.AbstractEventLoop) -> None:
        """Returns once frames were taken into ``ready``, the descriptor fired or ``wake_all`` was called."""
        woken: asyncio.Future[None] = loop.create_future()
        with self._lock:
            self._by_loop.setdefault(loop, set()).add(woken)
            self.waiting += 1
            if loop not in self._watching:
                self._watching.add(loop)
                loop.add_reader(self._fd, self._on_readable, loop)
        try:
            await woken
        finally:
            with self._lock:
                waiting = self._by_loop.get(loop)
                if waiting is not None and woken in waiting:  # cancelled, not woken
                    waiting.discard(woken)
                    self.waiting -= 1
                    if not waiting:
                        del self._by_loop[loop]

    def wake_all(self) -> None:
        """Wakes every waiting task of every loop; any thread."""
        with self._lock:
            loops = list(self._by_loop)
        for loop in loops:
            try:
                loop.call_soon_threadsafe(self._wake_loop, loop)
            except RuntimeError:  # that loop has been closed meanwhile
                pass

    def _wake_loop(self, loop: asyncio.AbstractEventLoop) -> None:
        # In loop's own thread.
        with self._lock:
            waiting = self._by_loop.pop(loop, None)
            if waiting is None:
                return
            self.waiting -= len(waiting)
        for woken in waiting:
            if not woken.done():
                woken.set_result(None)

    def _on_readable(self, loop: asyncio.AbstractEventLoop) -> None:
        # In loop's own thread.
        with self._lock:
            if loop not in self._by_loop:
                # None of its tasks waits: the loop stops watching, so that a
                # descriptor left readable for other consumers does not make
                # it spin; its next wait watches again.
                self._watching.discard(loop)
                loop.remove_reader(self._fd)
                return
        try:
            # Quieted before the take, so what arrives after it fires again.
            self._native.clear_wake()
            self._ready.extend(self._native.poll(0))
        finally:
            self._wake_loop(loop)


class Link:
    """One serial link, run by a native I/O thread.

    The device may be missing or unplugged: the link opens it when it appears
    and reopens it when the USB host configures the gadget again or stops
    reading. Entering the link (``with`` or ``async with``) starts it; leaving
    closes it, first letting the device take what was sent (see ``close``). A
    closed link cannot be started again.
    """

    def __init__(self, path: str | bytes | os.PathLike[str] | os.PathLike[bytes], max_depth: int = 4096,
                 linger: float = DEFAULT_LINGER, exclusive: bool = True) -> None:
        """Prepares a link to ``path``; at most ``max_depth`` received frames wait.

        ``close`` waits up to ``linger`` seconds for the device to take the
        frames still queued. With ``exclusive`` (the default) the device is
        taken for this link alone: while another program or link holds it,
        this one reads nothing, says so in the log, shows
        ``stats()["busy"]`` and takes the device once it is released.
        ``exclusive=False`` shares it.

        ``path`` may name a USB device by what stays the same when the
        kernel renumbers it, as ``creader.ports()`` shows:
        ``"usb:VID:PID"`` or ``"usb:VID:PID:SERIAL"`` (ids in hex). It is
        looked up again before every open, so a device that comes back as
        ttyACM1 instead of ttyACM0 is found; ``ValueError`` when it is not
        written so. (A file whose name starts ``usb:`` is ``./usb:...``.)
        A FIFO, a regular file, ``/dev/null`` or the console is no serial
        device: the link waits for one in its place and says so, as it
        does for a device that does not exist yet.
        """
        raw_path = os.fsencode(path)  # a path's bytes need not be UTF-8
        name = raw_path.decode("utf-8", "backslashreplace")  # for the log
        native = _native.Link(raw_path, _check_max_depth(max_depth), exclusive, name)
        self._setup(os.fsdecode(raw_path), native, max_depth, linger)

    @classmethod
    def _over_descriptor(cls, fd: int, name: str, max_depth: int, linger: float) -> Link:
        """A link over a descriptor kept open by the caller (the host end of a pseudo-terminal)."""
        link = cls.__new__(cls)
        link._setup(name, _native.Link.over_descriptor(fd, _check_max_depth(max_depth), name), max_depth, linger)
        return link

    def _setup(self, path: str, native: _native.Link, max_depth: int, linger: float) -> None:
        self.linger = _seconds(linger, "linger")
        self._native = native
        self.path = path
        # Descriptors that must stay open while the link runs (see pair()).
        self._holding: weakref.finalize[[int], Link] | None = None
        # Frames taken from the native inbox and not yet handed out, shared by
        # every way of consuming the link (iteration, frames(), async
        # iteration): a loop that ends early leaves the rest here for the next
        # consumer, and each frame goes to exactly one of them.
        self._ready: deque[Frame] = deque()
        # Given the parts it needs rather than the link, so that no cycle
        # keeps a dropped link (and its thread) alive until the collector runs.
        self._dispatcher = Dispatcher(path, native, functools.partial(_take_frames, self._ready, native))
        self._waiters = _WakeWaiters(native, self._ready)
        # Until when (time.monotonic) async iteration lets the inbox gather
        # frames before its next look; 0.0: it looks at once. When it last
        # looked, and how many frames a pause may gather: half the inbox's
        # bound, as a thread's take waits for no more. Any task's.
        self._gather_until = 0.0
        self._last_look = 0.0
        self._gather_room = max_depth // 2 if max_depth >= _GATHER_LEAST_DEPTH else 0
        self._started = False
        # A link dropped without close() is stopped when it is collected; the
        # listeners' thread holds only the native link, not this object, so
        # it does not keep the link (and its device) alive.
        finalizer = weakref.finalize(self, _stop_dropped, native)
        finalizer.atexit = False

    def __repr__(self) -> str:
        state = "closed" if self._native.closed() else "open"
        return f"<creader.Link {self.path!r} {state}>"

    def start(self) -> None:
        """Starts the I/O thread; does nothing when it runs already.

        ``creader.open`` returns a started link; a ``Link`` made directly
        must be started (or entered with ``with``) before it is used: until
        then its methods raise ``RuntimeError`` saying so.
        """
        self._native.start()
        self._started = True
        if self._dispatcher.has_listeners():
            self._dispatcher.start()

    def stop(self) -> None:
        """Stops the I/O thread and closes the device at once; safe to call twice.

        Frames still queued are not written: they are counted in
        ``stats()["dropped_out"]`` and logged as a warning.
        """
        self._report_lost(self._native.stop())
        if self._holding is not None:
            self._holding()
        self._dispatcher.join(_LISTENERS_FINISH_SECONDS)

    def close(self) -> None:
        """Lets the device take what was sent, then stops; safe to call twice.

        Waits up to ``linger`` seconds for the frames still queued to be
        written, as closing a file delivers what was written to it; whatever
        is left is counted in ``stats()["dropped_out"]`` and logged as a
        warning.
        """
        if self._started and not self._native.closed():
            self.flush(self.linger)
        self.stop()

    def _report_lost(self, lost: int) -> None:
        if lost:
            logger.warning("%s: %d frames sent were not delivered before the link closed", self.path, lost)

    def __enter__(self) -> Link:
        self.start()
        return self

    def __exit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
    ) -> None:
        if exc_type is None:
            self.close()
        else:
            self.stop()

    async def __aenter__(self) -> Link:
        self.start()
        return self

    async def __aexit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
    ) -> None:
        import asyncio

        # Both wait natively (the linger, the I/O thread's join): off the loop.
        await asyncio.to_thread(self.close if exc_type is None else self.stop)

    def add_listener(self, fn: FrameListener, loop: asyncio.AbstractEventLoop | None = None) -> None:
        """Calls ``fn(frame)`` for every frame that arrives, from now until the link stops.

        Every listener runs on the link's one dispatch thread, in the order
        added; a coroutine function is scheduled on ``loop`` instead (by
        default the running loop of the caller). A listener that raises is
        logged with its traceback and stays registered; the others and the
        link go on. While listeners are registered they take every frame:
        iteration and ``frames()`` then see none.
        """
        self._dispatcher.add(fn, loop)
        self._listen_if_running()

    def _add_batch_listener(self, fn: BatchListener) -> None:
        """As ``add_listener``, but ``fn(frames)`` hears the list of frames each take brings at once.

        For consumers (the bridge) whose cost per call would otherwise be
        paid per frame; ``_remove_batch_listener`` removes it.
        """
        self._dispatcher.add_batch(fn)
        self._listen_if_running()

    def _remove_batch_listener(self, fn: BatchListener) -> None:
        """Removes a listener added by ``_add_batch_listener``; ``ValueError`` when it is none."""
        self._dispatcher.remove(fn)

    def on_state(self, fn: StateListener, loop: asyncio.AbstractEventLoop | None = None) -> None:
        """Calls ``fn(state, reason)`` for every change of the link's state.

        ``state`` is ``"up"`` (the device is open), ``"down"`` (it went away
        or was closed to be reopened), ``"busy"`` (another program holds it)
        or ``"waiting"`` (it does not exist yet or cannot be opened);
        ``reason`` says why in plain words. The first call hears the changes
        since the link started that no state listener has heard yet, so a
        listener added after the link came up still hears ``"up"``. Runs on
        the dispatch thread as ``add_listener`` does, each change heard before
        the frames that followed it, and without taking frames from other
        consumers when no frame listener is registered.
        """
        self._dispatcher.add_state(fn, loop)
        self._listen_if_running()

    def _listen_if_running(self) -> None:
        if self._started and not self._native.closed():
            self._dispatcher.start()

    def remove_listener(self, fn: FrameListener | StateListener) -> None:
        """Stops calling ``fn`` for frames and changes of state; ``ValueError`` when it is not a listener.

        Listeners are found by equality, so a bound method (``handler.on_frame``)
        is removed by the same expression that added it.
        """
        self._dispatcher.remove(fn)

    def send(self, payload: Buffer | str, stream_id: int = 0, seq: int | None = None,
             ts_ns: int | None = None,
             timeout: float | None | Literal[_Default.DROP_OLDEST] = _DROP_OLDEST) -> None:
        """Queues one frame.

        ``payload`` is any bytes-like object, or a ``str`` sent as UTF-8.
        ``seq`` counts up per stream from 0 when not given (in the order
        frames are queued, whichever thread sends); ``ts_ns`` defaults to
        ``time.time_ns()``.

        Without ``timeout``, ``send`` never blocks: when the outbound queue
        is full (512 frames), the oldest frame queued gives way, as the
        streams ``send`` makes are those whose policy drops the oldest. Such
        a frame is counted in ``stats()["dropped_out"]`` and reported once
        per episode. With ``timeout`` (seconds; ``None``: as long as it
        takes), ``send`` instead waits for room in the queue, with the
        interpreter lock released, and nothing queued gives way; when no room
        comes in time it raises ``TimeoutError`` and queues nothing. Ctrl-C
        interrupts the wait.

        A number out of range, or a frame longer on the line than a receiver
        accepts (1 MiB), raises ``ValueError``; a wrong type ``TypeError``; a
        closed link ``RuntimeError``. A frame that raises uses no seq. A frame
        discarded because the device went away or was reopened is counted in
        ``stats()["dropped_out"]`` too.
        """
        if timeout is _DROP_OLDEST:
            self._native.send(payload, stream_id, seq, ts_ns)
        else:
            self._native.send_waiting(payload, stream_id, seq, ts_ns, _to_ms(timeout))

    def send_many(self, payloads: Iterable[Buffer | str], stream_id: int = 0,
                  ts_ns: int | None = None) -> int:
        """Queues one frame per payload on one stream, in order; never blocks.

        Each frame takes the stream's next ``seq``, as ``send`` would, and
        all carry ``ts_ns`` (default ``time.time_ns()`` once for the batch).
        Every payload is checked and encoded before any is queued: a batch
        with a payload ``send`` would refuse raises as ``send`` does, queues
        nothing and uses no seq. Returns the number queued. Cheaper per frame
        than ``send`` in a loop for a burst.
        """
        return self._native.send_many(payloads, stream_id, ts_ns)

    def flush(self, timeout: float | None = None) -> bool:
        """Waits until nothing is pending outbound.

        True when every frame queued was written; False on timeout, or at once
        when a frame was dropped meanwhile or the link is closed with frames
        it never wrote.
        """
        return self._native.flush(_to_ms(timeout))

    async def drain(self, timeout: float | None = None) -> bool:
        """The awaitable ``flush``: the event loop runs while the device takes the frames.

        Answers as ``flush`` does, within a few milliseconds.
        """
        import asyncio

        loop = asyncio.get_running_loop()
        deadline = None if timeout is None else loop.time() + _seconds(timeout, "timeout")
        mark = self._native.drop_mark()
        pause = _DRAIN_FIRST_PAUSE
        while (state := self._native.drain_state(mark)) == _DRAIN_PENDING:
            if deadline is not None and loop.time() >= deadline:
                return False
            await asyncio.sleep(pause if deadline is None else min(pause, max(deadline - loop.time(), 0.0)))
            pause = min(pause * 2, _DRAIN_LONGEST_PAUSE)
        return state == _DRAIN_DRAINED

    def stats(self) -> dict[str, int | bool]:
        """A snapshot of the link's counters (see the README for each key)."""
        return self._native.stats()

    def wait_up(self, timeout: float | None = None) -> bool:
        """Waits up to ``timeout`` seconds (None: no limit) until the device is open.

        True when it is; False on timeout, and at once when the link is
        stopped. Ctrl-C interrupts the wait.
        """
        return self._native.wait_up(_to_ms(timeout))

    def frames(self, timeout: float | None = 0.0) -> list[Frame]:
        """Frames that arrived, waiting up to ``timeout`` seconds for the first."""
        if self._ready:
            return _take_ready(self._ready) + self._native.poll(0)
        if type(timeout) is float and timeout == 0.0:  # the common look, spared the checks
            return self._native.poll(0)
        if timeout is not None:
            return self._native.poll(_to_ms(timeout))
        while True:
            batch = self._native.poll(_WAIT_SLICE_MS)
            if batch or self._native.closed():
                return batch

    def __iter__(self) -> Iterator[Frame]:
        """The frames as they arrive, waiting as long as it takes; ends when the link stops.

        A generator: resuming one costs less per frame than a call of
        ``__next__``. Frames wait in the link, never in the generator, so a
        loop that breaks leaves the rest to whoever takes frames next.
        """
        ready = self._ready
        take = ready.popleft
        while True:
            try:
                frame = take()
            except IndexError:
                batch = self.frames(None)
                if not batch:
                    return
                ready.extend(batch)
                continue
            yield frame

    def __next__(self) -> Frame:
        """The next frame, waiting as long as it takes; ends when the link stops."""
        while True:
            try:
                return self._ready.popleft()
            except IndexError:
                batch = self.frames(None)
                if not batch:
                    raise StopIteration from None
                self._ready.extend(batch)

    def __aiter__(self) -> AsyncIterator[Frame]:
        return self

    async def __anext__(self) -> Frame:
        """The next frame; the event loop watches the link meanwhile.

        Any number of tasks, in any number of loops, may iterate at once:
        each frame goes to one of them. Iteration ends when the link stops.
        """
        while True:
            try:
                frame = self._ready.popleft()
            except IndexError:
                pass
            else:
                if self._waiters.waiting and self._ready:
                    # The wake-up that brought these may have been taken by
                    # this task alone: let the others share the rest.
                    self._waiters.wake_all()
                return frame
            # Read before looking: once stopped, the look takes the last frames.
            closed = self._native.closed()
            if not closed and (pause := self._gather_until - time.monotonic()) > 0:
                # Frames came faster than a read each: the loop runs for a
                # turn of its timer while the inbox gathers a fuller batch,
                # as a thread's take waits briefly for one, rather than the
                # task paying a look (or a wake-up) per read. Once per batch.
                self._gather_until = 0.0
                import asyncio

                await asyncio.sleep(pause)
                continue
            # Even while the loop watches the link: frames that came while
            # this task was busy are taken now rather than a turn of the loop
            # later. Cleared before looking, so frames arriving after the look
            # signal the descriptor and the wait cannot miss them.
            self._native.clear_wake()
            batch = self._native.poll(0)
            looked, since = time.monotonic(), self._last_look
            self._last_look = looked
            if batch:
                # At the rate these came since the last look, a pause fills
                # no more than the room it may.
                if (self._gather_room and len(batch) >= _GATHER_FRAMES
                        and len(batch) * _GATHER_LONGEST_SECONDS <= self._gather_room * (looked - since)):
                    self._gather_until = looked + _GATHER_SECONDS
                self._ready.extend(batch)
                continue
            if closed:
                # The stop's signal may have been cleared by this task alone.
                self._waiters.wake_all()
                raise StopAsyncIteration
            import asyncio

            await self._waiters.wait(asyncio.get_running_loop())


def pair(max_depth: int = 4096, linger: float = DEFAULT_LINGER) -> tuple[Link, Link]:
    """Two started links joined back to back: what one sends, the other receives.

    For testing programs that use links without a device, as a loopback port
    is used with other serial libraries. A pseudo-terminal joins them: the
    first link opens its device side by path, the second runs over its host
    end. Close both (``with a, b:``) when done.
    """
    host, device = os.openpty()
    try:
        tty.setraw(device)
        device_path = os.ttyname(device)
        first = Link(device_path, max_depth, linger)
        second = Link._over_descriptor(host, f"host end of {device_path}", max_depth, linger)
    except BaseException:
        os.close(host)
        os.close(device)
        raise
    # Each end stays open until its link closes: the device end so that the
    # host end never sees a hang-up while the first link reopens, the host end
    # because the second link's opens duplicate it.
    first._holding = weakref.finalize(first, os.close, device)
    second._holding = weakref.finalize(second, os.close, host)
    first.start()
    second.start()
    return first, second


def open(path: str | bytes | os.PathLike[str] | os.PathLike[bytes], max_depth: int = 4096,
         linger: float = DEFAULT_LINGER, exclusive: bool = True) -> Link:
    """A started link to the serial device at ``path``, ready to use at once.

    Use it in a ``with`` block, or ``close()`` it when done: leaving ``with``
    waits up to ``linger`` seconds for the device to take what was sent (see
    ``Link.close``). The device is taken for this link alone unless
    ``exclusive`` is False (see ``Link``).
    """
    link = Link(path, max_depth, linger, exclusive)
    link.start()
    return link
