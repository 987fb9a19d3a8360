import gc
import os
import pathlib
import select
import shutil
import signal
import subprocess
import threading
import time
import tty

import pytest

import _creader
import gil_probe
import zs_wire
from pty_host import GENEROUS, wait_until

def io_threads():
    count = 0
    for task in pathlib.Path("/proc/self/task").iterdir():
        try:
            count += (task / "comm").read_text().strip() == "zs_ep_io"
        except FileNotFoundError:
            pass
    return count


class Pty:
    """A pseudo-terminal: the Reader opens the device side, the test plays the host."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.path = os.ttyname(self.slave)
        self._rx = b""

    def write(self, data):
        view = memoryview(data)
        while view:
            n = os.write(self.master, view)
            view = view[n:]

    def write_frame(self, stream_id, seq, ts_ns, payload):
        self.write(zs_wire.encode_framed(stream_id, seq, ts_ns, payload))

    def read_frames(self, count, timeout=GENEROUS):
        frames = []
        deadline = time.monotonic() + timeout
        while len(frames) < count and time.monotonic() < deadline:
            ready, _, _ = select.select([self.master], [], [], 0.05)
            if ready:
                self._rx += os.read(self.master, 65536)
                got, used = _creader.deframe(self._rx)
                self._rx = self._rx[used:]
                frames += got
        return frames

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


@pytest.fixture
def reader(pty):
    r = _creader.Reader(pty.path)
    yield r
    r.stop()


def poll_until(r, count, timeout=GENEROUS, max_frames=0):
    frames = []
    deadline = time.monotonic() + timeout
    while len(frames) < count and time.monotonic() < deadline:
        frames += r.poll_batch(50, max_frames)
    return frames


def timed(call):
    start = time.monotonic()
    result = call()
    return result, time.monotonic() - start


def test_rendered_signatures():
    sint = "typing.SupportsInt | typing.SupportsIndex"
    assert [line.strip() for line in (
        _creader.Reader.__init__.__doc__,
        _creader.Reader.start.__doc__,
        _creader.Reader.stop.__doc__,
        _creader.Reader.poll_batch.__doc__,
        _creader.Reader.send.__doc__,
        _creader.Reader.dropped.__doc__,
    )] == [
        f"__init__(self: _creader.Reader, path: str, max_depth: {sint} = 4096) -> None",
        "start(self: _creader.Reader) -> None",
        "stop(self: _creader.Reader) -> None",
        f"poll_batch(self: _creader.Reader, timeout_ms: {sint}, max_frames: {sint} = 0) -> list",
        f"send(self: _creader.Reader, stream_id: {sint}, seq: {sint}, ts_ns: {sint}, payload: str) -> None",
        "dropped(self: _creader.Reader) -> int",
    ]
    assert [n for n in vars(_creader) if not n.startswith("_")] == ["Frame", "Reader", "deframe"]


@pytest.mark.parametrize("make", [
    lambda: _creader.Frame.__new__(_creader.Frame),
    lambda: _creader.Frame.__mro__[1].__new__(_creader.Frame),
    lambda: object.__new__(_creader.Frame),
    lambda: _creader.Frame(),
])
def test_frames_cannot_be_made_empty_from_python(make):
    # An empty frame holds no message: reading it returned garbage and slicing
    # its payload crashed the interpreter.
    with pytest.raises(TypeError):
        make()
    [frame], _ = _creader.deframe(zs_wire.encode_framed(1, 2, 3, b"still fine"))
    assert bytes(frame.payload[1:]) == b"till fine"


def test_missing_device_is_not_an_error():
    r = _creader.Reader("/nonexistent/ttyGS0", max_depth=8)
    r.start()
    frames, elapsed = timed(lambda: r.poll_batch(100))
    assert frames == [] and elapsed >= 0.09
    r.send(1, 1, 0, b"nowhere to go")
    r.stop()


@pytest.mark.parametrize("timeout_ms", [0, -5])
def test_poll_without_waiting(reader, timeout_ms):
    frames, elapsed = timed(lambda: reader.poll_batch(timeout_ms))
    assert frames == [] and elapsed < 1.0


@pytest.mark.device
def test_poll_times_out_then_is_woken_by_a_frame(reader, pty):
    reader.start()
    frames, elapsed = timed(lambda: reader.poll_batch(150))
    assert frames == [] and elapsed >= 0.14

    timer = threading.Timer(0.05, pty.write_frame, args=(3, 1, 0, b"wake"))
    timer.start()
    frames, elapsed = timed(lambda: reader.poll_batch(10_000))
    timer.join()
    assert [bytes(f.payload) for f in frames] == [b"wake"] and elapsed < GENEROUS


def test_state_table(reader, pty):
    threads = io_threads()
    # Constructed: stop() is a no-op and leaves the inbox open (poll still waits).
    reader.stop()
    assert timed(lambda: reader.poll_batch(200))[1] >= 0.19
    # Running: a second start() starts no second thread.
    reader.start()
    reader.start()
    assert wait_until(lambda: io_threads() == threads + 1)
    pty.write_frame(1, 1, 0, b"running")
    assert [f.seq for f in poll_until(reader, 1)] == [1]
    # Stopped: thread joined and inbox closed, so polls return at once.
    reader.stop()
    assert io_threads() == threads
    frames, elapsed = timed(lambda: reader.poll_batch(1000))
    assert frames == [] and elapsed < 0.5
    reader.stop()
    # Restarted: frames flow again but the inbox is never reopened.
    reader.start()
    assert wait_until(lambda: io_threads() == threads + 1)
    frames, elapsed = timed(lambda: reader.poll_batch(1000))
    assert frames == [] and elapsed < 0.5
    pty.write_frame(1, 3, 0, b"after restart")
    assert [f.seq for f in poll_until(reader, 1)] == [3]
    reader.stop()
    assert io_threads() == threads


def test_stop_from_another_thread_wakes_a_waiter(reader):
    reader.start()
    threading.Timer(0.05, reader.stop).start()
    frames, elapsed = timed(lambda: reader.poll_batch(10_000))
    assert frames == [] and elapsed < GENEROUS


def test_concurrent_stops_are_serialised(reader, pty):
    reader.start()
    barrier = threading.Barrier(4)
    errors = []

    def stop():
        try:
            barrier.wait()
            reader.stop()
        except Exception as exc:  # surfaced below
            errors.append(exc)

    threads = [threading.Thread(target=stop) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(GENEROUS)
    assert not any(t.is_alive() for t in threads), "a stop() never returned"
    assert not errors and io_threads() == 0
    assert timed(lambda: reader.poll_batch(1000))[1] < 0.5


def test_stop_racing_start_never_leaves_a_dead_reader(reader, pty):
    # Two stoppers and a starter at once, in every order the scheduler picks:
    # afterwards the reader is either running or stopped, never "started"
    # without a thread, so a start() always yields a working link.
    for _ in range(100):
        barrier = threading.Barrier(3)

        def call(method):
            barrier.wait()
            method()

        threads = [threading.Thread(target=call, args=(m,)) for m in (reader.stop, reader.stop, reader.start)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(GENEROUS)
        assert not any(t.is_alive() for t in threads)
        reader.start()
        assert wait_until(lambda: io_threads() == 1)
    pty.write_frame(1, 42, 0, b"still alive")
    assert [f.seq for f in poll_until(reader, 1)] == [42]


def test_restarts_are_immediate_and_keep_what_is_sent_across_them(reader, pty):
    seq = 0
    for _ in range(3):
        reader.send(1, seq, 0, b"sent while stopped")
        reader.start()
        reader.send(1, seq + 1, 0, b"sent right after start")
        # Well inside the watchdog's 10 s reopen interval.
        assert [f.seq for f in pty.read_frames(2, timeout=2.0)] == [seq, seq + 1]
        seq += 2
        reader.stop()


def test_half_frame_left_on_the_host_does_not_swallow_the_first_frame(pty):
    cut = zs_wire.encode_framed(7, 7, 0, bytes(100))
    fd = os.open(pty.path, os.O_RDWR | os.O_NOCTTY)
    os.write(fd, cut[: len(cut) // 2])  # an earlier writer died mid-frame
    os.close(fd)
    r = _creader.Reader(pty.path)
    r.send(1, 1, 0, b"first")
    r.start()
    try:
        assert [bytes(f.payload) for f in pty.read_frames(1)] == [b"first"]
    finally:
        r.stop()


@pytest.mark.device
def test_ctrl_c_interrupts_a_waiting_poll(reader):
    reader.start()
    timer = threading.Timer(0.2, os.kill, args=(os.getpid(), signal.SIGINT))
    timer.start()
    start = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        reader.poll_batch(20_000)
    timer.join()
    assert time.monotonic() - start < GENEROUS


def test_signal_handlers_run_during_a_wait_and_no_frame_is_lost(reader, pty):
    # The handler itself makes the frame arrive: it can only be received if
    # the handler runs while poll_batch is still waiting.
    reader.start()
    previous = signal.signal(signal.SIGUSR1, lambda *_: pty.write_frame(5, 1, 0, b"from the handler"))
    timer = threading.Timer(0.2, os.kill, args=(os.getpid(), signal.SIGUSR1))
    try:
        timer.start()
        frames, elapsed = timed(lambda: reader.poll_batch(30_000))
    finally:
        timer.join()
        signal.signal(signal.SIGUSR1, previous)
    assert [bytes(f.payload) for f in frames] == [b"from the handler"] and elapsed < GENEROUS


def test_path_with_an_embedded_nul_is_refused():
    with pytest.raises(ValueError, match="embedded null byte"):
        _creader.Reader("/dev/null\0/dev/ttyGS0")


def test_regular_file_is_never_written(tmp_path, capfd):
    notes = tmp_path / "notes.txt"
    notes.write_bytes(b"precious\n")
    r = _creader.Reader(str(notes))  # the one attempt to open at construction
    assert capfd.readouterr().err == f'zentha-schema: refusing to open "{notes}": not a device, FIFO or socket\n'
    r.send(1, 1, 0, b"would overwrite")
    r.start()  # and the I/O thread's retries
    time.sleep(0.3)
    r.stop()
    assert notes.read_bytes() == b"precious\n"


def test_max_frames_batches_oldest_first(pty):
    r = _creader.Reader(pty.path, max_depth=5)
    r.start()
    for seq in range(6):
        pty.write_frame(1, seq, 0, b"x")
    assert wait_until(lambda: r.dropped() == 1)  # all six pushed, the oldest evicted
    first = r.poll_batch(1000, 2)
    rest = r.poll_batch(1000, 0)
    r.stop()
    assert [f.seq for f in first] == [1, 2]
    assert [f.seq for f in rest] == [3, 4, 5]


@pytest.mark.parametrize("max_depth, sent, kept", [(4, 10, [6, 7, 8, 9]), (0, 5, [4])])
def test_dropped_counts_what_the_inbox_discards(pty, max_depth, sent, kept):
    r = _creader.Reader(pty.path, max_depth=max_depth)
    r.start()
    for seq in range(sent):
        pty.write_frame(1, seq, 0, b"d")
    assert wait_until(lambda: r.dropped() == sent - len(kept))
    r.stop()
    assert r.dropped() == sent - len(kept)  # survives stop()
    assert [f.seq for f in r.poll_batch(0)] == kept


@pytest.mark.device
@pytest.mark.parametrize(
    "payload, on_wire",
    [(b"bytes\x00", b"bytes\x00"), (bytearray(b"ba\x00"), b"ba\x00"), ("strâ", "strâ".encode()), (b"", b"")],
)
def test_send_payload_types(reader, pty, payload, on_wire):
    reader.send(4294967295, 7, -1, payload)  # sending needs no start()
    reader.start()
    [frame] = pty.read_frames(1)
    assert (frame.stream_id, frame.seq, frame.ts_ns, bytes(frame.payload)) == (4294967295, 7, -1, on_wire)


def test_a_frame_no_receiver_accepts_is_dropped_and_said_so(reader, pty, capfd):
    # send keeps its contract (no exception), but the frame is not written as
    # if it could arrive: it is dropped with a line on standard error.
    reader.start()
    reader.send(1, 0, 0, bytes(16 << 20))
    reader.send(1, 1, 0, b"after")
    assert [(f.seq, bytes(f)) for f in pty.read_frames(1)] == [(1, b"after")]
    err = capfd.readouterr().err
    assert err.startswith("zentha-schema: frame too large to send (") and "1048576" in err, err


def test_ts_ns_round_trips_through_the_header(reader, pty):
    values = [0, -1, 1, -1_000_000_001, 2**63 - 1, -(2**63)]
    for i, ts in enumerate(values):
        reader.send(1, i, ts, b"")
    reader.start()
    assert [f.ts_ns for f in pty.read_frames(len(values))] == values


def test_negative_time_is_sent_truncated_toward_zero(reader, pty):
    # -1 ns travels as seconds 0, nanos -1 (not the normalised seconds -1, nanos 999999999).
    reader.send(1, 1, -1, b"")
    reader.start()
    frame = zs_wire.cobs_encode(zs_wire.encode_frame(1, 1, 0, b"", header=zs_wire.encode_header(1, 1, 0, -1)))
    expected = b"\x00" + frame + b"\x00"  # a freshly opened device starts with a delimiter
    received = b""
    deadline = time.monotonic() + GENEROUS
    while len(received) < len(expected) and time.monotonic() < deadline:
        if select.select([pty.master], [], [], 0.05)[0]:
            received += os.read(pty.master, 4096)
    assert received == expected


@pytest.mark.parametrize(
    "args",
    [(-1, 0, 0, b""), (2**32, 0, 0, b""), (1.0, 0, 0, b""), (0, -1, 0, b""), (0, 0, 2**63, b""), (0, 0, 0, memoryview(b""))],
)
def test_send_rejects_bad_arguments(reader, args):
    with pytest.raises(TypeError):
        reader.send(*args)


@pytest.mark.parametrize("call", [lambda r: r.poll_batch(2**31), lambda r: r.poll_batch(1.5), lambda r: r.poll_batch(0, -1)])
def test_poll_rejects_bad_arguments(reader, call):
    with pytest.raises(TypeError):
        call(reader)


def test_keyword_arguments(pty):
    r = _creader.Reader(path=pty.path, max_depth=16)
    r.send(stream_id=1, seq=2, ts_ns=3, payload=b"kw")
    r.start()
    assert bytes(pty.read_frames(1)[0].payload) == b"kw"
    assert r.poll_batch(timeout_ms=0, max_frames=1) == []
    r.stop()


@pytest.mark.device
def test_waiting_poll_releases_the_interpreter_lock(reader, pty):
    # The frame the waiter receives is written by another Python thread, which
    # can only run if poll_batch released the lock.
    reader.start()
    go = threading.Event()

    def host():
        go.wait()
        pty.write_frame(9, 1, 0, b"from a python thread")

    writer = threading.Thread(target=host)
    writer.start()
    try:
        with gil_probe.no_forced_switches():
            go.set()
            frames = reader.poll_batch(10_000)
    finally:
        writer.join()
    assert [bytes(f.payload) for f in frames] == [b"from a python thread"]


def test_python_thread_keeps_running_while_frames_stream_in(reader, pty):
    reader.start()
    count = 5000
    data = b"".join(zs_wire.encode_framed(2, i, i, bytes(64)) for i in range(count))
    go = threading.Event()

    def host():
        go.wait()
        pty.write(data)

    writer = threading.Thread(target=host)
    writer.start()
    try:
        with gil_probe.no_forced_switches():  # the writer runs only when poll_batch lets go of the lock
            go.set()
            frames = poll_until(reader, count, timeout=30)
    finally:
        writer.join()
    assert [f.seq for f in frames] == list(range(count))


def test_destroying_a_started_reader_joins_its_thread(pty):
    stop = threading.Event()
    ticks = []

    def busy():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.001)

    other = threading.Thread(target=busy)
    other.start()
    r = _creader.Reader(pty.path)
    r.start()
    assert wait_until(lambda: io_threads() == 1)
    del r
    gc.collect()
    assert io_threads() == 0
    before = len(ticks)
    assert wait_until(lambda: len(ticks) > before)
    stop.set()
    other.join()


@pytest.fixture
def linked_ptys(tmp_path):
    if shutil.which("socat") is None:
        pytest.skip("socat is not installed")
    a, b = tmp_path / "a", tmp_path / "b"
    proc = subprocess.Popen(
        ["socat", f"pty,raw,echo=0,link={a}", f"pty,raw,echo=0,link={b}"],
        stderr=subprocess.DEVNULL,
    )
    try:
        assert wait_until(lambda: a.exists() and b.exists())
        yield str(a), str(b)
    finally:
        proc.terminate()
        proc.wait()


def test_two_readers_exchange_thousands_of_frames(linked_ptys):
    left, right = (_creader.Reader(path) for path in linked_ptys)
    left.start()
    right.start()
    count, window = 3000, 200

    def payload(seq):
        size = (seq * 1361) % 4097
        return bytes((seq + k) % 7 for k in range(size))  # plenty of zeros

    received = {id(left): [], id(right): []}
    errors = []

    def pump(sender, receiver):
        try:
            got = received[id(receiver)]
            for start in range(0, count, window):
                for seq in range(start, min(count, start + window)):
                    sender.send(5, seq, seq, payload(seq))
                # Pace by the receiver: the control queue holds 512 frames at most.
                deadline = time.monotonic() + 30
                while len(got) < min(count, start + window) and time.monotonic() < deadline:
                    got.extend(receiver.poll_batch(100))
        except Exception as exc:
            errors.append(exc)

    threads = [threading.Thread(target=pump, args=(left, right)), threading.Thread(target=pump, args=(right, left))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    left.stop()
    right.stop()
    assert not errors
    for got in received.values():
        assert [f.seq for f in got] == list(range(count))
        assert all(bytes(f.payload) == payload(f.seq) and f.ts_ns == f.seq for f in got)


def test_restart_mid_frame_does_not_send_the_rest_of_the_cut_frame(reader, pty):
    # Stopped while a large frame is half written to a host that is not
    # reading: after the restart the host must not receive that frame's rest
    # as a segment of its own (garbage that could even pass the CRC by chance).
    big = [bytes([i + 1]) * 100_000 for i in range(4)]
    for i, payload in enumerate(big):
        reader.send(1, i, 0, payload)
    reader.start()
    time.sleep(0.3)  # the device fills the pty and stops mid-frame
    reader.stop()
    reader.start()
    reader.send(1, 9, 0, b"after restart")
    received = b""
    deadline = time.monotonic() + GENEROUS
    while time.monotonic() < deadline and b"after restart" not in received:
        if select.select([pty.master], [], [], 0.05)[0]:
            received += os.read(pty.master, 1 << 20)
    segments = [s for s in received.split(b"\x00") if s]
    frames, _ = _creader.deframe(received)
    assert [f.seq for f in frames][-1] == 9
    # At most the head of the cut frame, left in the host's buffer, is corrupt.
    assert len(segments) - len(frames) <= 1
