"""The reading side over Zenoh: advanced subscribers that recover missed frames or count them."""

from __future__ import annotations

import threading
from collections.abc import Callable
from typing import TYPE_CHECKING, Any

from . import _attachment, _keys
from ._engine import ZenohOptions, import_engine
from ._zenoh import PeerWatch, open_session

if TYPE_CHECKING:
    from ._remote import RemoteLink

# Frames waiting between Zenoh's threads and the one that hands them over;
# when full, Zenoh holds the network back rather than drop.
_CHANNEL_SAMPLES = 16384
# At most this many frames handed over at once.
_DELIVER_FRAMES = 4096


def subscribe_zenoh(options: ZenohOptions, prefix: str,
                    remote: RemoteLink) -> tuple[Callable[[], None], Callable[[], bool]]:
    """Subscribes ``remote`` to ``prefix``'s frames, batches and state; returns (close, connected)."""
    ext = import_engine("zenoh.ext", "Zenoh")
    session = open_session(options)
    peers = PeerWatch(session, options.connect, remote.path)

    def frames(subscriber: Any) -> None:
        # Samples are taken from a channel rather than heard one callback
        # each: a callback takes the interpreter lock once per frame, this
        # thread once per run of frames.
        recv, try_recv, unpack = subscriber.recv, subscriber.try_recv, _attachment.unpack
        closed = False
        while not closed:
            try:
                samples = [recv()]
            except Exception:  # zenoh's ZError: the session closed, and the channel with it
                return
            try:
                while len(samples) < _DELIVER_FRAMES and (sample := try_recv()) is not None:
                    samples.append(sample)
            except Exception:
                closed = True
            taken = []
            for sample in samples:
                attachment = sample.attachment
                try:
                    taken.append(unpack(sample.payload.to_bytes(),
                                        attachment.to_bytes() if attachment is not None else b""))
                except ValueError as error:
                    remote.malformed(f"{sample.key_expr}: {error}")
            remote.deliver(taken)

    def batch(sample: Any) -> None:
        attachment = sample.attachment
        rx_ns = int.from_bytes(attachment.to_bytes(), "little", signed=True) if attachment is not None else 0
        remote.deliver_batch(sample.payload.to_bytes(), rx_ns)

    listeners: list[Any] = []

    def advanced(key: str, callback: Any) -> Any:
        # Heartbeats tell the last sample each publisher sent: a gap is asked
        # for again from the publisher's cache, and what it no longer holds
        # is reported as missed.
        subscriber = ext.declare_advanced_subscriber(
            session, key, callback, recovery=ext.RecoveryConfig(periodic_queries=None, heartbeat=True),
            subscriber_detection=True)
        listeners.append(subscriber.sample_miss_listener(lambda miss: remote.missed(miss.nb)))
        return subscriber

    z = import_engine("zenoh", "Zenoh")
    frame_subscriber = advanced(_keys.rx_key(prefix, "*"), z.handlers.FifoChannel(_CHANNEL_SAMPLES))
    deliverer = threading.Thread(target=frames, args=(frame_subscriber,), daemon=True,
                                 name=f"creader-zenoh-frames {remote.path}")
    deliverer.start()
    declared = [advanced(_keys.batch_key(prefix), batch),
                session.declare_subscriber(_keys.state_key(prefix),
                                           lambda sample: remote.state_arrived(sample.payload.to_bytes()))]

    def close() -> None:
        for subscriber in (*listeners, *declared):
            subscriber.undeclare()
        peers.stop()
        # Ends the deliverer's wait: the frames' subscriber cannot be undeclared while it waits.
        session.close()
        deliverer.join()

    return close, peers.connected
