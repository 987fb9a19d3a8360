"""Soak test: two creader links talk both ways through a cable that misbehaves.

Each link opens the device side of its own pseudo-terminal (through a symlink,
as udev gives a gadget a stable name); a thread plays the cable between the
two host sides and injects faults: flipped bytes, garbage runs, lost chunks,
pauses long enough to back the line up, and hang-ups after which the device
comes back as a new pseudo-terminal behind the same path. Both sides send on
several streams, pacing with flush, and check what arrives.

    python tools/soak.py --minutes 30

Every report line and the summary give what was sent, received, lost and
dropped, what the links reported, and the process's memory, descriptors and
threads. Exit status 1 when a frame arrived twice, out of order or altered,
or when resources grew without bound.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import random
import select
import struct
import sys
import tempfile
import threading
import time
import tty
import zlib

import creader

STREAMS = (1, 2, 3)
BURST = 64  # frames between flushes: below the 512 a link keeps outbound


def payload_for(stream: int, seq: int, size: int) -> bytes:
    body = bytes((seq + i) & 0xFF for i in range(size))
    head = struct.pack("<II", stream, seq) + body
    return head + struct.pack("<I", zlib.crc32(head))


def intact(payload: bytes) -> bool:
    return len(payload) >= 12 and struct.unpack("<I", payload[-4:])[0] == zlib.crc32(payload[:-4])


class Device:
    """One pseudo-terminal reached through a symlink that can be pointed at a new one."""

    def __init__(self, link_path: pathlib.Path) -> None:
        self.link_path = link_path
        self.master = -1
        self.slave = -1
        self.replace()

    def replace(self) -> None:
        """The device disappears and a new one appears behind the same path."""
        old = (self.master, self.slave)
        self.master, self.slave = os.openpty()
        tty.setraw(self.master)
        tty.setraw(self.slave)
        os.set_blocking(self.master, False)
        tmp = self.link_path.with_suffix(".new")
        tmp.unlink(missing_ok=True)
        tmp.symlink_to(os.ttyname(self.slave))
        tmp.replace(self.link_path)
        for fd in old:
            if fd >= 0:
                os.close(fd)

    def close(self) -> None:
        for fd in (self.master, self.slave):
            os.close(fd)


class FaultyCable:
    """Copies bytes between two devices' host sides, injecting faults."""

    def __init__(self, devices: tuple[Device, Device], rng: random.Random, hangup_every: float) -> None:
        self.devices = devices
        self.rng = rng
        self.hangup_every = hangup_every
        self.faults = dict.fromkeys(("flipped", "garbage", "lost", "paused", "hangups"), 0)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, name="soak-cable", daemon=True)

    def mangle(self, chunk: bytes) -> bytes:
        roll = self.rng.random()
        if roll < 0.002:
            self.faults["lost"] += 1
            return b""
        if roll < 0.006:
            self.faults["flipped"] += 1
            data = bytearray(chunk)
            data[self.rng.randrange(len(data))] ^= 1 << self.rng.randrange(8)
            return bytes(data)
        if roll < 0.008:
            self.faults["garbage"] += 1
            return chunk + self.rng.randbytes(self.rng.randrange(1, 300)) + b"\x00"
        return chunk

    def run(self) -> None:
        pending = [bytearray(), bytearray()]  # bytes waiting to go to devices[i]
        paused_until = [0.0, 0.0]
        next_hangup = time.monotonic() + self.hangup_every
        while not self.stop.is_set():
            now = time.monotonic()
            if now >= next_hangup:
                side = self.rng.randrange(2)
                self.devices[side].replace()
                pending[side].clear()
                self.faults["hangups"] += 1
                next_hangup = now + self.hangup_every
            for i in (0, 1):
                if paused_until[i] < now and self.rng.random() < 0.0005:
                    paused_until[i] = now + self.rng.uniform(0.3, 1.5)  # a host that stops reading
                    self.faults["paused"] += 1
            masters = [d.master for d in self.devices]
            readable = [masters[i] for i in (0, 1) if paused_until[i] < now and len(pending[1 - i]) < 1 << 16]
            writable = [masters[i] for i in (0, 1) if pending[i]]
            ready_r, ready_w, _ = select.select(readable, writable, [], 0.01)
            for i in (0, 1):
                if masters[i] in ready_r:
                    try:
                        chunk = os.read(masters[i], 4096)
                    except (BlockingIOError, OSError):
                        chunk = b""
                    if chunk:
                        pending[1 - i].extend(self.mangle(chunk))
                if masters[i] in ready_w:
                    try:
                        del pending[i][: os.write(masters[i], pending[i])]
                    except (BlockingIOError, OSError):
                        pass


class Side:
    """One link: sends its streams, and checks what the other side sent."""

    def __init__(self, name: str, path: pathlib.Path, rng: random.Random) -> None:
        self.name = name
        self.link = creader.open(str(path))
        self.rng = rng
        self.sent = 0
        self.next_seq = dict.fromkeys(STREAMS, 0)
        self.last_seen = dict.fromkeys(STREAMS, -1)
        self.received = self.lost = self.repeated = self.altered = 0
        self.flush_timeouts = 0

    def send_burst(self) -> None:
        for _ in range(BURST):
            stream = STREAMS[self.sent % len(STREAMS)]
            seq = self.next_seq[stream]
            self.next_seq[stream] = seq + 1
            self.link.send(payload_for(stream, seq, self.rng.randrange(0, 600)), stream_id=stream, seq=seq)
            self.sent += 1
        if not self.link.flush(2.0):
            self.flush_timeouts += 1

    def receive(self) -> None:
        for frame in self.link.frames(0.05):
            payload = bytes(frame.payload)
            if not intact(payload) or struct.unpack("<II", payload[:8]) != (frame.stream_id, frame.seq):
                self.altered += 1
                continue
            last = self.last_seen.get(frame.stream_id)
            if last is None or frame.seq <= last:
                self.repeated += 1
                continue
            self.lost += frame.seq - last - 1
            self.last_seen[frame.stream_id] = frame.seq
            self.received += 1


def resources() -> tuple[int, int, int]:
    """Resident KiB, open descriptors and threads of this process."""
    resident_pages = int(pathlib.Path("/proc/self/statm").read_text().split()[1])
    return (
        resident_pages * os.sysconf("SC_PAGESIZE") // 1024,
        len(os.listdir("/proc/self/fd")),
        len(os.listdir("/proc/self/task")),
    )


def report(label: str, elapsed: float, sides: list[Side], cable: FaultyCable) -> None:
    rss, fds, threads = resources()
    print(f"[{elapsed:7.0f} s] {label}  faults {cable.faults}  rss {rss} KiB  fds {fds}  threads {threads}")
    for side in sides:
        s = side.link.stats()
        print(
            f"    {side.name}: sent {side.sent}  received {side.received}"
            f"  lost {side.lost}  repeated {side.repeated}  altered {side.altered}"
            f"  flush timeouts {side.flush_timeouts}  | frames_out {s['frames_out']}"
            f"  dropped_out {s['dropped_out']}  pending_out {s['pending_out']}  frames_in {s['frames_in']}"
            f"  dropped {s['dropped']}  decode_errors {s['decode_errors']}  reopens {s['reopens']}"
            f"  link_up {s['link_up']}  stalled {s['stalled']}"
        )
        accounted = s["frames_out"] + s["dropped_out"] + s["pending_out"]
        if label == "final" and accounted != side.sent:  # while running, a send may be under way
            print(f"    {side.name}: ACCOUNTING MISMATCH: {accounted} accounted for {side.sent} sent")
    sys.stdout.flush()


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--minutes", type=float, default=1.0, help="how long to run (default 1)")
    parser.add_argument("--report-every", type=float, default=60.0, help="seconds between reports")
    parser.add_argument("--hangup-every", type=float, default=45.0, help="seconds between hang-ups")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args(argv)

    rng = random.Random(args.seed)
    with tempfile.TemporaryDirectory(prefix="creader-soak-") as tmp:
        devices = (Device(pathlib.Path(tmp) / "a"), Device(pathlib.Path(tmp) / "b"))
        cable = FaultyCable(devices, random.Random(args.seed + 1), args.hangup_every)
        sides = [Side("a", devices[0].link_path, random.Random(args.seed + 2)),
                 Side("b", devices[1].link_path, random.Random(args.seed + 3))]
        for side in sides:
            side.link.start()
        cable.thread.start()
        stop = threading.Event()

        def sending(side: Side) -> None:
            while not stop.is_set():
                side.send_burst()

        def receiving(side: Side) -> None:
            while not stop.is_set():
                side.receive()

        workers = [threading.Thread(target=work, args=(s,), daemon=True)
                   for s in sides for work in (sending, receiving)]
        for w in workers:
            w.start()
        start = time.monotonic()
        end = start + args.minutes * 60
        baseline = None
        next_report = start + args.report_every
        try:
            while time.monotonic() < end:
                time.sleep(min(1.0, max(0.0, end - time.monotonic())))
                if baseline is None and time.monotonic() - start > 30:
                    baseline = resources()
                if time.monotonic() >= next_report:
                    report("running", time.monotonic() - start, sides, cable)
                    next_report += args.report_every
        finally:
            stop.set()
            for w in workers:
                w.join()
            for side in sides:
                side.receive()
            report("final", time.monotonic() - start, sides, cable)
            cable.stop.set()
            cable.thread.join()
            for side in sides:
                side.link.stop()
            for device in devices:
                device.close()
    final = resources()
    bad = sum(s.repeated + s.altered for s in sides)
    grew = baseline is not None and (final[1] > baseline[1] + 4 or final[2] > baseline[2] + 2)
    print(f"summary: repeated or altered {bad}; descriptors {baseline and baseline[1]} -> {final[1]};"
          f" threads {baseline and baseline[2]} -> {final[2]}; rss {baseline and baseline[0]} -> {final[0]} KiB")
    return 1 if bad or grew else 0


if __name__ == "__main__":
    sys.exit(main())
