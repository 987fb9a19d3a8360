"""``creader replay``: play a recording onto a serial device with its original timing."""

from __future__ import annotations

import argparse
import bisect
import itertools
import logging
import math
import os
import queue
import sys
import threading
import time
from collections.abc import Iterator
from dataclasses import dataclass

from .._native import Frame
from .._record_types import Event, RecordingError
from .._recording import read_recording, recording_parts
from ..link import Link
from ._common import (CommandError, UsageError, add_shared_option, check_device, positive_float,
                      stop_on_signals, stream_list)
from ._output import counted
from ._selection import Selection, offset_seconds
from .send import flush, stalled

logger = logging.getLogger("creader.cli")

DEFAULT_TIMEOUT_SECONDS = 5.0
# Closer than this to a frame's time, the wait spins instead of sleeping: a
# sleep can overshoot by more than the lateness a replay aims for.
_SPIN_SECONDS = 0.0005
_SWITCH_SECONDS = 0.0002


def register(subparsers: argparse._SubParsersAction[argparse.ArgumentParser],
             common: argparse.ArgumentParser) -> None:
    """Adds the ``replay`` command."""
    parser = subparsers.add_parser(
        "replay", parents=[common], help="play a recording onto a serial device",
        description="Send the frames of a recording (from creader record, .mcap or .pcapng) to a "
                    "serial device exactly as recorded (stream id, seq, ts_ns and payload), each "
                    "at its recorded offset from the first. Several files, or the name a split "
                    "recording was made with, play as one. No frame is dropped for being late: "
                    "while the device is slower than the recording, replay waits for it. Ends with "
                    "a summary on standard error: frames sent and dropped, and how late they left. "
                    "Exits with status 1 when the link dropped any frame (the device went away), "
                    "nothing was left to send, or a recording cannot be read to its end.")
    parser.add_argument("files", nargs="+", metavar="FILE", help="the recording, or its files in order")
    parser.add_argument("path", help="the serial device, e.g. /dev/ttyGS0")
    parser.add_argument("--speed", type=positive_float, default=1.0, metavar="X",
                        help="play X times as fast as recorded (default 1)")
    parser.add_argument("--max-gap", type=positive_float, metavar="S",
                        help="pause at most S seconds between two frames")
    parser.add_argument("--fast", action="store_true",
                        help="ignore the recorded timing: send as fast as the device takes the frames")
    parser.add_argument("--loop", action="store_true", help="play the recording over and over until Ctrl-C")
    parser.add_argument("--streams", type=stream_list, metavar="IDS", help="only these streams, e.g. 1,4")
    parser.add_argument("--start", type=offset_seconds, default=0.0, metavar="S",
                        help="begin at S seconds into the recording (after its first frame or event)")
    parser.add_argument("--end", type=offset_seconds, metavar="S", help="end at S seconds into the recording")
    parser.add_argument("--timeout", type=positive_float, default=DEFAULT_TIMEOUT_SECONDS, metavar="S",
                        help=f"how long the device may take nothing while frames wait for it "
                             f"(default {DEFAULT_TIMEOUT_SECONDS:g} s)")
    add_shared_option(parser)
    parser.set_defaults(run=run)


@dataclass
class Plan:
    """What to play of a recording, and how fast."""

    speed: float = 1.0
    max_gap: float | None = None
    streams: set[int] | None = None
    start: float = 0.0
    end: float | None = None

    def selection(self) -> Selection:
        """A fresh selection of the streams and time this plan keeps."""
        return Selection(self.streams, self.start, self.end)


def scheduled(items: Iterator[Frame | Event] | Iterator[Frame], plan: Plan,
              selection: Selection | None = None) -> Iterator[tuple[float, Frame]]:
    """Each frame kept by ``plan`` with the seconds after the first kept one when it is due.

    Offsets are taken from the recording's first frame or event, kept or
    not; the due times from the pauses between kept frames, each cut to
    ``max_gap``, over ``speed``: a long silence is skipped without shifting
    what follows it. ``selection`` (by default the plan's) notes what was read.
    """
    previous_ns: int | None = None
    due = 0.0
    for item in (selection or plan.selection()).select(iter(items)):
        if not isinstance(item, Frame):
            continue
        if previous_ns is not None:
            gap = max(0.0, (item.rx_ns - previous_ns) / 1e9)
            if plan.max_gap is not None:
                gap = min(gap, plan.max_gap)
            due += gap / plan.speed
        previous_ns = item.rx_ns
        yield due, item


class Lateness:
    """How late frames left, in bounded memory however many are sent.

    A histogram with buckets 1 % wide from 1 us up (about 2,300 of them up
    to three hours), so a percentile is within 1 % of the true value.
    """

    _SMALLEST = 1e-6
    _RATIO = 1.01
    _BUCKETS = 2_400

    def __init__(self) -> None:
        self._counts = [0] * (self._BUCKETS + 1)
        self.count = 0
        self.over_1ms = 0
        self.worst = 0.0

    def add(self, seconds: float) -> None:
        """Counts one frame that left ``seconds`` after it was due."""
        self.count += 1
        self.worst = max(self.worst, seconds)
        if seconds > 0.001:
            self.over_1ms += 1
        bucket = 0
        if seconds > self._SMALLEST:
            bucket = min(self._BUCKETS, 1 + int(math.log(seconds / self._SMALLEST, self._RATIO)))
        self._counts[bucket] += 1

    def percentile(self, fraction: float) -> float:
        """The lateness ``fraction`` of the frames did not exceed (a bucket's upper edge); 0 when none."""
        if not self.count:
            return 0.0
        wanted = max(1, math.ceil(fraction * self.count))
        bucket = bisect.bisect_left(list(itertools.accumulate(self._counts)), wanted)
        return min(self.worst, self._SMALLEST * self._RATIO ** bucket)


@dataclass
class Tally:
    sent: int = 0
    held_back: float = 0.0  # seconds spent waiting for room in the link's outbound queue

    def __post_init__(self) -> None:
        self.lateness = Lateness()


def wait_until(deadline: float, stop: threading.Event) -> None:
    """Returns at ``deadline`` (time.monotonic), or sooner once ``stop`` is set."""
    while True:
        left = deadline - time.monotonic()
        if left <= 0 or stop.is_set():
            return
        if left > _SPIN_SECONDS:
            stop.wait(left - _SPIN_SECONDS)


class Sender:
    """Sends frames without ever making the link evict one: back-pressure.

    The link holds 512 frames outbound and evicts the oldest beyond that.
    Before a frame is queued, its room is made sure of: the queue's depth is
    read, which allows that many more frames; once it is nearly full, the
    sender waits for the device to take frames (``stop`` ends the wait, and
    ``timeout`` seconds without any frame taken end it with CommandError).
    """

    ROOM = 448  # frames queued at most: below the link's 512, whichever thread reads the depth
    RESUME = 256  # once full, the depth to wait for: a wait gives room for many frames at once
    _PAUSE = 0.0002

    def __init__(self, link: Link, timeout: float, stop: threading.Event, tally: Tally) -> None:
        self._link = link
        self._timeout = timeout
        self._stop = stop
        self._tally = tally
        self._room = 0  # frames that may be queued before the depth is read again

    def send(self, frame: Frame) -> bool:
        """Queues ``frame`` once there is room; False when ``stop`` was set meanwhile."""
        if self._room == 0 and not self._make_room():
            return False
        self._link.send(frame.payload, stream_id=frame.stream_id, seq=frame.seq, ts_ns=frame.ts_ns)
        self._room -= 1
        self._tally.sent += 1
        return True

    def _make_room(self) -> bool:
        pending = int(self._link.stats()["pending_out"])
        if pending < self.ROOM:
            self._room = self.ROOM - pending
            return True
        began = time.monotonic()
        written = self._link.stats()["frames_out"]
        progress = began
        try:
            while pending > self.RESUME:
                if self._stop.wait(self._PAUSE):
                    return False
                stats = self._link.stats()
                pending = int(stats["pending_out"])
                now = time.monotonic()
                if stats["frames_out"] != written:
                    written, progress = stats["frames_out"], now
                elif now - progress > self._timeout:
                    stalled(self._link, self._timeout)
        finally:
            self._tally.held_back += time.monotonic() - began
        self._room = self.ROOM - pending
        return True


class ReadAhead:
    """The scheduled frames of a recording, read on a thread of its own.

    Decoding an MCAP chunk takes tens of milliseconds: read in line with the
    sending, every frame behind it would leave that late.
    """

    BATCH = 256
    DEPTH = 64  # batches read ahead at most

    def __init__(self, items: Iterator[tuple[float, Frame]], stop: threading.Event) -> None:
        self._queue: queue.Queue[list[tuple[float, Frame]] | BaseException | None] = queue.Queue(self.DEPTH)
        self._stop = stop
        threading.Thread(target=self._read, args=(items,), name="creader-replay-read", daemon=True).start()

    def _read(self, items: Iterator[tuple[float, Frame]]) -> None:
        batch: list[tuple[float, Frame]] = []
        try:
            for item in items:
                batch.append(item)
                if len(batch) == self.BATCH:
                    self._put(batch)
                    batch = []
                if self._stop.is_set():
                    return
        except (RecordingError, OSError) as error:  # raised where the frames are taken, after those before it
            self._put(batch)
            self._put(error)
            return
        self._put(batch)
        self._put(None)

    def _put(self, item: list[tuple[float, Frame]] | BaseException | None) -> None:
        while not self._stop.is_set():
            try:
                self._queue.put(item, timeout=0.1)
                return
            except queue.Full:
                continue

    def __iter__(self) -> Iterator[tuple[float, Frame]]:
        while not self._stop.is_set():
            try:
                item = self._queue.get(timeout=0.1)
            except queue.Empty:
                continue
            if item is None:
                return
            if isinstance(item, BaseException):
                raise item
            yield from item


def play_once(sender: Sender, items: Iterator[tuple[float, Frame]], fast: bool, tally: Tally,
              stop: threading.Event) -> None:
    """Sends one pass over the scheduled frames."""
    started: float | None = None
    for due, frame in ReadAhead(items, stop):
        if started is None:  # the first frame leaves as soon as it is read
            started = time.monotonic()
        if stop.is_set():
            return
        if not fast:
            wait_until(started + due, stop)
            if stop.is_set():
                return
        if not sender.send(frame):
            return
        if not fast:
            tally.lateness.add(time.monotonic() - started - due)


def run(args: argparse.Namespace) -> int:
    """Plays the recording; returns the exit status."""
    files: list[str] = [part for name in args.files for part in recording_parts(name)]
    path: str = args.path
    plan = Plan(args.speed, args.max_gap, args.streams, args.start, args.end)
    if plan.end is not None and plan.end < plan.start:
        raise UsageError(f"--end ({plan.end:g} s) comes before --start ({plan.start:g} s)")
    if args.fast and (args.speed != 1.0 or args.max_gap is not None):
        raise UsageError("--fast ignores the recorded timing: it cannot be combined with --speed or --max-gap")
    if args.loop and not all(os.path.isfile(name) for name in files):
        raise UsageError("--loop reads the recording again: it needs files, not a pipe or device")
    # Each input is read once per pass, so a pipe plays too: its first item
    # is taken now, before the device is touched (what is not a recording
    # fails here, with nothing sent), and played first.
    items = read_recording(files, events=True)
    try:
        head = list(itertools.islice(items, 1))
    except RecordingError as error:
        raise CommandError(str(error)) from None
    name = files[0] if len(files) == 1 else f"{files[0]} ... {files[-1]}"
    if not check_device(path):
        raise CommandError(f"{path}: no such device")
    tally = Tally()
    began = time.monotonic()
    failure: str | None = None
    interrupted = 0
    switch_interval = sys.getswitchinterval()
    with stop_on_signals() as stop, Link(path, exclusive=not args.shared) as link:
        downs: list[str] = []  # why the device went away, as the link said
        link.on_state(lambda state, reason: downs.append(reason) if state == "down" else None)
        sender = Sender(link, args.timeout, stop, tally)
        # The reading thread hands the interpreter over this often, which
        # bounds how long a frame that is due waits for it.
        sys.setswitchinterval(_SWITCH_SECONDS)
        try:
            passes = 0
            while not stop.is_set():
                selection = plan.selection()
                source = itertools.chain(head, items) if passes == 0 else read_recording(files, events=True)
                before = tally.sent
                play_once(sender, scheduled(source, plan, selection), args.fast, tally, stop)
                passes += 1
                if tally.sent == before and not stop.is_set():
                    failure = selection.why_nothing(name) + "; nothing sent"
                    break
                if not args.loop:
                    break
        except RecordingError as error:
            failure = f"{error}; {counted(tally.sent, 'frame')} sent before it"
        finally:
            sys.setswitchinterval(switch_interval)
        if not stop.is_set():
            flush(link, args.timeout, stop)
        if stop.is_set():
            # Ctrl-C: frames still queued are given up at once, not waited for.
            interrupted = int(link.stats()["pending_out"])
            dropped = int(link.stats()["dropped_out"])
            link.stop()
        else:
            link.close()
            dropped = int(link.stats()["dropped_out"])
    print(summary(tally, dropped, time.monotonic() - began, args.fast, interrupted), file=sys.stderr)
    if failure is not None:
        raise CommandError(failure)
    if dropped:
        why = f"; the device went away {counted(len(downs), 'time')} ({downs[-1]})" if downs else ""
        raise CommandError(f"the link dropped {dropped} of {counted(tally.sent, 'frame')} before writing them{why}")
    return 0


def summary(tally: Tally, dropped: int, seconds: float, fast: bool, interrupted: int = 0) -> str:
    """One line: what was sent and dropped and, when timed, how late the frames left."""
    line = f"replay: sent {counted(tally.sent, 'frame')} in {seconds:.1f} s; dropped {dropped}"
    if interrupted:
        line += f"; stopped with {counted(interrupted, 'frame')} not yet written"
    if fast:
        return line + "; as fast as the device took them"
    lateness = tally.lateness
    if lateness.count:
        line += (f"; lateness p50 {lateness.percentile(0.5) * 1e3:.2f} ms, "
                 f"p99 {lateness.percentile(0.99) * 1e3:.2f} ms, {lateness.over_1ms} more than 1 ms late")
    if tally.held_back >= 0.001:
        line += f"; held back {tally.held_back:.2f} s by the device"
    return line
