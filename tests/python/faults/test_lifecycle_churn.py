"""Links created, started, stopped and destroyed a thousand times leave
nothing behind: no descriptor, no thread, no memory."""

import gc

import pytest

import _creader
import creader
from fault_kit import SANITIZED, PtyHost, open_descriptors, resident_bytes, threads, wait_until

CYCLES = 1000
WARM_UP = 20  # cycles before the baseline, so first-use allocations are not counted
GROWTH = 2 << 20  # bytes; a leak of 4 KiB a cycle (a page of stack, a read buffer) exceeds it


def looped_back(poll):
    """The FIFO device reads back what it writes: the frame sent comes home."""
    got = []
    assert wait_until(lambda: got.extend(poll()) or got, pause=0.0005)
    assert [(f.stream_id, bytes(f)) for f in got] == [(1, b"churn")]


def reader_each_cycle(fifo, _state):
    r = _creader.Reader(fifo, 16)
    r.send(1, 0, 0, b"churn")
    r.start()
    looped_back(lambda: r.poll_batch(50))
    r.stop()


def one_reader_restarted(fifo, state):
    if "reader" not in state:
        state["reader"] = _creader.Reader(fifo, 16)
    r = state["reader"]
    r.send(1, 0, 0, b"churn")
    r.start()
    # After the first stop its poll never waits again: it simply looks.
    looped_back(lambda: r.poll_batch(0))
    r.stop()


def link_each_cycle(_fifo, state):
    # A creader link opens nothing but a terminal: a pseudo-terminal whose
    # host side sends back what it reads, as a loopback plug does.
    if "host" not in state:
        state["host"] = PtyHost()
    host = state["host"]
    with creader.open(host.path, 16) as link:
        link.send(b"churn", stream_id=1)
        assert host.read_until(lambda: creader.deframe(bytes(host.received))[0])
        host.write(bytes(host.received))
        host.received.clear()
        looped_back(lambda: link.frames(0.05))


@pytest.mark.parametrize("cycle", [reader_each_cycle, one_reader_restarted, link_each_cycle])
def test_a_thousand_lifecycles_leave_no_descriptor_thread_or_memory_behind(fifo, cycle):
    state = {}
    try:
        for _ in range(WARM_UP):
            cycle(fifo, state)
        gc.collect()
        fds, tasks, rss = open_descriptors(), threads(), resident_bytes()
        for _ in range(CYCLES):
            cycle(fifo, state)
        gc.collect()
        assert (open_descriptors(), threads()) == (fds, tasks)
    finally:
        if "host" in state:
            state["host"].close()
            # The summary of the "link up" lines held back is logged now, not
            # in a later test whose pseudo-terminal gets the same name.
            creader._diagnostics.flush(5.0)
    growth = resident_bytes() - rss
    assert SANITIZED or growth < GROWTH, f"{growth} bytes more resident after {CYCLES} cycles"
