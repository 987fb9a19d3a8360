"""The reading side over Zenoh: advanced subscribers that recover missed frames or count them."""

from __future__ import annotations

from collections.abc import Callable
from typing import TYPE_CHECKING, Any

from . import _attachment, _keys
from ._engine import ZenohOptions, import_engine
from ._zenoh import PeerWatch, open_session

if TYPE_CHECKING:
    from ._remote import RemoteLink


def subscribe_zenoh(options: ZenohOptions, prefix: str,
                    remote: RemoteLink) -> tuple[Callable[[], None], Callable[[], bool]]:
    """Subscribes ``remote`` to ``prefix``'s frames, batches and state; returns (close, connected)."""
    ext = import_engine("zenoh.ext", "Zenoh")
    session = open_session(options)
    peers = PeerWatch(session, options.connect, remote.path)

    def frame(sample: Any) -> None:
        attachment = sample.attachment
        try:
            remote.deliver([_attachment.unpack(sample.payload.to_bytes(),
                                               attachment.to_bytes() if attachment is not None else b"")])
        except ValueError as error:
            remote.malformed(f"{sample.key_expr}: {error}")

    def batch(sample: Any) -> None:
        attachment = sample.attachment
        rx_ns = int.from_bytes(attachment.to_bytes(), "little", signed=True) if attachment is not None else 0
        remote.deliver_batch(sample.payload.to_bytes(), rx_ns)

    listeners: list[Any] = []

    def advanced(key: str, callback: Callable[[Any], None]) -> Any:
        # Heartbeats tell the last sample each publisher sent: a gap is asked
        # for again from the publisher's cache, and what it no longer holds
        # is reported as missed.
        subscriber = ext.declare_advanced_subscriber(
            session, key, callback, recovery=ext.RecoveryConfig(periodic_queries=None, heartbeat=True),
            subscriber_detection=True)
        listeners.append(subscriber.sample_miss_listener(lambda miss: remote.missed(miss.nb)))
        return subscriber

    declared = [advanced(_keys.rx_key(prefix, "*"), frame), advanced(_keys.batch_key(prefix), batch),
                session.declare_subscriber(_keys.state_key(prefix),
                                           lambda sample: remote.state_arrived(sample.payload.to_bytes()))]

    def close() -> None:
        for subscriber in (*listeners, *declared):
            subscriber.undeclare()
        peers.stop()
        session.close()

    return close, peers.connected
