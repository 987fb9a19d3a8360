"""Per-stream bounded queues between a link and the network.

The link's dispatch thread puts, the bridge's sender thread takes: a full
queue drops its oldest frame and counts it, so a slow network never blocks
the link and no frame is lost without being counted.
"""

from __future__ import annotations

import heapq
import itertools
import threading
import time
from collections import deque

from .._native import Frame


class _RateLimit:
    """A token bucket: ``rate`` frames a second, bursts of up to one second's worth."""

    def __init__(self, rate: float) -> None:
        self._rate = rate
        self._tokens = max(rate, 1.0)
        self._last = time.monotonic()

    def admit(self) -> bool:
        now = time.monotonic()
        self._tokens = min(self._tokens + (now - self._last) * self._rate, max(self._rate, 1.0))
        self._last = now
        if self._tokens < 1.0:
            return False
        self._tokens -= 1.0
        return True


class Outbox:
    """Frames waiting for the network, one bounded queue per stream."""

    def __init__(self, depth: int, rate_limit: float | None = None) -> None:
        if depth < 1:
            raise ValueError(f"queue depth must be at least 1, not {depth}")
        if rate_limit is not None and not rate_limit > 0:
            raise ValueError(f"rate limit must be above 0 frames/s, not {rate_limit}")
        self._depth = depth
        self._rate_limit = rate_limit
        self._ready = threading.Condition()
        # Guarded by _ready.
        # Each frame with its place in the order of arrival, so that a take
        # hands frames over in that order across streams.
        self._queues: dict[int, deque[tuple[int, Frame]]] = {}
        self._arrivals = itertools.count()
        self._limits: dict[int, _RateLimit] = {}
        self._waiting = 0
        self._closed = False
        # Guarded by _ready; only grow.
        self.dropped: dict[int, int] = {}
        self.limited: dict[int, int] = {}

    def put(self, frame: Frame) -> bool:
        """Queues ``frame``; False when the queue was full and its oldest frame was dropped for it."""
        stream_id = frame.stream_id
        with self._ready:
            if self._rate_limit is not None:
                limit = self._limits.get(stream_id)
                if limit is None:
                    limit = self._limits[stream_id] = _RateLimit(self._rate_limit)
                if not limit.admit():
                    self.limited[stream_id] = self.limited.get(stream_id, 0) + 1
                    return True
            queue = self._queues.get(stream_id)
            if queue is None:
                queue = self._queues[stream_id] = deque()
            kept = len(queue) < self._depth
            if not kept:
                queue.popleft()
                self.dropped[stream_id] = self.dropped.get(stream_id, 0) + 1
            queue.append((next(self._arrivals), frame))
            if self._waiting:
                self._ready.notify()
            return kept

    def take(self, timeout: float) -> list[Frame]:
        """Every frame queued, in order of arrival; waits up to ``timeout`` seconds for one."""
        with self._ready:
            if not any(self._queues.values()) and not self._closed:
                self._waiting += 1
                try:
                    self._ready.wait(timeout)
                finally:
                    self._waiting -= 1
            queued = [list(queue) for queue in self._queues.values() if queue]
            for queue in self._queues.values():
                queue.clear()
        if len(queued) == 1:
            return [frame for _, frame in queued[0]]
        return [frame for _, frame in heapq.merge(*queued, key=lambda entry: entry[0])]

    def close(self) -> None:
        """Wakes a waiting ``take``; later takes return at once."""
        with self._ready:
            self._closed = True
            self._ready.notify_all()

    def counts(self) -> tuple[dict[int, int], dict[int, int], int]:
        """Drops and rate-limited frames per stream, and the frames queued now."""
        with self._ready:
            return dict(self.dropped), dict(self.limited), sum(len(queue) for queue in self._queues.values())
