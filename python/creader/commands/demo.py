"""``creader demo``: two links talking over pseudo-terminals, no hardware needed."""

from __future__ import annotations

import argparse
import math
import struct
import sys
import threading
import time

from .._native import Frame
from ..link import Link
from ._common import CommandError, add_shared_option, positive_float, stop_on_signals
from ._output import StatusLine
from ._pty_bridge import PtyBridge

STREAMS = (1, 2, 3)
# Zeros inside so that the stuffing is exercised, not only the plain case.
FILLER = bytes(range(56))
# Frames sent but not yet taken by the receiving thread, per direction: far
# below the 4096 a link keeps for Python, so no frame can be dropped inbound.
WINDOW = 1024
# Frames between flushes: below the 512 a link keeps outbound.
BURST = 64
FLUSH_SECONDS = 5.0
# How long frames still in flight at the end may take to arrive.
DRAIN_SECONDS = 5.0
LINK_UP_SECONDS = 5.0
POLL_SECONDS = 0.05
PROGRESS_SECONDS = 0.25


def demo_payload(stream: int, seq: int) -> bytes:
    """The payload of frame ``seq`` on ``stream``: the receiver can tell it was not altered."""
    return struct.pack("<II", stream, seq) + FILLER


class Delivery:
    """Frames sent one way and those received, checked: each exactly once, in order, unaltered."""

    def __init__(self) -> None:
        self.sent = dict.fromkeys(STREAMS, 0)  # next sequence number to send, per stream
        self.expected = dict.fromkeys(STREAMS, 0)  # next sequence number due, per stream
        self.total_sent = 0
        self.received = 0
        self.skipped = 0  # frames a later one on the same stream overtook: lost
        self.faults = 0  # frames repeated, reordered, on an unknown stream or altered
        self.latencies_ns: list[int] = []

    def next_frame(self) -> tuple[int, int, bytes]:
        """Stream, sequence number and payload of the next frame, taking the streams in turn."""
        stream = STREAMS[self.total_sent % len(STREAMS)]
        seq = self.sent[stream]
        self.sent[stream] = seq + 1
        self.total_sent += 1
        return stream, seq, demo_payload(stream, seq)

    def receive(self, frame: Frame, now_ns: int) -> None:
        """Checks one received frame against what is due on its stream."""
        self.latencies_ns.append(now_ns - frame.ts_ns)
        self.received += 1
        due = self.expected.get(frame.stream_id)
        if (due is None or not due <= frame.seq < self.sent[frame.stream_id]
                or bytes(frame.payload) != demo_payload(frame.stream_id, frame.seq)):
            self.faults += 1
            return
        self.skipped += frame.seq - due
        self.expected[frame.stream_id] = frame.seq + 1

    def in_flight(self) -> int:
        """Frames sent and not received yet (lost ones included)."""
        return self.total_sent - self.received

    def outstanding(self) -> int:
        """Frames sent after the last one received, per stream: still on their way, or lost."""
        return sum(self.sent[stream] - self.expected[stream] for stream in STREAMS)

    def missing(self) -> int:
        """Frames that did not arrive: skipped over by a later one, or still outstanding."""
        return self.skipped + self.outstanding()

    def lossless(self) -> bool:
        """True when every frame sent arrived exactly once, in order and unaltered."""
        return not self.faults and not self.missing()


class Direction:
    """One link sending to the other, with the delivery checked."""

    def __init__(self, name: str, sender: Link, receiver: Link) -> None:
        self.name = name
        self.sender = sender
        self.receiver = receiver
        self.delivery = Delivery()

    def send_burst(self, count: int) -> None:
        """Queues ``count`` frames."""
        for _ in range(count):
            stream, seq, payload = self.delivery.next_frame()
            self.sender.send(payload, stream_id=stream, seq=seq)

    def receive_until(self, stop: threading.Event) -> None:
        """Takes frames until ``stop`` is set (a thread's target)."""
        while not stop.is_set():
            for frame in self.receiver.frames(POLL_SECONDS):
                self.delivery.receive(frame, time.time_ns())

    def report(self) -> str:
        """One line for the summary."""
        delivery = self.delivery
        return (f"  {self.name}: sent {delivery.total_sent}, received {delivery.received}, "
                f"missing {delivery.missing()}, repeated, reordered or altered {delivery.faults}")


def register(subparsers: argparse._SubParsersAction[argparse.ArgumentParser],
             common: argparse.ArgumentParser) -> None:
    """Adds the ``demo`` command."""
    parser = subparsers.add_parser(
        "demo", parents=[common], help="run two links against each other, without hardware",
        description="Join two pseudo-terminals back to back, open a link on each and send "
                    f"frames on {len(STREAMS)} streams both ways, paced so that nothing is lost. "
                    "Prints a summary (frames, drops, rate, latency) and exits with status 0 "
                    "only when every frame arrived exactly once and in order.")
    parser.add_argument("--seconds", type=positive_float, default=3.0, metavar="S",
                        help="how long to send (default 3)")
    add_shared_option(parser)
    parser.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    """Runs the demo; exit status 0 when nothing was lost."""
    seconds: float = args.seconds
    with stop_on_signals() as stop, PtyBridge() as bridge, \
            Link(bridge.paths[0], exclusive=not args.shared) as first, \
            Link(bridge.paths[1], exclusive=not args.shared) as second:
        wait_for_links(first, second)
        directions = (Direction("a -> b", first, second), Direction("b -> a", second, first))
        started = time.monotonic()
        exchange(directions, started + seconds, stop)
        elapsed = time.monotonic() - started
        stats = {"dropped": 0, "dropped_out": 0}
        for link in (first, second):
            link_stats = link.stats()
            for key in stats:
                stats[key] += int(link_stats[key])
    print(summary(directions, elapsed, stats))
    if stats["dropped"] or stats["dropped_out"] or not all(d.delivery.lossless() for d in directions):
        raise CommandError("frames were lost, repeated or reordered (see the summary)")
    return 0


def wait_for_links(*links: Link) -> None:
    """Returns when every link has its device open."""
    deadline = time.monotonic() + LINK_UP_SECONDS
    while not all(link.stats()["link_up"] for link in links):
        if time.monotonic() > deadline:
            raise CommandError(f"the links did not come up within {LINK_UP_SECONDS:g} s")
        time.sleep(0.01)


def exchange(directions: tuple[Direction, ...], deadline: float, stop: threading.Event) -> None:
    """Sends both ways until ``deadline`` (or a stop request), then lets the last frames arrive."""
    receiving = threading.Event()
    receivers = [threading.Thread(target=d.receive_until, args=(receiving,), name=f"creader-demo {d.name}")
                 for d in directions]
    for thread in receivers:
        thread.start()
    progress = Progress(directions, deadline)
    try:
        while time.monotonic() < deadline and not stop.is_set():
            progress.tick()
            room = [min(BURST, WINDOW - d.delivery.in_flight()) for d in directions]
            for direction, count in zip(directions, room):
                direction.send_burst(max(0, count))
            for direction in directions:
                if not direction.sender.flush(FLUSH_SECONDS):
                    raise CommandError(f"{direction.name}: frames still unwritten after {FLUSH_SECONDS:g} s")
            if max(room) <= 0:
                time.sleep(0.001)  # the receivers are behind; let them catch up
        drain_deadline = time.monotonic() + DRAIN_SECONDS
        while any(d.delivery.outstanding() for d in directions) and time.monotonic() < drain_deadline:
            time.sleep(0.01)
    finally:
        receiving.set()
        for thread in receivers:
            thread.join()
        progress.finish()


class Progress:
    """The live line on a terminal: time, frames sent and received, rate."""

    def __init__(self, directions: tuple[Direction, ...], deadline: float) -> None:
        self._directions = directions
        self._deadline = deadline
        self._status = StatusLine(sys.stderr)
        self._started = time.monotonic()
        self._due = 0.0

    def tick(self) -> None:
        """Redraws the line a few times a second."""
        now = time.monotonic()
        if now < self._due:
            return
        self._due = now + PROGRESS_SECONDS
        elapsed = now - self._started
        received = sum(d.delivery.received for d in self._directions)
        self._status.show(
            f"demo: {elapsed:.1f}/{self._deadline - self._started:.1f} s  "
            f"sent {sum(d.delivery.total_sent for d in self._directions)}  received {received}  "
            f"{received / max(elapsed, 1e-9):.0f} frames/s")

    def finish(self) -> None:
        """Removes the line before the summary."""
        self._status.hide()


def percentile(sorted_values: list[int], fraction: float) -> int:
    """The nearest-rank percentile of a sorted, non-empty list."""
    return sorted_values[max(0, math.ceil(fraction * len(sorted_values)) - 1)]


def summary(directions: tuple[Direction, ...], elapsed: float, stats: dict[str, int]) -> str:
    """Frames each way, drops, rate and latency."""
    received = sum(d.delivery.received for d in directions)
    latencies = sorted(latency for d in directions for latency in d.delivery.latencies_ns)
    lines = [f"demo: {len(STREAMS)} streams each way for {elapsed:.1f} s"]
    lines += [d.report() for d in directions]
    lines.append(f"  dropped {stats['dropped']} in, {stats['dropped_out']} out; "
                 f"{received / max(elapsed, 1e-9):.0f} frames/s")
    if latencies:
        lines.append(f"  latency p50 {percentile(latencies, 0.50) / 1000:.0f} us, "
                     f"p99 {percentile(latencies, 0.99) / 1000:.0f} us")
    return "\n".join(lines)
