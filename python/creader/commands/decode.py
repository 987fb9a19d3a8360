"""``creader decode``: print the frames of a capture, read in chunks of bounded size."""

from __future__ import annotations

import argparse
import sys
from collections import Counter
from collections.abc import Iterator
from contextlib import contextmanager
from typing import BinaryIO

from .. import _diagnostics
from .._native import Frame, deframe
from .._record_types import RecordingError
from .._recording import is_recording, read_recording
from ._common import CommandError, positive_int
from ._output import counted, frame_formatter, write_frames

DEFAULT_CHUNK_BYTES = 1 << 20
# The link itself gives up on 1 MiB without a delimiter; a capture may hold
# frames from other writers, so decode allows more but still bounds memory.
DEFAULT_MAX_SEGMENT_BYTES = 16 << 20


class CaptureDecoder:
    """Decodes a capture fed in chunks of any size.

    The unterminated tail of each chunk is carried into the next, so a frame
    split across chunks decodes as if the capture were read whole. A run
    longer than ``max_segment`` bytes without a delimiter is dropped up to the
    next delimiter and counted as one corrupt segment, so memory stays bounded
    whatever the capture holds.
    """

    def __init__(self, max_segment: int = DEFAULT_MAX_SEGMENT_BYTES) -> None:
        self._max_segment = max_segment
        self._tail = b""
        self._skipped = 0  # bytes of an over-long run dropped so far; 0 when not in one
        self.corrupt_segments = 0

    @property
    def tail_bytes(self) -> int:
        """Bytes after the last delimiter seen: an unterminated frame if the capture ends here."""
        return len(self._tail) + self._skipped

    def feed(self, chunk: bytes) -> list[Frame]:
        """The frames completed by ``chunk``."""
        if self._skipped:
            delimiter = chunk.find(0)
            if delimiter < 0:
                self._skipped += len(chunk)
                return []
            self._skipped = 0
            self.corrupt_segments += 1
            chunk = chunk[delimiter + 1:]
        data = self._tail + chunk
        frames, consumed = deframe(data)
        # Every non-empty segment yields a frame unless it is corrupt; deframe's
        # own reports are rate-limited, so the count is taken here.
        segments = data[:consumed].split(b"\0")
        self.corrupt_segments += len(segments) - segments.count(b"") - len(frames)
        self._tail = data[consumed:]
        if len(self._tail) > self._max_segment:
            self._skipped = len(self._tail)
            self._tail = b""
        return frames


def register(subparsers: argparse._SubParsersAction[argparse.ArgumentParser],
             common: argparse.ArgumentParser) -> None:
    """Adds the ``decode`` command."""
    parser = subparsers.add_parser(
        "decode", parents=[common], help="print the frames of a capture file",
        description="Print the frames of a capture (the bytes a link receives), one line each, "
                    "then a summary on standard error: frames per stream, corrupt segments and "
                    "bytes of an unterminated frame at the end. The capture is read in chunks, "
                    "so it may be larger than memory. A recording (from creader record, .mcap or "
                    ".pcapng) is shown with the time each frame was received (rx_ns).")
    parser.add_argument("file", metavar="FILE|-", help="the capture or recording; - reads a capture from standard input")
    parser.add_argument("--json", action="store_true",
                        help="one JSON object per frame: stream_id, seq, ts_ns, payload_hex")
    parser.add_argument("--chunk-size", type=positive_int, default=DEFAULT_CHUNK_BYTES, metavar="BYTES",
                        help=f"bytes read at a time (default {DEFAULT_CHUNK_BYTES})")
    parser.add_argument("--max-segment", type=positive_int, default=DEFAULT_MAX_SEGMENT_BYTES,
                        metavar="BYTES",
                        help="drop a run longer than this without a frame delimiter as corrupt "
                             f"(default {DEFAULT_MAX_SEGMENT_BYTES})")
    parser.set_defaults(run=run)


@contextmanager
def _open_capture(name: str) -> Iterator[BinaryIO]:
    if name == "-":
        yield sys.stdin.buffer
    else:
        with open(name, "rb") as capture:
            yield capture


def run(args: argparse.Namespace) -> int:
    """Decodes the capture named on the command line; returns the exit status."""
    if args.file != "-" and is_recording(args.file):
        return run_recording(args.file, args.json)
    chunk_size: int = args.chunk_size
    formatter = frame_formatter(args.json)
    # deframe's reports of corrupt segments go to the creader logger (standard
    # error), never between the frames on standard output.
    _diagnostics.route_to_logging()
    decoder = CaptureDecoder(args.max_segment)
    per_stream: Counter[int] = Counter()
    with _open_capture(args.file) as capture:
        while chunk := capture.read(chunk_size):
            frames = decoder.feed(chunk)
            per_stream.update(frame.stream_id for frame in frames)
            write_frames(sys.stdout, frames, formatter)
    _diagnostics.flush()  # the diagnostics' own summaries come before the capture's
    print(summary(per_stream, decoder), file=sys.stderr)
    return 0


def summary(per_stream: Counter[int], decoder: CaptureDecoder) -> str:
    """One line: frames in all and per stream, corrupt segments, unterminated tail."""
    streams = ", ".join(f"stream {stream}: {count}" for stream, count in sorted(per_stream.items()))
    frames = counted(per_stream.total(), "frame") + (f" ({streams})" if streams else "")
    return (f"decode: {frames}, {counted(decoder.corrupt_segments, 'corrupt segment')}, "
            f"{counted(decoder.tail_bytes, 'byte')} of unterminated tail")


def run_recording(name: str, as_json: bool) -> int:
    """Prints a recording's frames with the time each was received; exit 1 where it cannot be read on."""
    formatter = frame_formatter(as_json, received=True)
    per_stream: Counter[int] = Counter()
    corrupt = 0
    failure: RecordingError | None = None
    try:
        for item in read_recording(name, events=True):
            if isinstance(item, Frame):
                per_stream[item.stream_id] += 1
                write_frames(sys.stdout, [item], formatter)
            elif item.kind == "decode_errors":
                corrupt += item.count
    except RecordingError as error:
        failure = error
    streams = ", ".join(f"stream {stream}: {count}" for stream, count in sorted(per_stream.items()))
    frames = counted(per_stream.total(), "frame") + (f" ({streams})" if streams else "")
    print(f"decode: {frames}, {counted(corrupt, 'corrupt segment')} recorded", file=sys.stderr)
    if failure is not None:
        raise CommandError(str(failure))
    return 0
