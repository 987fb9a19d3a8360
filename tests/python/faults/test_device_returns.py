"""The device disappears and comes back, again and again, while both sides send."""

import os
import select
import threading
import time

import pytest

import creader
from fault_kit import GENEROUS, assert_accounted, wait_until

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


@pytest.mark.slow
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
