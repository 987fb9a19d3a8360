"""The Lua dissector, run by Debian's tshark over recordings and over every
case docs/wire-format.md gives, against what the page says a receiver reads."""

import binascii
import subprocess
import sys

import pytest
from cobs import cobs

import creader
from creader._pcapng import PcapngWriter
from test_recording import numbered_frame
from test_wire_format import doc_bytes, doc_table

FIELDS = ["frame.time_epoch", "creader.stream_id", "creader.seq", "creader.ts_ns", "creader.payload_len",
          "creader.crc_ok", "creader.error", "frame.packet_flags_crc_error", "frame.packet_flags_symbol_error"]


@pytest.fixture(scope="module")
def dissector():
    """The path `creader wireshark` prints on its first line."""
    shown = subprocess.run([sys.executable, "-m", "creader", "wireshark"], capture_output=True, text=True, check=True)
    path = shown.stdout.splitlines()[0]
    assert path.endswith("creader.lua") and "lua_script:" in shown.stdout
    return path


def tshark_fields(dissector, recording):
    """One dict per packet, as tshark's field output shows it."""
    result = subprocess.run(["tshark", "-X", f"lua_script:{dissector}", "-r", str(recording), "-T", "fields",
                             "-E", "occurrence=l", *[arg for field in FIELDS for arg in ("-e", field)]],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0 and "Lua" not in result.stderr, result.stderr
    return [dict(zip(FIELDS, line.split("\t"), strict=True)) for line in result.stdout.splitlines()]


def shown(frame):
    return {"creader.stream_id": str(frame.stream_id), "creader.seq": str(frame.seq),
            "creader.ts_ns": str(frame.ts_ns), "creader.payload_len": str(len(bytes(frame))),
            "creader.crc_ok": "1", "creader.error": ""}


def test_tshark_shows_every_recorded_frame_and_marks_corrupt_segments(tmp_path, dissector):
    frames = [creader.Frame(2**32 - 1, 2**32 - 1, -(2**63), b"", rx_ns=1_700_000_000_000_000_001),
              creader.Frame(0, 0, 2**63 - 1, b"\x00" * 300, rx_ns=1_700_000_000_000_000_002)]
    frames += [numbered_frame(i) for i in range(50)]
    path = tmp_path / "run.pcapng"
    with creader.Recorder(path) as recorder:
        recorder.write_all(frames)
        recorder.event("decode_errors", count=1, data=bytes.fromhex("03021a03454e"), rx_ns=7)  # CRC changed
        recorder.event("decode_errors", count=1, data=bytes.fromhex("050102"), rx_ns=8)  # code byte past the end
        recorder.event("down", "hung up", rx_ns=9)
    packets = tshark_fields(dissector, path)
    assert len(packets) == len(frames) + 3
    for packet, frame in zip(packets, frames):
        assert {k: packet[k] for k in shown(frame)} == shown(frame)
        seconds, nanos = divmod(frame.rx_ns, 10**9)
        assert packet["frame.time_epoch"] == f"{seconds}.{nanos:09d}"
    crc_changed, unstuffable, event = packets[len(frames):]
    assert (crc_changed["creader.crc_ok"], crc_changed["creader.error"]) == ("0", "crc_mismatch")
    assert (crc_changed["frame.packet_flags_crc_error"], crc_changed["frame.packet_flags_symbol_error"]) == ("1", "0")
    assert (unstuffable["creader.error"], unstuffable["frame.packet_flags_symbol_error"]) == ("COBS decode failed", "1")
    assert event["creader.stream_id"] == "" and event["frame.time_epoch"] == "0.000000009"


def line_bytes(header, payload=b""):
    frame = bytes([len(header)]) + header + payload
    return cobs.encode(frame + binascii.crc_hqx(frame, 0xFFFF).to_bytes(2, "little")) + b"\0"


def test_tshark_reads_every_case_of_the_wire_format_page(tmp_path, dissector):
    vectors = doc_table("Case", "stream_id", "seq", "ts_ns", "payload", "header", "CRC", "line bytes")
    foreign = doc_table("Case", "header", "stream_id", "seq", "ts_ns")
    rejected = doc_table("Case", "frame", "line bytes", "rejected as")
    cases = [(doc_bytes(row["line bytes"]), row, len(doc_bytes(row["payload"]))) for row in vectors]
    cases += [(line_bytes(doc_bytes(row["header"])), row, 0) for row in foreign]
    path = tmp_path / "cases.pcapng"
    with open(path, "wb") as file:
        writer = PcapngWriter(file, "test")
        for data, _, _ in cases:
            writer.write_packet(1, data)
        for row in rejected:
            writer.write_packet(1, doc_bytes(row["line bytes"]))
    packets = tshark_fields(dissector, path)
    assert len(packets) == len(cases) + len(rejected)
    for packet, (_, row, payload_len) in zip(packets, cases):
        assert (packet["creader.stream_id"], packet["creader.seq"], packet["creader.ts_ns"],
                packet["creader.payload_len"], packet["creader.crc_ok"]) == (
            row["stream_id"], row["seq"], row["ts_ns"], str(payload_len), "1"), row["Case"]
    for packet, row in zip(packets[len(cases):], rejected):
        assert packet["creader.error"] == row["rejected as"], row["Case"]
        assert packet["creader.stream_id"] == "", row["Case"]
