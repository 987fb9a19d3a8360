"""`creader replay` as a subprocess: a recording played onto a pseudo-terminal, read by a second link."""

import math
import os
import pathlib
import random
import select
import signal
import subprocess
import sys
import threading
import time
import tracemalloc
import tty

import pytest

import creader
from creader.commands.replay import Lateness, Plan, scheduled, wait_until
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


def slow_reader(master, chunk=256, pause=0.004):
    """Reads the host end of a pseudo-terminal a little at a time, as a slow device does; returns (thread, data, stop)."""
    data = bytearray()
    stop = threading.Event()

    def read():
        while not stop.is_set():
            ready, _, _ = select.select([master], [], [], 0.05)
            if ready:
                try:
                    data.extend(os.read(master, chunk))
                except OSError:  # the device end closed
                    return
                time.sleep(pause)

    thread = threading.Thread(target=read, daemon=True)
    thread.start()
    return thread, data, stop


@pytest.fixture
def slow_device():
    master, device = os.openpty()
    tty.setraw(master)
    tty.setraw(device)
    thread, data, stop = slow_reader(master)
    yield os.ttyname(device), data
    stop.set()
    thread.join(GENEROUS)
    os.close(master)
    os.close(device)


def test_a_device_slower_than_the_recording_makes_replay_wait_never_drop(tmp_path, slow_device):
    device, data = slow_device
    # 3,000 frames of 100 bytes at 10,000 frames/s: far faster than the device reads.
    frames = [frame(1 + i % 2, i, 0, bytes([i % 251]) * 100) for i in range(3_000)]
    for i, f in enumerate(frames):
        frames[i] = creader.Frame(f.stream_id, f.seq, f.ts_ns, f.payload, rx_ns=T0 + i * 100_000)
    path = record(tmp_path / "busy.mcap", frames)
    result = subprocess.run([sys.executable, "-m", "creader", "replay", path, device], capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 0, result.stderr
    assert "dropped 0" in result.stderr and "more than 1 ms late" in result.stderr and "held back" in result.stderr
    deadline = time.monotonic() + GENEROUS
    while time.monotonic() < deadline:
        got, _ = creader.deframe(bytes(data))
        if len(got) >= len(frames):
            break
        time.sleep(0.05)
    assert exact(got) == exact(frames)


def test_lateness_percentiles_are_within_one_percent_in_bounded_memory():
    rng = random.Random(7)
    values = [rng.lognormvariate(-9, 2) for _ in range(20_000)] + [0.0] * 500
    lateness = Lateness()
    for value in values:
        lateness.add(value)
    ordered = sorted(values)
    for fraction in (0.5, 0.9, 0.99, 0.999):
        exact_value = ordered[math.ceil(fraction * len(ordered)) - 1]
        assert exact_value <= lateness.percentile(fraction) <= max(exact_value * 1.01, 1e-6)
    assert lateness.over_1ms == sum(value > 0.001 for value in values)
    tracemalloc.start()
    try:
        for _ in range(200_000):
            lateness.add(0.0123)
        grown = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert grown < 64 << 10  # a looped replay adds frames for hours: nothing kept per frame


def test_a_frame_never_leaves_before_its_time_and_stop_ends_the_wait_at_once():
    stop = threading.Event()
    for pause in (0.0, 0.0003, 0.002, 0.02, 0.1):
        deadline = time.monotonic() + pause
        wait_until(deadline, stop)
        assert time.monotonic() >= deadline
    waiting = threading.Thread(target=wait_until, args=(time.monotonic() + 3600, stop), daemon=True)
    waiting.start()
    time.sleep(0.05)
    stop.set()
    waiting.join(GENEROUS)
    assert not waiting.is_alive()


@pytest.mark.parametrize("arguments, message", [
    (["missing.mcap"], "{dir}/missing.mcap: No such file or directory"),
    (["r.mcap", "--start", "100"], "{dir}/r.mcap: --start 100 s is past its end (0.004 s); nothing sent"),
    (["r.mcap", "--streams", "42"], "{dir}/r.mcap: no frames on stream 42 (it holds streams 1, 4); nothing sent"),
    (["r.pcapng", "--streams", "42,43"], "{dir}/r.pcapng: no frames on streams 42, 43 (it holds streams 1, 4)"),
])
def test_a_replay_with_nothing_to_send_says_why_in_one_line(tmp_path, receiver, arguments, message):
    _, device = receiver
    record(tmp_path / "r.mcap", RECORDED)
    record(tmp_path / "r.pcapng", RECORDED)
    [name, *options] = arguments
    result = subprocess.run([sys.executable, "-m", "creader", "replay", str(tmp_path / name), device, *options],
                            capture_output=True, text=True, timeout=GENEROUS)
    assert result.returncode == 1
    assert result.stderr.splitlines()[-1].startswith("creader replay: ")
    assert message.format(dir=tmp_path) in result.stderr.splitlines()[-1]


def test_a_character_device_that_is_no_terminal_is_refused_before_anything_is_sent(tmp_path):
    path = record(tmp_path / "r.mcap", RECORDED)
    result = subprocess.run([sys.executable, "-m", "creader", "replay", path, "/dev/null"], capture_output=True,
                            text=True, timeout=GENEROUS)
    assert result.returncode == 1
    assert result.stderr == "creader replay: /dev/null: is not a terminal, so not a serial device\n"


def test_several_files_play_as_one(tmp_path, receiver):
    link, device = receiver
    first = record(tmp_path / "a.mcap", RECORDED[:2])
    second = record(tmp_path / "b.pcapng", RECORDED[2:])
    got, status, err = received_until_exit(link, replay(first, second, device), len(RECORDED))
    assert status == 0, err
    assert exact(got) == exact(RECORDED)


def device_that_never_reads():
    master, device = os.openpty()
    tty.setraw(master)
    tty.setraw(device)
    return master, device


@pytest.mark.parametrize("command", ["replay", "send"])
def test_ctrl_c_while_waiting_for_the_device_stops_at_once_with_a_summary(tmp_path, command):
    master, device = device_that_never_reads()
    try:
        # 300 frames of 4 KiB: the link queues them all, the terminal takes a few.
        big = [creader.Frame(1, i, 0, bytes(4096), rx_ns=T0 + i) for i in range(300)]
        if command == "replay":
            args = ["replay", record(tmp_path / "big.mcap", big), os.ttyname(device), "--fast", "--timeout", "60"]
        else:
            (tmp_path / "big.bin").write_bytes(bytes(4096))
            args = ["send", os.ttyname(device), "--file", str(tmp_path / "big.bin"), "--count", "300",
                    "--timeout", "60"]
        proc = subprocess.Popen([sys.executable, "-m", "creader", *args], stderr=subprocess.PIPE, text=True)
        # Bytes on the terminal: the command is sending, its Ctrl-C handling in place.
        assert select.select([master], [], [], GENEROUS)[0]
        time.sleep(0.3)  # and on into its wait (a signal sooner is handled the same)
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=GENEROUS)  # not the 60 s of --timeout
        if command == "replay":
            assert "replay: sent 300 frames" in err and "not yet written" in err, err
        else:
            assert "send: interrupted; sent " in err and "not written" in err, err
        assert "Traceback" not in err
    finally:
        os.close(master)
        os.close(device)
