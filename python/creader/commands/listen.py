"""``creader listen``: print the frames a link receives, as they arrive."""

from __future__ import annotations

import argparse
import sys
import time
from collections import deque
from contextlib import ExitStack
from dataclasses import dataclass, field
from typing import BinaryIO

from .._native import Frame, encode
from ..link import Link
from ._common import CommandError, add_shared_option, check_device, positive_float, positive_int, stop_on_signals
from ._output import StateLines, StatusLine, counted, frame_formatter, write_frames

# Bounds how long a signal, a deadline or a status refresh waits for a frame.
POLL_SECONDS = 0.1
STATUS_SECONDS = 0.25
# Streams named on the status line; the summary lists them all.
STATUS_STREAMS = 4


@dataclass
class StreamTally:
    """Frames of one stream, and how often its sequence numbers skipped ahead or back."""

    frames: int = 0
    gaps: int = 0
    last_seq: int | None = None

    def add(self, seq: int) -> None:
        """Counts one frame with sequence number ``seq``."""
        if self.last_seq is not None and seq != (self.last_seq + 1) & 0xFFFFFFFF:
            self.gaps += 1
        self.last_seq = seq
        self.frames += 1


@dataclass
class Tally:
    """Everything listen counts while it runs."""

    started: float = field(default_factory=time.monotonic)
    frames: int = 0
    payload_bytes: int = 0
    streams: dict[int, StreamTally] = field(default_factory=dict)

    def add(self, frames: list[Frame]) -> None:
        """Counts a batch of frames."""
        for frame in frames:
            self.streams.setdefault(frame.stream_id, StreamTally()).add(frame.seq)
            self.payload_bytes += frame.payload.nbytes
        self.frames += len(frames)

    def gaps(self, limit: int | None = None) -> str:
        """Sequence gaps per stream: ``1:0 7:2``."""
        shown = sorted(self.streams.items())
        text = " ".join(f"{stream}:{tally.gaps}" for stream, tally in shown[:limit])
        return text + (" ..." if limit is not None and len(shown) > limit else "")


class Monitor:
    """Watches the link: a status line on a terminal, and a line for each change of state that matters.

    Off a terminal every such change gets a line; on one the status line
    shows the state, and only a busy device, with what holds it, gets a line.
    """

    def __init__(self, link: Link, tally: Tally) -> None:
        self._link = link
        self._tally = tally
        self._status = StatusLine(sys.stderr)
        self._state_lines = StateLines("listen", link.path)
        self._states: deque[tuple[str, str]] = deque()  # appended by the link's dispatch thread
        link.on_state(lambda state, reason: self._states.append((state, reason)))
        self._due = 0.0
        self._last_time = time.monotonic()
        self._last_frames = 0
        self._last_bytes = 0

    def hide(self) -> None:
        """Clears the status line before frames are printed to the same terminal."""
        if sys.stdout.isatty():
            self._status.hide()

    def tick(self) -> None:
        """Says what changed and refreshes the status a few times a second; cheap to call more often."""
        self._say_states()
        now = time.monotonic()
        if now < self._due:
            return
        self._due = now + STATUS_SECONDS
        stats = self._link.stats()
        state = "up" if stats["link_up"] else "busy" if stats["busy"] else "down"
        elapsed = max(now - self._last_time, 1e-9)
        frame_rate = (self._tally.frames - self._last_frames) / elapsed
        byte_rate = (self._tally.payload_bytes - self._last_bytes) / elapsed
        self._last_time, self._last_frames, self._last_bytes = now, self._tally.frames, self._tally.payload_bytes
        self._status.show(
            f"link {state}  {self._tally.frames} frames  {frame_rate:.0f} frames/s  "
            f"{byte_rate / 1e6:.2f} MB/s  dropped in {stats['dropped']} out {stats['dropped_out']}  "
            f"corrupt {stats['decode_errors']}  "
            f"gaps {self._tally.gaps(STATUS_STREAMS) or '-'}")

    def _say_states(self) -> None:
        while self._states:
            state, reason = self._states.popleft()
            line = self._state_lines.line(state, reason)
            if line is not None and (state == "busy" or not self._status.enabled):
                self._status.hide()
                print(line, file=sys.stderr, flush=True)

    def finish(self) -> None:
        """Removes the status line, leaving the terminal to the summary."""
        self._status.hide()


def register(subparsers: argparse._SubParsersAction[argparse.ArgumentParser],
             common: argparse.ArgumentParser) -> None:
    """Adds the ``listen`` command."""
    parser = subparsers.add_parser(
        "listen", parents=[common], help="print the frames a serial device receives",
        description="Open a link to the device and print each frame as it arrives. On a terminal "
                    "a status line shows rates, drops, sequence gaps and whether the link is up. "
                    "Stops on Ctrl-C, --count or --seconds, then prints a summary on standard "
                    "error. A device that does not exist yet is waited for; one another program "
                    "holds is taken once it is released.")
    parser.add_argument("path", help="the serial device, e.g. /dev/ttyGS0")
    parser.add_argument("--json", action="store_true",
                        help="one JSON object per frame: stream_id, seq, ts_ns, payload_hex, and rx_ns "
                             "(when it was read: time.time_ns(), nanoseconds since the Unix epoch)")
    parser.add_argument("--save", metavar="FILE",
                        help="also write the frames to FILE, encoded again, as a capture that decode "
                             "reads (valid frames only: segments that failed to decode are not kept)")
    parser.add_argument("--count", type=positive_int, metavar="N", help="stop after N frames")
    parser.add_argument("--seconds", type=positive_float, metavar="S", help="stop after S seconds")
    add_shared_option(parser)
    parser.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    """Listens on the device named on the command line; returns the exit status."""
    path: str = args.path
    count: int | None = args.count
    seconds: float | None = args.seconds
    formatter = frame_formatter(args.json, received=args.json)
    check_device(path)  # a missing device is waited for, and the link says so
    tally = Tally()
    deadline = None if seconds is None else tally.started + seconds
    with ExitStack() as stack:
        # Unbuffered: a write that fails (a full disk) leaves nothing for close to retry.
        save: BinaryIO | None = stack.enter_context(open(args.save, "wb", buffering=0)) if args.save else None
        stop = stack.enter_context(stop_on_signals())
        link = stack.enter_context(Link(path, exclusive=not args.shared))
        monitor = Monitor(link, tally)
        stack.callback(monitor.finish)
        while not stop.is_set() and (count is None or tally.frames < count):
            monitor.tick()
            wait = POLL_SECONDS
            if deadline is not None:
                wait = min(wait, deadline - time.monotonic())
                if wait <= 0:
                    break
            frames = link.frames(wait)
            if count is not None:
                frames = frames[:count - tally.frames]
            tally.add(frames)
            monitor.hide()
            write_frames(sys.stdout, frames, formatter)
            if save is not None and frames:
                try:
                    unsaved = memoryview(b"".join(encode(f.stream_id, f.seq, f.ts_ns, bytes(f.payload)) for f in frames))
                    while unsaved:
                        unsaved = unsaved[save.write(unsaved) or 0:]
                except OSError as error:  # a full disk, say: what was saved before stays readable
                    raise CommandError(f"{args.save}: {error.strerror or error}; listening stopped") from None
        stats = link.stats()
    print(summary(tally, stats), file=sys.stderr)
    return 0


def summary(tally: Tally, stats: dict[str, int | bool]) -> str:
    """What arrived in all and per stream, the rate, and what the link dropped."""
    elapsed = max(time.monotonic() - tally.started, 1e-9)
    lines = [f"listen: {counted(tally.frames, 'frame')} in {elapsed:.1f} s "
             f"({tally.frames / elapsed:.1f} frames/s, {tally.payload_bytes / elapsed / 1e6:.2f} MB/s); "
             f"dropped {stats['dropped']} in, {stats['dropped_out']} out; "
             f"{counted(int(stats['decode_errors']), 'corrupt segment')}"]
    lines += [f"  stream {stream}: {counted(streams.frames, 'frame')}, {counted(streams.gaps, 'gap')}"
              for stream, streams in sorted(tally.streams.items())]
    return "\n".join(lines)
