"""``creader replay``: play a recording onto a serial device with its original timing."""

from __future__ import annotations

import argparse
import logging
import math
import queue
import sys
import threading
import time
from collections.abc import Iterator
from dataclasses import dataclass, field

from .._native import Frame
from .._record_types import RecordingError
from .._recording import read_recording
from ..link import Link
from ._common import (CommandError, UsageError, add_shared_option, check_device, positive_float,
                      stop_on_signals, stream_list)
from ._output import counted
from .send import FLUSH_EVERY, flush

logger = logging.getLogger("creader.cli")

DEFAULT_TIMEOUT_SECONDS = 5.0
# Closer than this to a frame's time, the wait spins instead of sleeping: a
# sleep can overshoot by more than the lateness a replay aims for.
_SPIN_SECONDS = 0.0005
_SWITCH_SECONDS = 0.0002


def offset_seconds(text: str) -> float:
    """A number of seconds from the start of a recording, at least 0."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}") from None
    if not value >= 0 or math.isinf(value):
        raise argparse.ArgumentTypeError(f"must be a number of seconds from 0 up: {text!r}")
    return value


def register(subparsers: argparse._SubParsersAction[argparse.ArgumentParser],
             common: argparse.ArgumentParser) -> None:
    """Adds the ``replay`` command."""
    parser = subparsers.add_parser(
        "replay", parents=[common], help="play a recording onto a serial device",
        description="Send the frames of a recording (from creader record, .mcap or .pcapng) to a "
                    "serial device exactly as recorded (stream id, seq, ts_ns and payload), each "
                    "at its recorded offset from the first. Ends with a summary on standard error: "
                    "frames sent and dropped, and how late they left. Exits with status 1 when the "
                    "link dropped any frame or the recording cannot be read to its end.")
    parser.add_argument("file", metavar="FILE", help="the recording")
    parser.add_argument("path", help="the serial device, e.g. /dev/ttyGS0")
    parser.add_argument("--speed", type=positive_float, default=1.0, metavar="X",
                        help="play X times as fast as recorded (default 1)")
    parser.add_argument("--max-gap", type=positive_float, metavar="S",
                        help="pause at most S seconds between two frames")
    parser.add_argument("--fast", action="store_true",
                        help="ignore the recorded timing: send as fast as the device takes the frames, "
                             "waiting for it so that none is dropped")
    parser.add_argument("--loop", action="store_true", help="play the recording over and over until Ctrl-C")
    parser.add_argument("--streams", type=stream_list, metavar="IDS", help="only these streams, e.g. 1,4")
    parser.add_argument("--start", type=offset_seconds, default=0.0, metavar="S",
                        help="begin at S seconds into the recording")
    parser.add_argument("--end", type=offset_seconds, metavar="S", help="end at S seconds into the recording")
    parser.add_argument("--timeout", type=positive_float, default=DEFAULT_TIMEOUT_SECONDS, metavar="S",
                        help=f"how long the device may take to accept queued frames "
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


def scheduled(frames: Iterator[Frame], plan: Plan) -> Iterator[tuple[float, Frame]]:
    """Each frame kept by ``plan`` with the seconds after the first kept one when it is due.

    Offsets are taken from the recording's first frame, kept or not; the due
    times from the pauses between kept frames, each cut to ``max_gap``, over
    ``speed``: a long silence is skipped without shifting what follows it.
    """
    first_ns: int | None = None
    previous_ns: int | None = None
    due = 0.0
    for frame in frames:
        if first_ns is None:
            first_ns = frame.rx_ns
        offset = (frame.rx_ns - first_ns) / 1e9
        if offset < plan.start or (plan.streams is not None and frame.stream_id not in plan.streams):
            continue
        if plan.end is not None and offset > plan.end:
            return
        if previous_ns is not None:
            gap = max(0.0, (frame.rx_ns - previous_ns) / 1e9)
            if plan.max_gap is not None:
                gap = min(gap, plan.max_gap)
            due += gap / plan.speed
        previous_ns = frame.rx_ns
        yield due, frame


@dataclass
class Tally:
    sent: int = 0
    lateness: list[float] = field(default_factory=list)  # seconds, one per timed frame

    def percentiles(self, *fractions: float) -> list[float]:
        ordered = sorted(self.lateness)
        return [ordered[min(len(ordered) - 1, int(fraction * len(ordered)))] for fraction in fractions]


def wait_until(deadline: float, stop: threading.Event) -> None:
    """Returns at ``deadline`` (time.monotonic), or sooner once ``stop`` is set."""
    while True:
        left = deadline - time.monotonic()
        if left <= 0 or stop.is_set():
            return
        if left > _SPIN_SECONDS:
            stop.wait(left - _SPIN_SECONDS)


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


def play_once(link: Link, path: str, plan: Plan, fast: bool, timeout: float, tally: Tally,
              stop: threading.Event) -> None:
    """Sends one pass over the recording at ``path``."""
    started: float | None = None
    for due, frame in ReadAhead(scheduled(read_recording(path), plan), stop):
        if started is None:  # the first frame leaves as soon as it is read
            started = time.monotonic()
        if stop.is_set():
            return
        if not fast:
            wait_until(started + due, stop)
            if stop.is_set():
                return
        link.send(frame.payload, stream_id=frame.stream_id, seq=frame.seq, ts_ns=frame.ts_ns)
        tally.sent += 1
        if fast:
            if tally.sent % FLUSH_EVERY == 0:
                flush(link, timeout)
        else:
            tally.lateness.append(time.monotonic() - started - due)


def run(args: argparse.Namespace) -> int:
    """Plays the recording; returns the exit status."""
    recording: str = args.file
    path: str = args.path
    plan = Plan(args.speed, args.max_gap, args.streams, args.start, args.end)
    if plan.end is not None and plan.end < plan.start:
        raise UsageError(f"--end ({plan.end:g} s) comes before --start ({plan.start:g} s)")
    if args.fast and (args.speed != 1.0 or args.max_gap is not None):
        raise UsageError("--fast ignores the recorded timing: it cannot be combined with --speed or --max-gap")
    try:
        # The file's first block, read before the device is touched: what is
        # not a recording fails here, with nothing sent.
        next(read_recording(recording), None)
    except (RecordingError, OSError) as error:
        raise CommandError(str(error)) from None
    if not check_device(path):
        raise CommandError(f"{path}: no such device")
    tally = Tally()
    began = time.monotonic()
    failure: str | None = None
    switch_interval = sys.getswitchinterval()
    with stop_on_signals() as stop, Link(path, exclusive=not args.shared) as link:
        # The reading thread hands the interpreter over this often, which
        # bounds how long a frame that is due waits for it.
        sys.setswitchinterval(_SWITCH_SECONDS)
        try:
            while not stop.is_set():
                before = tally.sent
                play_once(link, recording, plan, args.fast, args.timeout, tally, stop)
                if not args.loop or tally.sent == before:  # a pass that sends nothing would spin
                    break
        except RecordingError as error:
            failure = f"{error}; {counted(tally.sent, 'frame')} sent before it"
        finally:
            sys.setswitchinterval(switch_interval)
        if not stop.is_set():
            flush(link, args.timeout)
        dropped = int(link.stats()["dropped_out"])
    print(summary(tally, dropped, time.monotonic() - began, args.fast), file=sys.stderr)
    if failure is not None:
        raise CommandError(failure)
    if dropped:
        raise CommandError(f"the link dropped {dropped} of {counted(tally.sent, 'frame')} before writing them")
    return 0


def summary(tally: Tally, dropped: int, seconds: float, fast: bool) -> str:
    """One line: what was sent and dropped and, when timed, how late the frames left."""
    line = f"replay: sent {counted(tally.sent, 'frame')} in {seconds:.1f} s; dropped {dropped}"
    if fast:
        return line + "; as fast as the device took them"
    if tally.lateness:
        p50, p99 = tally.percentiles(0.5, 0.99)
        line += f"; lateness p50 {p50 * 1e3:.2f} ms, p99 {p99 * 1e3:.2f} ms"
    return line
