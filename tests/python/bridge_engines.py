"""The engines the bridge tests run for real, on loopback only: ports, a proxy that cuts, mosquitto, subscribers."""

from __future__ import annotations

import contextlib
import getpass
import json
import os
import selectors
import shutil
import socket
import subprocess
import sys
import textwrap
import threading
import time

import pytest


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def wait_until(condition, timeout, what):
    """Polls ``condition`` until it holds; fails naming ``what`` after ``timeout`` seconds."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            pytest.fail(f"{what}: not within {timeout} s")
        time.sleep(0.02)


def wait_for_port(port, timeout=30.0):
    def accepting():
        with contextlib.suppress(OSError), socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
        return False

    wait_until(accepting, timeout, f"something listening on 127.0.0.1:{port}")


class CuttingProxy:
    """Forwards 127.0.0.1:port to 127.0.0.1:target until cut: then every connection is closed and new ones refused."""

    def __init__(self, target):
        self.target = target
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self._lock = threading.Lock()
        self._pairs = []  # guarded by _lock
        self._cut = threading.Event()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def _accept(self):
        self._listener.settimeout(0.1)
        while not self._stop.is_set():
            try:
                client, _ = self._listener.accept()
            except TimeoutError:
                continue
            if self._cut.is_set():
                client.close()
                continue
            try:
                server = socket.create_connection(("127.0.0.1", self.target))
            except OSError:
                client.close()
                continue
            for sock in (client, server):
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self._lock:
                self._pairs.append((client, server))
            threading.Thread(target=self._pump, args=(client, server), daemon=True).start()

    def _pump(self, client, server):
        selector = selectors.DefaultSelector()
        selector.register(client, selectors.EVENT_READ, server)
        selector.register(server, selectors.EVENT_READ, client)
        try:
            while not self._stop.is_set():
                for key, _ in selector.select(0.1):
                    data = key.fileobj.recv(65536)
                    if not data:
                        return
                    key.data.sendall(data)
        except OSError:
            return
        finally:
            selector.close()
            client.close()
            server.close()

    def cut(self, seconds):
        """Closes every connection and refuses new ones for ``seconds``."""
        self._cut.set()
        with self._lock:
            pairs, self._pairs = self._pairs, []
        for client, server in pairs:
            for sock in (client, server):
                with contextlib.suppress(OSError):
                    sock.shutdown(socket.SHUT_RDWR)
        time.sleep(seconds)
        self._cut.clear()

    def close(self):
        self._stop.set()
        self._thread.join()
        self._listener.close()


@contextlib.contextmanager
def mosquitto(tmp_path, *, password=None, tls=None):
    """Debian's mosquitto on a free loopback port with a config of its own; anonymous only without ``password``.

    ``tls``: (ca, cert, key) files the listener takes TLS connections with.
    """
    binary = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
    if not os.path.exists(binary):
        pytest.fail("mosquitto is not installed (scripts/setup.sh installs it)")
    port = free_port()
    # Run as whoever runs the tests: started as root, mosquitto would become
    # the "mosquitto" user, who cannot read the test's private files.
    lines = [f"listener {port} 127.0.0.1", "persistence false", "log_dest stderr", f"user {getpass.getuser()}",
             # By default the broker drops, without a word, what a slow subscriber has not taken past 1000.
             "max_queued_messages 0",
             # As the bridge does on its side: small messages go out at once.
             "set_tcp_nodelay true"]
    if tls is not None:
        ca, cert, key = tls
        lines += [f"cafile {ca}", f"certfile {cert}", f"keyfile {key}"]
    if password is None:
        lines.append("allow_anonymous true")
    else:
        user, secret = password
        password_file = tmp_path / "mosquitto.passwd"
        subprocess.run(["mosquitto_passwd", "-b", "-c", str(password_file), user, secret], check=True,
                       capture_output=True)
        password_file.chmod(0o600)
        lines += ["allow_anonymous false", f"password_file {password_file}"]
    config = tmp_path / f"mosquitto-{port}.conf"
    config.write_text("\n".join(lines) + "\n")
    log = open(tmp_path / f"mosquitto-{port}.log", "wb")
    broker = subprocess.Popen([binary, "-c", str(config)], stdout=log, stderr=subprocess.STDOUT)
    try:
        wait_for_port(port)
        yield port
    finally:
        broker.terminate()
        broker.wait(10)
        log.close()


# A reader in a process of its own: takes frames from a remote link until
# ``expected`` are accounted for (received or counted missing), nothing came
# for 5 s after something did, or the deadline; then prints what it saw as one
# JSON object.
_READER = textwrap.dedent("""
    import json, logging, sys, time
    from creader.bridge import RemoteLink
    logging.basicConfig(level=logging.WARNING, stream=sys.stderr, format="%(name)s: %(message)s")
    address, expected, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    seqs = {}
    with RemoteLink(address) as remote:
        while not remote.stats()["connected"]:
            time.sleep(0.02)
        print("ready", flush=True)
        deadline = time.monotonic() + seconds
        last = None
        while time.monotonic() < deadline:
            frames = remote.frames(0.2)
            if frames:
                last = time.monotonic()
            for frame in frames:
                seqs.setdefault(frame.stream_id, []).append(frame.seq)
            stats = remote.stats()
            if stats["received"] + stats["missed"] >= expected or (last and time.monotonic() - last > 5):
                break
        print(json.dumps({"seqs": seqs, "stats": remote.stats()}), flush=True)
""")


class Reader:
    """A remote link read in another process (see ``_READER``)."""

    def __init__(self, address, expected, seconds):
        self.process = subprocess.Popen([sys.executable, "-c", _READER, address, str(expected), str(seconds)],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def wait_ready(self, timeout=60):
        line = self.process.stdout.readline()
        if line.strip() != "ready":
            self.process.kill()
            pytest.fail(f"the reader did not get ready: {line!r} {self.process.stderr.read()}")

    def result(self, timeout):
        out, self.log = self.process.communicate(timeout=timeout)
        assert self.process.returncode == 0, self.log
        found = json.loads(out.strip().splitlines()[-1])
        found["seqs"] = {int(k): v for k, v in found["seqs"].items()}
        return found


# Asks ``count`` acknowledged commands on a Zenoh key, one after the other;
# prints how many were answered sent, and the first other answer.
_COMMANDER = textwrap.dedent("""
    import json, sys
    import zenoh
    endpoint, key, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    config = zenoh.Config()
    config.insert_json5("mode", '"peer"')
    config.insert_json5("connect/endpoints", json.dumps([endpoint]))
    config.insert_json5("listen/endpoints", "[]")
    config.insert_json5("scouting/multicast/enabled", "false")
    acknowledged, other = 0, None
    with zenoh.open(config) as session:
        for n in range(count):
            replies = [reply.ok.payload.to_bytes() for reply in session.get(key, payload=b"cmd %d" % n, timeout=30)
                       if reply.ok is not None]
            answer = json.loads(replies[0]) if replies else {"sent": False, "error": "no reply"}
            if answer.get("sent"):
                acknowledged += 1
            elif other is None:
                other = answer
    print(json.dumps({"acknowledged": acknowledged, "other": other}))
""")

# Publishes each argument after the first two on a Zenoh key (a size: that many bytes).
_PUBLISHER = textwrap.dedent("""
    import json, sys, time
    import zenoh
    endpoint, key, sizes = sys.argv[1], sys.argv[2], [int(size) for size in sys.argv[3:]]
    config = zenoh.Config()
    config.insert_json5("mode", '"peer"')
    config.insert_json5("connect/endpoints", json.dumps([endpoint]))
    config.insert_json5("listen/endpoints", "[]")
    config.insert_json5("scouting/multicast/enabled", "false")
    with zenoh.open(config) as session:
        while not session.info.peers_zid():
            time.sleep(0.02)
        time.sleep(1.0)  # the bridge's subscription is known here
        publisher = session.declare_publisher(key, congestion_control=zenoh.CongestionControl.BLOCK)
        for size in sizes:
            publisher.put(b"t" * size)
        time.sleep(1.0)
""")


def run_zenoh_script(script, *args, timeout=180):
    result = subprocess.run([sys.executable, "-c", script, *map(str, args)], capture_output=True, text=True,
                            timeout=timeout)
    assert result.returncode == 0, result.stderr
    return result.stdout


COMMANDER, PUBLISHER = _COMMANDER, _PUBLISHER


def throwaway_ca(directory):
    """A CA made with openssl for this test alone, and a certificate it signed for localhost and 127.0.0.1."""
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=directory)

    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=test CA",
            "-keyout", "ca.key", "-out", "ca.pem")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout", "server.key",
            "-out", "server.csr")
    (directory / "san.ext").write_text("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-days", "1", "-extfile", "san.ext", "-out", "server.pem")
    return directory / "ca.pem", directory / "server.pem", directory / "server.key"
