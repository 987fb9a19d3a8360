"""``creader send``: send payloads as frames, paced so that none is dropped unseen."""

from __future__ import annotations

import argparse
import logging
import os
import sys
import threading
import time
from collections.abc import Iterable, Iterator
from dataclasses import dataclass
from pathlib import Path

from ..link import Link
from ._common import (CommandError, UsageError, add_shared_option, check_device, positive_float, positive_int,
                      uint32)
from ._output import counted

logger = logging.getLogger("creader.cli")

# Frames queued between two flushes: well under the 512 the link holds
# outbound, so a burst never evicts frames that were not yet written.
FLUSH_EVERY = 64
DEFAULT_TIMEOUT_SECONDS = 5.0


def register(subparsers: argparse._SubParsersAction[argparse.ArgumentParser],
             common: argparse.ArgumentParser) -> None:
    """Adds the ``send`` command."""
    parser = subparsers.add_parser(
        "send", parents=[common], help="send payloads to a serial device",
        description="Send each payload as one frame: the PAYLOAD arguments, the lines of "
                    "standard input (PAYLOAD -, each line without its newline) or whole files "
                    "(--file). Exits with status 1 when the device does not take the frames "
                    "within --timeout or the link dropped any of them.")
    parser.add_argument("path", help="the serial device, e.g. /dev/ttyGS0")
    parser.add_argument("payloads", nargs="*", metavar="PAYLOAD", help="a payload, or - for lines of standard input")
    parser.add_argument("--file", action="append", default=[], type=Path, metavar="FILE",
                        help="send the contents of FILE as one payload (may be repeated)")
    parser.add_argument("--stream", type=uint32, default=0, metavar="ID", help="stream id (default 0)")
    parser.add_argument("--seq", type=uint32, metavar="N",
                        help="sequence number of the first frame (default: 0, counting up per stream)")
    parser.add_argument("--rate", type=positive_float, metavar="HZ", help="at most this many frames per second")
    parser.add_argument("--count", type=positive_int, default=1, metavar="N",
                        help="send the payloads N times over (default 1)")
    parser.add_argument("--timeout", type=positive_float, default=DEFAULT_TIMEOUT_SECONDS, metavar="S",
                        help=f"how long the device may take to accept queued frames (default {DEFAULT_TIMEOUT_SECONDS:g} s)")
    add_shared_option(parser)
    parser.set_defaults(run=run)


def payloads_from(args: argparse.Namespace) -> Iterator[bytes]:
    """The payloads to send, in order; standard input is read lazily, line by line."""
    arguments: list[str] = args.payloads
    files: list[Path] = args.file
    count: int = args.count
    if bool(arguments) == bool(files):
        raise UsageError("give either PAYLOAD arguments (or -) or --file")
    if "-" in arguments:
        if len(arguments) > 1 or count > 1:
            raise UsageError("- (standard input) cannot be combined with other payloads or --count")
        return (line.removesuffix(b"\n") for line in sys.stdin.buffer)
    # Files are read before anything is sent, so a missing one sends nothing.
    once = [path.read_bytes() for path in files] or [os.fsencode(text) for text in arguments]
    return (payload for _ in range(count) for payload in once)


def run(args: argparse.Namespace) -> int:
    """Sends the payloads given on the command line; returns the exit status."""
    path: str = args.path
    timeout: float = args.timeout
    payloads = payloads_from(args)
    if not check_device(path):
        raise CommandError(f"{path}: no such device")
    with Link(path, exclusive=not args.shared) as link:
        progress = Progress()
        try:
            send_paced(link, payloads, args.stream, args.seq, args.rate, timeout, progress)
        except KeyboardInterrupt:
            # What is still queued is given up at once, not lingered over.
            unwritten = int(link.stats()["pending_out"])
            link.stop()
            print(f"send: interrupted; sent {counted(progress.sent, 'frame')}, {unwritten} of them not written",
                  file=sys.stderr)
            raise
        sent = progress.sent
    dropped = int(link.stats()["dropped_out"])
    if dropped:
        raise CommandError(f"the link dropped {dropped} of {counted(sent, 'frame')} before writing them")
    logger.info("sent %s to %s", counted(sent, "frame"), path)
    return 0


@dataclass
class Progress:
    """Frames sent so far, readable after an interruption."""

    sent: int = 0


def send_paced(link: Link, payloads: Iterable[bytes], stream: int, first_seq: int | None,
               rate: float | None, timeout: float, progress: Progress | None = None) -> int:
    """Sends every payload, at most ``rate`` per second, flushing every so often; returns the count."""
    progress = progress or Progress()
    started = time.monotonic()
    for payload in payloads:
        if rate is not None:
            time.sleep(max(0.0, started + progress.sent / rate - time.monotonic()))
        # Only the first frame names its sequence number; the link counts on from it.
        try:
            link.send(payload, stream_id=stream, seq=first_seq if progress.sent == 0 else None)
        except ValueError as error:  # a frame no receiver would accept
            raise CommandError(f"payload {progress.sent + 1} ({counted(len(payload), 'byte')}): {error}") from None
        progress.sent += 1
        if progress.sent % FLUSH_EVERY == 0:
            flush(link, timeout)
    flush(link, timeout)
    return progress.sent


# A wait for the device is cut into slices this long, so that Ctrl-C (or
# ``stop``) ends it at once rather than after the whole timeout.
_FLUSH_SLICE_SECONDS = 0.05


def flush(link: Link, timeout: float, stop: threading.Event | None = None) -> None:
    """Waits for the device to take every queued frame; CommandError after ``timeout`` seconds.

    Frames the link dropped meanwhile end the wait too; ``run`` reports them.
    Setting ``stop`` ends the wait within a few tens of milliseconds.
    """
    deadline = time.monotonic() + timeout
    dropped = link.stats()["dropped_out"]
    while not link.flush(min(_FLUSH_SLICE_SECONDS, max(0.0, deadline - time.monotonic()))):
        if (stop is not None and stop.is_set()) or link.stats()["dropped_out"] != dropped:
            return
        if time.monotonic() >= deadline:
            stalled(link, timeout)
            return


def stalled(link: Link, timeout: float) -> None:
    """Raises CommandError saying why the device has not taken the frames queued for ``timeout`` seconds."""
    stats = link.stats()
    pending = int(stats["pending_out"])
    if pending and stats["busy"]:
        raise CommandError(f"{link.path}: in use by another program, so {counted(pending, 'frame')} "
                           f"could not be sent within {timeout:g} s (--shared sends beside it)")
    if pending and not stats["link_up"]:
        raise CommandError(f"{link.path}: not open (it went away or cannot be opened), so "
                           f"{counted(pending, 'frame')} could not be sent within {timeout:g} s")
    if pending:
        raise CommandError(f"{link.path}: {counted(pending, 'frame')} still unwritten after {timeout:g} s "
                           "(is the other end reading?)")
