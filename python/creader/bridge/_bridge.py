"""A link bridged onto Zenoh or MQTT: frames out, frames and commands in, state beside."""

from __future__ import annotations

import json
import logging
import threading
import time
from types import TracebackType
from typing import TYPE_CHECKING

from .. import _native
from .._native import Frame
from . import _keys
from ._engine import Engine, MqttOptions, ZenohOptions
from ._outbox import Outbox

if TYPE_CHECKING:
    from ..link import Link

logger = logging.getLogger(__name__)

DEFAULT_QUEUE_DEPTH = 4096
STATE_SECONDS = 1.0
# A command is answered "sent" once the device took it, within this long.
COMMAND_FLUSH_SECONDS = 5.0
# How long close() lets the queued frames go out before it closes the engine under them.
CLOSE_SECONDS = 5.0
# Drops are logged at most this often, each line saying how many since the last.
DROP_REPORT_SECONDS = 5.0
# Bounds how long the sender waits for frames before looking at the clock.
_TAKE_SECONDS = 0.1
# At most this many frames' line bytes in one batched message.
_BATCH_BYTES = 256 * 1024


def _engine_for(zenoh: ZenohOptions | None, mqtt: MqttOptions | None, prefix: str, name: str) -> Engine:
    if (zenoh is None) == (mqtt is None):
        raise ValueError("give one engine: zenoh=ZenohOptions(...) or mqtt=MqttOptions(...)")
    if zenoh is not None:
        from ._zenoh import ZenohEngine

        return ZenohEngine(zenoh, prefix, name)
    assert mqtt is not None
    from ._mqtt import MqttEngine

    return MqttEngine(mqtt, prefix, name)


class Bridge:
    """Publishes what ``link`` receives and sends what the network asks for; a context manager.

    Exactly one of ``zenoh`` and ``mqtt`` says where. Under ``prefix``
    (default ``creader/{hostname}/{device}``): each frame received on
    ``{prefix}/rx/{stream_id}`` (or, with ``batch``, many frames' line bytes
    on ``{prefix}/batch``), a message on ``{prefix}/tx/{stream_id}`` is sent
    as a frame, a command on ``{prefix}/cmd/{stream_id}`` is sent, flushed
    and answered, and ``{prefix}/state`` carries the link's and the bridge's
    counters as JSON on each change of state and at least once a second.

    Frames wait for the network in a bounded queue per stream
    (``queue_depth``): when the network is slower than the link, the oldest
    are dropped, counted in ``stats()`` and the state, and logged; the link
    is never held up. ``streams`` forwards only those streams;
    ``rate_limit`` caps each stream's frames per second (the rest counted
    as ``limited``). Raises ``BridgeError`` (one line) when the engine
    cannot start and ``ValueError`` for a malformed prefix or option.
    """

    def __init__(self, link: Link, prefix: str | None = None, *, zenoh: ZenohOptions | None = None,
                 mqtt: MqttOptions | None = None, streams: set[int] | None = None,
                 rate_limit: float | None = None, batch: bool = False,
                 queue_depth: int = DEFAULT_QUEUE_DEPTH) -> None:
        self.link = link
        self.prefix = _keys.check_prefix(prefix if prefix is not None else _keys.default_prefix(link.path))
        self._name = f"bridge {link.path}"
        self._streams = None if streams is None else frozenset(streams)
        self._batch = batch
        self._outbox = Outbox(queue_depth, rate_limit)
        self._engine = _engine_for(zenoh, mqtt, self.prefix, self._name)
        self._stop = threading.Event()
        self._state_changed = threading.Event()
        self._lock = threading.Lock()
        # Guarded by _lock.
        self._counts = {"published": 0, "unpublished": 0, "batches": 0, "tx_frames": 0, "tx_rejected": 0, "commands": 0,
                        "commands_failed": 0}
        self._state: tuple[str, str] = ("waiting", "")
        self._reported_drops = 0  # sender thread only
        self._last_drop_report = 0.0  # sender thread only
        # Bound once: the link removes a listener by identity.
        self._frame_listener = self._on_frames
        self._state_listener = self._on_state
        self._threads: list[threading.Thread] = []
        self._started = False
        self._closed = False

    def start(self) -> None:
        """Starts forwarding; does nothing when started already."""
        if self._started:
            return
        self._started = True
        self._engine.serve(self._on_tx, self._on_command)
        self.link.on_state(self._state_listener)
        self.link._add_batch_listener(self._frame_listener)
        for target, what in ((self._send, "sender"), (self._publish_states, "state")):
            thread = threading.Thread(target=target, name=f"creader-{what} {self._name}", daemon=True)
            thread.start()
            self._threads.append(thread)

    def close(self) -> None:
        """Stops forwarding and closes the engine; safe twice.

        The frames still queued are published first, for up to 5 s; those the
        network did not take by then are counted in ``unpublished``.
        """
        if self._closed:
            return
        self._closed = True
        if self._started:
            self.link._remove_batch_listener(self._frame_listener)
            self.link.remove_listener(self._state_listener)
        self._stop.set()
        self._outbox.close()
        for thread in self._threads:
            thread.join(CLOSE_SECONDS)
        # A sender still waiting for a network that is gone is let go by closing the engine.
        self._engine.close()
        for thread in self._threads:
            thread.join()

    def __enter__(self) -> Bridge:
        self.start()
        return self

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 tb: TracebackType | None) -> None:
        self.close()

    def stats(self) -> dict[str, object]:
        """The bridge's counters: published, dropped (and per stream), limited, queued, tx and commands."""
        dropped, limited, queued = self._outbox.counts()
        with self._lock:
            counts: dict[str, object] = dict(self._counts)
        counts.update(dropped=sum(dropped.values()), dropped_by_stream={str(k): v for k, v in dropped.items()},
                      limited=sum(limited.values()), limited_by_stream={str(k): v for k, v in limited.items()},
                      queued=queued, connected=self._engine.connected())
        return counts

    def state(self) -> dict[str, object]:
        """What ``{prefix}/state`` carries: the link's state, its ``stats()`` and the bridge's."""
        with self._lock:
            state, reason = self._state
        return {"state": state, "reason": reason, "time_ns": time.time_ns(), "link": self.link.stats(),
                "bridge": self.stats()}

    def _on_frames(self, frames: list[Frame]) -> None:
        streams = self._streams
        if streams is not None:
            frames = [frame for frame in frames if frame.stream_id in streams]
        self._outbox.put_many(frames)

    def _on_state(self, state: str, reason: str) -> None:
        with self._lock:
            self._state = (state, reason)
        self._state_changed.set()

    def _on_tx(self, stream_id: int, payload: bytes) -> None:
        try:
            self.link.send(payload, stream_id)
        except (ValueError, RuntimeError) as error:
            self._count("tx_rejected")
            logger.warning("%s: a message on tx/%d was not sent: %s", self._name, stream_id, error)
            return
        self._count("tx_frames")

    def _on_command(self, stream_id: int, payload: bytes) -> dict[str, object]:
        try:
            self.link.send(payload, stream_id)
        except (ValueError, RuntimeError) as error:
            self._count("commands_failed")
            return {"sent": False, "error": str(error)}
        if not self.link.flush(COMMAND_FLUSH_SECONDS):
            self._count("commands_failed")
            return {"sent": False, "error": f"the device did not take it within {COMMAND_FLUSH_SECONDS:g} s"}
        self._count("commands")
        return {"sent": True}

    def _count(self, name: str) -> None:
        with self._lock:
            self._counts[name] += 1

    def _send(self) -> None:
        while True:
            frames = self._outbox.take(_TAKE_SECONDS)
            if frames:
                published, error = self._publish(frames)
                lost = len(frames) - published
                with self._lock:
                    self._counts["published"] += published
                    self._counts["unpublished"] += lost
                if error is not None:
                    logger.warning("%s: %d frames were not published: %s", self._name, lost, error)
            self._report_drops()
            if not frames and self._stop.is_set():
                return

    def _publish(self, frames: list[Frame]) -> tuple[int, Exception | None]:
        """How many of ``frames`` went out, and why the rest did not."""
        if not self._batch:
            return self._engine.publish_frames(frames)
        published = 0
        encode = _native.encode
        chunk = bytearray()
        try:
            for index, frame in enumerate(frames, 1):
                chunk += encode(frame.stream_id, frame.seq, frame.ts_ns, frame)
                if len(chunk) >= _BATCH_BYTES or index == len(frames):
                    self._engine.publish_batch(bytes(chunk), frame.rx_ns)
                    published = index
                    chunk.clear()
                    self._count("batches")
        except Exception as error:
            return published, error
        return published, None

    def _report_drops(self) -> None:
        dropped, _, _ = self._outbox.counts()
        total = sum(dropped.values())
        now = time.monotonic()
        if total > self._reported_drops and now - self._last_drop_report >= DROP_REPORT_SECONDS:
            self._last_drop_report = now
            logger.warning("%s: the network is slower than the link: %d frames dropped from the queue "
                           "(%d in all)", self._name, total - self._reported_drops, total)
            self._reported_drops = total

    def _publish_states(self) -> None:
        while not self._stop.is_set():
            self._state_changed.clear()
            try:
                self._engine.publish_state(json.dumps(self.state()).encode())
            except Exception as error:
                logger.warning("%s: could not publish the state: %s", self._name, error)
            self._state_changed.wait(STATE_SECONDS)
