"""How the commands show frames, counts and a live status line."""

from __future__ import annotations

import json
from collections.abc import Callable
from typing import TextIO

from .._native import Frame

# Enough of a payload to recognise it; the length is printed beside it.
PREVIEW_BYTES = 24

FrameFormatter = Callable[[Frame], str]


def frame_text(frame: Frame) -> str:
    """One readable line: stream, sequence number, timestamp, length and the payload's start."""
    payload = frame.payload
    preview = repr(bytes(payload[:PREVIEW_BYTES]))
    if payload.nbytes > PREVIEW_BYTES:
        preview += "..."
    return (f"stream={frame.stream_id} seq={frame.seq} ts_ns={frame.ts_ns} "
            f"len={payload.nbytes} payload={preview}")


def _frame_fields(frame: Frame) -> dict[str, object]:
    return {
        "stream_id": frame.stream_id,
        "seq": frame.seq,
        "ts_ns": frame.ts_ns,
        "payload_hex": frame.payload.hex(),
    }


def frame_json(frame: Frame) -> str:
    """One JSON object with exactly the keys stream_id, seq, ts_ns and payload_hex."""
    return json.dumps(_frame_fields(frame))


def received_frame_text(frame: Frame) -> str:
    """``frame_text`` after the time the frame was received (``rx_ns``), as a recording keeps it."""
    return f"rx_ns={frame.rx_ns} {frame_text(frame)}"


def received_frame_json(frame: Frame) -> str:
    """``frame_json`` with ``rx_ns`` as well."""
    return json.dumps({**_frame_fields(frame), "rx_ns": frame.rx_ns})


def frame_formatter(as_json: bool, received: bool = False) -> FrameFormatter:
    """The line format chosen by a command's ``--json`` option; ``received`` adds ``rx_ns``."""
    if received:
        return received_frame_json if as_json else received_frame_text
    return frame_json if as_json else frame_text


def write_frames(out: TextIO, frames: list[Frame], formatter: FrameFormatter) -> None:
    """Writes one line per frame and flushes, so a pipe sees frames as they come."""
    if frames:
        out.write("".join(formatter(frame) + "\n" for frame in frames))
        out.flush()


def counted(count: int, noun: str) -> str:
    """``1 frame``, ``2 frames``: a count with its noun."""
    return f"{count} {noun}" if count == 1 else f"{count} {noun}s"


class StateLines:
    """What a command says on standard error when its link's state changes.

    A link that was never up is not said to go down: it is waiting for its
    device, which the link's own log line says. A busy device is said with
    what holds it (the holder's pid and command), at every log level.
    """

    def __init__(self, command: str, path: str) -> None:
        self._command = command
        self._path = path
        self._was_up = False

    def line(self, state: str, reason: str) -> str | None:
        """The line for a change to ``state`` for ``reason``; None when there is nothing to say."""
        if state == "up":
            self._was_up = True
            return f"{self._command}: link up on {self._path}"
        if state == "busy":
            return f"{self._command}: link busy on {self._path}: {reason}"
        if state == "down" and self._was_up:
            return f"{self._command}: link down on {self._path}: {reason}"
        return None


class StatusLine:
    """A line redrawn in place on a terminal; does nothing when the stream is not one."""

    def __init__(self, stream: TextIO) -> None:
        self._stream = stream
        self.enabled = stream.isatty()
        self._shown = ""

    def show(self, text: str) -> None:
        """Replaces the line with ``text``."""
        if self.enabled:
            self._shown = text
            self._stream.write("\r\x1b[K" + text)
            self._stream.flush()

    def hide(self) -> None:
        """Erases the line, e.g. before other output goes to the same terminal."""
        if self.enabled and self._shown:
            self._shown = ""
            self._stream.write("\r\x1b[K")
            self._stream.flush()
