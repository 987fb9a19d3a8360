"""`creader ports` against a fake /dev and /sys."""

import subprocess
import sys

from creader.__main__ import main

GENEROUS = 10.0  # seconds: a bound on waits, never a speed requirement


def fake_tree(root):
    dev, sysfs = root / "dev", root / "sys"
    for name in ("ttyACM0", "ttyUSB1", "ttyGS0", "ttyS0", "null"):
        (dev / name).parent.mkdir(parents=True, exist_ok=True)
        (dev / name).touch()
    (dev / "serial" / "by-id").mkdir(parents=True)
    (dev / "serial" / "by-id" / "usb-Acme_Widget-if00").symlink_to("../../ttyACM0")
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
        f"{dev}/ttyACM0",
        f"{dev}/ttyGS0",
        f"{dev}/ttyUSB1",
        f"{dev}/serial/by-id/usb-Acme_Widget-if00 -> {dev}/ttyACM0",
        "gadget udc fe980000.usb: configured",
        "gadget android_usb android0: CONFIGURED",
    ]


def test_nothing_found_is_said_and_not_a_failure(tmp_path, capsys):
    (tmp_path / "dev").mkdir()
    (tmp_path / "sys").mkdir()
    assert main(["ports", "--dev-root", str(tmp_path / "dev"), "--sys-root", str(tmp_path / "sys")]) == 0
    assert capsys.readouterr().out == f"no serial devices found under {tmp_path / 'dev'}\n"
