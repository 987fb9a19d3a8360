"""Recordings of what crossed a link: written by ``Recorder``, read by ``read_recording``."""

from __future__ import annotations

import contextlib
import functools
import logging
import os
import re
import signal
import sys
import threading
import time
import typing
from collections.abc import Callable, Iterable, Iterator
from types import FrameType, TracebackType
from typing import BinaryIO, Concatenate, Literal, ParamSpec, Protocol, TypeVar, overload

from ._native import Frame
from ._pcapng import PcapngWriter, read_pcapng
from ._record_types import Event, RecordingError

logger = logging.getLogger(__name__)

# A frame waits at most this long in memory before it is handed to the
# system, so a crash loses at most this much of a slow link's traffic.
FLUSH_SECONDS = 1.0

_MCAP_MAGIC = b"\x89MCAP0\r\n"
_PCAPNG_MAGIC = b"\x0a\x0d\x0d\x0a"


class _FileWriter(Protocol):
    def write_frame(self, frame: Frame) -> None: ...
    def write_event(self, event: Event) -> None: ...
    def size(self) -> int: ...
    def flush(self) -> None: ...
    def finish(self) -> None: ...


def _application() -> str:
    from importlib import metadata

    try:
        return f"creader {metadata.version('zentha-creader')}"
    except metadata.PackageNotFoundError:  # run from a source tree, not installed
        return "creader"


def _is_pcapng(path: str) -> bool:
    return path.lower().endswith(".pcapng")


_P = ParamSpec("_P")
_R = TypeVar("_R")


def _holding_ctrl_c(method: Callable[Concatenate[Recorder, _P], _R]) -> Callable[Concatenate[Recorder, _P], _R]:
    """Runs a Recorder method with Ctrl-C held back until it returns.

    A KeyboardInterrupt raised inside the writer's bookkeeping left MCAP
    statistics counting a message never written, or a file that could not be
    finished; held back, it lands between frames instead.
    """

    def holding(self: Recorder, /, *args: _P.args, **kwargs: _P.kwargs) -> _R:
        if self._busy:  # called by another held method
            return method(self, *args, **kwargs)
        self._busy = True
        try:
            result = method(self, *args, **kwargs)
        finally:
            self._busy = False
        if self._interrupted:
            self._interrupted = False
            raise KeyboardInterrupt
        return result

    functools.update_wrapper(holding, method)  # its name and docstring, for help()
    return holding


class Recorder:
    """Writes frames and link events to a recording file; a context manager.

    The format follows the extension: ``.pcapng`` for Wireshark and tshark,
    MCAP for anything else (``.mcap``). Frames are written with their
    ``rx_ns`` as the time they arrived, which must not be negative. A
    recording is readable up to what was handed to the system if the process
    dies: an MCAP file up to its last complete chunk (finished every 1 MiB
    and, on ``write``, ``event`` or ``tick``, once a second), a pcapng file
    up to its last whole packet. Leaving ``with``, even by an exception such
    as Ctrl-C's ``KeyboardInterrupt``, finishes the file; inside ``with`` (in
    the main thread, with Python's own Ctrl-C handling) Ctrl-C is held back
    while a frame or event is being written, so it never leaves one half
    recorded. An existing file is
    not overwritten unless ``overwrite`` is true.

    With ``split_size`` (bytes) or ``split_seconds`` the recording goes to a
    series of files, each closed once it holds that many bytes or has been
    open that long, and the next begun before the next frame: ``run.mcap``
    becomes ``run-00000.mcap``, ``run-00001.mcap``, ...; ``paths`` lists them.
    Every frame goes to exactly one file. One thread at a time.
    """

    def __init__(self, path: str | os.PathLike[str], *, split_size: int | None = None,
                 split_seconds: float | None = None, overwrite: bool = False) -> None:
        self._path = os.fspath(path)
        if split_size is not None and split_size < 1:
            raise ValueError(f"split_size must be at least 1, not {split_size}")
        if split_seconds is not None and not split_seconds > 0:
            raise ValueError(f"split_seconds must be above 0, not {split_seconds}")
        self._split_size = split_size
        self._split_seconds = split_seconds
        self._mode = "wb" if overwrite else "xb"
        self.paths: list[str] = []
        self.frames = 0
        self.events = 0
        self._file: BinaryIO | None = None
        self._writer: _FileWriter | None = None
        self._opened = 0.0
        self._flushed = 0.0
        self._in_file = 0  # frames and events in the file being written
        # Ctrl-C while a method writes: held back (see _holding_ctrl_c) while
        # the recorder is used with ``with`` in the main thread.
        self._busy = False
        self._interrupted = False
        self._previous_sigint: Callable[[int, FrameType | None], object] | int | None = None
        self._open_next()

    def _next_path(self) -> str:
        if self._split_size is None and self._split_seconds is None:
            return self._path
        stem, extension = os.path.splitext(self._path)
        return f"{stem}-{len(self.paths):05d}{extension}"

    def _open_next(self) -> None:
        path = self._next_path()
        file = typing.cast(BinaryIO, open(path, self._mode))
        try:
            writer: _FileWriter
            if _is_pcapng(path):
                writer = PcapngWriter(file, _application())
            else:
                # The mcap package is imported when first used: it would make
                # up a third of the package's import time.
                from ._mcap import McapWriter

                writer = McapWriter(file, _application())
        except BaseException:
            file.close()
            raise
        self._file, self._writer = file, writer
        self.paths.append(path)
        self._opened = self._flushed = time.monotonic()
        self._in_file = 0

    def _current(self) -> _FileWriter:
        if self._writer is None:
            raise ValueError("the recording is closed")
        return self._writer

    @property
    def path(self) -> str:
        """The file being written now (the last one once closed)."""
        return self.paths[-1]

    def size(self) -> int:
        """Bytes in the file being written, with those still to be flushed to it."""
        return self._writer.size() if self._writer is not None else os.path.getsize(self.path)

    @_holding_ctrl_c
    def write(self, frame: Frame) -> None:
        """Records one frame at its ``rx_ns``."""
        self._write(frame)

    @_holding_ctrl_c
    def write_all(self, frames: Iterable[Frame]) -> None:
        """Records each frame in turn (a link's batch, say)."""
        for frame in frames:
            self._write(frame)

    def _write(self, frame: Frame) -> None:
        if not isinstance(frame, Frame):
            raise TypeError(f"frame must be a creader.Frame, not {type(frame).__name__}")
        if frame.rx_ns < 0:
            raise ValueError(f"a frame's rx_ns must not be negative to be recorded, not {frame.rx_ns}")
        writer = self._rotate_if_due()
        writer.write_frame(frame)
        self.frames += 1
        self._in_file += 1
        self._flush_if_due()

    @_holding_ctrl_c
    def event(self, kind: str, detail: str = "", count: int = 0, data: bytes = b"",
              rx_ns: int | None = None) -> None:
        """Records a link event (see ``creader.Event`` for the kinds), by default at ``time.time_ns()``.

        ``data`` is a corrupt segment's bytes for a ``decode_errors`` event
        when they are known; in pcapng it becomes a packet marked bad.
        """
        event = Event(kind, time.time_ns() if rx_ns is None else rx_ns, count, detail, bytes(data))
        writer = self._rotate_if_due()
        writer.write_event(event)
        self.events += 1
        self._in_file += 1
        self._flush_if_due()

    @_holding_ctrl_c
    def tick(self) -> None:
        """Hands a waiting chunk to the system and rotates by time; for idle spells between frames."""
        self._rotate_if_due()
        self._flush_if_due()

    @_holding_ctrl_c
    def flush(self) -> None:
        """Hands everything written so far to the system (an MCAP chunk is finished early)."""
        self._current().flush()
        self._flushed = time.monotonic()

    def _rotate_if_due(self) -> _FileWriter:
        writer = self._current()
        # A file is never left empty: one is closed only once something is in it.
        full = self._split_size is not None and writer.size() >= self._split_size
        old = self._split_seconds is not None and time.monotonic() - self._opened >= self._split_seconds
        due = self._in_file > 0 and (full or old)
        if due:
            self._finish_file()
            self._open_next()
            writer = self._current()
        return writer

    def _flush_if_due(self) -> None:
        if time.monotonic() - self._flushed >= FLUSH_SECONDS:
            self.flush()

    def _finish_file(self) -> None:
        writer, file = self._writer, self._file
        self._writer = self._file = None
        if writer is None or file is None:
            return
        try:
            writer.finish()
            os.fsync(file.fileno())
        finally:
            file.close()

    @_holding_ctrl_c
    def close(self) -> None:
        """Finishes the file (indexes and footer for MCAP); safe to call twice."""
        self._finish_file()

    def __enter__(self) -> Recorder:
        # Only Python's own Ctrl-C handling is taken over: a program's own
        # handler, or a recorder in another thread, is left as it is.
        if (threading.current_thread() is threading.main_thread()
                and signal.getsignal(signal.SIGINT) is signal.default_int_handler):
            self._previous_sigint = signal.signal(signal.SIGINT, self._on_sigint)
        return self

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 tb: TracebackType | None) -> None:
        try:
            if exc is None:
                self.close()
                return
            # The exception in flight says what went wrong; a second one from
            # finishing the file (a full disk, again) would only hide it.
            try:
                self.close()
            except (OSError, KeyboardInterrupt):
                pass
        finally:
            if self._previous_sigint is not None:
                signal.signal(signal.SIGINT, self._previous_sigint)
                self._previous_sigint = None

    def _on_sigint(self, signum: int, frame: FrameType | None) -> None:
        if self._busy:
            self._interrupted = True
            return
        raise KeyboardInterrupt


def _read_up_to(file: BinaryIO, size: int) -> bytes:
    """``size`` bytes, fewer only at the end: a pipe may hand them over a few at a time."""
    data = b""
    while len(data) < size:
        more = file.read(size - len(data))
        if not more:
            break
        data += more
    return data


class Input:
    """An input read once, front to back, with its first bytes looked at.

    A pipe, a FIFO or ``/dev/stdin`` cannot be opened twice or rewound, so
    the format is told from bytes that are then handed out again by ``read``.
    """

    HEAD_BYTES = len(_MCAP_MAGIC)

    def __init__(self, file: BinaryIO, name: str) -> None:
        self.name = name
        self._file = file
        self._head = _read_up_to(file, self.HEAD_BYTES)
        self._position = 0

    @property
    def kind(self) -> Literal["mcap", "pcapng"] | None:
        """The recording format its first bytes announce; None for anything else."""
        if self._head.startswith(_MCAP_MAGIC):
            return "mcap"
        if self._head.startswith(_PCAPNG_MAGIC):
            return "pcapng"
        return None

    def read(self, size: int = -1) -> bytes:
        """Up to ``size`` bytes (all that is left when negative), the first bytes again first."""
        if self._position < len(self._head):
            data = self._head[self._position:] if size < 0 else self._head[self._position:self._position + size]
            if size < 0:
                data += self._file.read()
        else:
            data = self._file.read(size)
        self._position += len(data)
        return data

    def tell(self) -> int:
        """Bytes handed out so far."""
        return self._position


@contextlib.contextmanager
def open_input(name: str) -> Iterator[Input]:
    """The file ``name`` opened once for reading; ``-`` is standard input."""
    if name == "-":
        yield Input(sys.stdin.buffer, "<stdin>")
        return
    with open(name, "rb") as file:
        yield Input(typing.cast(BinaryIO, file), name)


def is_recording(path: str | os.PathLike[str]) -> bool:
    """Whether the file at ``path`` starts as a recording does (MCAP or pcapng); it is read from."""
    with open_input(os.fspath(path)) as source:
        return source.kind is not None


_PART_NUMBER = re.compile(r"-(\d{5,})")


def recording_parts(path: str | os.PathLike[str]) -> list[str]:
    """The files holding the recording named ``path``, in order.

    ``path`` itself when it exists; else the parts a split recording made of
    that name (``run.mcap``: ``run-00000.mcap``, ``run-00001.mcap``, ...,
    ordered by number); else ``[path]``, to fail when opened.
    """
    name = os.fspath(path)
    if os.path.lexists(name):
        return [name]
    directory, base = os.path.split(name)
    stem, extension = os.path.splitext(base)
    numbered: list[tuple[int, str]] = []
    try:
        entries = os.listdir(directory or ".")
    except OSError:
        return [name]
    for entry in entries:
        if entry.startswith(stem) and entry.endswith(extension):
            number = _PART_NUMBER.fullmatch(entry[len(stem):len(entry) - len(extension)])
            if number:
                numbered.append((int(number.group(1)), os.path.join(directory, entry)))
    if not numbered:
        return [name]
    numbered.sort()
    if [number for number, _ in numbered] != list(range(len(numbered))):
        logger.warning("%s: parts of the split recording are missing (found %s)", name,
                       ", ".join(str(number) for number, _ in numbered))
    return [part for _, part in numbered]


# The state each event leaves the link in; the other kinds leave it as it was.
_STATE_AFTER = {"up": "up", "reopen": "up", "down": "down", "busy": "busy", "waiting": "waiting"}

Paths = str | os.PathLike[str] | Iterable[str | os.PathLike[str]]


def _names(paths: Paths) -> list[str]:
    if isinstance(paths, (str, os.PathLike)):
        return recording_parts(paths)
    return [part for path in paths for part in recording_parts(path)]


@overload
def read_recording(paths: Paths, events: Literal[False] = False) -> Iterator[Frame]: ...
@overload
def read_recording(paths: Paths, events: bool) -> Iterator[Frame | Event]: ...


def read_recording(paths: Paths, events: bool = False) -> Iterator[Frame | Event]:
    """The frames of a recording, in the order recorded, each with its ``rx_ns``.

    ``paths`` is one file or several, read one after another as one
    recording; a name a split recording was made with (``run.mcap`` for
    ``run-00000.mcap``, ``run-00001.mcap``, ...) stands for all its parts.
    Either format, told apart by its first bytes; each file is read once,
    front to back, so a pipe or FIFO works. With ``events`` the link events
    come too, as ``creader.Event`` among the frames in the order they were
    recorded; where a part begins by restating the link's state it already
    was in, that repeat is left out. Channels of an MCAP file that another
    program wrote are skipped, with one warning per file. A file that is cut
    off (a recorder killed, power lost), corrupt or no recording at all
    raises ``creader.RecordingError`` naming the file and the byte offset,
    after everything before that offset has been yielded.
    """
    parts = RecordingParts(events)
    for name in _names(paths):
        with open_input(name) as source:
            yield from parts.read(read_input(source))


class RecordingParts:
    """Joins the files of one recording read in turn.

    A file after the first may begin by restating the link's state (so that
    it is understood alone); read as one, that repeat is left out.
    """

    def __init__(self, events: bool) -> None:
        self._events = events
        self._state: str | None = None
        self._parts = 0

    def read(self, items: Iterator[Frame | Event]) -> Iterator[Frame | Event]:
        """The items of the next file, events only when asked for."""
        opening = self._parts > 0  # before a later part's first frame
        self._parts += 1
        for item in items:
            if isinstance(item, Frame):
                opening = False
                yield item
                continue
            after = _STATE_AFTER.get(item.kind)
            if opening and item.kind != "reopen" and after is not None and after == self._state:
                continue
            self._state = after or self._state
            if self._events:
                yield item


def read_input(source: Input) -> Iterator[Frame | Event]:
    """The frames and events of one recording being read (see ``open_input``)."""
    if source.kind == "mcap":
        from ._mcap import read_mcap

        return read_mcap(source, source.name)
    if source.kind == "pcapng":
        return read_pcapng(source, source.name)
    raise RecordingError(source.name, 0, "not a recording (neither MCAP nor pcapng)")
