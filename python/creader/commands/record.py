"""``creader record``: write what a link receives, and what happens to it, to a recording."""

from __future__ import annotations

import argparse
import os
import sys
import time
from collections import deque
from contextlib import ExitStack

from .._recording import Recorder
from ._common import (CommandError, add_shared_option, check_device, positive_float, positive_int,
                      stop_on_signals, stream_list)
from ._output import StatusLine, counted
from ._remote_link import is_remote, open_link

# Bounds how long a signal, a deadline or a status refresh waits for a frame.
POLL_SECONDS = 0.1
STATUS_SECONDS = 0.25
# The link's counters that become events of the same name when they grow.
COUNTED_EVENTS = ("decode_errors", "dropped", "dropped_out")
_SIZE_SUFFIXES = {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30}


def byte_size(text: str) -> int:
    """An argument type: a number of bytes, with an optional K, M or G (powers of 1024)."""
    number, suffix = (text[:-1], text[-1].upper()) if text[-1:].isalpha() else (text, "")
    if suffix not in _SIZE_SUFFIXES or not number.isdigit() or int(number) < 1:
        raise argparse.ArgumentTypeError(f"must be a size such as 500000, 64K, 100M or 2G, not {text}")
    return int(number) * _SIZE_SUFFIXES[suffix]


def register(subparsers: argparse._SubParsersAction[argparse.ArgumentParser],
             common: argparse.ArgumentParser) -> None:
    """Adds the ``record`` command."""
    parser = subparsers.add_parser(
        "record", parents=[common], help="record the frames a serial device receives to a file",
        description="Open a link to the device and write every frame it receives, with the time it "
                    "arrived, and the link's events (up, down, reopen, corrupt segments, drops) to a "
                    "recording: MCAP, or pcapng for Wireshark when the file ends in .pcapng. On a "
                    "terminal a status line shows frames, bytes, rate, file size and drops. Stops on "
                    "Ctrl-C, --count or --seconds and prints a summary on standard output.")
    parser.add_argument("path", help="the serial device, e.g. /dev/ttyGS0")
    parser.add_argument("-o", "--output", required=True, metavar="FILE", help="the recording (.mcap or .pcapng)")
    parser.add_argument("--count", type=positive_int, metavar="N", help="stop after N frames")
    parser.add_argument("--seconds", type=positive_float, metavar="S", help="stop after S seconds")
    parser.add_argument("--streams", type=stream_list, metavar="IDS", help="record only these streams, e.g. 1,4")
    parser.add_argument("--split-size", type=byte_size, metavar="SIZE",
                        help="start a new file once one holds SIZE bytes (64K, 100M, 2G)")
    parser.add_argument("--split-seconds", type=positive_float, metavar="S",
                        help="start a new file once one has been open S seconds")
    parser.add_argument("--force", action="store_true", help="overwrite a recording that exists")
    add_shared_option(parser)
    parser.set_defaults(run=run)


class Status:
    """The status line on a terminal; changes of the link's state on standard error otherwise."""

    def __init__(self, path: str) -> None:
        self._path = path
        self._line = StatusLine(sys.stderr)
        self._due = 0.0
        self._last = (time.monotonic(), 0)

    def state(self, state: str) -> None:
        if not self._line.enabled:
            print(f"record: link {state} on {self._path}", file=sys.stderr, flush=True)

    def tick(self, recorder: Recorder, payload_bytes: int, stats: dict[str, int | bool]) -> None:
        now = time.monotonic()
        if now < self._due or not self._line.enabled:
            return
        self._due = now + STATUS_SECONDS
        then, frames_then = self._last
        self._last = (now, recorder.frames)
        rate = (recorder.frames - frames_then) / max(now - then, 1e-9)
        self._line.show(
            f"link {'up' if stats['link_up'] else 'down'}  {recorder.frames} frames  "
            f"{payload_bytes / 1e6:.2f} MB  {rate:.0f} frames/s  file {recorder.size() / 1e6:.2f} MB  "
            f"dropped in {stats['dropped']} out {stats['dropped_out']}  corrupt {stats['decode_errors']}")

    def finish(self) -> None:
        self._line.hide()


def run(args: argparse.Namespace) -> int:
    """Records from the device named on the command line; returns the exit status."""
    path: str = args.path
    count: int | None = args.count
    streams: set[int] | None = args.streams
    if not is_remote(path):
        check_device(path)
    started = time.monotonic()
    deadline = None if args.seconds is None else started + args.seconds
    payload_bytes = 0
    states: deque[tuple[str, str]] = deque()  # appended by the link's dispatch thread
    status = Status(path)
    with ExitStack() as stack:
        try:
            recorder = stack.enter_context(Recorder(args.output, split_size=args.split_size,
                                                    split_seconds=args.split_seconds, overwrite=args.force))
        except FileExistsError:
            raise CommandError(f"{args.output} exists; --force overwrites it") from None
        stop = stack.enter_context(stop_on_signals())
        link = stack.enter_context(open_link(path, exclusive=not args.shared))
        link.on_state(lambda state, reason: states.append((state, reason)))
        stack.callback(status.finish)
        counted_before = dict.fromkeys(COUNTED_EVENTS, 0)
        try:
            while not stop.is_set() and (count is None or recorder.frames < count):
                wait = POLL_SECONDS
                if deadline is not None:
                    wait = min(wait, deadline - time.monotonic())
                    if wait <= 0:
                        break
                frames = link.frames(wait)
                if streams is not None:
                    frames = [frame for frame in frames if frame.stream_id in streams]
                if count is not None:
                    frames = frames[:count - recorder.frames]
                recorder.write_all(frames)
                payload_bytes += sum(frame.payload.nbytes for frame in frames)
                while states:
                    state, reason = states.popleft()
                    recorder.event("reopen" if state == "up" and "reopen" in reason else state, reason)
                    status.state(state)
                stats = link.stats()
                for kind in COUNTED_EVENTS:
                    grown = int(stats[kind]) - counted_before[kind]
                    if grown > 0:
                        recorder.event(kind, count=grown)
                        counted_before[kind] += grown
                recorder.tick()
                status.tick(recorder, payload_bytes, stats)
        except OSError as error:  # a full disk, say: the file is readable up to here
            name = os.fsdecode(error.filename) if error.filename is not None else recorder.path
            raise CommandError(f"{name}: {error.strerror or error}; recording stopped") from None
        stats = link.stats()
    elapsed = max(time.monotonic() - started, 1e-9)
    files = recorder.paths
    print(f"record: {counted(recorder.frames, 'frame')} ({payload_bytes / 1e6:.2f} MB of payload) in "
          f"{elapsed:.1f} s ({recorder.frames / elapsed:.1f} frames/s) to "
          f"{files[0] if len(files) == 1 else f'{len(files)} files, {files[0]} to {files[-1]}'} "
          f"({sum(os.path.getsize(f) for f in files) / 1e6:.2f} MB); dropped {stats['dropped']} in, "
          f"{stats['dropped_out']} out; {counted(int(stats['decode_errors']), 'corrupt segment')}")
    return 0
