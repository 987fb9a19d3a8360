"""``creader bridge``: a link's frames, commands and state on Zenoh or MQTT."""

from __future__ import annotations

import argparse
import logging
import os

from ..bridge import Bridge, BridgeError, MqttOptions, Tls, ZenohOptions
from ..bridge._engine import check_endpoint
from ..bridge._keys import check_prefix, default_prefix
from ..bridge._secrets import PASSWORD_FILE_VARIABLE, PASSWORD_VARIABLE, read_password_file
from ..link import Link
from ._common import (CommandError, UsageError, add_shared_option, check_device, positive_float, positive_int,
                      stop_on_signals, stream_list)

logger = logging.getLogger(__name__)

# How often the loop looks for a signal.
_WAIT_SECONDS = 0.2


def _endpoint(text: str) -> str:
    try:
        return check_endpoint(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def _prefix(text: str) -> str:
    try:
        return check_prefix(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def register(subparsers: argparse._SubParsersAction[argparse.ArgumentParser],
             common: argparse.ArgumentParser) -> None:
    """Adds the ``bridge`` command."""
    parser = subparsers.add_parser(
        "bridge", parents=[common], help="publish a link's frames on Zenoh or MQTT and take commands from it",
        description="Open a link to the device and publish each frame it receives on PREFIX/rx/STREAM "
                    "(payload untouched; stream_id, seq, ts_ns and rx_ns beside it), send messages on "
                    "PREFIX/tx/STREAM as frames, answer acknowledged commands on PREFIX/cmd/STREAM, and "
                    "publish the link's state and counters on PREFIX/state. Zenoh listens and connects only "
                    "where told; the MQTT password comes from --password-file or "
                    f"{PASSWORD_VARIABLE}, never the command line. Runs until Ctrl-C.")
    parser.add_argument("path", help="the serial device, e.g. /dev/ttyGS0")
    engine = parser.add_mutually_exclusive_group(required=True)
    engine.add_argument("--zenoh", action="store_true", help="bridge onto Zenoh, as a peer")
    engine.add_argument("--mqtt", metavar="HOST[:PORT]", help="bridge onto the MQTT 5 broker at HOST")
    parser.add_argument("--prefix", type=_prefix, help="the keys' prefix (default creader/HOSTNAME/DEVICE)")
    parser.add_argument("--connect", type=_endpoint, action="append", default=[], metavar="ENDPOINT",
                        help="Zenoh: connect to this peer or router, e.g. tcp/192.168.1.5:7447 (repeatable)")
    parser.add_argument("--listen", type=_endpoint, action="append", default=[], metavar="ENDPOINT",
                        help="Zenoh: accept peers here, e.g. tcp/0.0.0.0:7447 (repeatable; default nowhere)")
    parser.add_argument("--scout", action="store_true", help="Zenoh: find peers by multicast scouting")
    parser.add_argument("--username", help="MQTT: the user to log in as")
    parser.add_argument("--password-file", metavar="FILE",
                        help=f"MQTT: read the password from FILE's first line (or set {PASSWORD_VARIABLE})")
    parser.add_argument("--tls-ca", metavar="FILE", help="TLS: the CA that signs the other side's certificate")
    parser.add_argument("--tls-cert", metavar="FILE", help="TLS: this side's certificate")
    parser.add_argument("--tls-key", metavar="FILE", help="TLS: this side's private key")
    parser.add_argument("--streams", type=stream_list, metavar="IDS", help="forward only these streams, e.g. 1,4")
    parser.add_argument("--rate-limit", type=positive_float, metavar="N",
                        help="forward at most N frames a second per stream (the rest are counted as limited)")
    parser.add_argument("--batch", action="store_true",
                        help="publish many frames' line bytes as one message on PREFIX/batch")
    parser.add_argument("--queue-depth", type=positive_int, default=4096, metavar="N",
                        help="frames a stream may queue for the network before its oldest is dropped (default 4096)")
    parser.add_argument("--seconds", type=positive_float, metavar="S", help="stop after S seconds")
    add_shared_option(parser)
    parser.set_defaults(run=run)


def _tls(args: argparse.Namespace) -> Tls | None:
    if args.tls_ca is None:
        if args.tls_cert or args.tls_key:
            raise UsageError("--tls-cert and --tls-key need --tls-ca")
        return None
    try:
        return Tls(args.tls_ca, args.tls_cert, args.tls_key)
    except ValueError as error:
        raise UsageError(str(error)) from None


def _mqtt_options(args: argparse.Namespace, tls: Tls | None) -> MqttOptions:
    host, _, port = str(args.mqtt).rpartition(":") if ":" in args.mqtt else (args.mqtt, "", "")
    if port and not port.isdigit():
        raise UsageError(f"malformed --mqtt {args.mqtt!r}: expected HOST or HOST:PORT")
    password = os.environ.get(PASSWORD_VARIABLE)
    path = args.password_file or os.environ.get(PASSWORD_FILE_VARIABLE)
    try:
        if path:
            password = read_password_file(path)
        return MqttOptions(host, int(port) if port else None, args.username, password, tls)
    except ValueError as error:
        raise UsageError(str(error)) from None


def _check_engine_options(args: argparse.Namespace) -> None:
    if args.mqtt is not None and (args.connect or args.listen or args.scout):
        raise UsageError("--connect, --listen and --scout are Zenoh's: use them with --zenoh")
    if args.zenoh and (args.username or args.password_file):
        raise UsageError("--username and --password-file are MQTT's: use them with --mqtt")


def run(args: argparse.Namespace) -> int:
    """Bridges the device named on the command line until Ctrl-C or --seconds; returns the exit status."""
    path: str = args.path
    _check_engine_options(args)
    tls = _tls(args)
    zenoh = ZenohOptions(tuple(args.connect), tuple(args.listen), args.scout, tls) if args.zenoh else None
    mqtt = _mqtt_options(args, tls) if args.mqtt is not None else None
    prefix = args.prefix or default_prefix(path)
    check_device(path)
    with stop_on_signals() as stop, Link(path, exclusive=not args.shared) as link:
        try:
            bridge = Bridge(link, prefix, zenoh=zenoh, mqtt=mqtt, streams=args.streams, rate_limit=args.rate_limit,
                            batch=args.batch, queue_depth=args.queue_depth)
        except BridgeError as error:
            raise CommandError(str(error)) from None
        with bridge:
            logger.warning("bridge: %s on %s under %s", path, "Zenoh" if zenoh else "MQTT", prefix)
            stop.wait(args.seconds)
            stats = bridge.stats()
    print(f"bridge: published {stats['published']} frames, dropped {stats['dropped']}, limited {stats['limited']}; "
          f"sent {stats['tx_frames']} from tx, {stats['commands']} commands ({stats['commands_failed']} failed)")
    return 0
