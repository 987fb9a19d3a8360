"""``creader ports``: list likely serial devices and the USB gadget's state."""

from __future__ import annotations

import argparse
import os
from pathlib import Path

# Gadget serial ports (the device side of CDC-ACM), host-side CDC-ACM, USB-serial adapters.
DEVICE_PATTERNS = ("ttyGS*", "ttyACM*", "ttyUSB*")


def register(subparsers: argparse._SubParsersAction[argparse.ArgumentParser],
             common: argparse.ArgumentParser) -> None:
    """Adds the ``ports`` command."""
    parser = subparsers.add_parser(
        "ports", parents=[common], help="list likely serial devices",
        description="List serial devices a link may use (/dev/ttyGS*, /dev/ttyACM*, /dev/ttyUSB*, "
                    "and /dev/serial/by-id/* with their targets), and the state of the USB "
                    "device controller when the board is a USB gadget.")
    # Where /dev and /sys are: tests point these at a fake tree.
    parser.add_argument("--dev-root", type=Path, default=Path("/dev"), help=argparse.SUPPRESS)
    parser.add_argument("--sys-root", type=Path, default=Path("/sys"), help=argparse.SUPPRESS)
    parser.set_defaults(run=run)


def serial_devices(dev: Path) -> list[str]:
    """One line per likely serial device under ``dev``; by-id links show their targets."""
    devices = sorted(str(path) for pattern in DEVICE_PATTERNS for path in dev.glob(pattern))
    by_id = dev / "serial" / "by-id"
    links = sorted(by_id.iterdir()) if by_id.is_dir() else []
    return devices + [f"{link} -> {os.path.realpath(link)}" for link in links]


def gadget_states(sys_root: Path) -> list[str]:
    """One line per USB device controller (or legacy android_usb gadget) with its state."""
    udc = sys_root / "class" / "udc"
    controllers = sorted(udc.iterdir()) if udc.is_dir() else []
    candidates = [(f"udc {path.name}", path / "state") for path in controllers]
    candidates.append(("android_usb android0", sys_root / "class" / "android_usb" / "android0" / "state"))
    lines = []
    for name, state_file in candidates:
        try:
            state = state_file.read_text().strip()
        except FileNotFoundError:
            continue
        except OSError as error:
            state = f"unknown ({error.strerror})"
        lines.append(f"gadget {name}: {state}")
    return lines


def run(args: argparse.Namespace) -> int:
    """Prints the devices and gadget states; finding none is not a failure."""
    devices = serial_devices(args.dev_root)
    for line in devices or [f"no serial devices found under {args.dev_root}"]:
        print(line)
    for line in gadget_states(args.sys_root):
        print(line)
    return 0
