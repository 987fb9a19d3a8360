"""``creader ports``: list likely serial devices, what identifies them, and the USB gadget's state."""

from __future__ import annotations

import argparse
from pathlib import Path

from .._ports import gadget_controllers, ports


def register(subparsers: argparse._SubParsersAction[argparse.ArgumentParser],
             common: argparse.ArgumentParser) -> None:
    """Adds the ``ports`` command."""
    parser = subparsers.add_parser(
        "ports", parents=[common], help="list likely serial devices",
        description="List serial devices a link may use (/dev/ttyGS*, /dev/ttyACM*, /dev/ttyUSB*), "
                    "each with what identifies it: the USB selector usb:VID:PID:SERIAL, the "
                    "manufacturer and product, the /dev/serial/by-id link, and for the device "
                    "side of a USB gadget its controller's state.")
    # Where /dev and /sys are: tests point these at a fake tree.
    parser.add_argument("--dev-root", type=Path, default=Path("/dev"), help=argparse.SUPPRESS)
    parser.add_argument("--sys-root", type=Path, default=Path("/sys"), help=argparse.SUPPRESS)
    parser.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    """Prints the devices and gadget states; finding none is not a failure."""
    found = ports(args.dev_root, args.sys_root)
    for line in [port.describe() for port in found] or [f"no serial devices found under {args.dev_root}"]:
        print(line)
    for name, state in gadget_controllers(args.sys_root):
        print(f"gadget {name}: {state}")
    return 0
