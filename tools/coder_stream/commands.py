"""What every subcommand's module shares: its parser, the exit statuses told
in its help, and argument types.

A subcommand's module has ``add_parser(sub)``, which registers it with the
subparsers ``sub`` (through ``subcommand``), and ``run(args, settings)``,
which does it and gives the exit status; ``cli`` builds the command line
from the modules and runs the one named."""

from __future__ import annotations

import argparse
import sys
from typing import Any

from .report import Status

STATUSES = """exit status: 0 clean, 1 values repaired but otherwise whole, 2 damaged,
3 a file could not be opened (the worst over all files), 4 the output could
not be written (or was refused; nothing half-written is left), 64 a wrong
command line, 70 the tool itself failed (a bug), 130 interrupted (143 by
SIGTERM)."""


class ArgumentParser(argparse.ArgumentParser):
    def error(self, message: str) -> None:  # type: ignore[override]
        self.print_usage(sys.stderr)
        self.exit(Status.USAGE, f"{self.prog}: error: {message}\n")


def subcommand(sub: Any, name: str, help_text: str, epilog: str) -> argparse.ArgumentParser:
    """The parser of subcommand ``name``, registered with ``sub``."""
    parser: argparse.ArgumentParser = sub.add_parser(
        name, help=help_text, description=help_text, epilog=epilog,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    return parser


def count(text: str) -> int:
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"must not be negative: {text}")
    return value


def writing_options(p: argparse.ArgumentParser) -> None:
    """The options of the subcommands that write a stored stream of what they read."""
    p.add_argument("--force", action="store_true", help="replace OUT when it exists")
    p.add_argument("--json", action="store_true", help="report as JSON objects")
    p.add_argument("--accept-bad-checksum", action="store_true",
                   help="write the records of a member whose text does not match its "
                        "checksum (values may be wrong)")


def size(text: str) -> int:
    """A positive count of characters, with an optional K/M/G suffix (binary)."""
    factor = 1
    for suffix, scale in (("K", 1 << 10), ("M", 1 << 20), ("G", 1 << 30)):
        if text.upper().endswith((suffix, suffix + "IB")):
            factor, text = scale, text.upper().removesuffix("IB").removesuffix(suffix)
            break
    try:
        value = int(text) * factor
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a size: {text!r}") from None
    if value <= 0:
        raise argparse.ArgumentTypeError("the interval must be positive")
    return value
