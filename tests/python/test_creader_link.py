import asyncio
import logging
import os
import random
import select
import signal
import subprocess
import sys
import threading
import time
import tty

import pytest

import _creader
import creader
import zs_wire

GENEROUS = 5.0  # seconds: a bound on waits, never a speed requirement


def wait_until(cond, timeout=GENEROUS):
    deadline = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.002)
    return True


class Host:
    """The host side of a pseudo-terminal whose device side a link opens."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        tty.setraw(self.master)
        tty.setraw(self.slave)
        self.path = os.ttyname(self.slave)
        self.received = b""

    def write(self, data):
        view = memoryview(data)
        while view:
            view = view[os.write(self.master, view):]

    def read_available(self, quiet=0.2, limit=GENEROUS):
        """Reads until the line stays quiet for `quiet` seconds."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline and select.select([self.master], [], [], quiet)[0]:
            self.received += os.read(self.master, 65536)
        frames, _ = creader.deframe(self.received)
        return frames

    def close(self):
        for fd in (self.master, self.slave):
            if fd is not None:
                os.close(fd)
        self.master = self.slave = None


@pytest.fixture
def host():
    h = Host()
    yield h
    h.close()


def assert_accounted(link, sent):
    s = link.stats()
    assert s["frames_out"] + s["dropped_out"] + s["pending_out"] == sent, s
    return s


# Independent reference values come from tools/zs_wire.py, written from the
# format's description rather than from the native codec.
def test_encode_matches_the_independent_encoder_and_round_trips():
    rng = random.Random(7)
    for _ in range(500):
        stream_id, seq = rng.getrandbits(32), rng.getrandbits(32)
        ts_ns = rng.randrange(-(2**63), 2**63)
        payload = rng.randbytes(rng.choice([0, 1, 253, 254, 255, rng.randrange(600)]))
        line = creader.encode(stream_id, seq, ts_ns, payload)
        assert line == zs_wire.encode_framed(stream_id, seq, ts_ns, payload)
        [frame], consumed = creader.deframe(line)
        assert consumed == len(line)
        assert (frame.stream_id, frame.seq, frame.ts_ns, bytes(frame)) == (stream_id, seq, ts_ns, payload)


@pytest.mark.parametrize("args", [(-1, 0, 0, b""), (2**32, 0, 0, b""), (0, 0, 2**63, b""), (0, 0, 0, memoryview(b""))])
def test_encode_refuses_what_send_refuses(args):
    with pytest.raises(TypeError):
        creader.encode(*args)


def test_frames_are_readable_zero_copy_views():
    [frame], _ = creader.deframe(creader.encode(1, 2, 3, b"payload\x00bytes"))
    assert frame.payload.obj is frame and frame.payload.readonly
    assert bytes(memoryview(frame)) == b"payload\x00bytes"
    assert repr(frame) == "Frame(stream_id=1, seq=2, ts_ns=3, payload=b'payload\\x00bytes' (13 bytes))"
    with pytest.raises(AttributeError):
        frame.seq = 5


def test_context_manager_iteration_and_send_defaults(host):
    with creader.open(host.path) as link:
        before = time.time_ns()
        link.send(b"a", stream_id=3)
        link.send(b"b", stream_id=3)
        link.send(b"c", stream_id=4)
        link.send(b"d", stream_id=3, seq=100)
        link.send(b"e", stream_id=3)
        sent = host.read_available()
        host.write(creader.encode(9, 1, 0, b"one") + creader.encode(9, 2, 0, b"two"))
        it = iter(link)
        assert [bytes(next(it).payload) for _ in range(2)] == [b"one", b"two"]
        assert link.frames(0.05) == []
    assert [(f.stream_id, f.seq) for f in sent] == [(3, 0), (3, 1), (4, 0), (3, 100), (3, 101)]
    assert all(before <= f.ts_ns <= time.time_ns() for f in sent)
    assert list(link) == []  # a stopped link's iteration ends
    link.stop()  # twice is fine
    with pytest.raises(RuntimeError):
        link.start()


def test_flush_is_false_while_the_host_reads_nothing_and_true_once_it_does(host):
    with creader.open(host.path) as link:
        for _ in range(300):  # far beyond what a pty buffers, within the outbound bound
            link.send(bytes(1024))
        assert link.flush(0.3) is False
        reader = threading.Thread(target=host.read_available)
        reader.start()
        assert link.flush(GENEROUS) is True
        reader.join()
        assert assert_accounted(link, 300)["dropped_out"] == 0
    assert len(host.read_available()) == 300


def test_every_frame_sent_is_accounted_through_bursts_pauses_and_loss(host):
    sent = 0
    with creader.open(host.path) as link:
        # A burst far beyond the outbound bound into a host that is not reading.
        for _ in range(2000):
            link.send(bytes(64))
        sent += 2000
        host.read_available()
        assert link.flush(GENEROUS)
        s = assert_accounted(link, sent)
        assert s["dropped_out"] > 0 and s["pending_out"] == 0
        assert len(creader.deframe(host.received)[0]) == s["frames_out"]

        # The host disappears with frames waiting: they are discarded, and counted.
        for _ in range(300):
            link.send(bytes(1024))
        sent += 300
        host.close()
        assert wait_until(lambda: not link.stats()["link_up"])
        link.send(b"while the device is gone")
        sent += 1
        assert_accounted(link, sent)


def test_outbound_drops_are_reported_once_per_episode(host, caplog):
    caplog.set_level(logging.WARNING, logger="creader")
    with creader.open(host.path) as link:
        for _ in range(3000):
            link.send(bytes(64))
        assert wait_until(lambda: any("outbound frames dropped" in r.getMessage() for r in caplog.records))
        time.sleep(0.2)
        lines = [r.getMessage() for r in caplog.records if "outbound frames dropped" in r.getMessage()]
        assert len(lines) == 1 and lines[0].startswith("outbound frames dropped (")


def test_garbage_from_the_host_is_counted_and_logged(host, caplog):
    caplog.set_level(logging.WARNING, logger="creader")
    with creader.open(host.path) as link:
        good = [creader.encode(1, i, 0, b"ok") for i in range(3)]
        host.write(good[0] + b"\x05\x01\x02\x03\x04\x00" + good[1] + b"noise\x00" + good[2])
        frames = []
        assert wait_until(lambda: frames.extend(link.frames(0.05)) or len(frames) == 3)
        assert [f.seq for f in frames] == [0, 1, 2]
        s = link.stats()
        assert s["decode_errors"] == 2 and s["frames_in"] == 3 and s["bytes_in"] == sum(map(len, good)) + 12
        assert wait_until(lambda: sum(r.name == "creader" for r in caplog.records) >= 2)
    assert all(r.levelno == logging.WARNING and not r.getMessage().startswith("zentha-schema") for r in caplog.records)


def test_ctrl_c_interrupts_iteration_and_flush(host):
    with creader.open(host.path) as link:
        for _ in range(300):
            link.send(bytes(1024))  # nothing reads them: flush must wait
        for wait in (lambda: next(iter(link)), lambda: link.flush(None)):
            timer = threading.Timer(0.2, os.kill, args=(os.getpid(), signal.SIGINT))
            timer.start()
            start = time.monotonic()
            with pytest.raises(KeyboardInterrupt):
                wait()
            timer.join()
            assert time.monotonic() - start < GENEROUS


def test_async_iteration_waits_without_blocking_the_loop_or_a_thread_per_frame(host):
    async def main():
        ticks = 0

        async def ticker():
            nonlocal ticks
            while True:
                ticks += 1
                await asyncio.sleep(0.01)

        async with creader.open(host.path) as link:
            tick_task = asyncio.create_task(ticker())
            threads_before = threading.active_count()
            loop = asyncio.get_running_loop()
            for i in range(5):
                loop.call_later(0.05 * (i + 1), host.write, creader.encode(2, i, 0, b"async"))
            loop.call_later(0.5, link.stop)
            got = [frame.seq async for frame in link]  # ends when the link stops
            threads_after = threading.active_count()
            tick_task.cancel()
        return got, ticks, threads_before, threads_after

    got, ticks, threads_before, threads_after = asyncio.run(asyncio.wait_for(main(), GENEROUS))
    assert got == [0, 1, 2, 3, 4]
    assert ticks >= 10  # the loop kept running while the iteration waited
    assert threads_after <= threads_before


def test_package_and_module_decode_alike():
    capture = zs_wire.make_capture(50, 40) + b"\x07\x01\x00" + zs_wire.encode_framed(1, 1, 1, b"tail")[:5]
    ours, ours_used = creader.deframe(capture)
    theirs, theirs_used = _creader.deframe(capture)
    assert ours_used == theirs_used
    assert [(f.stream_id, f.seq, f.ts_ns, bytes(f)) for f in ours] == [
        (f.stream_id, f.seq, f.ts_ns, bytes(f)) for f in theirs
    ]


def test_what_flush_reported_written_survives_stop(host):
    # Stopping closes the device; output it accepted but the host has not
    # read yet must not be thrown away with it.
    link = creader.open(host.path)
    link.start()
    for i in range(200):
        link.send(b"p", stream_id=1, seq=i)
    assert link.flush(GENEROUS)
    link.stop()
    assert [f.seq for f in host.read_available()] == list(range(200))


def test_a_program_that_logged_diagnostics_exits_cleanly():
    # The logging thread waits in native code; it must end before the
    # interpreter does rather than be torn down inside that wait.
    code = "import creader; creader.open('/nonexistent'); creader.deframe(b'\\x05ab\\x00')"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
