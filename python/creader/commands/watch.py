"""``creader watch``: a live table of a link's streams, or of a recording played into it.

On a terminal the view is redrawn with ``rich`` four times a second and
steered by keys (q quits, p pauses, s changes the sort); without one, each
refresh is printed as plain lines. Frames are taken and counted on a thread
of their own, a few assignments each, while the view is drawn from a snapshot
on the main thread, with only the rows that fit the screen: however slow the
drawing, the link's queue is emptied at the link's rate.
"""

from __future__ import annotations

import argparse
import logging
import os
import select
import signal
import sys
import termios
import threading
import time
import tty
from collections import deque
from collections.abc import Iterator, Sequence
from contextlib import ExitStack
from dataclasses import dataclass, field
from typing import Protocol, TextIO

from rich import box
from rich.console import Console, Group
from rich.live import Live
from rich.table import Table
from rich.text import Text

from .._native import Frame
from .._record_types import Event, RecordingError
from .._recording import read_recording, recording_parts
from ._common import (CommandError, UsageError, add_shared_option, check_device, positive_float, positive_int,
                      stop_on_signals)
from ._remote_link import LinkLike, is_remote, open_link

# Refreshes: the shortest time between two (a smaller --interval is refused),
# and the defaults on a terminal and without one.
MIN_INTERVAL = 0.05
TERMINAL_INTERVAL = 0.25
PLAIN_INTERVAL = 1.0
# Rates count the frames of about the last two seconds: steady enough to
# read, recent enough to show a stream that stopped.
RATE_WINDOW = 2.0
# Bounds how long a key, Ctrl-C, a deadline or the end of taking waits.
POLL_SECONDS = 0.05
# Frames of a recording handed over at once, so a dense stretch is counted in steps.
PLAYBACK_BATCH = 4096
# The longest pause kept between two recordings played one after the other
# (the parts of a split recording follow each other closely; others may be days apart).
MAX_GAP_BETWEEN_FILES_NS = 1_000_000_000
# How far playback may fall behind its timing before the view says so.
BEHIND_NOTE_SECONDS = 0.5
# Names that say a path is a recording, not a device still to appear.
RECORDING_SUFFIXES = (".mcap", ".pcapng", ".pcap")
# Payload bytes shown without a terminal; on one, as many as the width allows.
PLAIN_PAYLOAD_BYTES = 16

SEQ_MODULUS = 2**32
# A sequence number further ahead than this went back instead (a restarted
# sender, a duplicate): nothing is counted missing for it.
SEQ_AHEAD_LIMIT = SEQ_MODULUS // 2

SORTS = ("stream id", "rate", "last seen")
CHANGED_STYLE = "bold reverse"
_EMPTY = memoryview(b"")


class StreamStats:
    """What is known of one stream; updated for every frame, so plain slots only."""

    __slots__ = ("frames", "missing", "last_seq", "seen", "payload", "previous")

    def __init__(self) -> None:
        self.frames = 0
        self.missing = 0  # sequence numbers skipped, summed over the gaps
        self.last_seq = 0
        self.seen = 0.0  # the source's clock when its last frame came
        self.payload: memoryview = _EMPTY
        self.previous: memoryview | None = None  # the frame before it, to mark what changed


@dataclass(frozen=True)
class Row:
    """One stream as shown at a refresh."""

    stream_id: int
    frames: int
    rate: float
    missing: int
    last_seq: int
    seen: float
    age: float
    payload: memoryview  # the whole payload: frames are immutable, so a view is a safe snapshot
    previous: memoryview | None


@dataclass(frozen=True)
class Status:
    """What a source says of itself above the table."""

    name: str
    state: str
    reason: str
    counters: dict[str, int]
    note: str = ""
    failed: bool = False


@dataclass(frozen=True)
class Snapshot:
    """Everything one refresh shows."""

    status: Status
    rows: list[Row]


class Streams:
    """Per-stream counts of the frames taken so far, and the rates between refreshes."""

    def __init__(self) -> None:
        self.by_id: dict[int, StreamStats] = {}
        # The source's clock at the last count: the counts are as of then, so rates and ages are worked
        # out at it, never at a later clock whose frames are still being counted.
        self.counted_at = 0.0
        # (clock, frames per stream) at refreshes, the oldest at least RATE_WINDOW old.
        self._samples: deque[tuple[float, dict[int, int]]] = deque()

    def add(self, frames: list[Frame], now: float) -> None:
        """Counts a batch of frames (perhaps none) that came by ``now``."""
        self.counted_at = now
        by_id = self.by_id
        for frame in frames:
            stream = by_id.get(frame.stream_id)
            if stream is None:
                stream = by_id[frame.stream_id] = StreamStats()
            seq = frame.seq
            if stream.frames:
                skipped = (seq - stream.last_seq - 1) % SEQ_MODULUS
                if skipped < SEQ_AHEAD_LIMIT:
                    stream.missing += skipped
            stream.last_seq = seq
            stream.frames += 1
            stream.previous = stream.payload if stream.frames > 1 else None
            stream.payload = frame.payload
            stream.seen = now

    def rows(self, now: float) -> list[Row]:
        """Every stream as of ``now``, with its rate over the last few seconds."""
        counts = {stream_id: stream.frames for stream_id, stream in self.by_id.items()}
        self._samples.append((now, counts))
        while len(self._samples) > 1 and now - self._samples[1][0] >= RATE_WINDOW:
            self._samples.popleft()
        since, before = self._samples[0]
        elapsed = now - since
        rows = []
        for stream_id, stream in self.by_id.items():
            rate = (stream.frames - before.get(stream_id, 0)) / elapsed if elapsed > 0 else 0.0
            rows.append(Row(stream_id, stream.frames, rate, stream.missing, stream.last_seq, stream.seen,
                            max(now - stream.seen, 0.0), stream.payload, stream.previous))
        return rows


class Source(Protocol):
    """Where the frames come from: a live link, a recording, or anything of their shape.

    ``take`` is called on the taking thread only; ``now``, ``status`` and
    ``finished`` from either thread.
    """

    finished: bool

    def take(self, timeout: float) -> list[Frame]:
        """The frames that came, waiting up to ``timeout`` seconds for the first."""
        ...

    def now(self) -> float:
        """The clock frames are seen by, in seconds."""
        ...

    def status(self) -> Status:
        """The state and counters to show."""
        ...


class LiveSource:
    """A running link's frames, state and counters."""

    COUNTERS = ("frames_in", "bytes_in", "decode_errors", "dropped", "dropped_out", "reopens")

    def __init__(self, link: LinkLike) -> None:
        self._link = link
        self.finished = False
        # Replaced whole by the link's dispatch thread, read whole here.
        self._state: tuple[str, str] | None = None
        link.on_state(self._on_state)

    def _on_state(self, state: str, reason: str) -> None:
        self._state = (state, reason)

    def take(self, timeout: float) -> list[Frame]:
        return self._link.frames(timeout)

    def now(self) -> float:
        return time.monotonic()

    def status(self) -> Status:
        stats = self._link.stats()
        state, reason = self._state or ("up" if stats["link_up"] else "busy" if stats["busy"] else "waiting", "")
        return Status(self._link.path, state, reason, {name: int(stats[name]) for name in self.COUNTERS})


# What each kind of event does to the view: the state it leaves the link in,
# or the counter it adds its count to.
EVENT_STATES = {"up": "up", "down": "down", "reopen": "up", "busy": "busy", "waiting": "waiting"}
EVENT_COUNTERS = {"decode_errors": "decode_errors", "dropped": "dropped", "dropped_out": "dropped_out"}


class RecordingSource:
    """Recordings played one after the other, each frame released at its recorded time (sped up by ``speed``).

    Their events set the state and counters as the link's did while it was
    recorded. The clock is the recording's own: the time of what has been
    released, so times and rates stay right when playback falls behind (it
    then says by how much), and once the recordings end it stops there. A
    recording that starts after the previous one ended keeps the pause between
    them, up to a second.
    """

    def __init__(self, paths: Sequence[str], speed: float) -> None:
        self._paths = list(paths)
        self._speed = speed
        # Guards everything below that the taking thread changes and the drawing thread reads.
        self._lock = threading.Lock()
        self._state, self._reason = "-", "no link event recorded yet"
        self._counters = {"frames": 0, "decode_errors": 0, "dropped": 0, "dropped_out": 0, "reopens": 0}
        self.finished = False
        self.error: str | None = None
        # Read before anything is shown, so a file that is no recording at all is one line and no view.
        for path in self._paths:
            try:
                next(read_recording(path, events=True), None)
            except RecordingError as error:
                raise CommandError(str(error)) from None
        self._opened = 0  # recordings opened so far
        self._items: Iterator[Frame | Event] = iter(())
        self._shift_ns: int | None = None  # added to this recording's rx_ns to place it on the time line
        self._last_rx_ns = 0  # the previous item's rx_ns, as recorded
        self._position_ns = 0  # where the last item released lies on the time line
        self._pending = self._next_item()
        self._pending_ns = self._position_ns if self._pending is None else self._place(self._pending)
        self._started = time.monotonic()
        if self._pending is None:
            self.finished = True

    def _next_item(self) -> Frame | Event | None:
        """The next item of the recordings, the next recording opened when one ends; None at the end."""
        while True:
            try:
                item = next(self._items, None)
            except RecordingError as error:
                self.error = str(error)
                return None
            if item is not None:
                return item
            if self._opened == len(self._paths):
                return None
            self._items = read_recording(self._paths[self._opened], events=True)
            self._opened += 1
            self._shift_ns = None

    def _place(self, item: Frame | Event) -> int:
        """Where ``item`` lies on the time line, in nanoseconds from the first item."""
        rx_ns = item.rx_ns
        if self._shift_ns is None:  # the first item of a recording
            if self._opened == 1:
                self._shift_ns = -rx_ns
            else:
                pause = min(max(rx_ns - self._last_rx_ns, 0), MAX_GAP_BETWEEN_FILES_NS)
                self._shift_ns = self._position_ns + pause - rx_ns
        self._last_rx_ns = rx_ns
        return max(rx_ns + self._shift_ns, self._position_ns)  # never back: recorded clocks may step

    def _played_ns(self) -> float:
        """How far the recording would be played by now, were playback keeping up."""
        return (time.monotonic() - self._started) * self._speed * 1e9

    def take(self, timeout: float) -> list[Frame]:
        frames: list[Frame] = []
        deadline = time.monotonic() + timeout
        while self._pending is not None and len(frames) < PLAYBACK_BATCH:
            played_ns = self._played_ns()
            ahead_ns = self._pending_ns - played_ns
            if ahead_ns > 0:
                now = time.monotonic()
                if frames or now >= deadline:
                    break
                time.sleep(min(ahead_ns / 1e9 / self._speed, deadline - now))
                continue
            # Everything due by now in one go: one look at the clock and the lock for the lot.
            with self._lock:
                while self._pending is not None and self._pending_ns <= played_ns and len(frames) < PLAYBACK_BATCH:
                    item = self._pending
                    self._position_ns = self._pending_ns
                    if isinstance(item, Frame):
                        frames.append(item)
                    else:
                        self._apply(item)
                    self._pending = self._next_item()
                    if self._pending is None:
                        self.finished = True
                    else:
                        self._pending_ns = self._place(self._pending)
        with self._lock:
            self._counters["frames"] += len(frames)
        return frames

    def _apply(self, event: Event) -> None:
        state = EVENT_STATES.get(event.kind)
        if state is not None:
            self._state, self._reason = state, event.detail
        if event.kind == "reopen":
            self._counters["reopens"] += 1
        counter = EVENT_COUNTERS.get(event.kind)
        if counter is not None:
            self._counters[counter] += event.count

    def now(self) -> float:
        with self._lock:
            return self._now_ns() / 1e9

    def _now_ns(self) -> float:
        if self._pending is None:
            return self._position_ns
        # Never past the next item, which has not been released yet.
        return max(min(self._played_ns(), self._pending_ns), self._position_ns)

    def status(self) -> Status:
        with self._lock:
            at = self._now_ns() / 1e9
            behind = self._played_ns() / 1e9 - at
            name = self._paths[max(self._opened - 1, 0)]
            if len(self._paths) > 1:
                name += f" ({self._opened} of {len(self._paths)})"
            if self.error is not None:
                note = f"stopped: {self.error}"
            elif self.finished:
                note = f"end of recording at {at:.1f} s"
            else:
                note = f"playing at {at:.1f} s" + (f" (x{self._speed:g})" if self._speed != 1 else "")
                if behind > BEHIND_NOTE_SECONDS:
                    note += f", {behind:.1f} s behind its timing"
            return Status(name, self._state, self._reason, dict(self._counters), note, self.error is not None)


def payload_text(payload: memoryview, previous: memoryview | None, limit: int) -> Text:
    """The first ``limit`` bytes in hex, those that differ from ``previous`` marked."""
    text = Text(no_wrap=True, overflow="ellipsis")
    for index, byte in enumerate(bytes(payload[:limit])):
        if index:
            text.append(" ")
        changed = previous is not None and (index >= len(previous) or previous[index] != byte)
        text.append(f"{byte:02x}", CHANGED_STYLE if changed else "")
    if payload.nbytes > limit:
        text.append(" …")
    return text


def sorted_rows(rows: list[Row], sort: str) -> list[Row]:
    """The rows in the order ``sort`` (one of SORTS) names: busiest or latest first."""
    if sort == "rate":
        return sorted(rows, key=lambda row: (-row.rate, row.stream_id))
    if sort == "last seen":
        return sorted(rows, key=lambda row: (-row.seen, row.stream_id))
    return sorted(rows, key=lambda row: row.stream_id)


def _age(seconds: float) -> str:
    return f"{seconds:.1f} s" if seconds < 100 else f"{seconds:.0f} s"


def _counters(status: Status) -> str:
    return "  ".join(f"{name} {value}" for name, value in status.counters.items())


# The table's columns besides the payload, with the space between them: what the hex may not use.
_OTHER_COLUMNS_WIDTH = 56
# Lines of the view besides the text above the table and the rows: the table's
# blank first line, head, rule and blank last line, and the line saying how many more.
_TABLE_LINES = 5


def render(snapshot: Snapshot, sort: str, paused: bool, width: int, height: int) -> Group:
    """The view: the source, its state and counters, then a row per stream, as many as ``height`` allows."""
    status = snapshot.status
    # The name last: a long path is what a narrow terminal cuts.
    title = Text.assemble("link ", (status.state, "bold green" if status.state == "up" else "bold yellow"),
                          no_wrap=True, overflow="ellipsis")
    if status.reason:
        title.append(f" ({status.reason})")
    if paused:
        title.append("  PAUSED", "bold reverse")
    title.append(f"  {status.name}", "bold")
    lines = [title, Text(_counters(status), no_wrap=True, overflow="ellipsis")]
    if status.note:
        lines.append(Text(status.note, "bold red" if status.failed else "", no_wrap=True, overflow="ellipsis"))
    lines.append(Text(f"sort: {sort}   keys: q quit, p pause, s sort", "dim", no_wrap=True, overflow="ellipsis"))
    table = Table(box=box.SIMPLE_HEAD, pad_edge=False)
    # A narrow terminal cuts the payload short, never the numbers.
    for name in ("stream", "frames", "rate/s", "gaps", "last seq", "age"):
        table.add_column(name, justify="right", no_wrap=True, min_width=len(name))
    table.add_column("last payload", no_wrap=True, overflow="ellipsis")
    shown = max(4, (width - _OTHER_COLUMNS_WIDTH) // 3)
    rows = sorted_rows(snapshot.rows, sort)
    fits = max(height - len(lines) - _TABLE_LINES, 1)
    for row in rows[:fits]:
        table.add_row(str(row.stream_id), str(row.frames), f"{row.rate:.1f}", str(row.missing),
                      str(row.last_seq), _age(row.age), payload_text(row.payload, row.previous, shown))
    parts: list[Text | Table] = [*lines, table]
    if len(rows) > fits:
        parts.append(Text(f"... {len(rows) - fits} more streams (a taller terminal shows them)", "dim"))
    return Group(*parts)


def plain_lines(snapshot: Snapshot) -> str:
    """One refresh as text: the source's line, then one line per stream by id."""
    status = snapshot.status
    head = f"watch: {status.name} link {status.state}  {_counters(status)}"
    if status.note:
        head += f"  ({status.note})"
    lines = [head]
    for row in sorted_rows(snapshot.rows, "stream id"):
        hex_text = row.payload[:PLAIN_PAYLOAD_BYTES].hex(" ") + (" ..." if row.payload.nbytes > PLAIN_PAYLOAD_BYTES else "")
        lines.append(f"watch:   stream {row.stream_id}: frames {row.frames}  rate {row.rate:.1f}/s  "
                     f"gaps {row.missing}  last seq {row.last_seq}  age {_age(row.age)}  payload {hex_text}")
    return "\n".join(lines) + "\n"


class View(Protocol):
    """Where refreshes go."""

    wants_snapshot: bool
    stays_after_end: bool

    def show(self, snapshot: Snapshot | None) -> None:
        """Draws a refresh; None redraws the last one (while paused, or after a resize)."""
        ...

    def keys(self, timeout: float) -> Iterator[str]:
        """Keys pressed since the last look, waiting up to ``timeout`` seconds for one."""
        ...

    def resized(self) -> bool:
        """True once after each change of the terminal's size."""
        ...


class PlainView:
    """Plain lines on a pipe or file, one refresh after another."""

    wants_snapshot = True
    stays_after_end = False

    def __init__(self, out: TextIO, stop: threading.Event) -> None:
        self._out = out
        self._stop = stop

    def show(self, snapshot: Snapshot | None) -> None:
        if snapshot is not None:
            self._out.write(plain_lines(snapshot))
            self._out.flush()

    def keys(self, timeout: float) -> Iterator[str]:
        self._stop.wait(timeout)
        return iter(())

    def resized(self) -> bool:
        return False


class TerminalView:
    """The live table on a terminal's alternate screen, as ``top`` draws, so a resize leaves nothing stale;
    keys are read as pressed, without Enter, when standard input is a terminal too.

    Everything it changes in the terminal is put back by ``stack``, on every
    way out: the screen, the input mode, the cursor, where log lines go, the
    handler of size changes.
    """

    stays_after_end = True

    def __init__(self, stack: ExitStack) -> None:
        self.paused = False
        self.wants_snapshot = True
        self._sort = 0
        self._shown: Snapshot | None = None
        self._keys_fd: int | None = None
        self._resized = threading.Event()
        if sys.stdin.isatty():
            fd = sys.stdin.fileno()
            saved = termios.tcgetattr(fd)
            stack.callback(termios.tcsetattr, fd, termios.TCSADRAIN, saved)
            tty.setcbreak(fd)
            self._keys_fd = fd
        previous = signal.signal(signal.SIGWINCH, lambda signum, frame: self._resized.set())
        stack.callback(signal.signal, signal.SIGWINCH, previous)
        self._console = Console()
        # Log lines (a device unplugged) go above the view instead of through it.
        redirect = sys.stderr.isatty()
        self._live = stack.enter_context(Live(console=self._console, auto_refresh=False, screen=True,
                                              redirect_stdout=False, redirect_stderr=redirect))
        if redirect:
            for handler in logging.getLogger("creader").handlers:
                if isinstance(handler, logging.StreamHandler) and handler.stream is sys.__stderr__:
                    stack.callback(handler.setStream, handler.setStream(sys.stderr))

    def show(self, snapshot: Snapshot | None) -> None:
        if snapshot is not None:
            self._shown = snapshot
        if self._shown is not None:
            width, height = self._console.size
            self._live.update(render(self._shown, SORTS[self._sort], self.paused, width, height), refresh=True)

    def resized(self) -> bool:
        if not self._resized.is_set():
            return False
        self._resized.clear()
        return True

    def keys(self, timeout: float) -> Iterator[str]:
        fd = self._keys_fd
        if fd is None:
            self._resized.wait(timeout)
            return
        waited = timeout
        while select.select([fd], [], [], waited)[0]:
            waited = 0
            data = os.read(fd, 64)
            if not data:  # the terminal is gone: nothing can be shown or pressed any more
                yield "q"
                return
            for key in data.decode(errors="replace").lower():
                if key == "p":
                    self.paused = not self.paused
                    self.wants_snapshot = not self.paused
                elif key == "s":
                    self._sort = (self._sort + 1) % len(SORTS)
                yield key


class Taker:
    """Takes the source's frames on a thread of its own and counts them, so drawing never holds them up."""

    def __init__(self, source: Source, streams: Streams, lock: threading.Lock) -> None:
        self._source = source
        self._streams = streams
        self._lock = lock
        self._stop = threading.Event()
        self.done = threading.Event()  # set once the source has finished and its last frames are counted
        self.failure: BaseException | None = None
        self._thread = threading.Thread(target=self._run, name="creader-watch-take", daemon=True)

    def start(self) -> None:
        """Starts taking."""
        self._thread.start()

    def stop(self) -> None:
        """Stops taking; returns once the thread has, within about POLL_SECONDS."""
        self._stop.set()
        self._thread.join()

    def _run(self) -> None:
        source, streams, lock = self._source, self._streams, self._lock
        try:
            while not self._stop.is_set() and not source.finished:
                frames = source.take(POLL_SECONDS)
                now = source.now()
                with lock:
                    streams.add(frames, now)
        except BaseException as error:  # shown by the main thread, which owns the exit
            self.failure = error
        finally:
            self.done.set()


@dataclass
class Watch:
    """Frames taken on one thread, the view refreshed on time from a snapshot on this one, keys answered."""

    source: Source
    view: View
    interval: float
    stop: threading.Event
    deadline: float | None = None
    streams: Streams = field(default_factory=Streams)
    lock: threading.Lock = field(default_factory=threading.Lock)  # guards streams

    def snapshot(self) -> Snapshot:
        """The source's status and every stream's row as last counted."""
        status = self.source.status()
        with self.lock:
            rows = self.streams.rows(self.streams.counted_at)
        return Snapshot(status, rows)

    def run(self) -> None:
        """Until q, Ctrl-C, the deadline, or (without a terminal) the end of a recording."""
        self.streams.add([], self.source.now())
        self.streams.rows(self.streams.counted_at)  # the rates' first sample
        taker = Taker(self.source, self.streams, self.lock)
        taker.start()
        try:
            self._refresh_until_done(taker)
        finally:
            taker.stop()
        if taker.failure is not None:
            raise taker.failure

    def _refresh_until_done(self, taker: Taker) -> None:
        next_refresh = time.monotonic() + self.interval
        ended_shown = False
        while not self.stop.is_set() and taker.failure is None:
            now = time.monotonic()
            if self.deadline is not None and now >= self.deadline:
                break
            ended = taker.done.is_set()
            if now >= next_refresh or (ended and not ended_shown):
                next_refresh = now + self.interval
                self.view.show(self.snapshot() if self.view.wants_snapshot else None)
                if ended:
                    if not self.view.stays_after_end:
                        return
                    ended_shown = True
            elif self.view.resized():
                self.view.show(None)
            wait = max(min(POLL_SECONDS, next_refresh - time.monotonic()), 0.0)
            if self.deadline is not None:
                wait = max(min(wait, self.deadline - time.monotonic()), 0.0)
            if "q" in self.view.keys(wait):
                return
        self.view.show(self.snapshot() if self.view.wants_snapshot else None)


def interval_seconds(text: str) -> float:
    """An argument type: seconds between refreshes, at least MIN_INTERVAL."""
    value = positive_float(text)
    if value < MIN_INTERVAL:
        raise argparse.ArgumentTypeError(f"must be at least {MIN_INTERVAL}, not {text}")
    return value


def register(subparsers: argparse._SubParsersAction[argparse.ArgumentParser],
             common: argparse.ArgumentParser) -> None:
    """Adds the ``watch`` command."""
    parser = subparsers.add_parser(
        "watch", parents=[common], help="a live table of a link's streams, or of recordings",
        description="Show one row per stream: frames, rate, sequence gaps (sequence numbers skipped), "
                    "last sequence number, age of the last frame and its payload in hex with the "
                    "bytes that changed marked; above them the link's state and counters. On a "
                    "terminal the view is redrawn four times a second with the rows that fit: "
                    "q quits, p pauses the view (frames are still counted), s sorts by stream id, "
                    "rate or last seen. Frames are taken on a thread of their own, so drawing never "
                    "makes the link drop any. Without a terminal each refresh is printed as plain "
                    "lines. Given recordings (MCAP or pcapng) instead of a device, it plays them one "
                    "after the other with their recorded timing, then keeps the last view until q "
                    "(or, without a terminal, stops).")
    parser.add_argument("path", nargs="+",
                        help="the serial device, e.g. /dev/ttyGS0, or one or more recording files")
    parser.add_argument("--speed", type=positive_float, default=1.0, metavar="X",
                        help="play recordings X times as fast as they were recorded (default 1)")
    parser.add_argument("--interval", type=interval_seconds, metavar="S",
                        help=f"seconds between refreshes, at least {MIN_INTERVAL}; a smaller value is refused "
                             f"(default {TERMINAL_INTERVAL} on a terminal, {PLAIN_INTERVAL} without)")
    parser.add_argument("--seconds", type=positive_float, metavar="S", help="stop after S seconds")
    parser.add_argument("--max-depth", type=positive_int, default=4096, metavar="N",
                        help="received frames the link holds for the view before dropping the oldest "
                             "(default 4096)")
    add_shared_option(parser)
    parser.set_defaults(run=run)


def recording_paths(paths: list[str]) -> list[str] | None:
    """The recordings named, or None when the one path is a device (that may not exist yet).

    A split recording's name (``run.mcap`` for ``run-00000.mcap``, ...) stands
    for its parts. A path that is no file but is named like a recording, or
    one of several paths that is no file, is a CommandError: it is never
    waited for as a device.
    """
    paths = [part for path in paths for part in recording_parts(path)]
    if len(paths) == 1 and not os.path.isfile(paths[0]):
        path = paths[0]
        if not os.path.exists(path) and path.lower().endswith(RECORDING_SUFFIXES):
            raise CommandError(f"{path}: no such recording")
        return None
    for path in paths:
        if not os.path.isfile(path):
            raise (CommandError(f"{path}: no such recording") if not os.path.exists(path)
                   else UsageError(f"{path}: several paths must all be recordings"))
    return paths


def run(args: argparse.Namespace) -> int:
    """Watches the device or plays the recordings named on the command line; returns the exit status."""
    on_terminal = sys.stdout.isatty()
    interval = args.interval or (TERMINAL_INTERVAL if on_terminal else PLAIN_INTERVAL)
    paths = recording_paths(args.path)
    recording = None if paths is None else RecordingSource(paths, args.speed)
    if recording is None and not is_remote(args.path[0]):
        check_device(args.path[0])  # a missing device is waited for, and the header says so
    with ExitStack() as stack:
        stop = stack.enter_context(stop_on_signals())
        source: Source = recording or LiveSource(
            stack.enter_context(open_link(args.path[0], max_depth=args.max_depth, exclusive=not args.shared)))
        view: View = TerminalView(stack) if on_terminal else PlainView(sys.stdout, stop)
        deadline = None if args.seconds is None else time.monotonic() + args.seconds
        Watch(source, view, interval, stop, deadline).run()
    if recording is not None and recording.error is not None:
        raise CommandError(recording.error)
    return 0
