"""The ``creader`` command line: one module per command, each with ``register`` and ``run``."""

from __future__ import annotations

import argparse
from collections.abc import Sequence
from . import bridge, decode, demo, listen, ports, record, recover, replay, send, watch, wireshark
from ._common import package_version

COMMANDS = (decode, listen, record, send, replay, recover, watch, ports, demo, wireshark, bridge)


class IntermixedParser(argparse.ArgumentParser):
    """A command's parser: positionals and options in any order (``send PATH a --rate 5 b``).

    Plain argparse gives a list positional (``nargs="*"``) only the values
    before the first option and rejects the rest.
    """

    _intermixing = False

    # The supertype's overloads only add namespace subclasses, which no command passes.
    def parse_known_args(  # type: ignore[override]
        self, args: Sequence[str] | None = None, namespace: argparse.Namespace | None = None
    ) -> tuple[argparse.Namespace, list[str]]:
        """Parses like ``parse_known_intermixed_args``, which itself calls this method."""
        if self._intermixing:
            return super().parse_known_args(args, namespace)
        self._intermixing = True
        try:
            return self.parse_known_intermixed_args(args, namespace)
        finally:
            self._intermixing = False


def _add_verbosity(parser: argparse.ArgumentParser, default: object) -> None:
    verbosity = parser.add_mutually_exclusive_group()
    verbosity.add_argument("-v", "--verbose", action="count", default=default,
                           help="log more on standard error (-vv for debugging)")
    verbosity.add_argument("-q", "--quiet", action="store_true", default=default, help="log only errors")


def build_parser() -> argparse.ArgumentParser:
    """The parser of every command; the chosen one leaves its ``run`` in the namespace.

    ``-v`` and ``-q`` may stand before the command's name or after it.
    """
    parser = argparse.ArgumentParser(
        prog="creader", description="Read, write and inspect framed messages on serial links.")
    parser.add_argument("--version", action="version", version=f"%(prog)s {package_version()}")
    # Before the command they set the defaults; a command's own parser must
    # not put its defaults back over them, so its defaults are SUPPRESS.
    _add_verbosity(parser, 0)
    parser.set_defaults(quiet=False)
    common = argparse.ArgumentParser(add_help=False)
    _add_verbosity(common, argparse.SUPPRESS)
    subparsers = parser.add_subparsers(dest="command", required=True, metavar="COMMAND",
                                       parser_class=IntermixedParser)
    for command in COMMANDS:
        command.register(subparsers, common)
    return parser


