"""`creader ports` against a fake /dev and /sys."""

import os
import subprocess
import sys

import creader
from creader.__main__ import main

GENEROUS = 10.0  # seconds: a bound on waits, never a speed requirement


def usb_tty(sysfs, name, usb_path, interface, attributes, port_dir=None):
    """A tty under a USB device as the kernel lays it out: the device's
    attributes, an interface below it (and for usb-serial a port below that),
    and /sys/class/tty/NAME linking into it."""
    device = sysfs / "devices" / usb_path
    device.mkdir(parents=True, exist_ok=True)
    for key, value in attributes.items():
        (device / key).write_text(value + "\n")
    parent = device / interface
    if port_dir:
        parent = parent / port_dir
    tty = parent / "tty" / name
    tty.mkdir(parents=True)
    (tty / "device").symlink_to(os.path.relpath(parent, tty))
    (sysfs / "class" / "tty").mkdir(parents=True, exist_ok=True)
    (sysfs / "class" / "tty" / name).symlink_to(os.path.relpath(tty, sysfs / "class" / "tty"))


def fake_tree(root):
    dev, sysfs = root / "dev", root / "sys"
    for name in ("ttyACM0", "ttyUSB1", "ttyGS0", "ttyS0", "null"):
        (dev / name).parent.mkdir(parents=True, exist_ok=True)
        (dev / name).touch()
    (dev / "serial" / "by-id").mkdir(parents=True)
    (dev / "serial" / "by-id" / "usb-Acme_Widget-if00").symlink_to("../../ttyACM0")
    usb_tty(sysfs, "ttyACM0", "pci0000:00/usb1/1-1", "1-1:1.0",
            {"idVendor": "1d6b", "idProduct": "0104", "serial": "W123", "manufacturer": "Acme", "product": "Widget"})
    usb_tty(sysfs, "ttyUSB1", "pci0000:00/usb1/1-2", "1-2:1.0", {"idVendor": "0403", "idProduct": "6001"},
            port_dir="ttyUSB1")
    (sysfs / "class" / "udc" / "dummy_udc.0").mkdir(parents=True)  # lists no state: skipped
    (sysfs / "class" / "udc" / "fe980000.usb").mkdir()
    (sysfs / "class" / "udc" / "fe980000.usb" / "state").write_text("configured\n")
    (sysfs / "class" / "android_usb" / "android0").mkdir(parents=True)
    (sysfs / "class" / "android_usb" / "android0" / "state").write_text("CONFIGURED\n")
    return dev, sysfs


def test_lists_devices_links_and_gadget_states(tmp_path):
    dev, sysfs = fake_tree(tmp_path.resolve())
    result = subprocess.run(
        [sys.executable, "-m", "creader", "ports", "--dev-root", str(dev), "--sys-root", str(sysfs)],
        capture_output=True, text=True, timeout=GENEROUS)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        f"{dev}/ttyACM0  usb:1d6b:0104:W123  'Acme Widget'  {dev}/serial/by-id/usb-Acme_Widget-if00",
        f"{dev}/ttyGS0  gadget udc fe980000.usb: configured",
        f"{dev}/ttyUSB1  usb:0403:6001",
        "gadget udc fe980000.usb: configured",
        "gadget android_usb android0: CONFIGURED",
    ]


def test_ports_say_what_identifies_each_device(tmp_path):
    dev, sysfs = fake_tree(tmp_path.resolve())
    acm, gs, usb = creader.ports(dev, sysfs)
    assert acm == creader.Port(path=f"{dev}/ttyACM0", by_id=f"{dev}/serial/by-id/usb-Acme_Widget-if00",
                               vid=0x1D6B, pid=0x0104, serial_number="W123", manufacturer="Acme", product="Widget")
    assert acm.selector == "usb:1d6b:0104:W123"
    assert (gs.gadget_controller, gs.gadget_state, gs.selector) == ("udc fe980000.usb", "configured", None)
    assert (usb.vid, usb.pid, usb.serial_number, usb.selector) == (0x0403, 0x6001, None, "usb:0403:6001")


def test_nothing_found_is_said_and_not_a_failure(tmp_path, capsys):
    (tmp_path / "dev").mkdir()
    (tmp_path / "sys").mkdir()
    assert main(["ports", "--dev-root", str(tmp_path / "dev"), "--sys-root", str(tmp_path / "sys")]) == 0
    assert capsys.readouterr().out == f"no serial devices found under {tmp_path / 'dev'}\n"
