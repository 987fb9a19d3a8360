"""What travels beside a frame's payload: a Zenoh attachment, or MQTT 5 user properties.

The Zenoh attachment is 25 bytes, little-endian, no padding::

    offset 0   u8   version (1)
    offset 1   u32  stream_id
    offset 5   u32  seq
    offset 9   i64  ts_ns  (the sender's timestamp)
    offset 17  i64  rx_ns  (when the bridged link received the frame, CLOCK_REALTIME ns)

A receiver refuses another version or length. MQTT carries the same four
numbers as user properties, each in decimal: ``stream_id``, ``seq``,
``ts_ns``, ``rx_ns``.
"""

from __future__ import annotations

import functools
import struct
from collections.abc import Buffer, Iterable

from .._native import Frame

VERSION = 1
_LAYOUT = struct.Struct("<BIIqq")
SIZE = _LAYOUT.size
FIELDS = ("stream_id", "seq", "ts_ns", "rx_ns")


# pack_numbers(stream_id, seq, ts_ns, rx_ns): for a sender that has read the numbers already.
pack_numbers = functools.partial(_LAYOUT.pack, VERSION)


def pack(frame: Frame) -> bytes:
    """The attachment of ``frame``."""
    return pack_numbers(frame.stream_id, frame.seq, frame.ts_ns, frame.rx_ns)


def unpack(payload: Buffer, attachment: bytes) -> Frame:
    """The frame a message carried; ``ValueError`` for an attachment of another layout."""
    if len(attachment) != SIZE or attachment[0] != VERSION:
        raise ValueError(f"attachment of {len(attachment)} bytes, version {attachment[:1].hex() or 'none'}: "
                         f"expected {SIZE} bytes, version {VERSION}")
    _, stream_id, seq, ts_ns, rx_ns = _LAYOUT.unpack(attachment)
    return Frame(stream_id, seq, ts_ns, payload, rx_ns)


def properties(frame: Frame) -> list[tuple[str, str]]:
    """The MQTT 5 user properties of ``frame``."""
    return [("stream_id", str(frame.stream_id)), ("seq", str(frame.seq)), ("ts_ns", str(frame.ts_ns)),
            ("rx_ns", str(frame.rx_ns))]


def from_properties(payload: Buffer, user_properties: Iterable[tuple[str, str]]) -> Frame:
    """The frame an MQTT message carried; ``ValueError`` when a number is missing or malformed."""
    values = dict(user_properties)
    try:
        numbers = [int(values[name]) for name in FIELDS]
    except (KeyError, ValueError):
        raise ValueError(f"user properties {sorted(values)} lack one of {', '.join(FIELDS)}") from None
    stream_id, seq, ts_ns, rx_ns = numbers
    return Frame(stream_id, seq, ts_ns, payload, rx_ns)
