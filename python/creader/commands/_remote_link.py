"""Where a command's PATH becomes a link: a serial device, or a remote one read through a bridge."""

from __future__ import annotations

from types import TracebackType
from typing import Protocol

from .._native import Frame
from .._dispatch import StateListener
from ..bridge import BridgeError, RemoteLink, is_remote
from ..link import Link
from ._common import CommandError, UsageError

__all__ = ["LinkLike", "is_remote", "open_link"]


class LinkLike(Protocol):
    """What record and watch use of a link, which a remote link has too."""

    path: str

    def __enter__(self) -> LinkLike: ...

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 tb: TracebackType | None) -> None: ...

    def on_state(self, fn: StateListener) -> None: ...

    def frames(self, timeout: float | None = 0.0) -> list[Frame]: ...

    def stats(self) -> dict[str, int | bool]: ...


def open_link(path: str, exclusive: bool, max_depth: int = 4096) -> LinkLike:
    """A link to ``path``; a remote one (``zenoh:PREFIX``, ``mqtt://HOST/PREFIX``) already subscribed.

    A malformed remote address is a UsageError, an engine that cannot start a CommandError.
    """
    if not is_remote(path):
        return Link(path, max_depth=max_depth, exclusive=exclusive)
    try:
        remote = RemoteLink(path)
    except ValueError as error:
        raise UsageError(str(error)) from None
    try:
        remote.start()
    except BridgeError as error:
        raise CommandError(str(error)) from None
    return remote
