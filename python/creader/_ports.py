"""The serial ports of this machine, with what identifies each of them.

A host's USB serial devices are renumbered as they come and go (ttyACM0
becomes ttyACM1), so a port is also named by what stays the same: its USB
vendor and product ids and serial number, and udev's ``/dev/serial/by-id``
link. On the device side of a USB gadget, the controller's state says whether
a host has configured it.
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from pathlib import Path

# Gadget serial ports (the device side of CDC-ACM), host-side CDC-ACM, USB-serial adapters.
DEVICE_PATTERNS = ("ttyGS*", "ttyACM*", "ttyUSB*")


@dataclass(frozen=True)
class Port:
    """One serial device; the USB fields are None where the system does not say."""

    path: str
    """The device node, e.g. ``/dev/ttyACM0``."""
    by_id: str | None = None
    """udev's stable ``/dev/serial/by-id/...`` link to it."""
    vid: int | None = None
    """USB vendor id."""
    pid: int | None = None
    """USB product id."""
    serial_number: str | None = None
    manufacturer: str | None = None
    product: str | None = None
    gadget_controller: str | None = None
    """For the device side of a USB gadget (``ttyGS*``): the device controller."""
    gadget_state: str | None = None
    """That controller's state (``configured`` once a host has set the gadget up)."""

    @property
    def selector(self) -> str | None:
        """``usb:VID:PID:SERIAL`` (hex ids), naming the device whatever its number; None without USB ids."""
        if self.vid is None or self.pid is None:
            return None
        name = f"usb:{self.vid:04x}:{self.pid:04x}"
        return f"{name}:{self.serial_number}" if self.serial_number else name

    def describe(self) -> str:
        """One line for people: the path, then what identifies the port."""
        parts = [self.path]
        if self.selector:
            parts.append(self.selector)
        label = " ".join(text for text in (self.manufacturer, self.product) if text)
        if label:
            parts.append(repr(label))
        if self.by_id:
            parts.append(self.by_id)
        if self.gadget_controller:
            parts.append(f"gadget {self.gadget_controller}: {self.gadget_state or 'unknown'}")
        return "  ".join(parts)


def ports(dev_root: str | os.PathLike[str] = "/dev", sys_root: str | os.PathLike[str] = "/sys") -> list[Port]:
    """Every likely serial device under ``dev_root``, sorted by path, described from ``sys_root``."""
    dev, sysfs = Path(dev_root), Path(sys_root)
    by_id = _by_id_links(dev)
    controllers = gadget_controllers(sysfs)
    found = []
    for node in sorted(path for pattern in DEVICE_PATTERNS for path in dev.glob(pattern)):
        usb = _usb_device_of(sysfs / "class" / "tty" / node.name)
        controller, state = (None, None)
        if node.name.startswith("ttyGS") and controllers:
            controller, state = controllers[0]
        found.append(Port(
            path=str(node),
            by_id=by_id.get(os.path.realpath(node)),
            vid=_hex(usb, "idVendor"),
            pid=_hex(usb, "idProduct"),
            serial_number=_text(usb, "serial"),
            manufacturer=_text(usb, "manufacturer"),
            product=_text(usb, "product"),
            gadget_controller=controller,
            gadget_state=state,
        ))
    return found


def gadget_controllers(sys_root: str | os.PathLike[str] = "/sys") -> list[tuple[str, str]]:
    """(name, state) of each USB device controller, or of the legacy android_usb gadget."""
    sysfs = Path(sys_root)
    udc = sysfs / "class" / "udc"
    candidates = [(f"udc {path.name}", path / "state") for path in sorted(udc.iterdir())] if udc.is_dir() else []
    candidates.append(("android_usb android0", sysfs / "class" / "android_usb" / "android0" / "state"))
    states = []
    for name, state_file in candidates:
        try:
            state = state_file.read_text().strip()
        except FileNotFoundError:
            continue
        except OSError as error:
            state = f"unknown ({error.strerror})"
        states.append((name, state))
    return states


def _by_id_links(dev: Path) -> dict[str, str]:
    by_id = dev / "serial" / "by-id"
    if not by_id.is_dir():
        return {}
    return {os.path.realpath(link): str(link) for link in sorted(by_id.iterdir())}


def _usb_device_of(tty_class_entry: Path) -> Path | None:
    """The USB device (the directory with idVendor) a tty hangs off, found by walking up from it."""
    device = tty_class_entry / "device"
    if not device.exists():
        return None
    here = Path(os.path.realpath(device))
    for directory in (here, *here.parents):
        if (directory / "idVendor").is_file():
            return directory
    return None


def _text(usb: Path | None, name: str) -> str | None:
    if usb is None:
        return None
    try:
        return (usb / name).read_text().strip() or None
    except OSError:
        return None


def _hex(usb: Path | None, name: str) -> int | None:
    text = _text(usb, name)
    try:
        return int(text, 16) if text else None
    except ValueError:
        return None
