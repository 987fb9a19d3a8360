"""`creader replay` as a subprocess: a recording played onto a pseudo-terminal, read by a second link."""

import os
import pathlib
import signal
import subprocess
import sys
import time
import tty

import pytest

import creader
from creader.commands.replay import Plan, scheduled
from creader.link import Link

GENEROUS = 10.0  # seconds: a bound on waits, never a speed requirement
MS = 1_000_000
T0 = 1_700_000_000 * 1_000_000_000  # a recording's first reception time


def frame(stream_id, seq, rx_ms, payload=b"", ts_ns=0):
    return creader.Frame(stream_id, seq, ts_ns, payload, rx_ns=T0 + rx_ms * MS)


# Streams 1 and 4, 1 ms apart, negative and extreme timestamps, empty and long payloads.
RECORDED = [
    frame(1, 0, 0, b"first", ts_ns=-5),
    frame(4, 7, 1, b"", ts_ns=-(2**63)),
    frame(1, 1, 2, bytes(range(256)) * 4, ts_ns=2**63 - 1),
    frame(4, 8, 3, b"\x00" * 100, ts_ns=123),
    frame(1, 2, 4, "é".encode(), ts_ns=0),
]


def record(path, frames):
    with creader.Recorder(path) as recorder:
        for f in frames:
            recorder.write(f)
    return str(path)


def exact(frames):
    return [(f.stream_id, f.seq, f.ts_ns, bytes(f.payload)) for f in frames]


@pytest.fixture
def receiver():
    """The host end of a pseudo-terminal as a link; the command opens the device end."""
    master, device = os.openpty()
    tty.setraw(master)
    tty.setraw(device)
    link = Link._over_descriptor(master, "host", 4096, 1.0)
    link.start()
    yield link, os.ttyname(device)
    link.stop()
    os.close(master)
    os.close(device)


def replay(*args):
    return subprocess.Popen([sys.executable, "-m", "creader", "replay", *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def received_until_exit(link, proc, expected):
    got = []
    deadline = time.monotonic() + GENEROUS
    while time.monotonic() < deadline and (proc.poll() is None or len(got) < expected):
        got += link.frames(0.05)
        if proc.poll() is not None and len(got) >= expected:
            break
    out, err = proc.communicate(timeout=GENEROUS)
    return got, proc.returncode, err


@pytest.mark.parametrize("suffix", [".mcap", ".pcapng"])
@pytest.mark.parametrize("options, kept", [
    ([], RECORDED),
    (["--fast"], RECORDED),
    (["--streams", "4"], [f for f in RECORDED if f.stream_id == 4]),
    (["--start", "0.0015", "--end", "0.0035"], RECORDED[2:4]),
])
def test_a_replay_reproduces_the_frames_it_keeps_exactly(tmp_path, receiver, suffix, options, kept):
    link, device = receiver
    path = record(tmp_path / f"r{suffix}", RECORDED)
    got, status, err = received_until_exit(link, replay(path, device, *options), len(kept))
    assert status == 0, err
    assert exact(got) == exact(kept)
    assert err.startswith(f"replay: sent {len(kept)} frame")
    assert "dropped 0" in err


def test_frames_are_due_at_their_recorded_offsets_with_long_pauses_cut():
    frames = [frame(1, 0, 0), frame(2, 1, 100), frame(1, 2, 60_100), frame(1, 3, 60_150), frame(2, 4, 60_200)]
    due = lambda plan: [(round(t, 6), f.seq) for t, f in scheduled(iter(frames), plan)]
    assert due(Plan()) == [(0.0, 0), (0.1, 1), (60.1, 2), (60.15, 3), (60.2, 4)]
    assert due(Plan(speed=2.0)) == [(0.0, 0), (0.05, 1), (30.05, 2), (30.075, 3), (30.1, 4)]
    assert due(Plan(max_gap=1.0)) == [(0.0, 0), (0.1, 1), (1.1, 2), (1.15, 3), (1.2, 4)]
    # Offsets count from the recording's first frame, even when it is not kept.
    assert due(Plan(streams={1}, start=0.05)) == [(0.0, 2), (0.05, 3)]
    assert due(Plan(end=60.15)) == [(0.0, 0), (0.1, 1), (60.1, 2), (60.15, 3)]


def test_a_long_pause_in_a_recording_is_cut_by_max_gap(tmp_path, receiver):
    link, device = receiver
    path = record(tmp_path / "gap.mcap", [frame(1, 0, 0), frame(1, 1, 3_600_000)])  # an hour apart
    got, status, err = received_until_exit(link, replay(path, device, "--max-gap", "0.2"), 2)
    assert status == 0, err
    assert [f.seq for f in got] == [0, 1]


def test_a_looped_replay_plays_until_ctrl_c_then_sums_up(tmp_path, receiver):
    link, device = receiver
    path = record(tmp_path / "loop.mcap", RECORDED)
    proc = replay(path, device, "--loop")
    got = []
    deadline = time.monotonic() + GENEROUS
    while len(got) < 3 * len(RECORDED) and time.monotonic() < deadline:
        got += link.frames(0.05)
    proc.send_signal(signal.SIGINT)
    _, err = proc.communicate(timeout=GENEROUS)
    assert proc.returncode == 0, err
    assert exact(got[:3 * len(RECORDED)]) == exact(RECORDED) * 3
    assert err.startswith("replay: sent ")


@pytest.mark.parametrize("content, message", [
    (b"", "not a recording"),
    (b"hello, this is text", "not a recording"),
    (None, "No such file or directory"),
])
def test_what_is_not_a_recording_is_one_line_and_exit_1(tmp_path, receiver, content, message):
    _, device = receiver
    path = tmp_path / "bad.mcap"
    if content is not None:
        path.write_bytes(content)
    result = subprocess.run([sys.executable, "-m", "creader", "replay", str(path), device], capture_output=True,
                            text=True, timeout=GENEROUS)
    assert result.returncode == 1
    assert result.stderr.count("\n") == 1 and message in result.stderr and str(path) in result.stderr


def test_a_recording_cut_off_plays_what_it_holds_then_says_where_it_ends(tmp_path, receiver):
    link, device = receiver
    whole = record(tmp_path / "whole.pcapng", RECORDED)
    data = pathlib.Path(whole).read_bytes()
    cut = tmp_path / "cut.pcapng"
    cut.write_bytes(data[:-10])
    got, status, err = received_until_exit(link, replay(str(cut), device, "--fast"), len(RECORDED) - 1)
    assert status == 1
    assert exact(got) == exact(RECORDED[:-1])
    assert f"{cut}: " in err and "sent before it" in err and "Traceback" not in err
