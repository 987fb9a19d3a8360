"""``creader decode``: print the frames of a capture, read in chunks of bounded size."""

from __future__ import annotations

import argparse
import itertools
import json
import sys
import time
from collections import Counter
from collections.abc import Generator, Iterator
from dataclasses import dataclass

from .. import _diagnostics
from .._native import Frame, deframe
from .._record_types import Event, RecordingError
from .._recording import Input, RecordingParts, open_input, read_input, recording_parts
from ._common import CommandError, UsageError, positive_int, stream_list
from ._output import counted, frame_formatter, write_frames
from ._selection import Selection, offset_seconds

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
        "decode", parents=[common], help="print the frames of a capture or a recording",
        description="Print the frames of a capture (the bytes a link receives), one line each, "
                    "then a summary on standard error: frames per stream, corrupt segments and "
                    "bytes of an unterminated frame at the end. The capture is read in chunks, "
                    "so it may be larger than memory. A recording (from creader record, .mcap or "
                    ".pcapng) is shown with the time each frame was received (rx_ns), and its "
                    "summary says what the link lost; several recordings, or the name a split "
                    "recording was made with, are read as one. Every input is read once, so a "
                    "pipe or FIFO works.")
    parser.add_argument("files", nargs="+", metavar="FILE|-",
                        help="captures or recordings, read in turn; - reads standard input")
    parser.add_argument("--json", action="store_true",
                        help="one JSON object per line: stream_id, seq, ts_ns, payload_hex (and rx_ns "
                             "from a recording); an event has event, rx_ns, count, detail, data_hex")
    parser.add_argument("--events", action="store_true",
                        help="show a recording's link events among its frames: changes of state, "
                             "corrupt segments, frames the link dropped")
    parser.add_argument("--streams", type=stream_list, metavar="IDS", help="only these streams, e.g. 1,4")
    parser.add_argument("--start", type=offset_seconds, default=0.0, metavar="S",
                        help="from S seconds into a recording (after its first frame or event)")
    parser.add_argument("--end", type=offset_seconds, metavar="S", help="up to S seconds into a recording")
    parser.add_argument("--chunk-size", type=positive_int, default=DEFAULT_CHUNK_BYTES, metavar="BYTES",
                        help=f"bytes read at a time (default {DEFAULT_CHUNK_BYTES})")
    parser.add_argument("--max-segment", type=positive_int, default=DEFAULT_MAX_SEGMENT_BYTES,
                        metavar="BYTES",
                        help="drop a run longer than this without a frame delimiter as corrupt "
                             f"(default {DEFAULT_MAX_SEGMENT_BYTES})")
    parser.set_defaults(run=run)


def _opened(names: list[str]) -> Generator[Input]:
    for name in names:
        with open_input(name) as source:
            yield source


def run(args: argparse.Namespace) -> int:
    """Decodes the captures or recordings named on the command line; returns the exit status."""
    names = [part for name in args.files for part in (["-"] if name == "-" else recording_parts(name))]
    if names.count("-") > 1:
        raise UsageError("standard input (-) can be read only once")
    selection = Selection(args.streams, args.start, args.end)
    if selection.end is not None and selection.end < selection.start:
        raise UsageError(f"--end ({selection.end:g} s) comes before --start ({selection.start:g} s)")
    sources = _opened(names)
    try:
        first = next(sources)
        if first.kind is not None:
            return run_recording(itertools.chain([first], sources), selection, args.json, args.events)
        if args.events or args.start or args.end is not None:
            raise UsageError(f"{first.name} is a capture, without the times and events --events, --start "
                             "and --end choose from: they need a recording")
        return run_capture(itertools.chain([first], sources), args)
    finally:
        sources.close()


def run_capture(sources: Iterator[Input], args: argparse.Namespace) -> int:
    """Decodes captures as one stream of bytes, printing their frames and a summary."""
    chunk_size: int = args.chunk_size
    streams: set[int] | None = args.streams
    formatter = frame_formatter(args.json)
    # deframe's reports of corrupt segments go to the creader logger (standard
    # error), never between the frames on standard output.
    _diagnostics.route_to_logging()
    decoder = CaptureDecoder(args.max_segment)
    per_stream: Counter[int] = Counter()
    for source in sources:
        if source.kind is not None:
            raise CommandError(f"{source.name}: a recording, read with captures: decode them apart")
        while chunk := source.read(chunk_size):
            frames = decoder.feed(chunk)
            if streams is not None:
                frames = [frame for frame in frames if frame.stream_id in streams]
            per_stream.update(frame.stream_id for frame in frames)
            write_frames(sys.stdout, frames, formatter)
    _diagnostics.flush()  # the diagnostics' own summaries come before the capture's
    print(summary(per_stream, decoder), file=sys.stderr)
    return 0


def summary(per_stream: Counter[int], decoder: CaptureDecoder) -> str:
    """One line: frames in all and per stream, corrupt segments, unterminated tail."""
    return (f"decode: {_frames(per_stream)}, {counted(decoder.corrupt_segments, 'corrupt segment')}, "
            f"{counted(decoder.tail_bytes, 'byte')} of unterminated tail")


def _frames(per_stream: Counter[int]) -> str:
    streams = ", ".join(f"stream {stream}: {count}" for stream, count in sorted(per_stream.items()))
    return counted(per_stream.total(), "frame") + (f" ({streams})" if streams else "")


def event_text(event: Event) -> str:
    """One readable line for a link event, beside the frames' lines."""
    line = f"rx_ns={event.rx_ns} event={event.kind}"
    if event.count:
        line += f" count={event.count}"
    if event.detail:
        line += f" detail={event.detail!r}"
    if event.data:
        line += f" data={event.data.hex()}"
    return line


def event_json(event: Event) -> str:
    """One JSON object: event (its kind), rx_ns, count, detail and data_hex."""
    return json.dumps({"event": event.kind, "rx_ns": event.rx_ns, "count": event.count, "detail": event.detail,
                       "data_hex": event.data.hex()})


@dataclass
class Lost:
    """What a recording says the link lost."""

    corrupt: int = 0
    dropped: int = 0
    dropped_out: int = 0

    def count(self, event: Event) -> None:
        if event.kind == "decode_errors":
            self.corrupt += event.count
        elif event.kind == "dropped":
            self.dropped += event.count
        elif event.kind == "dropped_out":
            self.dropped_out += event.count


def run_recording(sources: Iterator[Input], selection: Selection, as_json: bool, show_events: bool) -> int:
    """Prints recordings' frames (and events) as one; exit 1 where one cannot be read on."""
    format_frame = frame_formatter(as_json, received=True)
    format_event = event_json if as_json else event_text
    parts = RecordingParts(events=True)
    per_stream: Counter[int] = Counter()
    lost = Lost()
    failure: RecordingError | None = None
    lines: list[str] = []
    flushed = time.monotonic()

    def items() -> Iterator[Frame | Event]:
        for source in sources:
            yield from parts.read(read_input(source))

    try:
        for item in selection.select(items()):
            if isinstance(item, Frame):
                per_stream[item.stream_id] += 1
                lines.append(format_frame(item))
            else:
                lost.count(item)
                if show_events:
                    lines.append(format_event(item))
            # Lines go out in batches, and at least every tenth of a second
            # while a live pipe feeds the reading.
            if len(lines) >= _BATCH_LINES or time.monotonic() - flushed > _BATCH_SECONDS:
                _write_lines(lines)
                flushed = time.monotonic()
    except RecordingError as error:
        failure = error
    _write_lines(lines)
    print(f"decode: {_frames(per_stream)}, {counted(lost.corrupt, 'corrupt segment')} recorded; the link "
          f"dropped {lost.dropped} received and {lost.dropped_out} to send", file=sys.stderr)
    if failure is not None:
        raise CommandError(str(failure))
    return 0


_BATCH_LINES = 512
_BATCH_SECONDS = 0.1


def _write_lines(lines: list[str]) -> None:
    if lines:
        sys.stdout.write("\n".join(lines) + "\n")
        sys.stdout.flush()
        lines.clear()
