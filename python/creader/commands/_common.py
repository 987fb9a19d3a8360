"""What the commands share: failures, argument types, device checks, signals."""

from __future__ import annotations

import argparse
import os
import signal
import stat
import threading
from collections.abc import Iterator
from contextlib import contextmanager
from importlib import metadata
from types import FrameType

from .. import _native

UINT32_MAX = 0xFFFFFFFF


def package_version() -> str:
    """The installed package's version, or "unknown" when run from a source tree."""
    try:
        return metadata.version("zentha-creader")
    except metadata.PackageNotFoundError:
        return "unknown"


class CommandError(Exception):
    """An expected failure, shown as one line on standard error (exit status 1)."""


class UsageError(CommandError):
    """Arguments that parse but do not fit together (exit status 2)."""


def positive_int(text: str) -> int:
    """An argument type: a whole number of at least 1."""
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {value}")
    return value


def uint32(text: str) -> int:
    """An argument type: a whole number from 0 to 2**32 - 1 (stream ids, sequence numbers)."""
    value = int(text, 0)
    if not 0 <= value <= UINT32_MAX:
        raise argparse.ArgumentTypeError(f"must be from 0 to {UINT32_MAX}, not {value}")
    return value


def stream_list(text: str) -> set[int]:
    """An argument type: stream ids separated by commas (``1,4``)."""
    return {uint32(part) for part in text.split(",")}


def positive_float(text: str) -> float:
    """An argument type: a finite number above 0 (seconds, rates)."""
    value = float(text)
    if not 0 < value < float("inf"):
        raise argparse.ArgumentTypeError(f"must be a number above 0, not {text}")
    return value


def add_shared_option(parser: argparse.ArgumentParser) -> None:
    """Adds ``--shared``: open the device without taking it for this command alone."""
    parser.add_argument("--shared", action="store_true",
                        help="share the device with other programs instead of taking it exclusively "
                             "(both then read from it, and each gets only part of what arrives)")


def check_device(path: str) -> bool:
    """True when ``path`` is a device the link can use, False when it does not exist yet.

    Raises CommandError for what a link would refuse or fail to open forever
    (a regular file, a directory, a FIFO, /dev/null, the console, a device
    without read and write permission),
    so that mistake is one clear line instead of a link that never comes up.
    A USB selector (``usb:VID:PID[:SERIAL]``) is checked as the device it
    names now; a malformed one is a ``UsageError``.
    """
    if path.startswith("usb:"):
        try:
            node = _native.locate(path)
        except ValueError as error:
            raise UsageError(str(error)) from None
        if not node:
            return False
        path = node
    try:
        mode = os.stat(path).st_mode
    except FileNotFoundError:
        return False
    refusal = _native.device_refusal(os.fsencode(path))
    if refusal:
        raise CommandError(f"{path}: {refusal}")
    if not os.access(path, os.R_OK | os.W_OK):
        raise CommandError(f"{path}: permission denied (needs read and write access)")
    return True


@contextmanager
def stop_on_signals() -> Iterator[threading.Event]:
    """An event set by the first Ctrl-C or SIGTERM, so a loop can finish cleanly.

    The first signal also restores the previous handlers, so a second Ctrl-C
    interrupts a shutdown that hangs.
    """
    stop = threading.Event()
    watched = (signal.SIGINT, signal.SIGTERM)
    previous = {signum: signal.getsignal(signum) for signum in watched}

    def restore() -> None:
        for signum, handler in previous.items():
            signal.signal(signum, handler)

    def request_stop(signum: int, frame: FrameType | None) -> None:
        stop.set()
        restore()

    for signum in watched:
        signal.signal(signum, request_stop)
    try:
        yield stop
    finally:
        restore()
