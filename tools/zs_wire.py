"""Pure-Python encoder of the zentha_schema line format.

Written from the format's description, independently of the native codec, so
that tests can cross-check one against the other and demos and benchmarks can
make captures without a device.
"""

from __future__ import annotations

import binascii

_NS_PER_S = 1_000_000_000


def _varint(value: int) -> bytes:
    value &= (1 << 64) - 1  # negative int32/int64 are sent as 10-byte two's complement
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def split_ns(ts_ns: int) -> tuple[int, int]:
    """Seconds and nanos, truncated toward zero as Reader.send does."""
    seconds = abs(ts_ns) // _NS_PER_S * (1 if ts_ns >= 0 else -1)
    return seconds, ts_ns - seconds * _NS_PER_S


def encode_header(stream_id: int, seq: int, seconds: int, nanos: int) -> bytes:
    ts = b""
    if seconds:
        ts += b"\x08" + _varint(seconds)
    if nanos:
        ts += b"\x10" + _varint(nanos)
    out = b""
    if stream_id:
        out += b"\x08" + _varint(stream_id)
    if seq:
        out += b"\x10" + _varint(seq)
    return out + b"\x1a" + _varint(len(ts)) + ts


def crc16(data: bytes) -> int:
    """CRC-16/CCITT-FALSE; binascii.crc_hqx with initial value 0xFFFF."""
    return binascii.crc_hqx(data, 0xFFFF)


def encode_frame(stream_id: int, seq: int, ts_ns: int, payload: bytes, *, header: bytes | None = None) -> bytes:
    """The unstuffed frame: length byte, header, payload, CRC-16 low byte first."""
    if header is None:
        header = encode_header(stream_id, seq, *split_ns(ts_ns))
    body = bytes([len(header)]) + header + bytes(payload)
    return body + crc16(body).to_bytes(2, "little")


def cobs_encode(data: bytes) -> bytes:
    """COBS without delimiter; no code byte follows a final full 254-byte block."""
    out = bytearray(b"\x00")
    code_pos, code = 0, 1
    for i, byte in enumerate(data):
        if byte:
            out.append(byte)
            code += 1
            if code == 255:
                out[code_pos] = 255
                if i + 1 == len(data):
                    return bytes(out)
                code_pos, code = len(out), 1
                out.append(0)
        else:
            out[code_pos] = code
            code_pos, code = len(out), 1
            out.append(0)
    out[code_pos] = code
    return bytes(out)


def encode_framed(stream_id: int, seq: int, ts_ns: int, payload: bytes) -> bytes:
    """One frame as it travels on the line: stuffed, then a zero delimiter."""
    return cobs_encode(encode_frame(stream_id, seq, ts_ns, payload)) + b"\x00"


def make_capture(count: int, payload_size: int, *, stream_id: int = 7, start_ns: int = 1_700_000_000_000_000_000) -> bytes:
    """count frames with rising seq, 1 ms apart, payloads that contain zeros."""
    parts = []
    for i in range(count):
        payload = bytes((i + k) & 0xFF for k in range(payload_size))
        parts.append(encode_framed(stream_id, i + 1, start_ns + i * 1_000_000, payload))
    return b"".join(parts)
