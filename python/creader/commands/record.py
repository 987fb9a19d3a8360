"""``creader record``: write what a link receives, and what happens to it, to a recording."""

from __future__ import annotations

import argparse
import os
import sys
import time
from collections import deque
from contextlib import ExitStack

from .._recording import Recorder
from ..link import Link
from ._common import (CommandError, UsageError, add_shared_option, check_device, positive_float,
                      positive_int, stop_on_signals, stream_list)
from ._output import StateLines, StatusLine, counted
from ._remote_link import LinkLike, is_remote, open_link

# Bounds how long a signal, a deadline or a status refresh waits for a frame.
POLL_SECONDS = 0.1
STATUS_SECONDS = 0.25
# A remote link's counters that become events of the same name when they grow.
COUNTED_EVENTS = ("decode_errors", "dropped", "dropped_out")
# Frames that may wait for the disk by default: five seconds at 200,000 frames/s.
DEFAULT_MAX_DEPTH = 1_000_000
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
                    "arrived, and the link's events (up, down, reopen, corrupt segments with their bytes, "
                    "drops) to a recording: MCAP, or pcapng for Wireshark when the file ends in .pcapng; "
                    "'-o -' writes MCAP to standard output. Frames are written natively, off the "
                    "interpreter, by a thread of the recorder's own. On a terminal a status line shows "
                    "frames, bytes, rate, file size and drops. Stops on Ctrl-C, --count or --seconds and "
                    "prints a summary (on standard error when the recording goes to standard output); "
                    "exits 1 when frames were lost.")
    parser.add_argument("path", help="the serial device, e.g. /dev/ttyGS0")
    parser.add_argument("-o", "--output", required=True, metavar="FILE",
                        help="the recording (.mcap or .pcapng; - for standard output)")
    parser.add_argument("--count", type=positive_int, metavar="N", help="stop after N frames")
    parser.add_argument("--seconds", type=positive_float, metavar="S", help="stop after S seconds")
    parser.add_argument("--streams", type=stream_list, metavar="IDS", help="record only these streams, e.g. 1,4")
    parser.add_argument("--split-size", type=byte_size, metavar="SIZE",
                        help="start a new file once one holds SIZE bytes on disk (64K, 100M, 2G)")
    parser.add_argument("--split-seconds", type=positive_float, metavar="S",
                        help="start a new file once one has been open S seconds")
    parser.add_argument("--max-depth", type=positive_int, metavar="N", default=DEFAULT_MAX_DEPTH,
                        help="at most N received frames wait for the disk; more are lost and "
                             f"counted (default {DEFAULT_MAX_DEPTH:,})")
    parser.add_argument("--force", action="store_true",
                        help="replace a recording that exists (and an earlier split recording's files)")
    parser.add_argument("--message-indexes", action="store_true",
                        help="MCAP: also write Message Index records (16 bytes a frame, uncompressed) for "
                             "tools that seek by them; every reader reads the file whole without")
    add_shared_option(parser)
    parser.set_defaults(run=run)


class Status:
    """The status line on a terminal; changes of the link's state on standard error otherwise."""

    def __init__(self, path: str) -> None:
        self._path = path
        self._state_lines = StateLines("record", path)
        self._line = StatusLine(sys.stderr)
        self._due = 0.0
        self._last = (time.monotonic(), 0)

    def state(self, state: str, reason: str) -> None:
        line = self._state_lines.line(state, reason)
        if line is not None and not self._line.enabled:
            print(line, file=sys.stderr, flush=True)

    def tick(self, recorder: Recorder, stats: dict[str, int | bool]) -> None:
        now = time.monotonic()
        if now < self._due or not self._line.enabled:
            return
        self._due = now + STATUS_SECONDS
        frames = recorder.frames
        then, frames_then = self._last
        self._last = (now, frames)
        rate = (frames - frames_then) / max(now - then, 1e-9)
        self._line.show(
            f"link {'up' if stats['link_up'] else 'down'}  {frames} frames  "
            f"{int(stats['bytes_in']) / 1e6:.2f} MB in  {rate:.0f} frames/s  file {recorder.size() / 1e6:.2f} MB  "
            f"lost {recorder.dropped + int(stats['dropped'])}  corrupt {stats['decode_errors']}")

    def finish(self) -> None:
        self._line.hide()


class RemoteFeed:
    """Writes what a remote link hands this process: its frames in batches, and
    its changes of state and growing counters as events."""

    def __init__(self, link: LinkLike, recorder: Recorder, streams: set[int] | None, count: int | None,
                 status: Status) -> None:
        self._link = link
        self._recorder = recorder
        self._streams = streams
        self._count = count
        self._status = status
        self._states: deque[tuple[str, str]] = deque()  # appended by the link's dispatch thread
        self._counted = dict.fromkeys(COUNTED_EVENTS, 0)

    def on_state(self, state: str, reason: str) -> None:
        self._states.append((state, reason))

    def step(self, wait: float) -> None:
        """Waits up to ``wait`` seconds for frames and writes what came."""
        frames = self._link.frames(wait)
        if self._streams is not None:
            frames = [frame for frame in frames if frame.stream_id in self._streams]
        if self._count is not None:
            frames = frames[:self._count - self._recorder.frames]
        self._recorder.write_all(frames)
        while self._states:
            state, reason = self._states.popleft()
            self._recorder.event("reopen" if state == "up" and "reopen" in reason else state, reason)
            self._status.state(state, reason)
        stats = self._link.stats()
        for kind in COUNTED_EVENTS:
            grown = int(stats[kind]) - self._counted[kind]
            if grown > 0:
                self._recorder.event(kind, count=grown)
                self._counted[kind] += grown


def _open_recorder(args: argparse.Namespace) -> Recorder:
    try:
        return Recorder(args.output, split_size=args.split_size, split_seconds=args.split_seconds,
                        overwrite=args.force, streams=args.streams, max_depth=args.max_depth, limit=args.count,
                        message_indexes=args.message_indexes)
    except ValueError as error:
        raise UsageError(str(error)) from None
    except FileExistsError as error:
        raise CommandError(f"{error.filename} exists; --force overwrites it") from None
    except OSError as error:
        raise CommandError(f"{error.filename or args.output}: {error.strerror or error}") from None


def run(args: argparse.Namespace) -> int:
    """Records from the device named on the command line; returns the exit status."""
    path: str = args.path
    count: int | None = args.count
    if not is_remote(path):
        check_device(path)
    started = time.monotonic()
    deadline = None if args.seconds is None else started + args.seconds
    status = Status(path)
    # The recording may be standard output: everything said goes to standard error then.
    said = sys.stderr if args.output == "-" else sys.stdout
    with ExitStack() as stack:
        recorder = stack.enter_context(_open_recorder(args))
        stop = stack.enter_context(stop_on_signals())
        link: LinkLike
        native_link: Link | None = None
        feed: RemoteFeed | None = None
        if is_remote(path):  # its frames reach this process as Python objects: written in batches
            link = stack.enter_context(open_link(path, exclusive=not args.shared))
            feed = RemoteFeed(link, recorder, args.streams, count, status)
        else:  # the recorder takes every frame natively; the link's own inbox stays empty
            native_link = Link(path, exclusive=not args.shared)
            recorder.record_link(native_link)
            link = stack.enter_context(native_link)
        link.on_state(status.state if feed is None else feed.on_state)
        stack.callback(status.finish)
        try:
            while not stop.is_set() and (count is None or recorder.frames < count):
                wait = POLL_SECONDS
                if deadline is not None:
                    wait = min(wait, deadline - time.monotonic())
                    if wait <= 0:
                        break
                if feed is None:
                    stop.wait(wait)
                else:
                    feed.step(wait)
                recorder.tick()
                status.tick(recorder, link.stats())
            stats = link.stats()
            if native_link is not None:
                native_link.stop()  # nothing more arrives: the recording can be finished
            recorder.close()
        except OSError as error:  # a full disk, say: the file is readable up to here
            name = os.fsdecode(error.filename) if error.filename is not None else recorder.path
            raise CommandError(f"{name}: {error.strerror or error}; recording stopped") from None
    elapsed = max(time.monotonic() - started, 1e-9)
    files = recorder.paths
    where = "standard output" if args.output == "-" else (
        files[0] if len(files) == 1 else f"{len(files)} files, {files[0]} to {files[-1]}")
    lost = recorder.dropped + int(stats["dropped"])
    print(f"record: {counted(recorder.frames, 'frame')} ({int(stats['bytes_in']) / 1e6:.2f} MB received) in "
          f"{elapsed:.1f} s ({recorder.frames / elapsed:.1f} frames/s) to {where} "
          f"({recorder.bytes_written() / 1e6:.2f} MB); lost {lost}; "
          f"{counted(int(stats['decode_errors']), 'corrupt segment')}", file=said, flush=True)
    if lost:
        print(f"creader record: lost {counted(lost, 'frame')}: more than --max-depth {args.max_depth:,} "
              "waited for the disk (the recording says where, as dropped events)", file=sys.stderr)
        return 1
    return 0
