"""A host for a creader link, written from docs/wire-format.md alone, on pyserial.

It sends and receives frames on the host's end of the serial line (the USB
host's /dev/ttyACM0, or any serial port wired to a device running a link)::

    python examples/host_pyserial.py /dev/ttyACM0 --send hello --listen 5

Everything the format needs is here, in plain Python: byte stuffing, the
CRC-16 and just enough protobuf to read and write the frame header.
"""

from __future__ import annotations

import argparse
import sys
import time
from dataclasses import dataclass
from types import TracebackType

import serial

DELIMITER_BYTE = b"\x00"
# The longest stuffed frame, before its delimiter, that every receiver accepts.
MAX_STUFFED_BYTES = 1 << 20
NS_PER_S = 1_000_000_000

# Protobuf keys (field number << 3 | wire type) of the header and its timestamp.
STREAM_ID_KEY = 0x08
SEQ_KEY = 0x10
TIMESTAMP_KEY = 0x1A
SECONDS_KEY = 0x08
NANOS_KEY = 0x10
WIRE_VARINT, WIRE_FIXED64, WIRE_LENGTH_DELIMITED, WIRE_FIXED32 = 0, 1, 2, 5

U32_MAX = (1 << 32) - 1


class FrameError(ValueError):
    """A segment the decoder rejects; the message names the reason."""


@dataclass(frozen=True)
class Frame:
    stream_id: int
    seq: int
    ts_ns: int
    payload: bytes


def _crc16_table() -> list[int]:
    """Entry b: the register after b passes through eight bit steps, so a byte costs one lookup."""
    table = []
    for byte in range(256):
        crc = byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) & 0xFFFF if crc & 0x8000 else (crc << 1) & 0xFFFF
        table.append(crc)
    return table


_CRC16_TABLE = _crc16_table()


def crc16(data: bytes) -> int:
    """CRC-16/CCITT-FALSE: polynomial 0x1021, initial value 0xFFFF, no reflection, no final XOR."""
    crc = 0xFFFF
    for byte in data:
        crc = ((crc << 8) & 0xFFFF) ^ _CRC16_TABLE[(crc >> 8) ^ byte]
    return crc


def cobs_encode(data: bytes) -> bytes:
    """Stuffed form, without the delimiter; contains no zero byte."""
    out = bytearray()
    runs = data.split(DELIMITER_BYTE)
    for i, run in enumerate(runs):
        start = 0
        while len(run) - start >= 254:
            out.append(0xFF)
            out += run[start:start + 254]
            start += 254
        if start and start == len(run) and i == len(runs) - 1:
            return bytes(out)  # a final full block needs no code byte after it
        out.append(len(run) - start + 1)
        out += run[start:]
    return bytes(out)


def cobs_decode(stuffed: bytes) -> bytes:
    out = bytearray()
    i = 0
    while i < len(stuffed):
        code = stuffed[i]
        end = i + code
        if code == 0 or end > len(stuffed):
            raise FrameError("COBS decode failed")
        block = stuffed[i + 1:end]
        if DELIMITER_BYTE in block:
            raise FrameError("COBS decode failed")
        out += block
        i = end
        if code != 0xFF and i < len(stuffed):
            out.append(0)
    return bytes(out)


def encode_varint(value: int) -> bytes:
    value &= (1 << 64) - 1  # negative int32 and int64 travel as 64-bit two's complement
    out = bytearray()
    while value >= 0x80:
        out.append(value & 0x7F | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def read_varint(data: bytes, pos: int) -> tuple[int, int]:
    """The varint at pos and the position after it."""
    value = 0
    for i in range(10):
        if pos + i >= len(data):
            raise FrameError("header_parse_error")
        byte = data[pos + i]
        value |= (byte & 0x7F) << (7 * i)
        if byte < 0x80:
            return value & ((1 << 64) - 1), pos + i + 1
    raise FrameError("header_parse_error")


def to_signed(value: int) -> int:
    """The low 64 bits of value as a signed integer."""
    value &= (1 << 64) - 1
    return value - (1 << 64) if value >> 63 else value


def split_ns(ts_ns: int) -> tuple[int, int]:
    """Seconds and nanos, seconds truncated toward zero: nanos has the sign of ts_ns."""
    seconds = abs(ts_ns) // NS_PER_S * (-1 if ts_ns < 0 else 1)
    return seconds, ts_ns - seconds * NS_PER_S


def encode_header(stream_id: int, seq: int, ts_ns: int) -> bytes:
    if not 0 <= stream_id <= U32_MAX or not 0 <= seq <= U32_MAX:
        raise ValueError("stream_id and seq must be in 0..2**32-1")
    if not -(1 << 63) <= ts_ns < 1 << 63:
        raise ValueError("ts_ns must fit in 64 signed bits")
    seconds, nanos = split_ns(ts_ns)
    timestamp = b""
    if seconds:
        timestamp += bytes([SECONDS_KEY]) + encode_varint(seconds)
    if nanos:
        timestamp += bytes([NANOS_KEY]) + encode_varint(nanos)
    header = b""
    if stream_id:
        header += bytes([STREAM_ID_KEY]) + encode_varint(stream_id)
    if seq:
        header += bytes([SEQ_KEY]) + encode_varint(seq)
    return header + bytes([TIMESTAMP_KEY]) + encode_varint(len(timestamp)) + timestamp


def _fields(message: bytes) -> list[tuple[int, int, int | bytes]]:
    """(field number, wire type, value) in order; unknown wire types are errors."""
    fields: list[tuple[int, int, int | bytes]] = []
    pos = 0
    while pos < len(message):
        key, pos = read_varint(message, pos)
        number, wire_type = key >> 3, key & 7
        if number == 0:
            raise FrameError("header_parse_error")
        value: int | bytes
        if wire_type == WIRE_VARINT:
            value, pos = read_varint(message, pos)
        elif wire_type in (WIRE_FIXED64, WIRE_FIXED32, WIRE_LENGTH_DELIMITED):
            if wire_type == WIRE_LENGTH_DELIMITED:
                size, pos = read_varint(message, pos)
            else:
                size = 8 if wire_type == WIRE_FIXED64 else 4
            if pos + size > len(message):
                raise FrameError("header_parse_error")
            value, pos = message[pos:pos + size], pos + size
        else:
            raise FrameError("header_parse_error")
        fields.append((number, wire_type, value))
    return fields


def decode_header(header: bytes) -> tuple[int, int, int]:
    """stream_id, seq and ts_ns; fields in any order, unknown ones skipped."""
    stream_id = seq = seconds = nanos = 0
    for number, wire_type, value in _fields(header):
        if number in (1, 2):
            if wire_type != WIRE_VARINT or not isinstance(value, int) or value > U32_MAX:
                raise FrameError("header_parse_error")
            if number == 1:
                stream_id = value
            else:
                seq = value
        elif number == 3:
            if wire_type != WIRE_LENGTH_DELIMITED or not isinstance(value, bytes):
                raise FrameError("header_parse_error")
            # Plain integers, never a library Timestamp: nanos may be negative.
            for sub_number, sub_type, sub_value in _fields(value):
                if sub_number not in (1, 2):
                    continue
                if sub_type != WIRE_VARINT or not isinstance(sub_value, int):
                    raise FrameError("header_parse_error")
                if sub_number == 1:
                    seconds = sub_value
                else:
                    # An int32: its low 32 bits, so a negative value written in 5 bytes reads as in 10.
                    nanos = sub_value & 0xFFFFFFFF
                    nanos -= (1 << 32) if nanos >> 31 else 0
    # Seconds as read, unsigned 64-bit: the sum modulo 2**64 is ts_ns in two's complement.
    return stream_id, seq, to_signed(seconds * NS_PER_S + nanos)


def encode_frame(stream_id: int, seq: int, ts_ns: int, payload: bytes) -> bytes:
    """The line bytes of one frame: stuffed, then the delimiter."""
    header = encode_header(stream_id, seq, ts_ns)
    body = bytes([len(header)]) + header + payload
    stuffed = cobs_encode(body + crc16(body).to_bytes(2, "little"))
    if len(stuffed) > MAX_STUFFED_BYTES:
        raise ValueError(f"the frame is {len(stuffed)} bytes stuffed, more than the "
                         f"{MAX_STUFFED_BYTES} a receiver accepts")
    return stuffed + DELIMITER_BYTE


def decode_segment(segment: bytes) -> Frame:
    """One segment between delimiters; FrameError names why it was rejected."""
    frame = cobs_decode(segment)
    if len(frame) < 3:
        raise FrameError("frame_too_short")
    header_len = frame[0]
    if 1 + header_len + 2 > len(frame):
        raise FrameError("header_len_overflow")
    if crc16(frame[:-2]) != int.from_bytes(frame[-2:], "little"):
        raise FrameError("crc_mismatch")
    stream_id, seq, ts_ns = decode_header(frame[1:1 + header_len])
    return Frame(stream_id, seq, ts_ns, frame[1 + header_len:-2])


class Deframer:
    """Splits a byte stream into frames; a bad segment is counted and skipped."""

    def __init__(self) -> None:
        self._tail = bytearray()
        self._discarding = False
        self.errors = 0

    def feed(self, data: bytes) -> list[Frame]:
        frames: list[Frame] = []
        if DELIMITER_BYTE in data:
            *segments, rest = (self._tail + data).split(DELIMITER_BYTE)
            for segment in segments:
                if self._discarding:  # the end of an overlong run
                    self._discarding = False
                elif segment:  # empty segments (a leading delimiter) carry nothing
                    try:
                        frames.append(decode_segment(bytes(segment)))
                    except FrameError:
                        self.errors += 1
            self._tail = rest
        elif not self._discarding:
            self._tail += data  # no delimiter: nothing new can complete, so nothing to scan
        if len(self._tail) > MAX_STUFFED_BYTES:
            self.errors += 1
            self._tail = bytearray()
            self._discarding = True
        return frames


class Host:
    """One serial port speaking the frame format."""

    def __init__(self, port: serial.Serial) -> None:
        self.port = port
        self.deframer = Deframer()
        # Ends whatever half frame an earlier program left on the line.
        self.port.write(DELIMITER_BYTE)

    @classmethod
    def open(cls, path: str, timeout: float = 0.1) -> Host:
        return cls(serial.Serial(path, timeout=timeout))

    def send(self, stream_id: int, seq: int, ts_ns: int, payload: bytes) -> None:
        self.port.write(encode_frame(stream_id, seq, ts_ns, payload))

    def receive(self, timeout: float) -> list[Frame]:
        """The frames that have arrived, waiting up to timeout seconds for the first."""
        deadline = time.monotonic() + timeout
        while True:
            frames = self.deframer.feed(self.port.read(max(1, self.port.in_waiting)))
            if frames or time.monotonic() >= deadline:
                return frames

    @property
    def decode_errors(self) -> int:
        return self.deframer.errors

    def close(self) -> None:
        self.port.flush()  # what was written leaves before the port closes
        self.port.close()

    def __enter__(self) -> Host:
        return self

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 tb: TracebackType | None) -> None:
        self.close()


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="Send and receive frames on a serial port.")
    parser.add_argument("port", help="serial device, e.g. /dev/ttyACM0")
    parser.add_argument("--send", action="append", default=[], metavar="TEXT",
                        help="send TEXT (UTF-8) as one frame; repeat for more")
    parser.add_argument("--stream", type=int, default=0, help="stream_id of the frames sent (default 0)")
    parser.add_argument("--listen", type=float, default=0.0, metavar="SECONDS",
                        help="print the frames that arrive for this long")
    parser.add_argument("--count", type=int, default=0, help="stop listening after this many frames")
    args = parser.parse_args(argv)

    with Host.open(args.port) as host:
        for seq, text in enumerate(args.send):
            host.send(args.stream, seq, time.time_ns(), text.encode())
        received = 0
        deadline = time.monotonic() + args.listen
        while time.monotonic() < deadline and not (args.count and received >= args.count):
            for frame in host.receive(deadline - time.monotonic()):
                print(f"stream_id={frame.stream_id} seq={frame.seq} ts_ns={frame.ts_ns} "
                      f"payload={frame.payload!r}", flush=True)
                received += 1
        if host.decode_errors:
            print(f"{host.decode_errors} segments failed to decode", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
