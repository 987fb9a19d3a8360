"""The host side of a link's pseudo-terminal, and waiting for a condition, for the link tests."""

import os
import select
import time
import tty

import creader

GENEROUS = 5.0  # seconds: a bound on waits, never a speed requirement


def wait_until(cond, timeout=GENEROUS):
    deadline = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.002)
    return True


class Host:
    """The host side of a pseudo-terminal whose device side a link opens."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        tty.setraw(self.master)
        tty.setraw(self.slave)
        self.path = os.ttyname(self.slave)
        self.received = b""

    def write(self, data):
        view = memoryview(data)
        while view:
            view = view[os.write(self.master, view):]

    def read_available(self, quiet=0.2, limit=GENEROUS):
        """Reads until the line stays quiet for `quiet` seconds; every frame read so far."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline and select.select([self.master], [], [], quiet)[0]:
            self.received += os.read(self.master, 65536)
        return creader.deframe(self.received)[0]

    def close(self):
        for fd in (self.master, self.slave):
            if fd is not None:
                os.close(fd)
        self.master = self.slave = None
