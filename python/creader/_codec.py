"""Frames without a link: the line bytes of one, and the frames in a capture."""

from __future__ import annotations

from collections.abc import Buffer

from . import _native
from ._native import Frame


def encode(stream_id: int, seq: int, ts_ns: int, payload: Buffer | str) -> bytes:
    """The line bytes of one frame: stuffed, with its delimiter.

    ``payload`` is any bytes-like object, or a ``str`` sent as UTF-8.
    ``ValueError`` for a number out of range or a frame longer on the line
    than a receiver accepts (1 MiB); ``TypeError`` for a wrong type.
    """
    return _native.encode(stream_id, seq, ts_ns, payload)


def deframe(data: bytes | bytearray | str, rx_ns: int = 0) -> tuple[list[Frame], int]:
    """Decodes a captured stream: ``(frames, bytes consumed)``.

    The bytes after ``consumed`` are an unterminated frame to carry over to the
    next chunk. Corrupt segments are skipped, counted in the log and consumed.
    A capture's frames were not received here, so their ``rx_ns`` is the
    ``rx_ns`` given: 0 unless the caller knows when the bytes arrived.
    """
    if not isinstance(data, (bytes, bytearray, str)):
        raise TypeError(f"data must be bytes, bytearray or str, not {type(data).__name__}")
    return _native.deframe(data, rx_ns)
