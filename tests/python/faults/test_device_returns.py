"""The device disappears and comes back, again and again, while both sides send."""

import json
import logging
import os
import select
import textwrap
import threading
import time

import pytest

import creader
from fault_kit import GENEROUS, PtyHost, assert_accounted, wait_until

CYCLES = 20
PACE = 0.002  # seconds between the frames each side sends


class HostTalker(threading.Thread):
    """Plays one plugged-in host: once the device side is open (its leading
    delimiter arrives) it sends frames on streams 7 and 8 and reads everything."""

    def __init__(self, host, next_seq):
        super().__init__(daemon=True)
        self.host, self.next_seq = host, next_seq
        self.sent = []  # (stream_id, seq) of each whole frame written
        self.halt = threading.Event()
        self.error = None

    def run(self):
        try:
            os.set_blocking(self.host.master, False)
            pending = b""
            while not self.halt.is_set():
                # Until the device side is open the host only listens.
                talking = [self.host.master] if self.host.received else []
                readable, writable, _ = select.select([self.host.master], talking, [], PACE)
                if readable:
                    self.host.received += os.read(self.host.master, 1 << 16)
                if not talking:
                    continue
                if not pending:
                    stream = 7 + len(self.sent) % 2
                    seq = self.next_seq[stream]
                    pending = creader.encode(stream, seq, 0, b"host %d" % seq)
                    self.next_seq[stream] = seq + 1
                    self.sent.append((stream, seq))
                if writable:
                    try:
                        n = os.write(self.host.master, pending)
                    except BlockingIOError:
                        n = 0
                    self.host.written += n
                    pending = pending[n:]
                time.sleep(PACE)
            if pending:  # never finished: not a frame the host sent
                self.sent.pop()
            os.set_blocking(self.host.master, True)
        except Exception as exc:  # reported by the test
            self.error = exc


def strictly_increasing_per_stream(pairs):
    last = {}
    for stream, seq in pairs:
        if seq <= last.get(stream, -1):
            return False
        last[stream] = seq
    return True


def test_device_unplugged_and_back_twenty_times_while_both_sides_send(node):
    node.plug()
    link = creader.open(node.path)
    sending, receiving = threading.Event(), threading.Event()
    python_sent = [0]
    send_lock = threading.Lock()  # a count of frames sent that matches what the link was given
    python_received = []  # (stream_id, seq) as the link delivered them
    errors = []

    def python_sends():
        try:
            while sending.is_set():
                with send_lock:
                    link.send(b"python %d" % python_sent[0], stream_id=1 + python_sent[0] % 2)
                    python_sent[0] += 1
                time.sleep(PACE)
        except Exception as exc:
            errors.append(exc)

    def python_receives():
        try:
            while receiving.is_set():
                python_received.extend((f.stream_id, f.seq) for f in link.frames(0.05))
        except Exception as exc:
            errors.append(exc)

    host_seq = {7: 0, 8: 0}
    talkers = []

    def host_sent():
        return [pair for t in talkers for pair in t.sent]

    def all_host_frames_delivered():
        # Whole frames first, then everything read: nothing is in the pipe any more.
        assert wait_until(lambda: link.stats()["bytes_in"] == sum(t.host.written for t in talkers))
        assert wait_until(lambda: len(python_received) >= len(host_sent()))
        assert python_received == host_sent()

    with link:
        sending.set()
        receiving.set()
        threads = [threading.Thread(target=python_sends), threading.Thread(target=python_receives)]
        for t in threads:
            t.start()
        try:
            for cycle in range(CYCLES + 1):
                delivered = len(python_received)
                talker = HostTalker(node.host, host_seq)
                talkers.append(talker)
                talker.start()
                # Frames flow both ways with the device that is there now.
                assert wait_until(lambda: talker.host.decoded()[0]), cycle
                assert wait_until(lambda: len(python_received) > delivered), cycle
                assert link.stats()["reopens"] == cycle
                if cycle == CYCLES:
                    break

                # The host stops mid-frame: half a frame the link reads, then the device vanishes.
                talker.halt.set()
                talker.join(GENEROUS)
                line = creader.encode(9, cycle, 0, b"never finished %d" % cycle)
                talker.host.write(line[: len(line) // 2])
                all_host_frames_delivered()
                node.unplug()
                assert wait_until(lambda: not link.stats()["link_up"]), cycle
                with send_lock:
                    assert_accounted(link, python_sent[0])
                node.plug()

            sending.clear()
            threads[0].join(GENEROUS)
            assert link.flush(GENEROUS)  # the last host still reads
            talker.halt.set()
            talker.join(GENEROUS)
            all_host_frames_delivered()
            s = assert_accounted(link, python_sent[0])
        finally:
            sending.clear()
            receiving.clear()
            for t in talkers:
                t.halt.set()
            for t in talkers + threads:
                t.join(GENEROUS)

    assert not errors and not [t.error for t in talkers if t.error]
    assert (s["pending_out"], s["reopens"], s["dropped"], s["decode_errors"]) == (0, CYCLES, 0, 0)
    assert s["frames_in"] == len(python_received)

    host_received = []
    for h in node.hosts:
        frames, corrupt = h.decoded()
        assert corrupt == 0
        host_received += [(f.stream_id, f.seq) for f in frames]
    assert strictly_increasing_per_stream(host_received)
    assert 0 < len(host_received) <= s["frames_out"]


# How soon after the device comes back its first frame arrives: the node's
# directory is watched, so the outage's length does not matter.
BACK_WITHIN = 2.0  # seconds: generous; the watch takes milliseconds


@pytest.mark.parametrize("outage", [3, pytest.param(60, marks=pytest.mark.slow)])
def test_a_device_back_after_an_outage_is_opened_at_once(node, outage):
    node.plug()
    with creader.open(node.path) as link:
        assert link.wait_up(GENEROUS)
        node.unplug()
        assert wait_until(lambda: not link.stats()["link_up"])
        time.sleep(outage)
        host = node.plug()
        back = time.monotonic()
        host.write(creader.encode(1, 0, 0, b"first after the outage"))
        frames = link.frames(GENEROUS)
        arrived = time.monotonic() - back
        assert [bytes(f) for f in frames] == [b"first after the outage"]
        assert arrived < BACK_WITHIN, f"the first frame came {arrived:.1f} s after the device"


def test_a_node_that_is_no_serial_device_is_waited_on_until_one_takes_its_place(tmp_path, caplog):
    # How often such a node is looked at again (0.5 s, then 1, 2, 4 up to
    # 30 s) is shown with a fake clock in serial_test.cc: the node itself is
    # never opened, so nothing here can count the looks.
    caplog.set_level(logging.INFO, logger="creader")
    path = tmp_path / "ttyGS0"
    path.write_bytes(b"")  # a regular file: refused as no serial device, and never opened
    with creader.open(str(path)) as link:
        time.sleep(2.0)
        assert not link.stats()["link_up"] and path.read_bytes() == b""
        # Whatever the pause, a device moved into its place is opened at once.
        host = PtyHost()
        os.symlink(host.path, f"{path}.new")
        os.replace(f"{path}.new", path)
        replaced = time.monotonic()
        assert link.wait_up(GENEROUS)
        assert time.monotonic() - replaced < BACK_WITHIN
        host.close()
    assert creader._diagnostics.flush(GENEROUS)  # lines reach logging on a thread of their own
    lines = [(r.levelno, r.getMessage()) for r in caplog.records if r.name == "creader"]
    assert lines[:2] == [(logging.WARNING, f"{path}: is a regular file, not a serial device; waiting for one in its place"),
                         (logging.INFO, f"{path}: link up: opened")]


# Run in a mount namespace of its own, where /sys/class/tty and /dev are
# directories the script fills as the kernel and udev would: a USB device
# plugged in as ttyACM0, unplugged, and plugged in again as ttyACM2.
RENUMBERED = textwrap.dedent("""
    import json, os, subprocess, sys, time, tty
    import creader

    root = sys.argv[1]
    hosts = []
    for _ in range(2):
        master, device = os.openpty()
        tty.setraw(master)
        tty.setraw(device)
        hosts.append((master, device, os.path.basename(os.ttyname(device))))
    for source, target in (("/dev/pts", "pts"), (root + "/tty", "/sys/class/tty"), (root + "/dev", "/dev")):
        subprocess.run(["mount", "--bind", source, target if target.startswith("/") else root + "/" + target],
                       check=True)

    def plug(name, serial, host):
        usb = f"{root}/devices/1-{name}"
        os.makedirs(f"{usb}/1-{name}:1.0")
        for attribute, value in (("idVendor", "1d6b"), ("idProduct", "0104"), ("serial", serial)):
            with open(f"{usb}/{attribute}", "w") as f:
                f.write(value + "\\n")
        os.makedirs(f"/sys/class/tty/{name}")
        os.symlink(f"{usb}/1-{name}:1.0", f"/sys/class/tty/{name}/device")
        if host is not None:
            os.symlink(f"{root}/pts/{host[2]}", f"/dev/{name}")

    def unplug(name):
        os.unlink(f"/dev/{name}")
        subprocess.run(["rm", "-r", f"/sys/class/tty/{name}", f"{root}/devices/1-{name}"], check=True)

    def frame_through(link, host, seq):
        os.write(host[0], creader.encode(1, seq, 0, b"hello"))
        return [f.seq for f in link.frames(10)]

    result = {}
    plug("ttyACM1", "OTHER", None)
    with creader.open("usb:1d6b:0104:SERIAL1") as link:
        plug("ttyACM0", "SERIAL1", hosts[0])
        result["first_up"] = link.wait_up(10)
        result["first"] = frame_through(link, hosts[0], 1)
        unplug("ttyACM0")
        os.close(hosts[0][0])
        deadline = time.monotonic() + 10
        while link.stats()["link_up"] and time.monotonic() < deadline:
            time.sleep(0.01)
        result["went_down"] = not link.stats()["link_up"]
        time.sleep(1.2)  # past the pause after a device open only briefly: waiting for a node
        plug("ttyACM2", "SERIAL1", hosts[1])
        plugged = time.monotonic()
        result["second_up"] = link.wait_up(10)
        result["second_up_after"] = time.monotonic() - plugged
        result["second"] = frame_through(link, hosts[1], 2)
    print(json.dumps(result))
""")


def test_a_device_named_by_its_usb_ids_is_found_again_under_a_new_number(tmp_path, in_mount_namespace):
    for directory in ("tty", "dev", "pts", "devices"):
        (tmp_path / directory).mkdir()
    run = in_mount_namespace(RENUMBERED, tmp_path)
    result = json.loads(run.stdout)
    assert result["first_up"] and result["first"] == [1] and result["went_down"]
    assert result["second_up"] and result["second"] == [2]
    assert result["second_up_after"] < 3.0, "the new node is opened as it appears, not at a later retry"
