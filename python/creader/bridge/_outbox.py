"""Per-stream bounded queues between a link and the network.

The link's dispatch thread puts, the bridge's sender thread takes: a full
queue drops its oldest frame and counts it, so a slow network never blocks
the link and no frame is lost without being counted.
"""

from __future__ import annotations

import operator
import threading
import time
from collections import Counter, deque

from .._native import Frame

_stream_id = operator.attrgetter("stream_id")
# Dropped frames a queue may hold beyond twice those it keeps before it is compacted.
_COMPACT_SLACK = 1024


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
        # Every stream's frames in one queue, in order of arrival, so that a
        # take hands them over in that order across streams without sorting.
        # A frame dropped is only counted in _evicted at first: the take, or
        # a compaction once they outnumber the frames kept, skips as many of
        # its stream's oldest frames.
        self._frames: deque[Frame] = deque()
        self._kept: Counter[int] = Counter()
        self._evicted: Counter[int] = Counter()
        self._limits: dict[int, _RateLimit] = {}
        self._waiting = 0
        self._closed = False
        # Guarded by _ready; only grow.
        self.dropped: Counter[int] = Counter()
        self.limited: dict[int, int] = {}

    def put(self, frame: Frame) -> bool:
        """Queues ``frame``; False when the queue was full and its oldest frame was dropped for it."""
        return self.put_many([frame]) == 0

    def put_many(self, frames: list[Frame]) -> int:
        """Queues ``frames`` in their order; returns how many were dropped for them.

        A stream that overflows drops (and counts) its oldest frames.
        """
        with self._ready:
            if self._rate_limit is not None:
                frames = [frame for frame in frames if self._admit(frame.stream_id)]
            self._frames.extend(frames)
            kept = self._kept
            # Counted by the C loop of Counter, not frame by frame in Python.
            kept.update(map(_stream_id, frames))
            depth = self._depth
            dropped = 0
            for stream_id, count in kept.items():
                if count > depth:
                    self._evicted[stream_id] += count - depth
                    self.dropped[stream_id] += count - depth
                    dropped += count - depth
                    kept[stream_id] = depth
            if len(self._frames) > 2 * self._kept.total() + _COMPACT_SLACK:
                self._frames = deque(self._without_evicted())
            if self._waiting:
                self._ready.notify()
            return dropped

    def _admit(self, stream_id: int) -> bool:
        limit = self._limits.get(stream_id)
        if limit is None:
            limit = self._limits[stream_id] = _RateLimit(self._rate_limit)  # type: ignore[arg-type]
        if limit.admit():
            return True
        self.limited[stream_id] = self.limited.get(stream_id, 0) + 1
        return False

    def _without_evicted(self) -> list[Frame]:
        """The frames kept, in order; clears the count of those to skip. Under _ready."""
        evicted = self._evicted
        if not evicted:
            return list(self._frames)
        kept = []
        for frame in self._frames:
            stream_id = frame.stream_id
            if evicted.get(stream_id):
                evicted[stream_id] -= 1
            else:
                kept.append(frame)
        evicted.clear()
        return kept

    def take(self, timeout: float) -> list[Frame]:
        """Every frame queued, in order of arrival; waits up to ``timeout`` seconds for one."""
        with self._ready:
            if not self._frames and not self._closed:
                self._waiting += 1
                try:
                    self._ready.wait(timeout)
                finally:
                    self._waiting -= 1
            taken = self._without_evicted()
            self._frames.clear()
            self._kept.clear()
            return taken

    def close(self) -> None:
        """Wakes a waiting ``take``; later takes return at once."""
        with self._ready:
            self._closed = True
            self._ready.notify_all()

    def counts(self) -> tuple[dict[int, int], dict[int, int], int]:
        """Drops and rate-limited frames per stream, and the frames queued now."""
        with self._ready:
            return dict(self.dropped), dict(self.limited), self._kept.total()
