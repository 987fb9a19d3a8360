"""Frames that stream in: listeners and async iteration take them in runs, and
lose or reorder none when a listener comes or goes, or a task is cancelled, midway."""

import asyncio
import contextlib
import random
import threading

import creader
from pty_host import wait_until as wait_for

GENEROUS = 10.0  # seconds: a bound on waits, never a speed requirement
CHUNK = 256  # frames per send_many, within the outbound queue's bound
# An inbox that holds a whole stream: a frame dropped because a loaded
# machine held the consumer up is no frame lost.
DEPTH = 1 << 17


class Stream:
    """Frames on stream 1 sent from a thread, seq 0 on, chunk by chunk, until stopped or `total` are sent."""

    def __init__(self, host, total=None, chunk=CHUNK):
        self.host, self.total, self.sent, self.chunk = host, total, 0, chunk
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set() and (self.total is None or self.sent < self.total):
            count = self.chunk if self.total is None else min(self.chunk, self.total - self.sent)
            self.host.send_many([b"run %d" % (self.sent + n) for n in range(count)], 1)
            assert self.host.flush(GENEROUS)
            self.sent += count

    def stop(self):
        self._stop.set()
        self._thread.join(GENEROUS)
        return self.sent


def seqs(frames):
    return [f.seq for f in frames]


def take_until(link, count):
    taken = []
    while len(taken) < count:
        batch = link.frames(GENEROUS)
        assert batch, f"only {len(taken)} of {count} frames came"
        taken += batch
    return taken


def test_a_listener_removed_midway_through_a_stream_leaves_every_later_frame_to_the_link():
    device, host = creader.pair(max_depth=DEPTH)
    with device, host:
        heard = []
        device.add_listener(heard.append)
        stream = Stream(host)
        assert wait_for(lambda: len(heard) > 5 * CHUNK)
        device.remove_listener(heard.append)
        device._dispatcher.join(GENEROUS)  # done with the batch it was handing out
        sent = stream.stop()
        left = take_until(device, sent - len(heard))
    assert seqs(heard) + seqs(left) == list(range(sent))


def test_a_listener_added_midway_through_a_stream_hears_every_frame_from_then_on():
    device, host = creader.pair(max_depth=DEPTH)
    with device, host:
        first, second = [], []
        device.add_listener(first.append)
        stream = Stream(host)
        assert wait_for(lambda: len(first) > 5 * CHUNK)
        device.add_listener(second.append)
        sent = stream.stop()
        assert wait_for(lambda: len(first) == sent)
    assert seqs(first) == list(range(sent))
    assert second and seqs(second) == list(range(sent - len(second), sent))


def test_tasks_cancelled_at_any_point_of_a_stream_lose_and_reorder_no_frame():
    total = 400 * CHUNK
    device, host = creader.pair(max_depth=DEPTH)
    rng = random.Random(7)

    async def main():
        got = []

        async def take():
            async for frame in device:
                got.append(frame.seq)

        stream = Stream(host, total)
        while len(got) + device.stats()["dropped"] < total:
            task = asyncio.create_task(take())
            await asyncio.sleep(rng.uniform(0, 0.002))
            task.cancel()
            with contextlib.suppress(asyncio.CancelledError):
                await task
        stream.stop()
        return got

    with device, host:
        got = asyncio.run(asyncio.wait_for(main(), 3 * GENEROUS))
        assert device.stats()["dropped"] == 0
    assert got == list(range(total))
