"""The `creader` command line as a whole: help, usage errors and expected failures."""

import os
import subprocess
import sys
from importlib import metadata

import pytest

import creader._diagnostics
from creader.__main__ import main
from creader.commands import build_parser

GENEROUS = 10.0  # seconds: a bound on waits, never a speed requirement
COMMANDS = ["decode", "listen", "send", "watch", "ports", "demo"]


@pytest.mark.parametrize("command", COMMANDS)
def test_every_command_has_help(capsys, command):
    with pytest.raises(SystemExit) as exit_:
        main([command, "--help"])
    assert exit_.value.code == 0
    out = capsys.readouterr().out
    assert out.startswith(f"usage: creader {command} ") and "--verbose" in out


@pytest.mark.parametrize("args", [
    [],
    ["bogus"],
    ["decode"],
    ["decode", "capture.bin", "--chunk-size", "0"],
    ["decode", "capture.bin", "--bogus"],
    ["listen", "/dev/null", "--count", "-1"],
    ["send", "/dev/null", "x", "--stream", "4294967296"],
    ["send", "/dev/null", "x", "--rate", "0"],
    ["demo", "--seconds", "soon"],
    ["watch", "run.mcap", "--speed", "0"],
    ["ports", "-v", "-q"],
    ["-v", "-q", "ports"],
])
def test_bad_usage_exits_2(capsys, args):
    with pytest.raises(SystemExit) as exit_:
        main(args)
    assert exit_.value.code == 2
    assert "usage: creader" in capsys.readouterr().err


@pytest.mark.parametrize("args, verbose, quiet", [
    (["-v", "ports"], 1, False),
    (["-vv", "ports"], 2, False),
    (["--quiet", "ports"], 0, True),
    (["ports", "-v"], 1, False),
    (["ports"], 0, False),
])
def test_global_options_stand_before_or_after_the_command(args, verbose, quiet):
    parsed = build_parser().parse_args(args)
    assert (parsed.verbose, parsed.quiet) == (verbose, quiet)


def test_version(capsys):
    with pytest.raises(SystemExit) as exit_:
        main(["--version"])
    assert exit_.value.code == 0
    assert capsys.readouterr().out == f"creader {metadata.version('zentha-creader')}\n"


@pytest.mark.parametrize("args, message", [
    (["send", "/dev/null"], "give either PAYLOAD arguments (or -) or --file"),
    (["send", "/dev/null", "x", "--file", "f"], "give either PAYLOAD arguments (or -) or --file"),
    (["send", "/dev/null", "-", "x"], "- (standard input) cannot be combined with other payloads or --count"),
    (["send", "/dev/null", "-", "--count", "2"], "- (standard input) cannot be combined with other payloads or --count"),
    (["send", "usb:1d6b", "x"], "a USB device is named usb:VID:PID or usb:VID:PID:SERIAL, ids in hex, not 'usb:1d6b'"),
])
def test_send_arguments_that_cannot_work_exit_2(capsys, args, message):
    # Earlier tests' links may still have summaries of suppressed lines on
    # their way to logging: let them land before this command's own output.
    creader._diagnostics.flush(GENEROUS)
    capsys.readouterr()
    assert main(args) == 2
    assert capsys.readouterr().err == f"creader send: error: {message}\n"


@pytest.mark.parametrize("args, message", [
    (["decode", "{tmp}/missing.bin"], "creader decode: {tmp}/missing.bin: No such file or directory"),
    (["decode", "{tmp}"], "creader decode: {tmp}: Is a directory"),
    (["send", "{tmp}/ttyGS9", "x"], "creader send: {tmp}/ttyGS9: no such device"),
    (["send", "usb:dead:beef:NONE", "x"], "creader send: usb:dead:beef:NONE: no such device"),
    (["send", "{tmp}/file", "x"], "creader send: {tmp}/file: is a regular file, not a serial device"),
    (["send", "{tmp}/fifo", "x"], "creader send: {tmp}/fifo: is a FIFO, not a serial device"),
    (["send", "/dev/null", "x"], "creader send: /dev/null: is not a terminal, so not a serial device"),
    (["send", "/dev/null", "--file", "{tmp}/missing.bin"], "creader send: {tmp}/missing.bin: No such file or directory"),
    (["listen", "{tmp}", "--seconds", "1"], "creader listen: {tmp}: is a directory, not a serial device"),
    (["listen", "{pty}", "--save", "{tmp}/no/such/dir/saved.bin"],
     "creader listen: {tmp}/no/such/dir/saved.bin: No such file or directory"),
])
def test_expected_failures_are_one_line_and_exit_1(tmp_path, args, message):
    (tmp_path / "file").write_bytes(b"")
    os.mkfifo(tmp_path / "fifo")
    main, terminal = os.openpty()  # a device the link would take
    try:
        result = subprocess.run([sys.executable, "-m", "creader",
                                 *(arg.format(tmp=tmp_path, pty=os.ttyname(terminal)) for arg in args)],
                                capture_output=True, text=True, timeout=GENEROUS)
    finally:
        os.close(main)
        os.close(terminal)
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr == message.format(tmp=tmp_path) + "\n"


def test_a_usage_error_in_a_real_process_exits_2():
    result = subprocess.run([sys.executable, "-m", "creader", "decode"], capture_output=True, text=True,
                            timeout=GENEROUS)
    assert result.returncode == 2
    assert "the following arguments are required: FILE|-" in result.stderr
