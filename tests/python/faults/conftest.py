import os

import pytest

from fault_kit import DeviceNode, PtyHost


@pytest.fixture
def host():
    h = PtyHost()
    yield h
    if h.master is not None:
        h.close()


@pytest.fixture
def node(tmp_path):
    n = DeviceNode(tmp_path)
    yield n
    n.close()


@pytest.fixture
def fifo(tmp_path):
    """A FIFO as the device: opened read-write, it reads back what it writes."""
    path = tmp_path / "fifo"
    os.mkfifo(path)
    return str(path)
