import array
import asyncio
import logging
import os
import pickle
import random
import signal
import subprocess
import sys
import threading
import time

import pytest

import _creader
import creader
import zs_wire
from pty_host import GENEROUS, Host, wait_until


@pytest.fixture
def host():
    h = Host()
    yield h
    h.close()


class LoopTicks:
    """Counts turns of an event loop, to show that a wait did not block it."""

    def __init__(self):
        self.count = 0

    async def run(self):
        while True:
            self.count += 1
            await asyncio.sleep(0.01)


def assert_accounted(link, sent):
    s = link.stats()
    assert s["frames_out"] + s["dropped_out"] + s["pending_out"] == sent, s
    return s


# Independent reference values come from tools/zs_wire.py, written from the
# format's description rather than from the native codec.
@pytest.mark.device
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


@pytest.mark.parametrize("args, error, message", [
    ((-1, 0, 0, b""), ValueError, "stream_id must be from 0 to 2**32 - 1, not -1"),
    ((0, 2**32, 0, b""), ValueError, "seq must be from 0 to 2**32 - 1, not 4294967296"),
    ((0, 0, 2**63, b""), ValueError, "ts_ns must be from -2**63 to 2**63 - 1, not 9223372036854775808"),
    (("1", 0, 0, b""), TypeError, "stream_id must be an int, not str"),
    ((0, 0.5, 0, b""), TypeError, "seq must be an int, not float"),
    ((0, 0, 0, 7), TypeError, "payload must be bytes-like or str, not int"),
    ((0, 0, 0, memoryview(b"abcd")[::2]), TypeError, "payload must be a contiguous bytes-like object"),
])
def test_encode_and_send_refuse_bad_arguments_in_plain_words(host, args, error, message):
    with pytest.raises(error) as raised:
        creader.encode(*args)
    assert str(raised.value) == message
    stream_id, seq, ts_ns, payload = args
    with creader.open(host.path) as link:
        with pytest.raises(error) as raised:
            link.send(payload, stream_id=stream_id, seq=seq, ts_ns=ts_ns)
        assert str(raised.value) == message
        assert link.stats()["frames_out"] + link.stats()["dropped_out"] + link.stats()["pending_out"] == 0


@pytest.mark.parametrize("payload", [b"abc", bytearray(b"abc"), memoryview(b"xabcx")[1:4], array.array("B", b"abc"), "abc"])
def test_any_bytes_like_payload_is_sent_as_its_bytes(payload):
    [frame], _ = creader.deframe(creader.encode(1, 2, 3, payload))
    assert bytes(frame) == b"abc"


@pytest.mark.parametrize("kwargs, error", [
    (dict(max_depth=0), ValueError), (dict(max_depth=-1), ValueError), (dict(max_depth="8"), TypeError),
    (dict(linger=-1), ValueError), (dict(linger=float("nan")), ValueError), (dict(linger="2"), TypeError),
])
def test_open_refuses_bad_arguments(kwargs, error):
    with pytest.raises(error, match=next(iter(kwargs))):
        creader.open("/dev/null-never-opened", **kwargs)


@pytest.mark.device
def test_frames_are_readable_zero_copy_views():
    [frame], _ = creader.deframe(creader.encode(1, 2, 3, b"payload\x00bytes"))
    assert frame.payload.obj is frame and frame.payload.readonly
    assert bytes(memoryview(frame)) == b"payload\x00bytes"
    assert repr(frame) == "Frame(stream_id=1, seq=2, ts_ns=3, payload=b'payload\\x00bytes' (13 bytes))"
    with pytest.raises(AttributeError):
        frame.seq = 5


def test_frames_made_in_python_compare_and_pickle_like_received_ones():
    made = creader.Frame(1, 2, -3, bytearray(b"pay\x00load"))
    [received], _ = creader.deframe(creader.encode(1, 2, -3, b"pay\x00load"))
    assert made == received and not made != received
    assert made != creader.Frame(1, 2, -3, b"pay\x00loaD") and made != creader.Frame(1, 3, -3, b"pay\x00load")
    for frame in (made, received):
        again = pickle.loads(pickle.dumps(frame))
        assert type(again) is creader.Frame and again == frame and bytes(again) == b"pay\x00load"
    assert received.payload.obj is received  # a received frame's payload is still a view, not a copy
    with pytest.raises(ValueError, match="seq must be from 0 to 2"):
        creader.Frame(1, 2**32, 0, b"")


def test_frames_hash_as_they_compare():
    made = creader.Frame(1, 2, -3, b"pay\x00load", rx_ns=5)
    [received], _ = creader.deframe(creader.encode(1, 2, -3, b"pay\x00load"), rx_ns=7)
    assert hash(made) == hash(received) and len({made, received}) == 1
    others = [creader.Frame(*fields) for fields in
              [(2, 2, -3, b"pay\x00load"), (1, 3, -3, b"pay\x00load"), (1, 2, 3, b"pay\x00load"), (1, 2, -3, b"pay")]]
    assert len({made, *others}) == 5
    assert {made: "seen"}[creader.Frame(1, 2, -3, bytearray(b"pay\x00load"))] == "seen"
    assert hash(creader.Frame(0, 0, 0, b"")) == hash(creader.Frame(0, 0, 0, b"", rx_ns=1))


def test_rx_ns_is_kept_by_pickle_and_shown_but_not_compared():
    made = creader.Frame(1, 2, -3, b"pay", rx_ns=1_700_000_000_123_456_789)
    assert made.rx_ns == 1_700_000_000_123_456_789
    assert made == creader.Frame(1, 2, -3, b"pay") == creader.Frame(1, 2, -3, b"pay", 5)
    again = pickle.loads(pickle.dumps(made))
    assert again.rx_ns == made.rx_ns and again == made
    assert repr(made) == "Frame(stream_id=1, seq=2, ts_ns=-3, payload=b'pay' (3 bytes), rx_ns=1700000000123456789)"
    with pytest.raises(ValueError, match="rx_ns must be from"):
        creader.Frame(1, 2, 3, b"", rx_ns=2**63)
    with pytest.raises(TypeError):
        creader.Frame(1, 2, 3, b"", rx_ns="now")


@pytest.mark.parametrize("rx_ns", [None, 0, 1_700_000_000_000_000_001, -5])
def test_deframe_gives_every_frame_the_rx_ns_passed_or_zero(rx_ns):
    capture = creader.encode(1, 0, 0, b"a") + creader.encode(2, 0, 0, b"b")
    frames, _ = creader.deframe(capture) if rx_ns is None else creader.deframe(capture, rx_ns)
    assert [f.rx_ns for f in frames] == [rx_ns or 0] * 2


@pytest.mark.device
def test_a_links_frames_carry_the_time_they_were_read(host):
    with creader.open(host.path) as link:
        assert link.wait_up(GENEROUS)
        before = time.time_ns()
        host.write(creader.encode(9, 1, 0, b"one") + creader.encode(9, 2, 0, b"two"))
        frames = []
        assert wait_until(lambda: frames.extend(link.frames(0.05)) or len(frames) == 2)
        after = time.time_ns()
    assert all(before <= f.rx_ns <= after for f in frames), (before, [f.rx_ns for f in frames], after)


@pytest.mark.device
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


@pytest.mark.device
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


@pytest.mark.device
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
        assert len(lines) == 1 and lines[0].startswith(f"{host.path}: outbound frames dropped (")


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


@pytest.mark.device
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


@pytest.mark.device
def test_async_iteration_waits_without_blocking_the_loop_or_a_thread_per_frame(host):
    async def main():
        ticks = LoopTicks()

        async with creader.open(host.path) as link:
            tick_task = asyncio.create_task(ticks.run())
            threads_before = threading.active_count()
            loop = asyncio.get_running_loop()
            for i in range(5):
                loop.call_later(0.05 * (i + 1), host.write, creader.encode(2, i, 0, b"async"))
            loop.call_later(0.5, link.stop)
            got = [frame.seq async for frame in link]  # ends when the link stops
            threads_after = threading.active_count()
            tick_task.cancel()
        return got, ticks.count, threads_before, threads_after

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


def send_unread(link, count, size=1024):
    """Frames far beyond what a pty buffers, into a host that is not reading."""
    for _ in range(count):
        link.send(bytes(size))


def timed(call):
    start = time.monotonic()
    result = call()
    return result, time.monotonic() - start


def test_flush_answers_at_once_on_a_stopped_link_and_never_claims_lost_frames(host):
    link = creader.open(host.path)
    link.start()
    send_unread(link, 300)
    link.stop()
    drained, took = timed(lambda: link.flush(None))
    assert drained is False and took < 2.0
    s = assert_accounted(link, 300)
    assert s["pending_out"] == 0 and s["dropped_out"] > 0

    # Stopped from another thread while a flush waits: it answers then, not
    # at its timeout.
    with creader.open(host.path) as link:
        send_unread(link, 300)
        threading.Timer(0.3, link.stop).start()
        drained, took = timed(lambda: link.flush(30.0))
        assert drained is False and took < 0.3 + 2.0


def test_a_stopped_link_owes_nothing_and_refuses_to_send(host):
    link = creader.open(host.path)
    link.start()
    send_unread(link, 300)
    link.stop()
    s = assert_accounted(link, 300)
    assert s["pending_out"] == 0 and s["frames_out"] + s["dropped_out"] == 300
    with pytest.raises(RuntimeError, match="stopped"):
        link.send(b"too late")
    assert link.stats() == s


@pytest.mark.parametrize("count", [1, 100, 400])
def test_leaving_with_delivers_what_was_sent(host, count):
    reader = threading.Thread(target=host.read_available, kwargs=dict(quiet=0.5))
    reader.start()
    with creader.open(host.path) as link:
        for i in range(count):
            link.send(b"frame %d" % i, stream_id=1)
    reader.join()
    assert [f.seq for f in creader.deframe(host.received)[0]] == list(range(count))
    assert assert_accounted(link, count)["frames_out"] == count


def test_close_lingers_only_so_long_and_reports_what_it_left(host, caplog):
    caplog.set_level(logging.WARNING, logger="creader")
    link = creader.open(host.path, linger=0.3)
    with link:
        send_unread(link, 300)
        start = time.monotonic()
    assert time.monotonic() - start < 0.3 + 2.0
    s = assert_accounted(link, 300)
    assert s["pending_out"] == 0 and s["dropped_out"] > 0
    [record] = [r for r in caplog.records if "not delivered" in r.getMessage()]
    assert record.levelno == logging.WARNING and f"{s['dropped_out']} frames" in record.getMessage()

    # Leaving because of an exception does not wait.
    link = creader.open(host.path, linger=30.0)
    with pytest.raises(ZeroDivisionError):
        with link:
            send_unread(link, 300)
            start = time.monotonic()
            1 / 0
    assert time.monotonic() - start < 2.0


def test_automatic_seq_is_unique_and_in_queue_order_across_threads(host):
    # Threads switch far more often than usual, so a seq taken and stored in
    # two steps would be raced.
    switch_interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    threads, per_thread = 4, 3000
    received = []
    reading = threading.Event()
    reading.set()

    def read():
        while reading.is_set():
            received.extend(host.read_available(quiet=0.05, limit=0.5))
            host.received = b""

    reader = threading.Thread(target=read)
    reader.start()
    with creader.open(host.path) as link:
        def send():
            for i in range(per_thread):
                link.send(b"x", stream_id=7)
                if i % 128 == 127:
                    assert link.flush(GENEROUS)

        senders = [threading.Thread(target=send) for _ in range(threads)]
        try:
            for t in senders:
                t.start()
            for t in senders:
                t.join()
        finally:
            sys.setswitchinterval(switch_interval)
        assert link.flush(GENEROUS) and link.stats()["dropped_out"] == 0
    reading.clear()
    reader.join()
    received.extend(host.read_available())
    assert [f.seq for f in received] == list(range(threads * per_thread))


def test_a_send_that_raises_uses_no_seq(host):
    too_big = bytes(creader_max_payload() + 1)
    with creader.open(host.path) as link:
        for bad in (dict(seq=2**32), dict(stream_id=-1), dict(seq=-1)):
            with pytest.raises(ValueError):
                link.send(b"bad", **bad)
        with pytest.raises(TypeError):
            link.send(b"bad", seq="1")
        with pytest.raises(ValueError):
            link.send(too_big)
        link.send(b"a")
        link.send(b"b", seq=5)
        with pytest.raises(ValueError):
            link.send(too_big)
        link.send(b"c")
        assert link.flush(GENEROUS)
    assert [(bytes(f.payload), f.seq) for f in host.read_available()] == [(b"a", 0), (b"b", 5), (b"c", 6)]


def creader_max_payload():
    """The largest payload whose frame a receiver accepts: 1 MiB on the line,
    stuffed, without the delimiter, by the independent encoder."""
    size = 1 << 20
    while len(zs_wire.encode_framed(0, 0, 0, bytes(size))) - 1 > 1 << 20:
        size -= 1
    return size


def test_frames_a_receiver_would_refuse_are_refused_at_the_sender(host):
    largest = creader_max_payload()
    with pytest.raises(ValueError, match="1048576"):
        creader.encode(0, 0, 0, bytes(largest + 1))
    with pytest.raises(ValueError):
        creader.encode(0, 0, 0, bytes(16 << 20))
    assert len(creader.encode(0, 0, 0, bytes(largest))) - 1 == 1 << 20

    # The largest frame that is sent is one a receiving link takes whole.
    with creader.open(host.path) as link:
        with pytest.raises(ValueError):
            link.send(bytes(16 << 20))
        assert link.stats()["frames_out"] + link.stats()["dropped_out"] + link.stats()["pending_out"] == 0
        host.write(creader.encode(0, 0, 0, bytes(largest)))
        frames = []
        assert wait_until(lambda: frames.extend(link.frames(0.05)) or frames)
        assert len(frames[0].payload) == largest and link.stats()["decode_errors"] == 0


def test_several_async_loops_share_the_frames_and_all_end_at_stop(host):
    async def take_all(link, got):
        async for frame in link:
            got.append(frame.seq)
            await asyncio.sleep(0)

    async def two_tasks(link):
        got_a, got_b = [], []
        loop = asyncio.get_running_loop()
        for i in range(20):
            loop.call_later(0.01 * i, host.write, creader.encode(1, i, 0, b"x"))
        loop.call_later(0.6, link.stop)
        await asyncio.gather(take_all(link, got_a), take_all(link, got_b))
        return got_a, got_b

    link = creader.open(host.path)
    link.start()
    got_a, got_b = asyncio.run(asyncio.wait_for(two_tasks(link), GENEROUS))
    assert sorted(got_a + got_b) == list(range(20))

    # One link, two event loops in two threads.
    link = creader.open(host.path)
    link.start()
    got = [[], []]
    loops = [threading.Thread(target=asyncio.run, args=(asyncio.wait_for(take_all(link, g), GENEROUS),))
             for g in got]
    for t in loops:
        t.start()
    for i in range(50):
        host.write(creader.encode(1, i, 0, b"y"))
        time.sleep(0.002)
    assert wait_until(lambda: len(got[0]) + len(got[1]) == 50)
    link.stop()
    for t in loops:
        t.join(GENEROUS)
        assert not t.is_alive()
    assert sorted(got[0] + got[1]) == list(range(50))


def test_leaving_async_for_early_keeps_the_rest_for_the_next_reader(host):
    async def first(link):
        async for frame in link:
            return frame.seq

    with creader.open(host.path) as link:
        host.write(b"".join(creader.encode(2, i, 0, b"z") for i in range(10)))
        assert wait_until(lambda: link.stats()["frames_in"] == 10)
        assert asyncio.run(first(link)) == 0
        assert [f.seq for f in link.frames(0.5)] == list(range(1, 10))


def test_tasks_of_one_loop_share_its_watch_and_one_cancelled_leaves_the_others_waiting(host):
    async def main(link):
        got = {name: [] for name in "abc"}

        async def take(name):
            async for frame in link:
                got[name].append(frame.seq)
                await asyncio.sleep(0)  # lets the others take their turns

        tasks = {name: asyncio.create_task(take(name)) for name in got}
        await asyncio.sleep(0.1)  # all three wait
        tasks["b"].cancel()
        await asyncio.sleep(0.05)
        host.write(b"".join(creader.encode(1, i, 0, b"w") for i in range(30)))
        while len(got["a"]) + len(got["c"]) < 30:
            await asyncio.sleep(0.01)
        link.stop()
        await asyncio.gather(tasks["a"], tasks["c"])
        return got

    with creader.open(host.path) as link:
        got = asyncio.run(asyncio.wait_for(main(link), GENEROUS))
    assert sorted(got["a"] + got["c"]) == list(range(30)) and got["a"] and got["c"]
    assert got["b"] == []


def test_frames_that_arrive_while_a_watching_loop_is_busy_all_come_before_the_end(host):
    async def main(link):
        got = []
        async for frame in link:
            got.append(frame.seq)
            if frame.seq == 0:
                # Busy without yielding to the loop: the rest arrive and the
                # link stops meanwhile.
                host.write(b"".join(creader.encode(1, i, 0, b"late") for i in range(1, 20)))
                assert wait_until(lambda: link.stats()["frames_in"] == 20)
                link.stop()
        return got

    async def first_frame_once_waiting(link):
        # Sent once the loop waits, so that the loop watches the link.
        asyncio.get_running_loop().call_later(0.1, host.write, creader.encode(1, 0, 0, b"first"))
        return await main(link)

    with creader.open(host.path) as link:
        assert asyncio.run(asyncio.wait_for(first_frame_once_waiting(link), GENEROUS)) == list(range(20))


def test_a_loop_whose_task_left_async_for_sleeps_while_frames_wait_for_others(host):
    async def main(link):
        asyncio.get_running_loop().call_later(0.1, host.write, creader.encode(1, 0, 0, b"first"))
        async for _ in link:  # taken while the loop watches the link
            break
        host.write(b"".join(creader.encode(1, i, 0, b"later") for i in range(1, 6)))
        assert wait_until(lambda: link.stats()["frames_in"] == 6)
        cpu = time.thread_time()
        await asyncio.sleep(0.5)
        return time.thread_time() - cpu

    with creader.open(host.path) as link:
        spent = asyncio.run(asyncio.wait_for(main(link), GENEROUS))
        # A loop that kept watching a descriptor left readable would spin
        # through the whole sleep.
        assert spent < 0.1
        assert [f.seq for f in link.frames(0.5)] == [1, 2, 3, 4, 5]


def test_diagnostics_reach_logging_and_never_standard_error_directly(tmp_path):
    # Far more corrupt segments than the per-second burst, so the rest are
    # summarised: the summary, written as the program ends, must go through
    # logging like every other line.
    code = (
        "import logging, sys, creader\n"
        "logging.basicConfig(stream=sys.stdout, format='LOGGED %(name)s %(message)s')\n"
        "creader.deframe(b'\\x05ab\\x00' * 50)\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0 and result.stderr == "", result.stderr
    assert "LOGGED creader suppressed 45 more \"COBS decode failed\" lines" in result.stdout, result.stdout

    capture = tmp_path / "garbage.bin"
    capture.write_bytes(b"\x05ab\x00" * 50)
    quiet = subprocess.run([sys.executable, "-m", "creader", "decode", "-q", str(capture)],
                           capture_output=True, text=True, timeout=60)
    assert quiet.returncode == 0 and quiet.stderr.startswith("decode: 0 frames, 50 corrupt segments"), quiet.stderr
    assert "suppressed" not in quiet.stderr and "COBS" not in quiet.stderr, quiet.stderr
    loud = subprocess.run([sys.executable, "-m", "creader", "decode", str(capture)],
                          capture_output=True, text=True, timeout=60)
    assert "creader: suppressed 45 more" in loud.stderr and "zentha-schema" not in loud.stderr, loud.stderr


FORK_PROBE = r"""
import logging, os, sys, warnings
warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads running: what is tested
import creader

link = creader.open(sys.argv[1])
link.start()
garbage = b"\x05ab\x00" * 20
hung = failed = 0
for _ in range(int(sys.argv[2])):
    for _ in range(20):
        creader.deframe(garbage)  # keeps the parent's diagnostics path busy
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            records = []
            handler = logging.Handler()
            handler.emit = records.append
            logging.getLogger("creader").addHandler(handler)
            frames, _ = creader.deframe(garbage + creader.encode(1, 2, 3, b"child"))
            try:
                link.send(b"from the child")
            except RuntimeError as error:
                refused = "forked child" in str(error)
            else:
                refused = False
            own = creader.open("/nonexistent/child")
            own.start()
            own.stop()
            creader._diagnostics.flush(5.0)
            logged = any("COBS decode failed" in r.getMessage() for r in records)
            status = 0 if (refused and logged and bytes(frames[0].payload) == b"child") else 3
        finally:
            os._exit(status)
    for _ in range(500):
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            failed += status != 0
            break
        import time; time.sleep(0.01)
    else:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        hung += 1
link.stop()
print(hung, failed)
"""


@pytest.mark.slow
def test_forked_children_use_the_package_and_refuse_the_parents_link(host):
    result = subprocess.run([sys.executable, "-c", FORK_PROBE, host.path, "100"],
                            capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["0", "0"], result.stdout


@pytest.mark.device
def test_frames_a_loop_breaks_away_from_go_to_the_next_taker_each_once_in_order():
    a, b = creader.pair()
    with a, b:
        b.send_many([b"%d" % i for i in range(8)], stream_id=4)
        assert b.flush(GENEROUS)
        time.sleep(0.2)  # lets all eight arrive, most likely as one batch, before the first loop
        # Frames lost would leave a loop waiting for ever: stopping ends it.
        watchdog = threading.Timer(GENEROUS, a.stop)
        watchdog.start()
        got = []
        try:
            for _ in range(2):
                for frame in a:
                    got.append(frame)
                    break
            got.append(next(a))
            assert wait_until(lambda: got.extend(a.frames(0.05)) or len(got) >= 8)
        finally:
            watchdog.cancel()
        assert a.frames(0.05) == []
        assert [bytes(f) for f in got] == [b"%d" % i for i in range(8)]


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


@pytest.mark.device
def test_a_pair_is_a_cable_between_two_links_and_leaves_nothing_open():
    before = open_descriptors()
    a, b = creader.pair()
    with a, b:
        a.send(b"to b", stream_id=1)
        b.send(b"to a", stream_id=2)
        assert [bytes(f) for f in b.frames(GENEROUS)] == [b"to b"]
        assert [bytes(f) for f in a.frames(GENEROUS)] == [b"to a"]
        for i in range(1000):
            a.send(b"%d" % i, stream_id=3)
            if i % 256 == 255:
                assert a.flush(GENEROUS)
        assert a.flush(GENEROUS)
        got = []
        assert wait_until(lambda: got.extend(b.frames(0.05)) or len(got) == 1000)
        assert [f.seq for f in got] == list(range(1000))
    # Closed: the pseudo-terminal is gone; each link's three wake descriptors
    # (frames, changes of state, listeners) live as long as the link object.
    assert open_descriptors() == before + 6
    del a, b
    assert open_descriptors() == before


def test_drain_waits_without_blocking_the_loop(host):
    async def main(link):
        ticks = LoopTicks()

        tick_task = asyncio.create_task(ticks.run())
        send_unread(link, 300)
        waited = await link.drain(0.5)
        ticks_while_waiting = ticks.count
        reader = threading.Thread(target=host.read_available)
        reader.start()
        drained = await link.drain(GENEROUS)
        await asyncio.to_thread(reader.join)
        tick_task.cancel()
        return waited, ticks_while_waiting, drained

    with creader.open(host.path) as link:
        waited, ticks, drained = asyncio.run(asyncio.wait_for(main(link), 2 * GENEROUS))
        assert (waited, drained) == (False, True) and ticks >= 10
        send_unread(link, 300)
        link.stop()
        assert asyncio.run(asyncio.wait_for(link.drain(None), GENEROUS)) is False


def test_listeners_hear_every_frame_on_one_thread_and_survive_one_that_raises(caplog):
    caplog.set_level(logging.ERROR, logger="creader")
    heard = {"first": [], "third": []}
    threads = set()

    def first(frame):
        threads.add(threading.get_ident())
        heard["first"].append(frame.seq)

    def raising(frame):
        raise RuntimeError(f"listener bug at {frame.seq}")

    def third(frame):
        threads.add(threading.get_ident())
        heard["third"].append(frame.seq)

    a, b = creader.pair()
    with a, b:
        for fn in (first, raising, third):
            b.add_listener(fn)
        for i in range(50):
            a.send(b"x", stream_id=1)
        assert wait_until(lambda: len(heard["third"]) == 50)
        b.remove_listener(third)
        with pytest.raises(ValueError):
            b.remove_listener(third)
        a.send(b"last", stream_id=1)
        assert wait_until(lambda: len(heard["first"]) == 51)
    assert heard == {"first": list(range(51)), "third": list(range(50))}
    assert len(threads) == 1 and threading.get_ident() not in threads
    failures = [r for r in caplog.records if "listener" in r.getMessage()]
    assert len(failures) == 51 and all(r.exc_info and "listener bug" in str(r.exc_info[1]) for r in failures)


def test_a_coroutine_listener_runs_on_its_event_loop_and_removing_all_gives_frames_back():
    async def main(a, b):
        loop = asyncio.get_running_loop()
        heard = []

        async def on_frame(frame):
            assert asyncio.get_running_loop() is loop
            heard.append(bytes(frame))

        b.add_listener(on_frame)
        a.send(b"one")
        a.send(b"two")
        while len(heard) < 2:
            await asyncio.sleep(0.01)
        b.remove_listener(on_frame)
        return heard

    a, b = creader.pair()
    with a, b:
        assert asyncio.run(asyncio.wait_for(main(a, b), GENEROUS)) == [b"one", b"two"]
        a.send(b"three")
        assert [bytes(f) for f in b.frames(GENEROUS)] == [b"three"]
    with pytest.raises(RuntimeError, match="event loop"):
        b.add_listener(main)


@pytest.mark.parametrize("selector", ["usb:", "usb:1d6b", "usb:1d6b:", "usb:xyz:0104", "usb:1d6b:0104:"])
def test_a_malformed_usb_selector_is_refused_with_what_it_should_be(selector):
    with pytest.raises(ValueError, match="usb:VID:PID or usb:VID:PID:SERIAL, ids in hex"):
        creader.open(selector)


def test_importing_the_package_leaves_asyncio_and_mcap_until_they_are_used():
    # Together they tripled the package's import time for programs that use neither.
    probe = ("import sys, creader; print(sorted(m for m in ('asyncio', 'mcap', 'importlib.metadata') "
             "if m in sys.modules))")
    result = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, timeout=GENEROUS)
    assert result.stdout.strip() == "[]", result.stderr
