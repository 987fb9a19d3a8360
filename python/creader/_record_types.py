"""What a recording holds besides frames, and how reading one fails."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Protocol

# Changes of the link's state, then counts of what it lost.
EVENT_KINDS = ("up", "down", "reopen", "busy", "waiting", "decode_errors", "dropped", "dropped_out")


@dataclass(frozen=True)
class Event:
    """Something that happened on the link, recorded among its frames.

    ``kind`` is one of ``up``, ``down``, ``reopen`` (the device was opened
    again), ``busy`` (another program holds the device), ``waiting`` (it
    does not exist yet or cannot be opened), ``decode_errors`` (corrupt segments received), ``dropped``
    (inbound frames lost because they were not taken in time) and
    ``dropped_out`` (frames sent that will never be written). ``rx_ns`` is
    when it was seen (``time.time_ns()``); ``count`` how many segments or
    frames a ``decode_errors``, ``dropped`` or ``dropped_out`` event stands
    for; ``detail`` a reason in words (``unplugged (the device node is
    gone)``); ``data`` a corrupt segment's bytes (without the ``00`` that
    ended it), when they are known.
    """

    kind: str
    rx_ns: int
    count: int = 0
    detail: str = ""
    data: bytes = b""

    def __post_init__(self) -> None:
        if self.kind not in EVENT_KINDS:
            raise ValueError(f"kind must be one of {', '.join(EVENT_KINDS)}, not {self.kind!r}")
        if not 0 <= self.rx_ns < 2**64:
            raise ValueError(f"rx_ns must be from 0 to 2**64 - 1, not {self.rx_ns}")
        if self.count < 0:
            raise ValueError(f"count must be at least 0, not {self.count}")

    def to_json(self) -> dict[str, Any]:
        """The event as recorded in a file, its time aside."""
        return {"kind": self.kind, "count": self.count, "detail": self.detail, "data_hex": self.data.hex()}

    @classmethod
    def from_json(cls, fields: dict[str, Any], rx_ns: int) -> Event:
        """The event ``to_json`` gave, at ``rx_ns``; ValueError, TypeError or KeyError when malformed."""
        return cls(str(fields["kind"]), rx_ns, int(fields["count"]), str(fields["detail"]),
                   bytes.fromhex(fields["data_hex"]))


class RecordingError(ValueError):
    """A recording that cannot be read on: cut off, corrupt, or not a recording.

    ``path`` names the file and ``offset`` the byte where reading stopped;
    everything before it has been read.
    """

    def __init__(self, path: str, offset: int, reason: str) -> None:
        super().__init__(f"{path}: {reason} (at byte {offset})")
        self.path = path
        self.offset = offset
        self.reason = reason


class Readable(Protocol):
    """What a recording is read from: bytes in order, and how many were read."""

    def read(self, size: int = -1, /) -> bytes: ...
    def tell(self) -> int: ...
