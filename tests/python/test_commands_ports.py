"""`creader ports` against a fake /dev and /sys."""

import json
import os
import subprocess
import sys

import creader
from creader import _native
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


def uart_tty(sysfs, name, parent_path, uart_type):
    """A tty of the serial core on a platform device, with the port type the
    driver reports ("0": no UART there, as for the 8250 driver's placeholders)."""
    parent = sysfs / "devices" / parent_path
    tty = parent / "tty" / name
    tty.mkdir(parents=True)
    (tty / "device").symlink_to(os.path.relpath(parent, tty))
    (tty / "type").write_text(uart_type + "\n")
    (sysfs / "class" / "tty").mkdir(parents=True, exist_ok=True)
    (sysfs / "class" / "tty" / name).symlink_to(os.path.relpath(tty, sysfs / "class" / "tty"))


def class_only_tty(sysfs, name):
    """A tty with no parent device: a virtual console, or a gadget's serial port."""
    (sysfs / "devices" / "virtual" / "tty" / name).mkdir(parents=True)
    (sysfs / "class" / "tty").mkdir(parents=True, exist_ok=True)
    (sysfs / "class" / "tty" / name).symlink_to(os.path.relpath(sysfs / "devices" / "virtual" / "tty" / name,
                                                                sysfs / "class" / "tty"))


def fake_tree(root, serial="W123"):
    dev, sysfs = root / "dev", root / "sys"
    for name in ("ttyACM0", "ttyUSB1", "ttyGS0", "ttyS0", "ttyS1", "ttyS2", "ttyS10", "ttyAMA0", "ttyTHS1", "tty0",
                 "null"):
        (dev / name).parent.mkdir(parents=True, exist_ok=True)
        (dev / name).touch()
    (dev / "serial" / "by-id").mkdir(parents=True)
    (dev / "serial" / "by-id" / "usb-Acme_Widget-if00").symlink_to("../../ttyACM0")
    usb_tty(sysfs, "ttyACM0", "pci0000:00/usb1/1-1", "1-1:1.0",
            {"idVendor": "1d6b", "idProduct": "0104", "serial": serial, "manufacturer": "Acme", "product": "Widget"})
    usb_tty(sysfs, "ttyUSB1", "pci0000:00/usb1/1-2", "1-2:1.0", {"idVendor": "0403", "idProduct": "6001"},
            port_dir="ttyUSB1")
    for name, uart_type in (("ttyS0", "4"), ("ttyS1", "0"), ("ttyS2", "4"), ("ttyS10", "4")):
        uart_tty(sysfs, name, "platform/serial8250", uart_type)
    uart_tty(sysfs, "ttyAMA0", "platform/fe201000.serial", "84")
    uart_tty(sysfs, "ttyTHS1", "platform/3100000.serial", "88")
    uart_tty(sysfs, "ttyTHS2", "platform/3110000.serial", "88")  # no node under /dev: not listed
    class_only_tty(sysfs, "ttyGS0")
    class_only_tty(sysfs, "tty0")
    (sysfs / "class" / "udc" / "dummy_udc.0").mkdir(parents=True)  # lists no state: skipped
    (sysfs / "class" / "udc" / "fe980000.usb").mkdir()
    (sysfs / "class" / "udc" / "fe980000.usb" / "state").write_text("configured\n")
    (sysfs / "class" / "android_usb" / "android0").mkdir(parents=True)
    (sysfs / "class" / "android_usb" / "android0" / "state").write_text("CONFIGURED\n")
    return dev, sysfs


def ports_command(dev, sysfs, *args):
    return subprocess.run(
        [sys.executable, "-m", "creader", "ports", "--dev-root", str(dev), "--sys-root", str(sysfs), *args],
        capture_output=True, text=True, timeout=GENEROUS)


def test_lists_every_serial_port_with_links_and_gadget_states(tmp_path):
    dev, sysfs = fake_tree(tmp_path.resolve())
    result = ports_command(dev, sysfs)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    assert result.stdout.splitlines() == [
        f"{dev}/ttyACM0  usb:1d6b:0104:W123  'Acme Widget'  {dev}/serial/by-id/usb-Acme_Widget-if00",
        f"{dev}/ttyAMA0",
        f"{dev}/ttyGS0  gadget udc fe980000.usb: configured",
        f"{dev}/ttyS0",
        f"{dev}/ttyS2",
        f"{dev}/ttyS10",
        f"{dev}/ttyTHS1",
        f"{dev}/ttyUSB1  usb:0403:6001",
        "gadget udc fe980000.usb: configured",
        "gadget android_usb android0: CONFIGURED",
    ]


def test_ports_say_what_identifies_each_device(tmp_path):
    dev, sysfs = fake_tree(tmp_path.resolve())
    acm, ama, gs, *uarts, usb = creader.ports(dev, sysfs)
    assert acm == creader.Port(path=f"{dev}/ttyACM0", by_id=f"{dev}/serial/by-id/usb-Acme_Widget-if00",
                               vid=0x1D6B, pid=0x0104, serial_number="W123", manufacturer="Acme", product="Widget")
    assert acm.selector == "usb:1d6b:0104:W123"
    assert (gs.gadget_controller, gs.gadget_state, gs.selector) == ("udc fe980000.usb", "configured", None)
    assert (usb.vid, usb.pid, usb.serial_number, usb.selector) == (0x0403, 0x6001, None, "usb:0403:6001")
    assert [port.path for port in (ama, *uarts)] == [f"{dev}/{name}" for name in ("ttyAMA0", "ttyS0", "ttyS2",
                                                                                  "ttyS10", "ttyTHS1")]
    assert all(port.selector is None for port in (ama, *uarts))


# Serial numbers as a device's string descriptor may pad them; the kernel
# writes them to sysfs as they are, with a newline.
PADDED_SERIALS = ["A1B2 ", " A1B2", "\tA1B2  ", "A1B2\r"]


def test_a_padded_serial_number_is_listed_and_found_by_one_rule(tmp_path):
    for index, serial in enumerate(PADDED_SERIALS):
        dev, sysfs = fake_tree(tmp_path.resolve() / str(index), serial=serial)
        assert (sysfs / "devices" / "pci0000:00/usb1/1-1" / "serial").read_bytes() == (serial + "\n").encode()
        acm = creader.ports(dev, sysfs)[0]
        assert acm.selector == "usb:1d6b:0104:A1B2", repr(serial)
        assert _native.locate(acm.selector, sys_root=str(sysfs), dev_root=str(dev)) == f"{dev}/ttyACM0", repr(serial)


def test_json_gives_one_object_per_port_and_a_pattern_filters(tmp_path):
    dev, sysfs = fake_tree(tmp_path.resolve())
    result = ports_command(dev, sysfs, "--json")
    assert result.returncode == 0, result.stderr
    objects = [json.loads(line) for line in result.stdout.splitlines()]
    assert [port["path"] for port in objects] == [port.path for port in creader.ports(dev, sysfs)]
    assert objects[0] == {
        "path": f"{dev}/ttyACM0", "by_id": f"{dev}/serial/by-id/usb-Acme_Widget-if00", "vid": 0x1D6B,
        "pid": 0x0104, "serial_number": "W123", "manufacturer": "Acme", "product": "Widget",
        "gadget_controller": None, "gadget_state": None, "selector": "usb:1d6b:0104:W123"}

    cases = [  # arguments, then the first word of each line printed (the path of each object)
        (["ttys\\d"], [f"{dev}/ttyS0", f"{dev}/ttyS2", f"{dev}/ttyS10"]),
        (["acme", "--json"], [f"{dev}/ttyACM0"]),
        (["0403:"], [f"{dev}/ttyUSB1"]),
        (["configured"], [f"{dev}/ttyGS0", "gadget", "gadget"]),
    ]
    for args, expected in cases:
        result = ports_command(dev, sysfs, *args)
        assert result.returncode == 0, result.stderr
        lines = result.stdout.splitlines()
        firsts = [json.loads(line)["path"] for line in lines] if "--json" in args else [line.split()[0] for line in lines]
        assert firsts == expected, args


def test_a_pattern_that_is_no_regular_expression_is_a_usage_error(tmp_path):
    dev, sysfs = fake_tree(tmp_path.resolve())
    result = ports_command(dev, sysfs, "tty[")
    assert result.returncode == 2 and "not a regular expression" in result.stderr
    assert result.stdout == ""


def test_nothing_found_is_said_on_stderr_and_not_a_failure(tmp_path, capsys):
    (tmp_path / "dev").mkdir()
    (tmp_path / "sys").mkdir()
    assert main(["ports", "--dev-root", str(tmp_path / "dev"), "--sys-root", str(tmp_path / "sys")]) == 0
    out, err = capsys.readouterr()
    assert out == ""
    assert err == f"creader ports: no serial devices found under {tmp_path / 'dev'}\n"
    dev, sysfs = fake_tree(tmp_path / "tree")
    assert main(["ports", "nothing-like-it", "--dev-root", str(dev), "--sys-root", str(sysfs)]) == 0
    out, err = capsys.readouterr()
    assert out == ""
    assert err == f"creader ports: no serial devices found under {dev} matching 'nothing-like-it'\n"
