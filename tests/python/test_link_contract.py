"""What a link promises a program written with other serial libraries' habits:
open() gives a link that works at once, a forked child keeps none of it,
listeners come off as they went on, a dropped link lets go of its device,
send can wait for room, only a serial device is opened, any path's bytes
work, and frames hash as they compare."""

import asyncio
import errno
import gc
import logging
import multiprocessing
import os
import pathlib
import signal
import stat
import threading
import time

import pytest

import creader
import gil_probe
import zs_wire
from pty_host import GENEROUS, Host, wait_until

ROOT = pathlib.Path(__file__).resolve().parents[2]

@pytest.fixture
def host():
    h = Host()
    yield h
    h.close()


def collect(link, count, timeout=GENEROUS):
    got = []
    assert wait_until(lambda: got.extend(link.frames(0.05)) or len(got) >= count, timeout), got
    return got


# -- a forked child ---------------------------------------------------------------------------

def descriptors_to(path):
    """This process's descriptors open on `path`."""
    found = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}") == path:
                found.add(int(fd))
        except FileNotFoundError:  # the listing's own descriptor
            pass
    return found


def report_then_wait(path, report, go):
    report.put(sorted(descriptors_to(path)))
    go.wait(30)


@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_a_forked_child_holds_none_of_its_parents_devices(host):
    fork = multiprocessing.get_context("fork")
    report, go = fork.Queue(), fork.Event()
    link = creader.open(host.path)
    assert link.wait_up(GENEROUS)
    links_own = descriptors_to(host.path) - {host.slave}
    assert links_own, "the link holds the device open"
    child = fork.Process(target=report_then_wait, args=(host.path, report, go))
    child.start()
    try:
        # The child keeps the test's own descriptor of the terminal, and none of the link's.
        assert report.get(timeout=GENEROUS) == [host.slave]
        link.close()
        # Closed by the parent, the device is free at once, the child alive or not.
        assert child.is_alive()
        with creader.open(host.path) as again:
            assert again.wait_up(GENEROUS)
            assert not again.stats()["busy"]
            host.write(creader.encode(1, 0, 0, b"for the new link"))
            assert [bytes(f) for f in collect(again, 1)] == [b"for the new link"]
    finally:
        go.set()
        child.join(GENEROUS)
    assert child.exitcode == 0


# -- open() gives a link that works at once ---------------------------------------------------

def test_a_link_from_open_works_at_once_without_with_or_start(host):
    link = creader.open(host.path)
    try:
        assert link.wait_up(GENEROUS)
        host.write(creader.encode(9, 0, 0, b"one") + creader.encode(9, 1, 0, b"two"))
        assert [bytes(f) for f in collect(link, 2)] == [b"one", b"two"]
        host.write(creader.encode(9, 2, 0, b"three"))
        assert bytes(next(iter(link))) == b"three"
        link.send(b"out", stream_id=3)
        assert link.flush(GENEROUS)
        assert [(f.stream_id, bytes(f)) for f in host.read_available()] == [(3, b"out")]
        link.start()  # already running: nothing happens
        with link:    # nor when entered
            host.write(creader.encode(9, 3, 0, b"four"))
            assert [bytes(f) for f in collect(link, 1)] == [b"four"]
        assert link.frames(0.1) == [] and list(link) == []  # left: stopped
    finally:
        link.close()


def test_a_link_made_but_never_started_says_so_at_every_use(host):
    link = creader.Link(host.path)
    uses = {
        "stats": link.stats,
        "wait_up": lambda: link.wait_up(GENEROUS),
        "send": lambda: link.send(b"x"),
        "send with a timeout": lambda: link.send(b"x", timeout=GENEROUS),
        "frames": lambda: link.frames(GENEROUS),
        "iteration": lambda: next(iter(link)),
        "flush": lambda: link.flush(GENEROUS),
        "async iteration": lambda: asyncio.run(anext(aiter(link))),
        "drain": lambda: asyncio.run(link.drain(GENEROUS)),
    }
    for name, use in uses.items():
        start = time.monotonic()
        with pytest.raises(RuntimeError, match=r"not started: call start\(\), or use it in a with block"):
            use()
        assert time.monotonic() - start < 1.0, name
    link.start()
    try:
        assert link.wait_up(GENEROUS) and link.stats()["link_up"]
    finally:
        link.close()


# -- listeners --------------------------------------------------------------------------------

class Handler:
    def __init__(self):
        self.frames, self.states = [], []

    def on_frame(self, frame):
        self.frames.append(bytes(frame))

    def on_state(self, state, reason):
        self.states.append(state)


def test_listeners_are_removed_as_they_were_added_bound_methods_included():
    handler, heard = Handler(), []
    a, b = creader.pair()
    with a, b:
        b.add_listener(handler.on_frame)
        b.add_listener(heard.append)
        b.on_state(handler.on_state)
        a.send(b"one")
        assert wait_until(lambda: handler.frames == [b"one"] and len(heard) == 1 and handler.states == ["up"])
        b.remove_listener(handler.on_frame)  # a new bound method each time, equal to the one added
        b.remove_listener(heard.append)
        b.remove_listener(handler.on_state)
        for fn in (handler.on_frame, heard.append, handler.on_state, Handler().on_frame):
            with pytest.raises(ValueError, match="is not a listener of this link"):
                b.remove_listener(fn)
        a.send(b"two")
        # With no listener left, frames go back to iteration.
        assert [bytes(f) for f in collect(b, 1)] == [b"two"]
    assert handler.frames == [b"one"] and len(heard) == 1


def listener_threads():
    return [t for t in threading.enumerate() if t.name.startswith("creader-listeners")]


def test_a_link_with_listeners_dropped_without_close_lets_go_of_its_device(host):
    # An earlier test's listeners' thread may be on its way out: it lets go
    # of its link before it ends, so stop() need not wait for the end itself.
    assert wait_until(lambda: listener_threads() == [])
    link = creader.open(host.path)
    heard = []
    link.add_listener(heard.append)
    link.on_state(lambda state, reason: None)
    assert link.wait_up(GENEROUS) and listener_threads()
    del link
    gc.collect()
    with creader.open(host.path) as again:
        assert again.wait_up(GENEROUS)
        assert not again.stats()["busy"]
    assert wait_until(lambda: listener_threads() == [])


def test_a_state_listener_added_while_frame_listeners_run_still_hears_what_came_before():
    a, b = creader.pair()
    with a, b:
        frames = []
        b.add_listener(frames.append)
        a.send(b"x")
        assert wait_until(lambda: frames)  # the listeners' thread has looked since b came up
        time.sleep(0.1)
        states = []
        b.on_state(lambda state, reason: states.append((state, reason)))
        assert wait_until(lambda: states)
        assert states[0] == ("up", "opened")


# -- send(timeout=) ---------------------------------------------------------------------------

def test_a_burst_sent_with_a_timeout_loses_nothing():
    a, b = creader.pair()
    with a, b:
        for i in range(3000):
            a.send(b"burst %d" % i, stream_id=1, timeout=None)
        got = collect(b, 3000, timeout=30)
        assert [f.seq for f in got] == list(range(3000))
        assert a.flush(GENEROUS) and a.stats()["dropped_out"] == 0


def fill_the_outbound_queue(link):
    """Frames far beyond what a pty buffers and the queue holds, into a host that is not
    reading; the frames dropped once the device has taken all it will."""
    for _ in range(1200):
        link.send(bytes(1024))
    last, since = link.stats()["pending_out"], time.monotonic()
    while time.monotonic() - since < 0.3:
        time.sleep(0.02)
        if (now := link.stats()["pending_out"]) != last:
            last, since = now, time.monotonic()
    return link.stats()["dropped_out"]


def test_send_with_a_timeout_waits_for_room_then_raises_and_queues_nothing(host):
    with creader.open(host.path) as link:
        dropped = fill_the_outbound_queue(link)
        assert dropped > 0  # without a timeout, the oldest gave way
        pending = link.stats()["pending_out"]
        start = time.monotonic()
        with pytest.raises(TimeoutError, match=r"the outbound queue stayed full for 0.3 s; the frame was not queued"):
            link.send(b"no room", stream_id=2, timeout=0.3)
        assert 0.3 <= time.monotonic() - start < 0.3 + 1.0
        with pytest.raises(TimeoutError, match=r"stayed full for 0.0 s"):
            link.send(b"no room", stream_id=2, timeout=0)
        s = link.stats()
        assert (s["dropped_out"], s["pending_out"]) == (dropped, pending)  # nothing gave way, nothing was queued

        # The host reads: the waiting send goes through, and took the stream's first seq.
        reader = threading.Thread(target=host.read_available, kwargs=dict(quiet=1.0))
        reader.start()
        link.send(b"room at last", stream_id=2, timeout=GENEROUS)
        assert link.flush(GENEROUS)
        reader.join()
        assert link.stats()["dropped_out"] == dropped
    assert [(f.seq, bytes(f)) for f in host.read_available() if f.stream_id == 2] == [(0, b"room at last")]


def test_send_waiting_as_long_as_it_takes_delivers_every_frame_in_order(host):
    count = 2000
    with creader.open(host.path) as link:
        reader = threading.Timer(0.5, host.read_available, kwargs=dict(quiet=1.0, limit=30))
        reader.start()
        start = time.monotonic()
        for i in range(count):
            link.send(bytes([i % 251 + 1]) * 512, stream_id=4, timeout=None)
        assert time.monotonic() - start >= 0.4  # it waited for the host
        assert link.flush(GENEROUS)
        reader.join()
        s = link.stats()
        assert (s["frames_out"], s["dropped_out"]) == (count, 0)
    assert [f.seq for f in host.read_available()] == list(range(count))


def test_a_waiting_send_lets_other_threads_run_and_ends_with_the_link_or_ctrl_c(host):
    with creader.open(host.path) as link:
        fill_the_outbound_queue(link)
        ran, _ = gil_probe.other_thread_ran_during(
            lambda: pytest.raises(TimeoutError, link.send, b"x", timeout=0.3))
        assert ran, "the interpreter lock was held while send waited"

        timer = threading.Timer(0.2, os.kill, args=(os.getpid(), signal.SIGINT))
        timer.start()
        with pytest.raises(KeyboardInterrupt):
            link.send(b"x", timeout=None)
        timer.join()

        threading.Timer(0.3, link.stop).start()
        start = time.monotonic()
        with pytest.raises(RuntimeError, match="stopped"):
            link.send(b"x", timeout=None)
        assert time.monotonic() - start < 0.3 + 2.0


def test_send_refuses_a_bad_timeout():
    a, b = creader.pair()
    with a, b:
        with pytest.raises(ValueError, match="timeout must be at least 0"):
            a.send(b"x", timeout=-1)
        with pytest.raises(TypeError, match="timeout must be a number of seconds"):
            a.send(b"x", timeout="1")


# -- only a serial device ---------------------------------------------------------------------

def make_fifo(tmp_path):
    path = tmp_path / "fifo"
    os.mkfifo(path)
    return str(path)


def make_file(tmp_path):
    path = tmp_path / "file"
    path.write_bytes(b"")
    return str(path)


def make_directory(tmp_path):
    return str(tmp_path)


def existing(path):
    def make(_tmp_path):
        if not os.path.exists(path):
            pytest.skip(f"no {path} here")
        return path
    return make


NOT_DEVICES = [
    (make_fifo, "is a FIFO, not a serial device"),
    (make_file, "is a regular file, not a serial device"),
    (make_directory, "is a directory, not a serial device"),
    (existing("/dev/null"), "is not a terminal, so not a serial device"),
    (existing("/dev/tty0"), "is the console, not a serial device"),
    (existing("/dev/console"), "is the console, not a serial device"),
    (existing("/dev/ptmx"), "is a terminal of the system, not a serial device"),
]


@pytest.mark.parametrize("make, reason", NOT_DEVICES, ids=["fifo", "file", "directory", "null", "tty0", "console", "ptmx"])
def test_what_is_not_a_serial_device_is_never_opened_and_said_so_in_one_line(tmp_path, caplog, make, reason):
    caplog.set_level(logging.INFO, logger="creader")
    path = make(tmp_path)
    with creader.open(path) as link:
        for i in range(200):
            link.send(b"hello %d" % i)
        assert not link.wait_up(0.5)
        assert link.frames(0.2) == []  # a FIFO opened read-write would read its own frames back
        assert link._native.take_events() == [("waiting", f"{reason}; waiting for one in its place")]
        if stat.S_ISFIFO(os.stat(path).st_mode):
            with pytest.raises(OSError) as no_reader:  # nobody has it open for reading
                os.open(path, os.O_WRONLY | os.O_NONBLOCK)
            assert no_reader.value.errno == errno.ENXIO
    lines = [(r.levelno, r.getMessage()) for r in caplog.records if r.name == "creader"]
    assert lines[0] == (logging.WARNING, f"{path}: {reason}; waiting for one in its place")
    assert not any("link up" in message for _, message in lines)
    assert creader._native.device_refusal(path) == reason  # as the commands may ask before opening


def test_the_reason_for_a_directory_is_the_documentations():
    guide = (ROOT / "docs" / "troubleshooting.md").read_text()
    assert "`is a directory, not a serial device; waiting for one in its place`" in guide


def test_an_empty_path_is_refused_at_once():
    with pytest.raises(ValueError, match="the path is empty"):
        creader.open("")
    with pytest.raises(ValueError, match="the path is empty"):
        creader.Link(b"")


def test_a_terminal_is_still_a_device_and_a_socket_pairs_end_still_links(host):
    assert creader._native.device_refusal(host.path) == ""
    a, b = creader.pair()
    with a, b:
        a.send(b"through the pty")
        assert [bytes(f) for f in collect(b, 1)] == [b"through the pty"]


# -- any path's bytes -------------------------------------------------------------------------

def test_a_path_that_is_not_utf8_opens_its_device(host, tmp_path, caplog):
    caplog.set_level(logging.INFO, logger="creader")
    raw = os.fsencode(tmp_path) + b"/dev-\xff"
    os.symlink(host.path, raw)
    with creader.open(raw) as link:
        assert link.path == os.fsdecode(raw)
        assert link.wait_up(GENEROUS)
        host.write(creader.encode(1, 0, 0, b"through a byte path"))
        assert [bytes(f) for f in collect(link, 1)] == [b"through a byte path"]
    name = raw.decode("utf-8", "backslashreplace")
    assert wait_until(lambda: any(r.getMessage() == f"{name}: link up: opened" for r in caplog.records))


# -- sizes ------------------------------------------------------------------------------------

def largest_payload_that_always_fits():
    """By the independent encoder: the longest header it writes, a payload without zeros."""
    limit = 1 << 20
    extremes = [0, 1, -1, 2**63 - 1, -(2**63), 10**9 - 1, -(10**9) - 1, 2**62 + 999_999_999]
    worst = max(extremes, key=lambda ts: len(zs_wire.encode_framed(2**32 - 1, 2**32 - 1, ts, b"")))

    def fits(size):
        return len(zs_wire.encode_framed(2**32 - 1, 2**32 - 1, worst, b"\xff" * size)) - 1 <= limit

    # Stuffing adds a byte in 254 at most: the answer is just below limit - limit / 254.
    low, high = limit - limit // 254 - 64, limit - limit // 254 + 64
    assert fits(low) and not fits(high)
    while high - low > 1:
        middle = (low + high) // 2
        low, high = (middle, high) if fits(middle) else (low, middle)
    return low, worst


def test_a_refused_payload_is_named_by_its_own_sizes_and_the_docs_agree_on_the_largest():
    largest, worst_ts = largest_payload_that_always_fits()
    assert largest == 1_044_424
    creader.encode(2**32 - 1, 2**32 - 1, worst_ts, b"\xff" * largest)
    messages = []
    for extra in (1, 2, 1000):
        with pytest.raises(ValueError) as refused:
            creader.encode(2**32 - 1, 2**32 - 1, worst_ts, b"\xff" * (largest + extra))
        line = len(zs_wire.encode_framed(2**32 - 1, 2**32 - 1, worst_ts, b"\xff" * (largest + extra))) - 1
        assert str(refused.value) == (
            f"a payload of {largest + extra} bytes is {line} bytes on the line once stuffed, more than the "
            f"1048576 a receiver accepts (a payload of up to {largest} bytes always fits)")
        messages.append(str(refused.value))
    assert len(set(messages)) == 3
    guide = (ROOT / "docs" / "links.md").read_text()
    wire = (ROOT / "docs" / "wire-format.md").read_text()
    assert f"{largest:,}" in guide and "1,044,000" not in guide
    assert f"| payload that always fits, whatever the header | {largest} bytes |" in wire
