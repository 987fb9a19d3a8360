"""Recordings as pcapng, the capture format Wireshark and tshark open.

One section, one interface on the link type DLT_USER0 (147) with nanosecond
timestamps, and one Enhanced Packet Block per segment received:

- a frame is a packet holding its line bytes (docs/wire-format.md: the
  stuffed frame and its ``00`` delimiter, as ``creader.encode`` makes them),
  time-stamped with its ``rx_ns``; concatenated, the packets are a capture
  that ``creader.deframe`` decodes;
- a segment longer than 262,144 bytes (Wireshark's limit for user link
  types) continues in the next packets, the last ending with its delimiter;
- a corrupt segment is a packet holding its bytes and delimiter, with the block's flags
  (``epb_flags``) marking it inbound and bad: a symbol error when its
  stuffing fails, a CRC error for any other check; when its event's count
  is not 1 or it has a detail, its comment is ``creader event`` and the
  event as JSON (``data_hex`` empty);
- a link event is a packet of no bytes whose comment is ``creader event``
  and the event as JSON.

The Lua dissector in this package (``creader wireshark``) shows the fields.
"""

from __future__ import annotations

import json
import struct
from collections.abc import Iterator
from typing import BinaryIO

from ._codec import deframe, encode
from ._record_types import Event, Readable, RecordingError
from ._native import Frame

LINKTYPE_USER0 = 147

_SECTION_HEADER = 0x0A0D0D0A
_INTERFACE_DESCRIPTION = 0x00000001
_ENHANCED_PACKET = 0x00000006
_BYTE_ORDER_MAGIC = 0x1A2B3C4D

_OPT_END = 0
_OPT_COMMENT = 1
_OPT_SHB_USERAPPL = 4
_OPT_IF_NAME = 2
_OPT_IF_TSRESOL = 9
_OPT_EPB_FLAGS = 2

# epb_flags: bits 0-1 the direction, bits 16-31 link-layer errors.
FLAG_INBOUND = 0x1
FLAG_CRC_ERROR = 1 << 24
FLAG_SYMBOL_ERROR = 1 << 31
_ERROR_FLAGS = 0xFFFF0000

EVENT_COMMENT_PREFIX = "creader event "

# A block longer than this is taken for corruption rather than read into memory:
# the longest segment a receiver accepts is 1 MiB.
_MAX_BLOCK_BYTES = 4 << 20


def _padded(data: bytes) -> bytes:
    return data + b"\0" * (-len(data) % 4)


def _option(code: int, value: bytes) -> bytes:
    return struct.pack("<HH", code, len(value)) + _padded(value)


def _options(*options: bytes) -> bytes:
    return b"".join(options) + struct.pack("<HH", _OPT_END, 0) if options else b""


def _block(block_type: int, body: bytes) -> bytes:
    length = 12 + len(body)
    return struct.pack("<II", block_type, length) + body + struct.pack("<I", length)


def _stuffing_fails(segment: bytes) -> bool:
    """True when a code byte runs past the end of the segment (its delimiter excluded)."""
    at = 0
    while at < len(segment):
        if segment[at] == 0:
            return True
        at += segment[at]
    return at > len(segment)


class PcapngWriter:
    """Writes one pcapng file; see the module's description for its blocks."""

    def __init__(self, file: BinaryIO, application: str) -> None:
        self._file = file
        self._written = 0
        self._put(_block(_SECTION_HEADER, struct.pack("<IHHq", _BYTE_ORDER_MAGIC, 1, 0, -1)
                         + _options(_option(_OPT_SHB_USERAPPL, application.encode()))))
        self._put(_block(_INTERFACE_DESCRIPTION, struct.pack("<HHI", LINKTYPE_USER0, 0, 0)
                         + _options(_option(_OPT_IF_NAME, b"creader"), _option(_OPT_IF_TSRESOL, bytes([9])))))

    def _put(self, data: bytes) -> None:
        self._file.write(data)
        self._written += len(data)

    def write_packet(self, rx_ns: int, data: bytes, options: bytes = b"") -> None:
        """One packet of ``data`` received at ``rx_ns``, with options already encoded."""
        self._put(_block(_ENHANCED_PACKET, struct.pack("<IIIII", 0, rx_ns >> 32, rx_ns & 0xFFFFFFFF,
                                                       len(data), len(data)) + _padded(data) + options))

    def write_frame(self, frame: Frame) -> None:
        self.write_packet(frame.rx_ns, encode(frame.stream_id, frame.seq, frame.ts_ns, frame))

    def write_event(self, event: Event) -> None:
        if event.kind == "decode_errors" and event.data:
            error = FLAG_SYMBOL_ERROR if _stuffing_fails(event.data) else FLAG_CRC_ERROR
            flags = _option(_OPT_EPB_FLAGS, struct.pack("<I", FLAG_INBOUND | error))
            self.write_packet(event.rx_ns, event.data + b"\0", _options(flags))
            return
        comment = EVENT_COMMENT_PREFIX + json.dumps(event.to_json(), separators=(",", ":"))
        self.write_packet(event.rx_ns, b"", _options(_option(_OPT_COMMENT, comment.encode())))

    def size(self) -> int:
        return self._written

    def flush(self) -> None:
        self._file.flush()

    def finish(self) -> None:
        """Nothing to add: every block is whole as soon as it is written."""
        self._file.flush()


def _parse_options(data: bytes, order: str) -> dict[int, bytes]:
    """The options of a block body (the first of each code), from the bytes after its fixed fields."""
    options: dict[int, bytes] = {}
    at = 0
    while at + 4 <= len(data):
        code, length = struct.unpack_from(order + "HH", data, at)
        if code == _OPT_END:
            break
        options.setdefault(code, data[at + 4:at + 4 + length])
        at += 4 + length + (-length % 4)
    return options


def _ns_per_tick(tsresol: bytes | None) -> tuple[int, int]:
    """(numerator, denominator) turning an interface's timestamps into nanoseconds."""
    if not tsresol:
        return 1000, 1  # microseconds, pcapng's default
    value = tsresol[0]
    if value & 0x80:
        return 10**9, 2 ** (value & 0x7F)
    exponent = value
    return (10 ** (9 - exponent), 1) if exponent <= 9 else (1, 10 ** (exponent - 9))


def read_pcapng(file: Readable, name: str) -> Iterator[Frame | Event]:
    """Frames and events of a pcapng recording, in file order.

    Raises RecordingError naming the file and the offset of the block that is
    cut off, corrupt, or not of this link type.
    """
    offset = 0
    order = "<"
    interfaces: list[tuple[int, int]] = []  # per interface: ns per tick as (numerator, denominator)
    pending: _Packet | None = None  # a segment's first packets, until the one with its delimiter
    while True:
        head = file.read(8)
        if not head:
            break
        if len(head) < 8:
            raise RecordingError(name, offset, "cut off inside a block's header")
        if offset == 0:
            if struct.unpack_from("<I", head)[0] != _SECTION_HEADER:
                raise RecordingError(name, 0, "not a pcapng file")
            magic = file.read(4)
            order = "<" if magic == struct.pack("<I", _BYTE_ORDER_MAGIC) else ">"
            if magic != struct.pack(order + "I", _BYTE_ORDER_MAGIC):
                raise RecordingError(name, 0, "not a pcapng file (no byte-order magic)")
            head += magic
        block_type, length = struct.unpack_from(order + "II", head)
        if length < 12 or length % 4 or length > _MAX_BLOCK_BYTES:
            raise RecordingError(name, offset, f"corrupt block length {length}")
        rest = file.read(length - len(head))
        if len(rest) < length - len(head):
            raise RecordingError(name, offset, "cut off inside a block (a recording that did not finish)")
        block = head + rest
        if struct.unpack_from(order + "I", block, length - 4)[0] != length:
            raise RecordingError(name, offset, "corrupt block (its two lengths differ)")
        body = block[8:length - 4]
        if block_type == _SECTION_HEADER:
            interfaces = []
        elif block_type == _INTERFACE_DESCRIPTION:
            link_type = struct.unpack_from(order + "H", body)[0]
            if link_type != LINKTYPE_USER0:
                raise RecordingError(name, offset, f"link type {link_type}, not a creader recording ({LINKTYPE_USER0})")
            interfaces.append(_ns_per_tick(_parse_options(body[8:], order).get(_OPT_IF_TSRESOL)))
        elif block_type == _ENHANCED_PACKET:
            packet = _packet(body, order, interfaces, name, offset)
            if isinstance(packet, _Packet):
                # A segment longer than one packet may hold goes on in the
                # next packets; the one that ends with the delimiter ends it.
                if pending is not None:
                    packet = pending.joined(packet)
                pending = None
                if not packet.data.endswith(b"\0"):
                    pending = packet
                else:
                    yield packet.item()
            else:
                yield packet
        offset += length
    if pending is not None:
        yield pending.item()


class _Packet:
    """A packet's line bytes, with what its flags and comment say of them."""

    def __init__(self, rx_ns: int, data: bytes, bad: bool, event: Event | None) -> None:
        self.rx_ns = rx_ns
        self.data = data
        self.bad = bad
        self.event = event  # the decode_errors event its comment holds, if any

    def joined(self, later: _Packet) -> _Packet:
        return _Packet(self.rx_ns, self.data + later.data, self.bad or later.bad, self.event or later.event)

    def item(self) -> Frame | Event:
        frames, consumed = ([], 0) if self.bad else deframe(self.data, self.rx_ns)
        if len(frames) == 1 and consumed == len(self.data):
            return frames[0]
        segment = self.data.removesuffix(b"\0")
        if self.event is not None:
            return Event("decode_errors", self.rx_ns, self.event.count, self.event.detail, segment)
        return Event("decode_errors", self.rx_ns, count=1, data=segment)


def _packet(body: bytes, order: str, interfaces: list[tuple[int, int]], name: str, offset: int) -> _Packet | Event:
    if len(body) < 20:
        raise RecordingError(name, offset, "corrupt packet block")
    interface, high, low, captured, _ = struct.unpack_from(order + "IIIII", body)
    if interface >= len(interfaces) or 20 + captured > len(body):
        raise RecordingError(name, offset, "corrupt packet block")
    numerator, denominator = interfaces[interface]
    rx_ns = ((high << 32) | low) * numerator // denominator
    data = body[20:20 + captured]
    options = _parse_options(body[20 + captured + (-captured % 4):], order)
    comment = options.get(_OPT_COMMENT, b"").decode("utf-8", "replace")
    event = None
    if comment.startswith(EVENT_COMMENT_PREFIX):
        try:
            event = Event.from_json(json.loads(comment[len(EVENT_COMMENT_PREFIX):]), rx_ns)
        except (ValueError, TypeError, KeyError) as error:
            raise RecordingError(name, offset, f"corrupt event ({error})") from None
        if not data:
            return event
    flags = options.get(_OPT_EPB_FLAGS)
    bad = flags is not None and len(flags) == 4 and bool(struct.unpack(order + "I", flags)[0] & _ERROR_FLAGS)
    return _Packet(rx_ns, data, bad, event)
