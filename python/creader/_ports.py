"""The serial ports of this machine, with what identifies each of them.

A host's USB serial devices are renumbered as they come and go (ttyACM0
becomes ttyACM1), so a port is also named by what stays the same: its USB
vendor and product ids and serial number, and udev's ``/dev/serial/by-id``
link. On the device side of a USB gadget, the controller's state says whether
a host has configured it.
"""

from __future__ import annotations

import os
import re
from dataclasses import dataclass
from pathlib import Path

# What the kernel's serial core writes as a port's type when no UART is
# there: the 8250 driver registers ttyS0-3 whether or not the ports exist.
NO_UART_TYPE = "0"
# The device side of a USB gadget's serial function: its ttys have no parent
# device in sysfs, unlike every hardware port.
GADGET_PREFIX = "ttyGS"
# USB string descriptors often carry padding ("A1B2 \n" in sysfs); the native
# lookup of a usb:VID:PID:SERIAL selector trims exactly these characters too.
PADDING = " \t\n\v\f\r"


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
    """Every serial port the system has, in natural order of name, described from ``sys_root``.

    As pyserial's ``list_ports`` does, a port is a tty that sysfs shows on a
    device (a UART: ttyS, ttyAMA, ttyTHS, ...; a USB one: ttyACM, ttyUSB,
    ...) or a USB gadget's serial port (ttyGS), and has a node under
    ``dev_root``. Ports the serial core says are not there (the 8250
    driver's placeholders ttyS0-3) are left out, as are terminals that are
    no port: virtual consoles, pseudo-terminals.
    """
    dev, sysfs = Path(dev_root), Path(sys_root)
    tty_class = sysfs / "class" / "tty"
    if not tty_class.is_dir():
        return []
    by_id = _by_id_links(dev)
    controllers = gadget_controllers(sysfs)
    found = []
    for entry in sorted(tty_class.iterdir(), key=lambda entry: _natural(entry.name)):
        node = dev / entry.name
        if not _is_serial_port(entry) or not os.path.lexists(node):
            continue
        usb = _usb_device_of(entry)
        controller, state = (None, None)
        if entry.name.startswith(GADGET_PREFIX) and controllers:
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


def _is_serial_port(tty_class_entry: Path) -> bool:
    if tty_class_entry.name.startswith(GADGET_PREFIX):
        return True
    return (tty_class_entry / "device").exists() and _text(tty_class_entry, "type") != NO_UART_TYPE


def _natural(name: str) -> tuple[str, int]:
    """Sorts ttyS2 before ttyS10."""
    match = re.fullmatch(r"(.*?)(\d*)", name)
    assert match is not None  # the pattern matches any name
    prefix, number = match.groups()
    return prefix, int(number) if number else -1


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


def _text(directory: Path | None, name: str) -> str | None:
    """A sysfs attribute without its padding; None when it is absent or empty."""
    if directory is None:
        return None
    try:
        return (directory / name).read_text(errors="replace").strip(PADDING) or None
    except OSError:
        return None


def _hex(usb: Path | None, name: str) -> int | None:
    text = _text(usb, name)
    try:
        return int(text, 16) if text else None
    except ValueError:
        return None
