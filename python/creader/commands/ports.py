"""``creader ports``: list the serial ports, what identifies them, and the USB gadget's state."""

from __future__ import annotations

import argparse
import dataclasses
import json
import re
import sys
from pathlib import Path

from .._ports import Port, gadget_controllers, ports


def register(subparsers: argparse._SubParsersAction[argparse.ArgumentParser],
             common: argparse.ArgumentParser) -> None:
    """Adds the ``ports`` command."""
    parser = subparsers.add_parser(
        "ports", parents=[common], help="list the serial ports",
        description="List the serial ports a link may use, as pyserial's list_ports does: UARTs "
                    "(ttyS, ttyAMA, ttyTHS, ...), USB ones (ttyACM, ttyUSB, ...) and the device side "
                    "of a USB gadget (ttyGS), each with what identifies it: the USB selector "
                    "usb:VID:PID:SERIAL, the manufacturer and product, the /dev/serial/by-id link, and "
                    "for a gadget its controller's state. Finding none is said on standard error and "
                    "is not a failure.")
    parser.add_argument("pattern", nargs="?", type=_pattern, metavar="REGEX",
                        help="only the ports whose line matches REGEX, case-insensitively "
                             "(e.g. ttyACM, 1d6b, Acme)")
    parser.add_argument("--json", action="store_true",
                        help="one JSON object per port: path, by_id, vid, pid, serial_number, "
                             "manufacturer, product, gadget_controller, gadget_state, selector "
                             "(null where unknown; vid and pid as numbers)")
    # Where /dev and /sys are: tests point these at a fake tree.
    parser.add_argument("--dev-root", type=Path, default=Path("/dev"), help=argparse.SUPPRESS)
    parser.add_argument("--sys-root", type=Path, default=Path("/sys"), help=argparse.SUPPRESS)
    parser.set_defaults(run=run)


def _pattern(text: str) -> re.Pattern[str]:
    try:
        return re.compile(text, re.IGNORECASE)
    except re.error as error:
        raise argparse.ArgumentTypeError(f"not a regular expression: {error}") from None


def port_json(port: Port) -> str:
    """One JSON object: the port's fields and its selector."""
    return json.dumps({**dataclasses.asdict(port), "selector": port.selector})


def run(args: argparse.Namespace) -> int:
    """Prints the ports and, as text, the gadget controllers' states."""
    pattern: re.Pattern[str] | None = args.pattern
    found = [port for port in ports(args.dev_root, args.sys_root)
             if pattern is None or pattern.search(port.describe())]
    lines = [port_json(port) if args.json else port.describe() for port in found]
    if not args.json:
        lines += [line for line in (f"gadget {name}: {state}" for name, state in gadget_controllers(args.sys_root))
                  if pattern is None or pattern.search(line)]
    for line in lines:
        print(line)
    if not found:
        matching = "" if pattern is None else f" matching {pattern.pattern!r}"
        print(f"creader ports: no serial devices found under {args.dev_root}{matching}", file=sys.stderr)
    return 0
