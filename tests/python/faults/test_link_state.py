"""A link's device taken exclusively, its changes of state told, and waited for."""

import logging
import os
import select
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import _creader
import creader

from fault_kit import wait_until

GENEROUS = 10.0  # seconds: a bound on waits, never a speed requirement

# A second program holding a device: it takes it with a creader link, says
# so, prints what frames it gets until its standard input closes, then exits.
HOLDER = textwrap.dedent("""
    import select, sys, creader
    link = creader.open(sys.argv[1])
    link.start()
    assert link.wait_up(10)
    print("up", flush=True)
    got = 0
    while not select.select([sys.stdin], [], [], 0)[0]:
        got += len(link.frames(0.05))
    got += len(link.frames(0.2))
    link.stop()
    print(got, flush=True)
""")

def records_of(caplog, path):
    """(level, message) of every record the creader logger made about ``path``, in order."""
    return [(r.levelno, r.getMessage()) for r in caplog.records
            if r.name == "creader" and r.getMessage().startswith(f"{path}: ")]


def logged(caplog, path, count):
    """Waits until ``count`` records name ``path``; the log bridge runs on its own thread."""
    return wait_until(lambda: len(records_of(caplog, path)) >= count, GENEROUS)


def frames_of(seqs):
    return b"".join(creader.encode(1, seq, 0, b"frame %d" % seq) for seq in seqs)


def test_a_held_device_is_left_to_its_holder_and_taken_once_released(host, caplog):
    caplog.set_level(logging.INFO, logger="creader")
    with subprocess.Popen([sys.executable, "-c", HOLDER, host.path], stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, text=True) as holder:
        assert holder.stdout.readline() == "up\n"
        with creader.open(host.path) as second:
            assert wait_until(lambda: second.stats()["busy"], GENEROUS)
            assert not second.stats()["link_up"]
            host.write(frames_of(range(50)))
            assert wait_until(lambda: host.unread_by_device() == 0, GENEROUS)
            assert second.frames(0.3) == [] and second.stats()["bytes_in"] == 0

            # One line says it is busy and who holds it.
            assert logged(caplog, host.path, 1)
            [(level, busy)] = records_of(caplog, host.path)
            assert level == logging.INFO
            assert busy.startswith(f"{host.path}: busy: in use by another program (pid {holder.pid}, ")
            assert busy.endswith("); opening it once it is released")

            holder.stdin.close()
            assert holder.stdout.readline() == "50\n"  # every frame went to the holder
            assert holder.wait(GENEROUS) == 0
            released = time.monotonic()
            assert second.wait_up(GENEROUS)
            assert time.monotonic() - released < 3.0, "a released device is taken within a second or so"
            assert not second.stats()["busy"]
            host.write(frames_of([50]))
            assert [f.seq for f in second.frames(GENEROUS)] == [50]
            assert second._native.take_events() == [
                ("busy", busy.removeprefix(f"{host.path}: busy: ")), ("up", "opened")]


@pytest.mark.parametrize("first_exclusive", [True, False])
def test_shared_links_open_the_device_side_by_side(host, first_exclusive):
    # TIOCEXCL would refuse the shared one's open too, but not to root, and the
    # tests run as root: what is checked here is that the shared link does not
    # ask for the lock.
    with creader.open(host.path, exclusive=first_exclusive) as first, \
            creader.open(host.path, exclusive=False) as second:
        assert first.wait_up(GENEROUS) and second.wait_up(GENEROUS)
        assert not first.stats()["busy"] and not second.stats()["busy"]


def test_each_change_is_logged_at_its_level_with_the_path_and_why(node, caplog):
    caplog.set_level(logging.INFO, logger="creader")
    path = node.path
    with creader.open(path) as link:
        assert logged(caplog, path, 1)
        node.plug()
        assert link.wait_up(GENEROUS)
        node.unplug()
        assert wait_until(lambda: not link.stats()["link_up"], GENEROUS)
        host = node.plug()
        assert link.wait_up(GENEROUS)
        host.hang_up()
        assert logged(caplog, path, 6)
    info, warning = logging.INFO, logging.WARNING
    assert records_of(caplog, path) == [
        (warning, f"{path}: does not exist yet; waiting for it to appear"),
        (info, f"{path}: link up: opened"),
        (info, f"{path}: link down: unplugged (the device node is gone)"),
        (info, f"{path}: link up: reopened"),
        (info, f"{path}: link down: hung up (the host closed the port or went away)"),
        (info, f"{path}: link up: reopened"),
    ]
    assert link._native.take_events() == [
        ("waiting", "does not exist yet; waiting for it to appear"),
        ("up", "opened"),
        ("down", "unplugged (the device node is gone)"),
        ("up", "reopened"),
        ("down", "hung up (the host closed the port or went away)"),
        ("up", "reopened"),
    ]


def test_a_path_that_does_not_exist_gets_one_warning_and_nothing_more(tmp_path, caplog):
    caplog.set_level(logging.DEBUG, logger="creader")
    directory = tmp_path / "dev"
    typo = str(directory / "ttyGSO")
    with creader.open(typo) as link:
        # Its directory coming and going makes the link look again each time.
        for _ in range(3):
            time.sleep(0.2)
            directory.mkdir()
            time.sleep(0.2)
            directory.rmdir()
        assert not link.wait_up(0.5)
        assert link._native.take_events() == [("waiting", "does not exist yet; waiting for it to appear")]
    assert records_of(caplog, typo) == [(logging.WARNING, f"{typo}: does not exist yet; waiting for it to appear")]


def test_every_line_of_a_creader_link_names_it(host, caplog):
    caplog.set_level(logging.INFO, logger="creader")
    with creader.open(host.path) as link:
        host.write(b"\x05garbage\x00" + frames_of([0]))
        assert [f.seq for f in link.frames(GENEROUS)] == [0]
        assert logged(caplog, host.path, 2)
    messages = [message for _, message in records_of(caplog, host.path)]
    assert messages[0] == f"{host.path}: link up: opened"
    assert messages[1].startswith(f"{host.path}: ")
    assert all(r.getMessage().startswith(f"{host.path}: ") for r in caplog.records if r.name == "creader")


def test_creader_reader_keeps_its_own_lines_and_retries(node, capfd):
    """_creader.Reader: no line for a missing device, and its retry 10 s apart, as documented."""
    reader = _creader.Reader(node.path)
    reader.start()
    try:
        time.sleep(0.5)  # its first retry, which comes at once, has found nothing
        host = node.plug()
        host.write(frames_of([0]))
        assert reader.poll_batch(1000) == [], "the reader opened the device before its next retry"
    finally:
        reader.stop()
    # Summaries of lines earlier tests' readers had suppressed may come out
    # now; nothing else may.
    assert [line for line in capfd.readouterr().err.splitlines() if " suppressed " not in line] == []


@pytest.mark.parametrize("case", ["already open", "appears while waited for", "never appears", "stopped"])
def test_wait_up(node, case):
    if case == "already open":
        node.plug()
    link = creader.open(node.path)
    link.start()
    try:
        if case == "appears while waited for":
            threading.Timer(0.2, node.plug).start()
        if case == "stopped":
            link.stop()
        start = time.monotonic()
        up = link.wait_up(GENEROUS if case != "never appears" else 0.3)
        waited = time.monotonic() - start
    finally:
        link.stop()
    assert up == (case in ("already open", "appears while waited for"))
    if case == "never appears":
        assert waited >= 0.3
    else:
        assert waited < GENEROUS / 2, "the wait outlasted what it waited for"


def test_ctrl_c_interrupts_wait_up(tmp_path):
    with creader.open(str(tmp_path / "never")) as link:
        timer = threading.Timer(0.2, os.kill, args=(os.getpid(), signal.SIGINT))
        timer.start()
        start = time.monotonic()
        with pytest.raises(KeyboardInterrupt):
            link.wait_up(None)
        timer.join()
        assert time.monotonic() - start < GENEROUS


def test_each_change_wakes_the_descriptor_and_is_taken_once(node):
    with creader.open(node.path) as link:
        wake = link._native.wake_fd()
        assert select.select([wake], [], [], GENEROUS)[0]
        link._native.clear_wake()
        assert link._native.take_events() == [("waiting", "does not exist yet; waiting for it to appear")]
        node.plug()
        assert select.select([wake], [], [], GENEROUS)[0]
        assert link._native.take_events() == [("up", "opened")]
        assert link._native.take_events() == []


@pytest.mark.parametrize("shared", [False, True])
def test_the_commands_leave_a_held_device_alone_unless_shared(host, shared):
    with creader.open(host.path) as holder:
        assert holder.wait_up(GENEROUS)
        options = ["--shared"] if shared else []
        listen = subprocess.run([sys.executable, "-m", "creader", "-v", "listen", host.path, "--seconds", "1",
                                 *options], capture_output=True, text=True, timeout=GENEROUS * 3)
        send = subprocess.run([sys.executable, "-m", "creader", "send", host.path, "--timeout", "1", "hi",
                               *options], capture_output=True, text=True, timeout=GENEROUS * 3)
    assert listen.returncode == 0, listen.stderr
    if shared:
        assert f"listen: link up on {host.path}" in listen.stderr
        assert send.returncode == 0, send.stderr
    else:
        assert f"listen: link busy on {host.path}" in listen.stderr
        assert f"creader: {host.path}: busy: in use by another program (pid {os.getpid()}, " in listen.stderr
        assert send.returncode == 1
        assert f"creader send: {host.path}: in use by another program" in send.stderr


def test_state_listeners_hear_each_change_and_leave_the_frames_to_other_consumers(node, caplog):
    caplog.set_level(logging.ERROR, logger="creader")
    heard = []
    changed = threading.Event()

    def raising(state, reason):
        raise RuntimeError("state listener bug")

    def listener(state, reason):
        heard.append((state, reason))
        changed.set()

    def heard_up_to(count):
        return wait_until(lambda: len(heard) >= count, GENEROUS)

    link = creader.Link(node.path)  # not creader.open(), which returns it started
    # Added before the start, so both hear every change from the first.
    link.on_state(raising)
    link.on_state(listener)
    with link:
        assert heard_up_to(1)
        host = node.plug()
        assert heard_up_to(2)
        host.write(frames_of(range(5)))
        assert wait_until(lambda: link.stats()["frames_in"] == 5, GENEROUS)
        node.unplug()
        assert heard_up_to(3)
        # Taken only now, after the dispatch thread woke for the change.
        got = []
        assert wait_until(lambda: got.extend(link.frames(0.05)) or len(got) >= 5, GENEROUS)
        assert [f.seq for f in got] == list(range(5)), "the frames are left to the link's other consumers"
        link.remove_listener(listener)
        changed.clear()
        node.plug()
        assert link.wait_up(GENEROUS)
        assert not changed.wait(0.3)
    assert heard == [("waiting", "does not exist yet; waiting for it to appear"), ("up", "opened"),
                     ("down", "unplugged (the device node is gone)")]
    failures = [r for r in caplog.records if r.exc_info and "state listener bug" in str(r.exc_info[1])]
    assert len(failures) >= 3, "each change the raising listener heard is logged, and it stays registered"
