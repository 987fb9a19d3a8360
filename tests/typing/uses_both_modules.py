"""A small program over both modules: mypy --strict must find exact types for each."""

import _creader
import creader


def decode_payloads(data: bytes) -> list[bytes]:
    frames, consumed = _creader.deframe(data)
    assert consumed <= len(data)
    return [bytes(frame.payload) for frame in frames]


def poll_once(reader: _creader.Reader) -> int:
    return sum(frame.seq for frame in reader.poll_batch(0, max_frames=8)) + reader.dropped()


def echo(path: str) -> dict[str, int | bool]:
    with creader.open(path) as link:
        link.send(creader.encode(1, 2, 3, b"x"), stream_id=1)
        for frame in link.frames(0.01):
            link.send(bytes(frame.payload), stream_id=frame.stream_id)
        link.flush(1.0)
        return link.stats()
