"""A host that writes random bytes and corrupted copies between valid frames."""

import random

import pytest

import creader
from fault_kit import could_be_a_frame, wait_until


def corrupted(line, rng):
    """A damaged copy of a stuffed frame (without its delimiter): still one
    segment, and certain to fail in any correct decoder."""
    while True:
        copy = bytearray(line)
        mode = rng.choice(["flip", "truncate", "extend", "drop"])
        if mode == "flip":
            i = rng.randrange(len(copy))
            copy[i] = rng.choice([b for b in range(1, 256) if b != copy[i]])
        elif mode == "truncate":
            del copy[rng.randrange(1, len(copy)) :]
        elif mode == "extend":
            copy += bytes(rng.randrange(1, 256) for _ in range(rng.randint(1, 3)))
        else:
            del copy[rng.randrange(len(copy))]
        if copy and 0 not in copy and not could_be_a_frame(bytes(copy)):
            return bytes(copy)


def random_run(rng):
    """Random bytes, one in eight a zero, ended by a delimiter; and how many
    non-empty segments they make, none of which can decode."""
    while True:
        run = bytes(0 if rng.random() < 1 / 8 else rng.randrange(1, 256) for _ in range(rng.randint(1, 80)))
        segments = [s for s in run.split(b"\0") if s]
        if not any(could_be_a_frame(s) for s in segments):
            return run + b"\0", len(segments)


def hostile_stream(rng, frames=400, copies=200, runs=150):
    """The line bytes, the frames in them that must arrive, and how many
    segments must be counted as corrupt."""
    seq = {1: 0, 2: 0, 3: 0}
    items, valid, lines = [], [], []
    for _ in range(frames):
        stream = rng.choice([1, 2, 3])
        payload = rng.randbytes(rng.choice([0, 1, 7, 253, 254, 600]))
        items.append(("frame", stream, payload))
    items += [("copy",)] * copies + [("run",)] * runs
    rng.shuffle(items)

    data, bad = [], 0
    for item in items:
        if item[0] == "frame":
            _, stream, payload = item
            frame = (stream, seq[stream], rng.getrandbits(63), payload)
            seq[stream] += 1
            line = creader.encode(*frame)
            valid.append(frame)
            lines.append(line)
            data.append(line)
        elif item[0] == "copy" and lines:  # (before the first frame, a random run instead)
            data.append(corrupted(rng.choice(lines)[:-1], rng) + b"\0")
            bad += 1
        else:
            run, segments = random_run(rng)
            data.append(run)
            bad += segments
    # Last, a frame that says everything before it has been taken apart.
    valid.append((4, 0, 0, b"end"))
    data.append(creader.encode(*valid[-1]))
    return b"".join(data), valid, bad


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_random_bytes_and_corrupted_copies_are_counted_and_valid_frames_arrive_once_in_order(host, seed):
    rng = random.Random(seed)
    data, valid, bad = hostile_stream(rng)
    assert bad > 200
    with creader.open(host.path) as link:
        i = 0
        while i < len(data):  # chunks that cut segments anywhere
            n = rng.randint(1, 8192)
            host.write(data[i : i + n])
            i += n
        got = []
        assert wait_until(lambda: got.extend(link.frames(0.05)) or (got and got[-1].stream_id == 4))
        s = link.stats()
    assert [(f.stream_id, f.seq, f.ts_ns, bytes(f)) for f in got] == valid
    assert s["decode_errors"] == bad
    assert (s["frames_in"], s["bytes_in"], s["dropped"]) == (len(valid), len(data), 0)
