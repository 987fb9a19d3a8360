"""What the fault-injection tests share: hosts behind pseudo-terminals, a
device path that is repointed as udev does, process measurements, and a
frame check written independently of the native decoder."""

import errno
import fcntl
import os
import select
import struct
import termios
import time
import tty

import pytest

import creader
import zs_wire

GENEROUS = 30.0  # seconds: a bound on waits, never a speed requirement

# The control outbox keeps 512 frames queued; the batch it is writing (at
# most the 512 that were queued when it began) comes on top.
OUTBOX_FRAMES = 512

# Under AddressSanitizer freed memory sits in a quarantine, so resident size
# says nothing about what the library keeps.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")

TIOCVHANGUP = getattr(termios, "TIOCVHANGUP", 0x5437)


def wait_until(cond, timeout=GENEROUS, pause=0.005):
    deadline = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > deadline:
            return False
        time.sleep(pause)
    return True


def settled(value, quiet=0.3, timeout=GENEROUS):
    """value() once it has stopped changing for `quiet` seconds."""
    deadline = time.monotonic() + timeout
    last, since = value(), time.monotonic()
    while time.monotonic() - since < quiet:
        assert time.monotonic() < deadline, "never settled"
        time.sleep(0.02)
        now = value()
        if now != last:
            last, since = now, time.monotonic()
    return last


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


def threads():
    return len(os.listdir("/proc/self/task"))


def assert_accounted(link, sent):
    """Every frame given to send is written, dropped or pending: never two, never none."""
    s = link.stats()
    assert s["frames_out"] + s["dropped_out"] + s["pending_out"] == sent, (sent, s)
    return s


def cobs_decode(segment):
    """Plain COBS decoding of one segment; None where a code byte runs past it."""
    out = bytearray()
    i = 0
    while i < len(segment):
        code = segment[i]
        if code == 0 or i + code > len(segment):
            return None
        out += segment[i + 1 : i + code]
        i += code
        if code < 0xFF and i < len(segment):
            out.append(0)
    return bytes(out)


def could_be_a_frame(segment):
    """False only for a segment no correct decoder can accept: it fails
    stuffing, is too short for its header, or fails its CRC."""
    body = cobs_decode(segment)
    if body is None or len(body) < 3 or len(body) < body[0] + 3:
        return False
    return zs_wire.crc16(body[:-2]) == int.from_bytes(body[-2:], "little")


class PtyHost:
    """The host side of a fresh pseudo-terminal pair; the link opens the other side."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        tty.setraw(self.master)
        tty.setraw(self.slave)
        self.path = os.ttyname(self.slave)
        self.received = bytearray()
        self.written = 0
        self._frames, self._corrupt, self._decoded_to = [], 0, 0

    def write(self, data):
        view = memoryview(data)
        while view:
            view = view[os.write(self.master, view) :]
        self.written += len(data)

    def read(self, limit=1 << 16, timeout=0.05):
        """Reads at most `limit` bytes if any arrive within `timeout`; how many it read."""
        if not select.select([self.master], [], [], timeout)[0]:
            return 0
        data = os.read(self.master, limit)
        self.received += data
        return len(data)

    def read_until(self, cond, timeout=GENEROUS):
        deadline = time.monotonic() + timeout
        while not cond():
            if time.monotonic() > deadline:
                return False
            self.read()
        return True

    def unread_by_device(self):
        """Bytes the host wrote that the device side has not read yet."""
        return struct.unpack("i", fcntl.ioctl(self.slave, termios.FIONREAD, b"\0" * 4))[0]

    def decoded(self):
        """Frames received so far, and how many delimited segments failed to decode."""
        # Only what arrived since the last call is decoded, each segment once.
        fresh = bytes(self.received[self._decoded_to :])
        frames, used = creader.deframe(fresh)
        self._frames += frames
        self._corrupt += sum(1 for s in fresh[:used].split(b"\0") if s) - len(frames)
        self._decoded_to += used
        return list(self._frames), self._corrupt

    def hang_up(self):
        """Hangs up the line as a host closing the port does; the device node stays."""
        try:
            fcntl.ioctl(self.slave, TIOCVHANGUP)
        except OSError as exc:
            if exc.errno == errno.EPERM:
                pytest.skip("hanging up a terminal needs CAP_SYS_ADMIN")
            raise

    def close(self):
        for fd in (self.master, self.slave):
            if fd is not None:
                os.close(fd)
        self.master = self.slave = None


class DeviceNode:
    """A device path that, like a udev symlink, points at whichever device is plugged in."""

    def __init__(self, directory):
        self.path = str(directory / "ttyGS0")
        self.host = None
        self.hosts = []

    def plug(self):
        self.host = PtyHost()
        self.hosts.append(self.host)
        fresh = self.path + ".new"
        os.symlink(self.host.path, fresh)
        os.replace(fresh, self.path)  # one step, as udev does: never a half-made link
        return self.host

    def unplug(self):
        """The device goes away: its node and link vanish, the host's side closes."""
        os.unlink(self.path)
        self.host.close()

    def close(self):
        for host in self.hosts:
            if host.master is not None:
                host.close()
