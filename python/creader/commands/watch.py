"""``creader watch``: a live table of a link's streams, or of a recording played into it.

On a terminal the view is redrawn with ``rich`` at most four times a second
and steered by keys (q quits, p pauses, s changes the sort); without one,
each refresh is printed as plain lines. Frames are only counted as they come,
a few assignments each; rates, ages and the marked payload are worked out per
refresh, so a fast link costs the view little.
"""

from __future__ import annotations

import argparse
import logging
import os
import select
import sys
import termios
import threading
import time
import tty
from collections import deque
from collections.abc import Iterator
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
from .._recording import read_recording
from ._common import CommandError, add_shared_option, check_device, positive_float, stop_on_signals
from ._remote_link import LinkLike, is_remote, open_link

# The shortest time between two refreshes, whatever the frame rate.
MIN_INTERVAL = 0.25
PLAIN_INTERVAL = 1.0
# Rates count the frames of about the last two seconds: steady enough to
# read, recent enough to show a stream that stopped.
RATE_WINDOW = 2.0
# Bounds how long a key, Ctrl-C or a deadline waits while no frame comes.
POLL_SECONDS = 0.05
# Frames of a recording handed over at once, so a dense stretch cannot hold up a refresh.
PLAYBACK_BATCH = 4096
# Payload bytes a row keeps for its hex column; a row never shows more.
SHOWN_PAYLOAD_BYTES = 256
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
    payload: bytes  # at most SHOWN_PAYLOAD_BYTES of it
    size: int
    previous: bytes | None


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
        # (clock, frames per stream) at refreshes, the oldest at least RATE_WINDOW old.
        self._samples: deque[tuple[float, dict[int, int]]] = deque()

    def add(self, frames: list[Frame], now: float) -> None:
        """Counts a batch of frames that came at ``now``."""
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
            previous = stream.previous
            rows.append(Row(stream_id, stream.frames, rate, stream.missing, stream.last_seq, stream.seen,
                            max(now - stream.seen, 0.0), bytes(stream.payload[:SHOWN_PAYLOAD_BYTES]),
                            stream.payload.nbytes,
                            None if previous is None else bytes(previous[:SHOWN_PAYLOAD_BYTES])))
        return rows


class Source(Protocol):
    """Where the frames come from: a live link or a recording."""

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


class RecordingSource:
    """A recording's frames, released at their recorded times (sped up by ``speed``).

    Its events set the state and counters as the link's did while it was
    recorded. Once the recording ends, its clock stops there, so the last
    view keeps the rates and ages it had at the end.
    """

    def __init__(self, path: str, speed: float) -> None:
        self._path = path
        self._speed = speed
        self._items = read_recording(path, events=True)
        self._state, self._reason = "-", "no link event recorded yet"
        self._counters = {"frames": 0, "decode_errors": 0, "dropped": 0, "dropped_out": 0, "reopens": 0}
        self.finished = False
        self.error: str | None = None
        self._end: float | None = None
        # Read before anything is shown, so a file that is no recording at all is one line and no view.
        try:
            self._pending = next(self._items, None)
        except RecordingError as error:
            raise CommandError(str(error)) from None
        self._origin_ns = 0 if self._pending is None else self._pending.rx_ns
        self._started = time.monotonic()
        if self._pending is None:
            self._finish()

    def _finish(self) -> None:
        self._end = self.now()
        self.finished = True

    def _due(self, item: Frame | Event) -> float:
        """When ``item`` is released, on the monotonic clock."""
        return self._started + (item.rx_ns - self._origin_ns) / 1e9 / self._speed

    def _advance(self) -> None:
        try:
            self._pending = next(self._items, None)
        except RecordingError as error:
            self._pending = None
            self.error = str(error)
        if self._pending is None:
            self._finish()

    def take(self, timeout: float) -> list[Frame]:
        frames: list[Frame] = []
        deadline = time.monotonic() + timeout
        while self._pending is not None and len(frames) < PLAYBACK_BATCH:
            now = time.monotonic()
            due = self._due(self._pending)
            if due > now:
                if frames or now >= deadline:
                    break
                time.sleep(min(due, deadline) - now)
                continue
            item = self._pending
            self._advance()
            if isinstance(item, Frame):
                frames.append(item)
            else:
                self._apply(item)
        if self.finished and not frames:
            time.sleep(timeout)
        self._counters["frames"] += len(frames)
        return frames

    def _apply(self, event: Event) -> None:
        if event.kind in ("up", "down"):
            self._state, self._reason = event.kind, event.detail
        elif event.kind == "reopen":
            self._counters["reopens"] += 1
        else:
            self._counters[event.kind] += event.count

    def now(self) -> float:
        if self._end is not None:
            return self._end
        return (time.monotonic() - self._started) * self._speed

    def status(self) -> Status:
        if self.error is not None:
            note = f"stopped: {self.error}"
        elif self.finished:
            note = f"end of recording at {self.now():.1f} s"
        else:
            note = f"playing at {self.now():.1f} s" + (f" (x{self._speed:g})" if self._speed != 1 else "")
        return Status(self._path, self._state, self._reason, dict(self._counters), note, self.error is not None)


def payload_text(payload: bytes, previous: bytes | None, size: int, limit: int) -> Text:
    """The first ``limit`` bytes in hex, those that differ from ``previous`` marked."""
    text = Text(no_wrap=True, overflow="ellipsis")
    for index, byte in enumerate(payload[:limit]):
        if index:
            text.append(" ")
        changed = previous is not None and (index >= len(previous) or previous[index] != byte)
        text.append(f"{byte:02x}", CHANGED_STYLE if changed else "")
    if size > limit:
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


def render(snapshot: Snapshot, sort: str, paused: bool, width: int) -> Group:
    """The view: the source, its state and counters, then a row per stream."""
    status = snapshot.status
    # The name last: a long path is what a narrow terminal cuts.
    title = Text.assemble("link ", (status.state, "bold green" if status.state == "up" else "bold yellow"),
                          no_wrap=True, overflow="ellipsis")
    if status.reason:
        title.append(f" ({status.reason})")
    if paused:
        title.append("  PAUSED", "bold reverse")
    title.append(f"  {status.name}", "bold")
    lines = [title, Text(_counters(status))]
    if status.note:
        lines.append(Text(status.note, "bold red" if status.failed else ""))
    lines.append(Text(f"sort: {sort}   keys: q quit, p pause, s sort", "dim"))
    table = Table(box=box.SIMPLE_HEAD, pad_edge=False)
    # A narrow terminal cuts the payload short, never the numbers.
    for name in ("stream", "frames", "rate/s", "gaps", "last seq", "age"):
        table.add_column(name, justify="right", no_wrap=True, min_width=len(name))
    table.add_column("last payload", no_wrap=True, overflow="ellipsis")
    shown = max(4, (width - _OTHER_COLUMNS_WIDTH) // 3)
    for row in sorted_rows(snapshot.rows, sort):
        table.add_row(str(row.stream_id), str(row.frames), f"{row.rate:.1f}", str(row.missing),
                      str(row.last_seq), _age(row.age), payload_text(row.payload, row.previous, row.size, shown))
    return Group(*lines, table)


def plain_lines(snapshot: Snapshot) -> str:
    """One refresh as text: the source's line, then one line per stream by id."""
    status = snapshot.status
    head = f"watch: {status.name} link {status.state}  {_counters(status)}"
    if status.note:
        head += f"  ({status.note})"
    lines = [head]
    for row in sorted_rows(snapshot.rows, "stream id"):
        hex_text = row.payload[:PLAIN_PAYLOAD_BYTES].hex(" ") + (" ..." if row.size > PLAIN_PAYLOAD_BYTES else "")
        lines.append(f"watch:   stream {row.stream_id}: frames {row.frames}  rate {row.rate:.1f}/s  "
                     f"gaps {row.missing}  last seq {row.last_seq}  age {_age(row.age)}  payload {hex_text}")
    return "\n".join(lines) + "\n"


class View(Protocol):
    """Where refreshes go."""

    wants_snapshot: bool
    stays_after_end: bool

    def show(self, snapshot: Snapshot | None) -> None:
        """Draws a refresh; None redraws the last one (while paused)."""
        ...

    def keys(self) -> Iterator[str]:
        """Keys pressed since the last look."""
        ...


class PlainView:
    """Plain lines on a pipe or file, one refresh after another."""

    wants_snapshot = True
    stays_after_end = False

    def __init__(self, out: TextIO) -> None:
        self._out = out

    def show(self, snapshot: Snapshot | None) -> None:
        if snapshot is not None:
            self._out.write(plain_lines(snapshot))
            self._out.flush()

    def keys(self) -> Iterator[str]:
        return iter(())


class TerminalView:
    """The live table on a terminal; keys are read as pressed, without Enter, when standard input is one too.

    Everything it changes in the terminal is put back by ``stack``, on every
    way out: the input mode, the cursor, where log lines go.
    """

    stays_after_end = True

    def __init__(self, stack: ExitStack) -> None:
        self.paused = False
        self.wants_snapshot = True
        self._sort = 0
        self._shown: Snapshot | None = None
        self._keys_fd: int | None = None
        if sys.stdin.isatty():
            fd = sys.stdin.fileno()
            saved = termios.tcgetattr(fd)
            stack.callback(termios.tcsetattr, fd, termios.TCSADRAIN, saved)
            tty.setcbreak(fd)
            self._keys_fd = fd
        self._console = Console()
        # Log lines (a device unplugged) go above the view instead of through it.
        redirect = sys.stderr.isatty()
        self._live = stack.enter_context(Live(console=self._console, auto_refresh=False, redirect_stdout=False,
                                              redirect_stderr=redirect))
        if redirect:
            for handler in logging.getLogger("creader").handlers:
                if isinstance(handler, logging.StreamHandler) and handler.stream is sys.__stderr__:
                    stack.callback(handler.setStream, handler.setStream(sys.stderr))

    def show(self, snapshot: Snapshot | None) -> None:
        if snapshot is not None:
            self._shown = snapshot
        if self._shown is not None:
            self._live.update(render(self._shown, SORTS[self._sort], self.paused, self._console.width),
                              refresh=True)

    def keys(self) -> Iterator[str]:
        fd = self._keys_fd
        while fd is not None and select.select([fd], [], [], 0)[0]:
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


@dataclass
class Watch:
    """The loop: takes frames in batches, refreshes the view on time, answers keys."""

    source: Source
    view: View
    interval: float
    stop: threading.Event
    deadline: float | None = None
    streams: Streams = field(default_factory=Streams)

    def snapshot(self) -> Snapshot:
        """The source's status and every stream's row, now."""
        return Snapshot(self.source.status(), self.streams.rows(self.source.now()))

    def run(self) -> None:
        """Until q, Ctrl-C, the deadline, or (without a terminal) the end of a recording."""
        self.streams.rows(self.source.now())  # the rates' first sample
        next_refresh = time.monotonic() + self.interval
        ended_shown = False
        while not self.stop.is_set():
            now = time.monotonic()
            if self.deadline is not None and now >= self.deadline:
                break
            if now >= next_refresh:
                next_refresh = now + self.interval
                self.view.show(self.snapshot() if self.view.wants_snapshot else None)
                if ended_shown and not self.view.stays_after_end:
                    return
            if "q" in self.view.keys():
                return
            if self.source.finished and not ended_shown:
                # One more refresh shows the end; a plain view stops after it.
                ended_shown = True
                next_refresh = now
            wait = max(min(POLL_SECONDS, next_refresh - time.monotonic()), 0.0)
            frames = self.source.take(wait)
            if frames:
                self.streams.add(frames, self.source.now())
        self.view.show(self.snapshot() if self.view.wants_snapshot else None)


def register(subparsers: argparse._SubParsersAction[argparse.ArgumentParser],
             common: argparse.ArgumentParser) -> None:
    """Adds the ``watch`` command."""
    parser = subparsers.add_parser(
        "watch", parents=[common], help="a live table of a link's streams, or of a recording",
        description="Show one row per stream: frames, rate, sequence gaps (sequence numbers skipped), "
                    "last sequence number, age of the last frame and its payload in hex with the "
                    "bytes that changed marked; above them the link's state and counters. On a "
                    "terminal the view is redrawn at most four times a second: q quits, p pauses "
                    "the view (frames are still counted), s sorts by stream id, rate or last seen. "
                    "Without a terminal each refresh is printed as plain lines. Given a recording "
                    "(MCAP or pcapng) instead of a device, it plays it with its recorded timing, "
                    "then keeps the last view until q (or, without a terminal, stops).")
    parser.add_argument("path", help="the serial device, e.g. /dev/ttyGS0, or a recording file")
    parser.add_argument("--speed", type=positive_float, default=1.0, metavar="X",
                        help="play a recording X times as fast as it was recorded (default 1)")
    parser.add_argument("--interval", type=positive_float, metavar="S",
                        help=f"seconds between refreshes, at least {MIN_INTERVAL} "
                             f"(default {MIN_INTERVAL} on a terminal, {PLAIN_INTERVAL} without)")
    parser.add_argument("--seconds", type=positive_float, metavar="S", help="stop after S seconds")
    add_shared_option(parser)
    parser.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    """Watches the device or plays the recording named on the command line; returns the exit status."""
    path: str = args.path
    on_terminal = sys.stdout.isatty()
    interval = max(args.interval or (MIN_INTERVAL if on_terminal else PLAIN_INTERVAL), MIN_INTERVAL)
    recording = RecordingSource(path, args.speed) if os.path.isfile(path) else None
    if recording is None and not is_remote(path):
        check_device(path)  # a missing device is waited for, and the header says so
    with ExitStack() as stack:
        stop = stack.enter_context(stop_on_signals())
        source: Source = recording or LiveSource(stack.enter_context(open_link(path, exclusive=not args.shared)))
        view: View = TerminalView(stack) if on_terminal else PlainView(sys.stdout)
        deadline = None if args.seconds is None else time.monotonic() + args.seconds
        Watch(source, view, interval, stop, deadline).run()
    if recording is not None and recording.error is not None:
        raise CommandError(recording.error)
    return 0
