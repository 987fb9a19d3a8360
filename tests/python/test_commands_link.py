"""`creader listen`, `send` and `demo` as subprocesses against pseudo-terminals."""

import json
import os
import re
import select
import signal
import subprocess
import sys
import time
import tty

import pytest

import creader
import zs_wire
from creader.__main__ import main
from creader.commands.demo import Delivery, demo_payload
from creader.link import Link

GENEROUS = 10.0  # seconds: a bound on waits, never a speed requirement


class Pty:
    """A pseudo-terminal: the command opens the device side, the test plays the host."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.path = os.ttyname(self.slave)

    def write(self, data):
        data = memoryview(data)
        while data:
            data = data[os.write(self.master, data):]

    def read_until_exit(self, proc):
        """Everything the command writes to the device until it exits, then what is left."""
        received = b""
        deadline = time.monotonic() + GENEROUS
        while time.monotonic() < deadline:
            if select.select([self.master], [], [], 0.05)[0]:
                received += os.read(self.master, 1 << 16)
            elif proc.poll() is not None:
                return received
        proc.kill()
        raise AssertionError("the command did not exit in time")

    def close(self):
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass


@pytest.fixture
def pty():
    device = Pty()
    yield device
    device.close()


def framed(frames):
    return b"".join(zs_wire.encode_framed(*frame) for frame in frames)


def creader_process(*args, **popen):
    popen.setdefault("stdout", subprocess.PIPE)
    popen.setdefault("stderr", subprocess.PIPE)
    return subprocess.Popen([sys.executable, "-m", "creader", *args], **popen)


def read_until(fd, text, sink):
    """Reads fd into sink until text is in it; bounded."""
    deadline = time.monotonic() + GENEROUS
    while text not in sink:
        assert time.monotonic() < deadline, f"no {text!r} in {bytes(sink)!r}"
        if select.select([fd], [], [], 0.05)[0]:
            chunk = os.read(fd, 4096)
            assert chunk, f"no {text!r} in {bytes(sink)!r} before end of output"
            sink += chunk


def frames_of(data):
    frames, consumed = creader.deframe(data)
    assert consumed == len(data)
    return [(f.stream_id, f.seq, bytes(f.payload)) for f in frames]


def error_lines(err):
    """The command's own failure lines, without the library's log lines around them."""
    return [line for line in err.decode().splitlines() if line.startswith("creader send: ")]


def listening(pty, *options):
    """A listen process whose link is up, and the standard error it wrote so far."""
    proc = creader_process("listen", pty.path, *options)
    err = bytearray()
    read_until(proc.stderr.fileno(), b"link up", err)
    return proc, err


# ---- listen -------------------------------------------------------------------------------

def test_listen_prints_saves_and_counts_gaps(pty, tmp_path):
    frames = [(1, 0, 10, b"a"), (1, 1, 11, b"\x00b"), (2, 9, -1, b""), (1, 3, 13, b"c" * 300)]
    saved = tmp_path / "saved.bin"
    proc, err = listening(pty, "--json", "--count", "4", "--save", str(saved))
    sent_after = time.time_ns()
    pty.write(framed(frames[:2]) + b"\x05ab\x00" + framed(frames[2:] + [(1, 4, 14, b"beyond the count")]))
    out, rest = proc.communicate(timeout=GENEROUS)
    err = (err + rest).decode()
    assert proc.returncode == 0, err
    printed = [json.loads(line) for line in out.splitlines()]
    received = [line.pop("rx_ns") for line in printed]  # when each was read, on the time.time_ns() clock
    assert all(sent_after <= rx_ns <= time.time_ns() for rx_ns in received), received
    assert printed == [{"stream_id": s, "seq": q, "ts_ns": t, "payload_hex": p.hex()} for s, q, t, p in frames]
    assert "listen: 4 frames in" in err and "dropped 0 in, 0 out; 1 corrupt segment" in err
    assert "stream 1: 3 frames, 1 gap\n" in err and "stream 2: 1 frame, 0 gaps" in err
    decoded, consumed = creader.deframe(saved.read_bytes())
    assert consumed == saved.stat().st_size
    assert [(f.stream_id, f.seq, f.ts_ns, bytes(f.payload)) for f in decoded] == frames


def test_listen_stops_cleanly_on_ctrl_c(pty):
    proc, err = listening(pty)
    pty.write(framed([(5, 1, 0, b"one"), (5, 2, 0, b"two")]))
    out = bytearray()
    read_until(proc.stdout.fileno(), b"two", out)
    proc.send_signal(signal.SIGINT)
    rest_out, rest_err = proc.communicate(timeout=GENEROUS)
    err = (err + rest_err).decode()
    assert proc.returncode == 0, err
    assert (out + rest_out).decode().splitlines() == [
        "stream=5 seq=1 ts_ns=0 len=3 payload=b'one'", "stream=5 seq=2 ts_ns=0 len=3 payload=b'two'"]
    assert "listen: 2 frames in" in err and "Traceback" not in err


def test_listen_waits_for_a_missing_device_until_its_time_is_up(tmp_path):
    proc = creader_process("listen", str(tmp_path / "ttyGS9"), "--seconds", "0.5")
    out, err = proc.communicate(timeout=GENEROUS)
    assert proc.returncode == 0, err
    assert out == b""
    assert b"does not exist yet" in err and b"listen: 0 frames in" in err
    assert b"link down" not in err, "a link that was never up did not go down"


def test_listen_names_what_holds_a_busy_device_and_what_a_full_disk_stopped(pty):
    import fcntl
    holder = os.open(pty.path, os.O_RDWR | os.O_NOCTTY)
    try:
        fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)  # as another link holding the device would
        proc = creader_process("listen", pty.path, "--seconds", "1")
        _, err = proc.communicate(timeout=GENEROUS)
    finally:
        os.close(holder)
    assert proc.returncode == 0, err
    lines = err.decode().splitlines()
    assert f"listen: link busy on {pty.path}: in use by another program (pid {os.getpid()}" in err.decode(), lines
    assert not any("link down" in line for line in lines), lines

    proc, err = listening(pty, "--save", "/dev/full")
    pty.write(framed([(1, 0, 0, b"no room for this")]))
    _, rest = proc.communicate(timeout=GENEROUS)
    assert proc.returncode == 1, rest
    assert rest.decode().splitlines()[-1] == "creader listen: /dev/full: No space left on device; listening stopped"


def test_listen_shows_a_status_line_on_a_terminal(pty):
    terminal = Pty()
    try:
        proc = creader_process("listen", pty.path, "--seconds", "1", stderr=terminal.slave)
        shown = terminal.read_until_exit(proc).decode()
        proc.communicate(timeout=GENEROUS)
    finally:
        terminal.close()
    assert proc.returncode == 0, shown
    status = shown.split("\r\x1b[K")
    assert len(status) > 2, shown  # drawn, redrawn, then erased before the summary
    assert all("frames/s" in line and "dropped in 0 out 0" in line for line in status[1:-1])
    assert any(line.startswith("link up") for line in status[1:-1])
    assert status[-1].startswith("listen: 0 frames in")


# ---- send ---------------------------------------------------------------------------------

FILE_PAYLOAD = bytes(range(256)) * 4


@pytest.mark.parametrize("args, stdin, expected", [
    (["a", "b", "c", "--stream", "3", "--seq", "10"], None, [(3, 10, b"a"), (3, 11, b"b"), (3, 12, b"c")]),
    (["a", "--stream", "5", "b"], None, [(5, 0, b"a"), (5, 1, b"b")]),
    (["-"], b"x\n\ny", [(0, 0, b"x"), (0, 1, b""), (0, 2, b"y")]),
    (["--file", "{file}", "--count", "2", "--seq", "4294967295"], None,
     [(0, 4294967295, FILE_PAYLOAD), (0, 0, FILE_PAYLOAD)]),
    (["--count", "200", "p"], None, [(0, seq, b"p") for seq in range(200)]),
], ids=["arguments", "options-between", "stdin-lines", "file-repeated", "many-flushes"])
def test_send(pty, tmp_path, args, stdin, expected):
    payload_file = tmp_path / "payload.bin"
    payload_file.write_bytes(FILE_PAYLOAD)
    args = [arg.format(file=payload_file) for arg in args]
    stdin_file = tmp_path / "stdin"
    stdin_file.write_bytes(stdin or b"")
    with open(stdin_file, "rb") as stdin:
        proc = creader_process("send", pty.path, *args, stdin=stdin)
        received = pty.read_until_exit(proc)
    _, err = proc.communicate(timeout=GENEROUS)
    assert proc.returncode == 0, err
    assert frames_of(received) == expected


def test_send_paces_to_the_rate(pty):
    started = time.monotonic()
    proc = creader_process("send", pty.path, "--rate", "10", "--count", "5", "z")
    received = pty.read_until_exit(proc)
    _, err = proc.communicate(timeout=GENEROUS)
    assert proc.returncode == 0, err
    assert frames_of(received) == [(0, seq, b"z") for seq in range(5)]
    assert time.monotonic() - started >= 0.4  # frame 5 is due 0.4 s after frame 1


def test_send_fails_when_the_device_does_not_take_the_frames(pty):
    # Nobody reads the host side: the terminal's buffer fills and the flush times out.
    proc = creader_process("send", pty.path, "--count", "100", "--timeout", "1", "q" * 4000)
    _, err = proc.communicate(timeout=GENEROUS)
    [line] = error_lines(err)
    assert proc.returncode == 1
    assert re.fullmatch(rf"creader send: {pty.path}: \d+ frames still unwritten after 1 s \(is the other end reading\?\)", line)


def test_send_reports_frames_dropped_by_a_hang_up(pty):
    proc = creader_process("send", pty.path, "--count", "64", "--timeout", "5", "q" * 4000)
    read_until(pty.master, b"q" * 100, bytearray())
    time.sleep(0.3)  # every frame queued, most of them waiting for the full terminal
    pty.close()
    _, err = proc.communicate(timeout=GENEROUS)
    [line] = error_lines(err)
    assert proc.returncode == 1, err
    assert line.startswith("creader send: the link dropped ") and line.endswith(" of 64 frames before writing them")


def test_send_refuses_a_payload_no_receiver_accepts(pty, tmp_path):
    big = tmp_path / "big3m.bin"
    big.write_bytes(bytes(3 << 20))
    proc = creader_process("send", pty.path, "--file", str(big))
    received = pty.read_until_exit(proc)
    _, err = proc.communicate(timeout=GENEROUS)
    [line] = error_lines(err)
    assert proc.returncode == 1
    assert re.fullmatch(r"creader send: payload 1 \(3145728 bytes\): a payload of 3145728 bytes is \d+ bytes on "
                        r"the line once stuffed, more than the 1048576 a receiver accepts \(a payload of up to "
                        r"1044424 bytes always fits\)", line), line
    assert frames_of(received) == []


# ---- demo ---------------------------------------------------------------------------------

def test_demo_is_lossless():
    result = subprocess.run([sys.executable, "-m", "creader", "demo", "--seconds", "1"],
                            capture_output=True, timeout=GENEROUS + 5)
    out = result.stdout.decode()
    assert result.returncode == 0, result.stderr
    lines = out.splitlines()
    assert lines[0].startswith("demo: 3 streams each way for ")
    for line in lines[1:3]:
        sent = int(line.split("sent ")[1].split(",")[0])
        assert sent > 0 and f"received {sent}, missing 0, repeated, reordered or altered 0" in line
    assert "dropped 0 in, 0 out" in out and "latency p50 " in out


def received_frame(stream, seq, payload=None):
    [frame], _ = creader.deframe(zs_wire.encode_framed(
        stream, seq, 0, demo_payload(stream, seq) if payload is None else payload))
    return frame


@pytest.mark.parametrize("received, lossless", [
    ([(1, 0), (2, 0), (3, 0), (1, 1)], True),
    ([(3, 0), (1, 0), (2, 0), (1, 1)], True),  # streams interleave as they like
    ([(1, 0), (2, 0), (3, 0)], False),  # the last frame missing
    ([(2, 0), (3, 0), (1, 1)], False),  # the first frame overtaken
    ([(1, 0), (1, 0), (2, 0), (3, 0), (1, 1)], False),  # one twice
    ([(1, 1), (1, 0), (2, 0), (3, 0)], False),  # reordered within a stream
    ([(1, 0), (2, 0), (3, 0), (1, 1, b"altered")], False),
    ([(1, 0), (2, 0), (3, 0), (1, 1), (9, 0)], False),  # a stream never sent
    ([(1, 0), (2, 0), (3, 0), (1, 5)], False),  # a frame never sent
], ids=["in-order", "interleaved", "missing", "overtaken", "duplicate", "reordered", "altered", "unknown-stream", "never-sent"])
def test_demo_delivery_check(received, lossless):
    delivery = Delivery()
    sent = [delivery.next_frame()[:2] for _ in range(4)]
    assert sent == [(1, 0), (2, 0), (3, 0), (1, 1)]
    for frame in received:
        delivery.receive(received_frame(*frame), 0)
    assert delivery.lossless() == lossless


def test_demo_fails_when_a_frame_is_lost(monkeypatch, capsys):
    send = Link.send
    calls = 0

    def send_all_but_the_tenth(self, *args, **kwargs):
        nonlocal calls
        calls += 1
        if calls != 10:
            send(self, *args, **kwargs)

    monkeypatch.setattr(Link, "send", send_all_but_the_tenth)
    assert main(["demo", "--seconds", "0.2"]) == 1
    out, err = capsys.readouterr()
    assert "missing 1, repeated, reordered or altered 0" in out
    assert err.splitlines()[-1] == "creader demo: frames were lost, repeated or reordered (see the summary)"
