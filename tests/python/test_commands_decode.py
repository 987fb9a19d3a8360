"""`creader decode`: frames, corrupt segments and tails, whatever the chunk boundaries."""

import json
import re
import subprocess
import sys
import tracemalloc

import pytest

import creader
import zs_wire
from creader.__main__ import main

GENEROUS = 10.0  # seconds: a bound on waits, never a speed requirement

FIRST = (1, 0, 1_700_000_000_123_456_789, b"first")
MIDDLE = (7, 1, -5, b"\x00zero\x00")
# Longer than one stuffing block, with zeros: the frame most likely to be cut badly.
LAST = (1, 1, 0, bytes(range(256)) * 2)
SUMMARY = re.compile(r"decode: (\d+) frames?.*, (\d+) corrupt segments?, (\d+) bytes? of unterminated tail$")


def framed(frame):
    return zs_wire.encode_framed(*frame)


def corrupted(frame):
    """The frame with one payload byte flipped: its check fails."""
    data = bytearray(framed(frame))
    data[-4] ^= 0x01
    return bytes(data)


def as_json(frames):
    return [{"stream_id": s, "seq": q, "ts_ns": t, "payload_hex": p.hex()} for s, q, t, p in frames]


def decode(tmp_path, capsys, data, *options):
    """Runs decode --json in-process: the frames printed and (frames, corrupt, tail) of the summary."""
    capture = tmp_path / "capture.bin"
    capture.write_bytes(data)
    assert main(["decode", "--json", str(capture), *options]) == 0
    out, err = capsys.readouterr()
    totals = SUMMARY.search(err.strip().splitlines()[-1])
    assert totals, err
    return [json.loads(line) for line in out.splitlines()], tuple(int(n) for n in totals.groups())


@pytest.mark.parametrize("middle_is_corrupt", [False, True], ids=["clean", "corrupt"])
@pytest.mark.parametrize("offset", range(len(framed(MIDDLE)) + 1))
def test_a_chunk_boundary_at_every_offset_of_a_frame(tmp_path, capsys, offset, middle_is_corrupt):
    middle = corrupted(MIDDLE) if middle_is_corrupt else framed(MIDDLE)
    data = framed(FIRST) + middle + framed(LAST)
    # The first boundary falls `offset` bytes into the middle frame; later ones cut the last.
    frames, totals = decode(tmp_path, capsys, data, "--chunk-size", str(len(framed(FIRST)) + offset))
    expected = [FIRST, LAST] if middle_is_corrupt else [FIRST, MIDDLE, LAST]
    assert frames == as_json(expected)
    assert totals == (len(expected), int(middle_is_corrupt), 0)


@pytest.mark.parametrize("chunk_size", [1, 5, 1 << 20])
def test_corrupt_segments_and_a_partial_tail_are_counted(tmp_path, capsys, chunk_size):
    partial = framed(LAST)[:40]
    data = (b"\x00\x00" + framed(FIRST) + corrupted(MIDDLE)
            + b"\x05ab\x00"  # stuffing that promises more bytes than the segment has
            + b"\x02\x01\x00"  # stuffing fine, too short for a frame
            + b"\x00" + framed(MIDDLE) + partial)
    frames, totals = decode(tmp_path, capsys, data, "--chunk-size", str(chunk_size))
    assert frames == as_json([FIRST, MIDDLE])
    assert totals == (2, 3, len(partial))


def test_summary_counts_frames_per_stream(tmp_path, capsys):
    capture = tmp_path / "capture.bin"
    capture.write_bytes(framed(FIRST) + framed(MIDDLE) + framed(LAST))
    assert main(["decode", str(capture)]) == 0
    assert capsys.readouterr().err.splitlines()[-1] == (
        "decode: 3 frames (stream 1: 2, stream 7: 1), 0 corrupt segments, 0 bytes of unterminated tail")


@pytest.mark.parametrize("frame, line", [
    ((3, 9, 42, b"hi\x00"), "stream=3 seq=9 ts_ns=42 len=3 payload=b'hi\\x00'"),
    ((0, 0, -1, b"x" * 30), f"stream=0 seq=0 ts_ns=-1 len=30 payload=b'{'x' * 24}'..."),
])
def test_text_lines(tmp_path, capsys, frame, line):
    capture = tmp_path / "capture.bin"
    capture.write_bytes(framed(frame))
    assert main(["decode", str(capture)]) == 0
    assert capsys.readouterr().out == line + "\n"


def test_an_overlong_run_without_delimiter_is_dropped_not_held(tmp_path, capsys):
    run = b"\x01" * (16 << 20)
    capture = tmp_path / "capture.bin"
    capture.write_bytes(framed(FIRST) + run + b"\x00" + framed(MIDDLE) + run)
    tracemalloc.start()
    try:
        status = main(["decode", "--json", str(capture), "--chunk-size", str(1 << 20), "--max-segment", str(2 << 20)])
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    out, err = capsys.readouterr()
    assert status == 0
    assert [json.loads(line) for line in out.splitlines()] == as_json([FIRST, MIDDLE])
    assert SUMMARY.search(err.splitlines()[-1]).groups() == ("2", "1", str(len(run)))
    assert peak < 12 << 20  # a few chunks, far from the 16 MiB run


def test_standard_input_in_a_subprocess_keeps_diagnostics_off_stdout():
    data = framed(FIRST) + corrupted(MIDDLE) + b"\x05ab\x00" + framed(LAST)
    result = subprocess.run([sys.executable, "-m", "creader", "decode", "--json", "-"],
                            input=data, capture_output=True, timeout=GENEROUS)
    assert result.returncode == 0, result.stderr
    assert [json.loads(line) for line in result.stdout.splitlines()] == as_json([FIRST, LAST])
    assert SUMMARY.search(result.stderr.decode().splitlines()[-1]).groups() == ("2", "2", "0")


@pytest.mark.parametrize("suffix", [".mcap", ".pcapng"])
def test_a_recording_is_shown_with_reception_times_and_a_cut_off_one_says_where(tmp_path, capsys, suffix):
    frames = [creader.Frame(*fields, rx_ns=1_700_000_000_000_000_001 + i)
              for i, fields in enumerate((FIRST, MIDDLE, LAST))]
    path = tmp_path / f"run{suffix}"
    with creader.Recorder(path) as recorder:
        for frame in frames:
            recorder.write(frame)
        recorder.event("decode_errors", count=2)
        recorder.event("dropped", count=5)
        recorder.event("dropped_out", count=1)
    assert main(["decode", "--json", str(path)]) == 0
    out, err = capsys.readouterr()
    expected = [dict(row, rx_ns=frame.rx_ns) for row, frame in zip(as_json([FIRST, MIDDLE, LAST]), frames)]
    assert [json.loads(line) for line in out.splitlines()] == expected
    assert err == ("decode: 3 frames (stream 1: 2, stream 7: 1), 2 corrupt segments recorded; "
                   "the link dropped 5 received and 1 to send\n")
    assert main(["decode", str(path)]) == 0
    assert capsys.readouterr().out.splitlines()[0].startswith("rx_ns=1700000000000000001 stream=1 seq=0 ")

    cut = tmp_path / f"cut{suffix}"
    cut.write_bytes(path.read_bytes()[:-40])
    assert main(["decode", "--json", str(cut)]) == 1
    out, err = capsys.readouterr()
    shown = [json.loads(line) for line in out.splitlines()]
    assert shown == expected[:len(shown)], "what the cut file holds whole is shown"
    assert err.splitlines()[-1].startswith(f"creader decode: {cut}: ") and "(at byte " in err


def test_a_capture_keeps_the_streams_asked_for_and_refuses_what_needs_a_recording(tmp_path, capsys):
    frames, totals = decode(tmp_path, capsys, framed(FIRST) + framed(MIDDLE) + framed(LAST), "--streams", "7")
    assert frames == as_json([MIDDLE]) and totals == (1, 0, 0)
    assert main(["decode", str(tmp_path / "capture.bin"), "--events"]) == 2
    assert "need a recording" in capsys.readouterr().err


def test_several_captures_decode_as_one_stream_and_a_recording_among_them_is_refused(tmp_path, capsys):
    data = framed(FIRST) + framed(LAST)
    (tmp_path / "a.bin").write_bytes(data[:7])  # a frame cut across the two files
    (tmp_path / "b.bin").write_bytes(data[7:])
    assert main(["decode", "--json", str(tmp_path / "a.bin"), str(tmp_path / "b.bin")]) == 0
    assert [json.loads(line) for line in capsys.readouterr().out.splitlines()] == as_json([FIRST, LAST])
    with creader.Recorder(tmp_path / "r.mcap") as recorder:
        recorder.write(creader.Frame(*FIRST, rx_ns=1))
    assert main(["decode", str(tmp_path / "a.bin"), str(tmp_path / "r.mcap")]) == 1
    assert capsys.readouterr().err.endswith(f"{tmp_path / 'r.mcap'}: a recording, read with captures: decode them apart\n")
