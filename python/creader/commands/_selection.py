"""Which part of a recording a command shows or plays: streams and a span of time."""

from __future__ import annotations

import argparse
import math
from collections.abc import Iterator
from dataclasses import dataclass, field
from typing import TypeVar

from .._native import Frame
from .._record_types import Event

_Item = TypeVar("_Item", Frame, Frame | Event)


def offset_seconds(text: str) -> float:
    """A number of seconds from the start of a recording, at least 0."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}") from None
    if not value >= 0 or math.isinf(value):
        raise argparse.ArgumentTypeError(f"must be a number of seconds from 0 up: {text!r}")
    return value


@dataclass
class Selection:
    """Streams (None: all) and seconds from the recording's first frame or event (``end`` None: to the end).

    Reading through ``select`` notes what went past, so a selection that
    keeps no frame can say why.
    """

    streams: set[int] | None = None
    start: float = 0.0
    end: float | None = None
    frames_read: int = 0
    last_offset: float = 0.0
    streams_read: set[int] = field(default_factory=set)
    stopped_at_end: bool = False

    def select(self, items: Iterator[_Item]) -> Iterator[_Item]:
        """The items kept, in order; events are kept whatever their stream, by time alone."""
        first_ns: int | None = None
        for item in items:
            if first_ns is None:
                first_ns = item.rx_ns
            offset = (item.rx_ns - first_ns) / 1e9
            self.last_offset = max(self.last_offset, offset)
            if isinstance(item, Frame):
                self.frames_read += 1
                self.streams_read.add(item.stream_id)
            if self.end is not None and offset > self.end:
                self.stopped_at_end = True
                return
            # Offsets are counted from 0 up; the default start keeps what
            # a clock step stamped before the first item too.
            if self.start and offset < self.start:
                continue
            if isinstance(item, Frame) and self.streams is not None and item.stream_id not in self.streams:
                continue
            yield item

    def why_nothing(self, name: str) -> str:
        """Why no frame was kept from the recording ``name``: one line's worth."""
        if not self.frames_read:
            return f"{name}: holds no frames"
        if self.start > self.last_offset and not self.stopped_at_end:
            return f"{name}: --start {self.start:g} s is past its end ({self.last_offset:.3f} s)"
        if self.streams is not None and not self.streams & self.streams_read and not self.stopped_at_end:
            return (f"{name}: no frames on {_streams(self.streams)} "
                    f"(it holds {_streams(self.streams_read)})")
        return f"{name}: no frames of the chosen streams between --start and --end"


def _streams(ids: set[int]) -> str:
    return ("stream " if len(ids) == 1 else "streams ") + ", ".join(str(stream) for stream in sorted(ids))
