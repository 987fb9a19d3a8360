"""What the bridge costs: frames/s end to end on loopback, CPU per frame, added latency.

A bridge process feeds a link over a pseudo-terminal with ready-made line
bytes at a target rate and bridges it onto Zenoh (or MQTT, with a mosquitto
it starts on loopback); this process reads the remote device as
``creader record zenoh:...`` would and counts. Figures vary with the load of
the machine: the load average is printed with them. CPU per frame is the
bridge process's (feeding the link included) and the reading process's
(counting and latencies included).

    python bench/bridge_bench.py                 # every case
    python bench/bridge_bench.py --case zenoh-batch --rate 150000
"""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import tty

import creader
from creader.bridge import MqttOptions, RemoteLink, ZenohOptions

PAYLOAD = bytes(range(64))


def free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return int(sock.getsockname()[1])


def feed(fd: int, rate: float, seconds: float, streams: int) -> int:
    """Writes ``rate`` frames/s of 64-byte payloads to ``fd`` for ``seconds``, in 1 ms slices; returns the count."""
    total = int(rate * seconds)
    per_slice = max(int(rate / 1000), 1)
    slice_seconds = per_slice / rate
    start = time.monotonic()
    sent = 0
    while sent < total:
        n = min(per_slice, total - sent)
        now_ns = time.time_ns()
        chunk = b"".join(creader.encode((sent + i) % streams, (sent + i) // streams, now_ns, PAYLOAD) for i in range(n))
        view = memoryview(chunk)
        while view:
            view = view[os.write(fd, view):]
        sent += n
        delay = start + (sent // per_slice) * slice_seconds - time.monotonic()
        if delay > 0:
            time.sleep(delay)
    return sent


def run_bridge(args: argparse.Namespace) -> None:
    """The bridge process: a link over a pseudo-terminal, fed and bridged; prints its CPU time and counters."""
    host, device = os.openpty()
    tty.setraw(device)
    tty.setraw(host)
    engine: dict[str, object] = ({"zenoh": ZenohOptions(listen=(args.endpoint,))} if args.engine == "zenoh"
                                 else {"mqtt": MqttOptions("127.0.0.1", args.broker)})
    with creader.open(os.ttyname(device)) as link:
        link.wait_up(10)
        counter = [0]
        bridge = None
        if args.engine != "none":
            bridge = creader.Bridge(link, "bench/dev", batch=args.batch, queue_depth=65536, **engine)  # type: ignore[arg-type]
            bridge.start()
        else:
            link.add_listener(lambda frame: counter.__setitem__(0, counter[0] + 1))
        print("ready", flush=True)
        sys.stdin.readline()  # the reader is subscribed
        cpu_before = time.process_time()
        sent = feed(host, args.rate, args.seconds, args.streams)
        time.sleep(1.0)
        cpu = time.process_time() - cpu_before
        stats = bridge.stats() if bridge is not None else {}
        if bridge is not None:
            bridge.close()
        print(json.dumps({"sent": sent, "cpu": cpu, "link": link.stats(), "bridge": stats}), flush=True)
    os.close(host)
    os.close(device)


def measure(args: argparse.Namespace, engine: str, batch: bool, rate: float, seconds: float,
            broker: int | None = None) -> dict[str, object]:
    port = free_port()
    endpoint = f"tcp/127.0.0.1:{port}"
    command = [sys.executable, __file__, "--role", "bridge", "--engine", engine, "--endpoint", endpoint,
               "--rate", str(rate), "--seconds", str(seconds), "--streams", str(args.streams)]
    if batch:
        command.append("--batch")
    if broker is not None:
        command += ["--broker", str(broker)]
    process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert process.stdout is not None and process.stdin is not None
    assert process.stdout.readline().strip() == "ready"
    latencies: list[int] = []
    received = 0
    first = last = 0.0
    remote = None
    if engine != "none":
        address = (f"zenoh:bench/dev?connect={endpoint}" if engine == "zenoh"
                   else f"mqtt://127.0.0.1:{broker}/bench/dev")
        remote = RemoteLink(address, max_depth=1 << 22)
        remote.start()
        while not remote.stats()["connected"]:
            time.sleep(0.02)
        time.sleep(1.0)
    reader_cpu = time.process_time()
    process.stdin.write("go\n")
    process.stdin.flush()
    expected = int(rate * seconds)
    deadline = time.monotonic() + seconds * 4 + 20
    while remote is not None and received < expected and time.monotonic() < deadline:
        frames = remote.frames(0.2)
        now_ns = time.time_ns()
        if frames:
            last = time.monotonic()
            first = first or last
            received += len(frames)
            if not batch:
                latencies += [now_ns - frame.rx_ns for frame in frames]
        elif received and time.monotonic() - last > 3:
            break
    reader_cpu = time.process_time() - reader_cpu
    out, _ = process.communicate(timeout=120)
    result = json.loads(out.strip().splitlines()[-1])
    missed = remote.stats()["missed"] if remote is not None else 0
    if remote is not None:
        remote.close()
    sent = result["sent"]
    span = max(last - first, 1e-9)
    figures: dict[str, object] = {
        "engine": engine, "batch": batch, "target_rate": rate, "sent": sent, "received": received,
        "link_dropped": result["link"]["dropped"], "bridge_dropped": result["bridge"].get("dropped", 0),
        "missed": missed, "rate_received": round(received / span) if received else 0,
        "cpu_us_per_frame": round(result["cpu"] / max(sent, 1) * 1e6, 2)}
    if remote is not None:
        figures["reader_cpu_us_per_frame"] = round(reader_cpu / max(received, 1) * 1e6, 2)
    if latencies:
        latencies.sort()
        figures.update(p50_ms=round(latencies[len(latencies) // 2] / 1e6, 3),
                       p99_ms=round(latencies[int(len(latencies) * 0.99)] / 1e6, 3),
                       mean_ms=round(statistics.fmean(latencies) / 1e6, 3))
    return figures


@contextlib.contextmanager
def mosquitto() -> object:
    port = free_port()
    with tempfile.TemporaryDirectory() as directory:
        config = os.path.join(directory, "mosquitto.conf")
        with open(config, "w") as file:
            file.write(f"listener {port} 127.0.0.1\nallow_anonymous true\npersistence false\n"
                       f"max_queued_messages 100000\nset_tcp_nodelay true\nuser {os.environ.get('USER', 'root')}\n")
        broker = subprocess.Popen([shutil.which("mosquitto") or "/usr/sbin/mosquitto", "-c", config],
                                  stderr=subprocess.DEVNULL)
        try:
            time.sleep(0.5)
            yield port
        finally:
            broker.terminate()
            broker.wait()


CASES = {
    "link-only": ("none", False, 50000, 5),
    "zenoh-frames": ("zenoh", False, 50000, 5),
    "zenoh-batch": ("zenoh", True, 150000, 5),
    "zenoh-latency": ("zenoh", False, 1000, 10),
    "mqtt-frames": ("mqtt", False, 5000, 5),
    "mqtt-batch": ("mqtt", True, 50000, 5),
    "mqtt-latency": ("mqtt", False, 1000, 10),
}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--role", default="bench", choices=("bench", "bridge"))
    parser.add_argument("--engine", default="zenoh")
    parser.add_argument("--endpoint")
    parser.add_argument("--broker", type=int)
    parser.add_argument("--batch", action="store_true")
    parser.add_argument("--rate", type=float)
    parser.add_argument("--seconds", type=float, default=5)
    parser.add_argument("--streams", type=int, default=4)
    parser.add_argument("--case", action="append", choices=sorted(CASES))
    args = parser.parse_args()
    if args.role == "bridge":
        run_bridge(args)
        return
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    for name in args.case or list(CASES):
        engine, batch, rate, seconds = CASES[name]
        rate = args.rate or rate
        with (mosquitto() if engine == "mqtt" else contextlib.nullcontext()) as broker:
            figures = measure(args, engine, batch, rate, seconds, broker)  # type: ignore[arg-type]
        print(json.dumps({"case": name, **figures}), flush=True)


if __name__ == "__main__":
    main()
