"""The dispatch thread against a scripted link, to hold it where races happen."""

import logging
import os
import threading
import time

import pytest

from creader._dispatch import Dispatcher
from pty_host import wait_until

GENEROUS = 5.0  # seconds: a bound on waits, never a speed requirement


class ScriptedLink:
    """The parts of a native link the dispatcher uses; frames arrive when the test says."""

    def __init__(self):
        self._wake = os.eventfd(0, os.EFD_NONBLOCK)
        self._state = os.eventfd(0, os.EFD_NONBLOCK)
        self.arrived = []
        self.stopped = False

    def arrive(self, frame):
        self.arrived.append(frame)
        os.eventfd_write(self._wake, 1)

    def stop(self):
        self.stopped = True
        os.eventfd_write(self._wake, 1)
        os.eventfd_write(self._state, 1)

    def take_frames(self, timeout_ms=0):
        taken, self.arrived = self.arrived, []
        return taken

    def wake_fd(self):
        return self._wake

    def state_fd(self):
        return self._state

    def clear_wake(self):
        try:
            os.eventfd_read(self._wake)
        except BlockingIOError:
            pass

    def take_events(self):
        return []

    def closed(self):
        return self.stopped

    def close(self):
        os.close(self._wake)
        os.close(self._state)


def test_a_listener_added_while_frames_are_taken_hears_the_frames_that_follow():
    link = ScriptedLink()
    in_take, go_on = threading.Event(), threading.Event()
    takes = 0

    def take_frames(timeout_ms):
        # The second take stalls, as a thread that lost the interpreter lock
        # right there would, while a listener is added and a frame arrives.
        nonlocal takes
        takes += 1
        if takes == 2:
            in_take.set()
            go_on.wait(GENEROUS)
        return link.take_frames()

    dispatcher = Dispatcher("scripted", link, take_frames)
    first, second = [], []
    dispatcher.add(first.append, None)
    link.arrive("one")
    dispatcher.start()
    assert in_take.wait(GENEROUS)

    def add_then_send():
        dispatcher.add(second.append, None)
        link.arrive("two")

    adding = threading.Thread(target=add_then_send)
    adding.start()
    adding.join(0.3)  # an add that waits for the take to end is what keeps "two" for it
    go_on.set()
    adding.join(GENEROUS)
    link.arrive("three")
    link.stop()
    dispatcher.join(GENEROUS)
    link.close()
    assert first == ["one", "two", "three"]
    assert second == ["two", "three"]


def test_a_frame_that_arrives_just_before_the_stop_is_still_heard():
    link = ScriptedLink()
    takes = 0

    def take_frames(timeout_ms):
        # Right after an empty take, a last frame arrives and the link stops.
        nonlocal takes
        takes += 1
        taken = link.take_frames()
        if takes == 1:
            link.arrive("last")
            link.stop()
        return taken

    dispatcher = Dispatcher("scripted", link, take_frames)
    heard = []
    dispatcher.add(heard.append, None)
    dispatcher.start()
    dispatcher.join(GENEROUS)
    link.close()
    assert heard == ["last"]


class CountingLink(ScriptedLink):
    """Counts the thread's turns: each one starts by asking whether the link is closed."""

    def __init__(self):
        super().__init__()
        self.turns = 0
        self.events = []

    def closed(self):
        self.turns += 1
        return super().closed()

    def tell(self, state, reason):
        self.events.append((state, reason))
        os.eventfd_write(self._state, 1)
        os.eventfd_write(self._wake, 1)

    def take_events(self):
        try:
            os.eventfd_read(self._state)
        except BlockingIOError:
            pass
        taken, self.events = self.events, []
        return taken


@pytest.mark.parametrize("listeners", [1, 3])
def test_a_listener_that_raises_on_one_frame_of_a_batch_still_hears_the_rest(listeners, caplog):
    caplog.set_level(logging.ERROR, logger="creader")
    link = ScriptedLink()
    dispatcher = Dispatcher("scripted", link, link.take_frames)
    heard = [[] for _ in range(listeners)]

    def listener(index):
        def on_frame(frame):
            if frame.startswith("bad"):
                raise RuntimeError(f"listener {index} refuses {frame}")
            heard[index].append(frame)
        return on_frame

    for index in range(listeners):
        dispatcher.add(listener(index), None)
    # One batch: the listeners are called for all of it in one turn.
    for frame in ("one", "bad two", "three", "bad four", "five"):
        link.arrive(frame)
    dispatcher.start()
    link.stop()
    dispatcher.join(GENEROUS)
    link.close()
    assert heard == [["one", "three", "five"]] * listeners
    failures = [r for r in caplog.records if "raised" in r.getMessage()]
    assert len(failures) == 2 * listeners


def test_a_state_listener_left_alone_sleeps_while_frames_wait_for_others():
    link = CountingLink()
    dispatcher = Dispatcher("scripted", link, link.take_frames)
    frames, states = [], []
    dispatcher.add(frames.append, None)
    dispatcher.add_state(lambda *change: states.append(change), None)
    dispatcher.start()
    link.arrive("heard")
    assert wait_until(lambda: frames == ["heard"])
    dispatcher.remove(frames.append)
    link.tell("up", "after the frame listener left")
    assert wait_until(lambda: states == [("up", "after the frame listener left")])
    # A frame for other consumers keeps the wake descriptor readable: the
    # thread must not wait on it any more.
    link.arrive("for someone else")
    turns = link.turns
    time.sleep(0.3)
    assert link.turns - turns <= 2
    assert link.arrived == ["for someone else"]
    link.tell("down", "stopping")
    assert wait_until(lambda: len(states) == 2)
    link.stop()
    dispatcher.join(GENEROUS)
    link.close()


def test_each_frame_goes_to_every_listener_in_the_order_added_before_the_next_frame():
    link = ScriptedLink()
    dispatcher = Dispatcher("scripted", link, link.take_frames)
    calls = []
    for name in ("a", "b", "c"):
        dispatcher.add(lambda frame, name=name: calls.append((frame, name)), None)
    for frame in ("one", "two", "three"):
        link.arrive(frame)
    dispatcher.start()
    link.stop()
    dispatcher.join(GENEROUS)
    link.close()
    assert calls == [(frame, name) for frame in ("one", "two", "three") for name in ("a", "b", "c")]


def test_a_listener_that_raises_is_logged_with_its_own_traceback(caplog):
    caplog.set_level(logging.ERROR, logger="creader")
    link = ScriptedLink()
    dispatcher = Dispatcher("scripted", link, link.take_frames)

    def refuses_frames(frame):
        raise ValueError(f"no {frame}")

    dispatcher.add(refuses_frames, None)
    link.arrive("one")
    dispatcher.start()
    link.stop()
    dispatcher.join(GENEROUS)
    link.close()
    [record] = [r for r in caplog.records if "raised" in r.getMessage()]
    assert "refuses_frames" in record.getMessage()
    _, raised, traceback = record.exc_info
    assert isinstance(raised, ValueError) and str(raised) == "no one"
    assert traceback is not None
    while traceback.tb_next is not None:
        traceback = traceback.tb_next
    assert traceback.tb_frame.f_code is refuses_frames.__code__
    assert 'raise ValueError(f"no {frame}")' in caplog.text

