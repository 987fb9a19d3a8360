"""Recordings of what crossed a link: written by ``Recorder``, read by ``read_recording``."""

from __future__ import annotations

import contextlib
import errno
import glob
import logging
import os
import re
import stat
import sys
import time
import typing
from collections.abc import Iterable, Iterator
from types import TracebackType
from typing import BinaryIO, Literal, overload

from . import _native
from ._native import Frame
from ._pcapng import read_pcapng
from ._record_types import Event, RecordingError

logger = logging.getLogger(__name__)

# A chunk waits at most this long in memory before it is handed to the
# system, so a crash loses at most this much of a slow link's traffic.
FLUSH_SECONDS = 1.0

_MCAP_MAGIC = b"\x89MCAP0\r\n"
_PCAPNG_MAGIC = b"\x0a\x0d\x0d\x0a"


def _application() -> str:
    from importlib import metadata

    try:
        return f"creader {metadata.version('zentha-creader')}"
    except metadata.PackageNotFoundError:  # run from a source tree, not installed
        return "creader"


def _is_pcapng(path: str) -> bool:
    return path.lower().endswith(".pcapng")


def _split_files(path: str) -> list[str]:
    """The files a split recording to ``path`` makes (run-00000.mcap, ...) that exist now."""
    stem, extension = os.path.splitext(path)
    pattern = re.compile(re.escape(os.path.basename(stem)) + r"-\d{5}" + re.escape(extension) + "$")
    found = glob.glob(glob.escape(stem) + "-[0-9][0-9][0-9][0-9][0-9]" + glob.escape(extension))
    return sorted(name for name in found if pattern.match(os.path.basename(name)))


class Recorder:
    """Writes frames and link events to a recording file; a context manager.

    The format follows the extension: ``.pcapng`` for Wireshark and tshark,
    MCAP for anything else (``.mcap``); ``.pcap`` is refused (the files are
    pcapng), and ``-`` writes MCAP to standard output. Frames are written
    with their ``rx_ns`` as the time they arrived, which must not be
    negative. Everything is written natively, by a thread of the recorder's
    own, so a call never waits for the disk: ``record_link`` has a link's
    frames, corrupt segments and changes of state written without passing
    through Python at all, and ``write``, ``write_all`` and ``event`` add a
    program's own. A recording is readable up to what was handed to the
    system if the process dies: an MCAP file up to its last complete chunk
    (finished every 1 MiB and at least once a second), a pcapng file up to
    its last whole packet. Leaving ``with``, even by an exception such as
    Ctrl-C's ``KeyboardInterrupt``, finishes the file. An existing file is
    not overwritten unless ``overwrite`` is true; a file is replaced, never
    written through (a symbolic link at the path is replaced, not followed),
    and anything but a regular file or a link is never replaced.

    With ``split_size`` (bytes on disk, after compression) or
    ``split_seconds`` the recording goes to a series of files, each finished
    once it holds that many bytes (at the first chunk or packet that fills
    it) or has been open that long, and the next begun when the next frame
    or event arrives, so no file is left empty: ``run.mcap`` becomes
    ``run-00000.mcap``, ``run-00001.mcap``, ...; ``paths`` lists them. With
    ``overwrite`` an earlier split recording's files are removed first;
    without it any of them makes ``FileExistsError``. Every frame goes to
    exactly one file. Each file after the first begins by restating the
    link's state as of its start (the last ``up``, ``down``, ``busy`` or
    ``waiting`` recorded, a ``reopen`` as ``up``), so that it says the state
    read alone; ``read_recording`` of the set leaves the repeats out.

    An MCAP file has no Message Index records unless ``message_indexes`` is
    true: they are 16 bytes a message, uncompressed, which would make a file
    larger than the bytes on the line for small frames. The ``mcap``
    package's readers, seeking and streaming, read either whole, time ranges
    and topics included (a seeking reader picks chunks by their chunk index
    and scans them); ``message_indexes`` serves tools that seek within a
    chunk by its message indexes.

    ``streams`` keeps only the frames of those stream ids. ``max_depth``
    bounds the frames that may wait for the disk (and 256 MiB does); frames
    beyond are not recorded but counted in ``dropped`` and recorded as a
    ``dropped`` event. ``limit`` stops recording frames after that many.
    Write failures (a full disk) raise ``OSError`` naming the file from the
    next call, and from ``close``.
    """

    def __init__(self, path: str | os.PathLike[str], *, split_size: int | None = None,
                 split_seconds: float | None = None, overwrite: bool = False,
                 streams: Iterable[int] | None = None, max_depth: int | None = None,
                 limit: int | None = None, message_indexes: bool = False) -> None:
        self._path = os.fspath(path)
        if split_size is not None and split_size < 1:
            raise ValueError(f"split_size must be at least 1, not {split_size}")
        if split_seconds is not None and not split_seconds > 0:
            raise ValueError(f"split_seconds must be above 0, not {split_seconds}")
        if max_depth is not None and max_depth < 1:
            raise ValueError(f"max_depth must be at least 1, not {max_depth}")
        if limit is not None and limit < 1:
            raise ValueError(f"limit must be at least 1, not {limit}")
        splitting = split_size is not None or split_seconds is not None
        if self._path.lower().endswith(".pcap"):
            raise ValueError(f"{self._path}: recordings are pcapng, not pcap: name the file .pcapng")
        if self._path == "-" and splitting:
            raise ValueError("standard output cannot be split into files")
        if splitting:
            self._clear_split_files(overwrite)
        self._native: _native.RecordingWriter | None = _native.RecordingWriter(
            self._path, _is_pcapng(self._path), _application(), split_size or 0, split_seconds or 0.0,
            overwrite, None if streams is None else sorted(set(streams)), max_depth or 0, limit or 0,
            message_indexes)
        self._paths = self._native.paths()
        self._counters: dict[str, int | bool] = self._native.counters()

    def _clear_split_files(self, overwrite: bool) -> None:
        for name in _split_files(self._path):
            if not overwrite:
                raise FileExistsError(errno.EEXIST, "exists (a split recording); overwrite replaces it", name)
            mode = os.lstat(name).st_mode
            if stat.S_ISREG(mode) or stat.S_ISLNK(mode):
                os.unlink(name)

    def _live(self) -> _native.RecordingWriter:
        if self._native is None:
            raise ValueError("the recording is closed")
        return self._native

    @property
    def paths(self) -> list[str]:
        """Every file begun so far, in order."""
        if self._native is not None:
            self._paths = self._native.paths()
        return list(self._paths)

    @property
    def path(self) -> str:
        """The file being written now (the last one once closed)."""
        return self.paths[-1]

    def _count(self, name: str) -> int:
        if self._native is not None:
            self._counters = self._native.counters()
        return int(self._counters[name])

    @property
    def frames(self) -> int:
        """Frames recorded so far."""
        return self._count("frames")

    @property
    def events(self) -> int:
        """Events recorded so far, the recorder's own ``dropped`` events included."""
        return self._count("events")

    @property
    def dropped(self) -> int:
        """Frames not recorded because more than ``max_depth`` (or 256 MiB) waited for the disk."""
        return self._count("dropped")

    def size(self) -> int:
        """Bytes in the file being written, with those still waiting to be written."""
        if self._native is None:
            return os.path.getsize(self.path)
        counters = self._native.counters()
        return int(counters["file_bytes"]) + int(counters["buffered_bytes"])

    def bytes_written(self) -> int:
        """Bytes written to every file of the recording so far."""
        return self._count("bytes_written")

    def record_link(self, link: object) -> None:
        """Records everything ``link`` (a ``creader.Link`` not yet started) receives, natively.

        Its frames, its corrupt segments (with their bytes) and its changes
        of state are written by native code at the time they happened,
        never passing through Python; the link's ``frames()`` then yields
        none. TypeError for anything but a creader link.
        """
        from .link import Link

        if not isinstance(link, Link):
            raise TypeError(f"link must be a creader.Link, not {type(link).__name__}")
        link._native.record_to(self._live())

    def write(self, frame: Frame) -> None:
        """Records one frame at its ``rx_ns``."""
        self.write_all((frame,))

    def write_all(self, frames: Iterable[Frame]) -> None:
        """Records each frame in turn (a link's batch, say)."""
        batch = frames if isinstance(frames, (list, tuple)) else list(frames)
        for frame in batch:
            if not isinstance(frame, Frame):
                raise TypeError(f"frame must be a creader.Frame, not {type(frame).__name__}")
            if frame.rx_ns < 0:
                raise ValueError(f"a frame's rx_ns must not be negative to be recorded, not {frame.rx_ns}")
        native = self._live()
        native.check()
        native.write_frames(batch)

    def event(self, kind: str, detail: str = "", count: int = 0, data: bytes = b"",
              rx_ns: int | None = None) -> None:
        """Records a link event (see ``creader.Event`` for the kinds), by default at ``time.time_ns()``.

        ``data`` is a corrupt segment's bytes for a ``decode_errors`` event
        when they are known; in pcapng it becomes a packet marked bad.
        """
        event = Event(kind, time.time_ns() if rx_ns is None else rx_ns, count, detail, bytes(data))
        native = self._live()
        native.check()
        native.write_event(event.kind, event.rx_ns, event.count, event.detail, event.data)

    def tick(self) -> None:
        """Raises ``OSError`` if writing has failed; the writer thread rotates and flushes by itself."""
        self._live().check()

    def flush(self) -> None:
        """Hands everything recorded so far to the system, waiting until it is written."""
        native = self._live()
        native.flush()
        native.check()

    def close(self) -> None:
        """Finishes the file (indexes and footer for MCAP); safe to call twice."""
        native, self._native = self._native, None
        if native is None:
            return
        try:
            native.close()
        finally:
            self._paths = native.paths()
            self._counters = native.counters()

    def __enter__(self) -> Recorder:
        return self

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 tb: TracebackType | None) -> None:
        if exc is None:
            self.close()
            return
        # The exception in flight says what went wrong; a second one from
        # finishing the file (a full disk, again) would only hide it.
        try:
            self.close()
        except OSError:
            pass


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
