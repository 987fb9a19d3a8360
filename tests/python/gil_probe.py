"""Proves deterministically whether a call releases the interpreter lock."""

import contextlib
import sys
import threading


@contextlib.contextmanager
def no_forced_switches():
    """Lets another thread take the lock only when the holder releases it."""
    before = sys.getswitchinterval()
    sys.setswitchinterval(30.0)
    try:
        yield
    finally:
        sys.setswitchinterval(before)


def other_thread_ran_during(call):
    """Runs call() and reports whether another Python thread ran meanwhile.

    Forced switches are pushed out of reach, so the waiting thread can only
    take the lock when call() itself releases it. The thread records that it
    ran and then blocks again, handing the lock straight back.
    """
    go = threading.Event()
    finish = threading.Event()
    ran = []

    def probe():
        go.wait()
        ran.append(True)
        finish.wait()

    with no_forced_switches():
        thread = threading.Thread(target=probe)
        thread.start()
        try:
            go.set()
            result = call()
            ran_during = bool(ran)
        finally:
            finish.set()
            thread.join()
    return ran_during, result
