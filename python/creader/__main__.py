"""The ``creader`` command line (``python -m creader`` or ``creader``); see ``creader --help``."""

from __future__ import annotations

import logging
import os
import sys

from . import _diagnostics
from .commands import build_parser
from .commands._common import CommandError, UsageError

EXIT_FAILURE = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130


def main(argv: list[str] | None = None) -> int:
    """Runs one command line (default: ``sys.argv[1:]``) and returns its exit status.

    0 on success, 1 on a failure (one line on standard error), 2 on bad usage.
    """
    args = build_parser().parse_args(argv)
    prefix = f"creader {args.command}"
    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(logging.Formatter("%(name)s: %(message)s"))
    logger = logging.getLogger("creader")
    previous_level = logger.level
    logger.setLevel(_log_level(args.verbose, args.quiet))
    logger.addHandler(handler)
    try:
        try:
            status: int = args.run(args)
            return status
        finally:
            _diagnostics.flush()  # what the run reported, before its outcome and before the handler goes
    except UsageError as error:
        print(f"{prefix}: error: {error}", file=sys.stderr)
        return EXIT_USAGE
    except CommandError as error:
        print(f"{prefix}: {error}", file=sys.stderr)
        return EXIT_FAILURE
    except BrokenPipeError:
        # Whoever read standard output stopped (e.g. `| head`): nothing to report,
        # and nothing more may be flushed to the closed pipe at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return EXIT_FAILURE
    except OSError as error:
        print(f"{prefix}: {_describe(error)}", file=sys.stderr)
        return EXIT_FAILURE
    except KeyboardInterrupt:
        return EXIT_INTERRUPTED
    finally:
        logger.removeHandler(handler)
        logger.setLevel(previous_level)


def _log_level(verbose: int, quiet: bool) -> int:
    if quiet:
        return logging.ERROR
    return (logging.WARNING, logging.INFO)[verbose] if verbose < 2 else logging.DEBUG


def _describe(error: OSError) -> str:
    if error.strerror and error.filename is not None:
        return f"{os.fsdecode(error.filename)}: {error.strerror}"
    return error.strerror or str(error)


if __name__ == "__main__":
    sys.exit(main())
