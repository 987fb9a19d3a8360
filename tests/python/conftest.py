import pathlib
import signal
import subprocess
import sys

import pytest

# tools/zs_wire.py: the independent pure-Python encoder the tests cross-check against.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools"))

# A shell without job control starts background commands with SIGINT ignored,
# which Python and every child it starts inherit: the Ctrl-C tests would then
# wait forever. A handler of our own is reset to the default at exec.
signal.signal(signal.SIGINT, signal.default_int_handler)


def root_is_a_mount_point(mountinfo="/proc/self/mountinfo"):
    """Whether / is a mount point; in a chroot it is a directory of another mount."""
    try:
        with open(mountinfo) as lines:
            return any(line.split()[4] == "/" for line in lines)
    except OSError:
        return True  # cannot tell: let unshare answer


@pytest.fixture
def in_mount_namespace():
    """Runs a Python script in a mount namespace of its own, where it may mount
    over /dev or /sys for the test alone; skips where the system refuses one."""

    def run(script, *args, timeout=60):
        if not root_is_a_mount_point():
            pytest.skip("needs a private mount namespace, and unshare makes none where / is not a mount "
                        "point (a chroot, as package builders use)")
        try:
            result = subprocess.run(["unshare", "--mount", "--propagation", "private", sys.executable, "-c", script,
                                     *map(str, args)], capture_output=True, text=True, timeout=timeout)
        except FileNotFoundError:
            pytest.skip("needs unshare")
        refused = ("Operation not permitted", "permission denied")
        if result.returncode != 0 and any(words in result.stderr for words in refused):
            pytest.skip("needs a private mount namespace: " + result.stderr.strip().splitlines()[-1])
        assert result.returncode == 0, result.stderr
        return result

    return run
