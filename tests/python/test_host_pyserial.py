"""examples/host_pyserial.py, a host written from docs/wire-format.md alone:
its codec against the page's tables, then against a real creader link through
two pseudo-terminals wired back to back (pyserial opens one end, the link the
other)."""

import ast
import importlib
import pathlib
import subprocess
import sys
import time

import pytest

import creader
from creader.commands._pty_bridge import PtyBridge
from test_wire_format import crc_parameters, doc_bytes, doc_table, doc_values, leading_int, rejected_segments, vectors

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "host_pyserial.py"
GENEROUS = 10.0  # seconds: a bound on waits, never a speed requirement
LONGEST_HEADER = (2**32 - 1, 2**32 - 1, -(2**63))


# The example is a script, not a package: imported from its own folder.
sys.path.insert(0, str(EXAMPLE.parent))
host_pyserial = importlib.import_module(EXAMPLE.stem)


def test_the_example_uses_neither_module():
    imported = set()
    for node in ast.walk(ast.parse(EXAMPLE.read_text(encoding="utf-8"))):
        if isinstance(node, ast.Import):
            imported.update(alias.name.split(".")[0] for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.module:
            imported.add(node.module.split(".")[0])
    assert "serial" in imported
    assert not imported & {"creader", "_creader", "zs_wire"}


@pytest.mark.parametrize("vector", vectors())
def test_the_example_encodes_and_decodes_every_vector(vector):
    v = vector
    args = (v["stream_id"], v["seq"], v["ts_ns"], v["payload"])
    assert host_pyserial.encode_frame(*args) == v["line"]
    deframer = host_pyserial.Deframer()
    assert deframer.feed(v["line"]) == [host_pyserial.Frame(*args)]
    assert deframer.errors == 0


def test_the_example_crc_and_stuffing_follow_the_page():
    assert host_pyserial.crc16(b"123456789") == crc_parameters()["check"]
    for row in doc_table("Input", "Stuffed"):
        raw, stuffed = doc_bytes(row["Input"]), doc_bytes(row["Stuffed"])
        assert host_pyserial.cobs_encode(raw) == stuffed, row
        assert host_pyserial.cobs_decode(stuffed) == raw, row


@pytest.mark.parametrize("row", doc_table("Case", "header", "stream_id", "seq", "ts_ns"), ids=lambda row: row["Case"])
def test_the_example_reads_other_encoders_headers(row):
    expected = (int(row["stream_id"]), int(row["seq"]), int(row["ts_ns"]))
    assert host_pyserial.decode_header(doc_bytes(row["header"])) == expected


@pytest.mark.parametrize("frame, line, reason", rejected_segments())
def test_the_example_rejects_what_the_page_rejects(frame, line, reason):
    with pytest.raises(host_pyserial.FrameError) as rejected:
        host_pyserial.decode_segment(line[:-1])
    assert str(rejected.value) == reason
    deframer = host_pyserial.Deframer()
    before, after = host_pyserial.encode_frame(1, 1, 1, b"before"), host_pyserial.encode_frame(2, 2, 2, b"after")
    assert [f.payload for f in deframer.feed(before + line + after)] == [b"before", b"after"]
    assert deframer.errors == 1


def test_the_example_keeps_to_the_frame_limit():
    limits = doc_values("Limit", "Value")
    stuffed_max = leading_int(limits["frame on the line, stuffed, before its delimiter"])
    payload_max = leading_int(limits["payload that always fits, whatever the header"])
    assert host_pyserial.MAX_STUFFED_BYTES == stuffed_max
    assert len(host_pyserial.encode_frame(*LONGEST_HEADER, b"\x55" * payload_max)) - 1 <= stuffed_max
    with pytest.raises(ValueError):
        host_pyserial.encode_frame(*LONGEST_HEADER, b"\x55" * (payload_max + 1))

    # One overlong run is one error, however long it goes on.
    deframer = host_pyserial.Deframer()
    overlong = b"\x55" * (3 * stuffed_max)
    for at in range(0, len(overlong), 4096):
        assert deframer.feed(overlong[at:at + 4096]) == []
    assert deframer.errors == 1
    assert deframer.feed(b"\x55\x00" + host_pyserial.encode_frame(3, 4, 5, b"next")) == [
        host_pyserial.Frame(3, 4, 5, b"next")]
    assert deframer.errors == 1


@pytest.fixture
def cable():
    """(device path for the link, host path for pyserial), joined like a null-modem cable."""
    with PtyBridge() as bridge:
        yield bridge.paths


def link_frames(link, count):
    frames = []
    deadline = time.monotonic() + GENEROUS
    while len(frames) < count and time.monotonic() < deadline:
        frames += link.frames(timeout=0.1)
    return [(f.stream_id, f.seq, f.ts_ns, bytes(f)) for f in frames]


def host_frames(host, count):
    frames = []
    deadline = time.monotonic() + GENEROUS
    while len(frames) < count and time.monotonic() < deadline:
        frames += host.receive(0.1)
    return [(f.stream_id, f.seq, f.ts_ns, f.payload) for f in frames]


BOTH_WAYS = [
    (1, 0, 1_700_000_000_123_456_789, b"hello"),
    (2, 1, -1, b""),
    (3, 2, -1_500_000_000, b"\x00zeros\x00\x00"),
    (2**32 - 1, 2**32 - 1, -(2**63), b"\x00"),
    (4, 5, 2**63 - 1, bytes(range(256)) * 3),
]


def test_frames_flow_both_ways_between_the_example_and_a_link(cable):
    device_path, host_path = cable
    with host_pyserial.Host.open(host_path) as host, creader.open(device_path) as link:
        first = b""
        deadline = time.monotonic() + GENEROUS
        while not first and time.monotonic() < deadline:
            first = host.port.read(1)
        assert first == b"\x00"  # what a newly opened device sends before any frame

        for frame in BOTH_WAYS:
            host.send(*frame)
        assert link_frames(link, len(BOTH_WAYS)) == BOTH_WAYS

        for stream_id, seq, ts_ns, payload in BOTH_WAYS:
            link.send(payload, stream_id=stream_id, seq=seq, ts_ns=ts_ns)
        assert host_frames(host, len(BOTH_WAYS)) == BOTH_WAYS

        assert host.decode_errors == 0
        assert link.stats()["decode_errors"] == 0


def test_a_host_that_opens_again_ends_the_half_frame_it_left(cable):
    device_path, host_path = cable
    with creader.open(device_path) as link:
        with host_pyserial.Host.open(host_path) as host:
            line = host_pyserial.encode_frame(1, 1, 1, b"cut short")
            host.port.write(line[:len(line) // 2])
        with host_pyserial.Host.open(host_path) as host:
            host.send(2, 2, 2, b"whole")
            assert link_frames(link, 1) == [(2, 2, 2, b"whole")]
        assert link.stats()["decode_errors"] == 1


def test_the_largest_frame_crosses_both_ways(cable):
    stuffed_max = leading_int(doc_values("Limit", "Value")["frame on the line, stuffed, before its delimiter"])
    payload_max = leading_int(doc_values("Limit", "Value")["payload that always fits, whatever the header"])
    largest = (*LONGEST_HEADER, b"\x55" * payload_max)
    assert len(host_pyserial.encode_frame(*largest)) - 1 == stuffed_max
    device_path, host_path = cable
    with host_pyserial.Host.open(host_path) as host, creader.open(device_path) as link:
        host.send(*largest)
        assert link_frames(link, 1) == [largest]
        link.send(largest[3], stream_id=largest[0], seq=largest[1], ts_ns=largest[2])
        assert host_frames(host, 1) == [largest]


def test_the_command_line_sends_and_listens(cable):
    device_path, host_path = cable
    with creader.open(device_path) as link:
        before = time.time_ns()
        command = subprocess.Popen(
            [sys.executable, str(EXAMPLE), host_path, "--stream", "9", "--send", "hello", "--send", "",
             "--listen", str(GENEROUS), "--count", "1"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            sent = link_frames(link, 2)
            assert [(stream_id, seq, payload) for stream_id, seq, _, payload in sent] == [(9, 0, b"hello"), (9, 1, b"")]
            assert all(before <= ts_ns <= time.time_ns() for _, _, ts_ns, _ in sent)
            link.send(b"reply\x00", stream_id=4, seq=7, ts_ns=-5)
            out, err = command.communicate(timeout=GENEROUS * 2)
        finally:
            command.kill()
            command.wait()
    assert command.returncode == 0, err
    assert out.splitlines() == ["stream_id=4 seq=7 ts_ns=-5 payload=b'reply\\x00'"]
    assert err == ""
