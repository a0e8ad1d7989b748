"""coder-stream salvage: a new stored stream holding every intact record of IN.

The writing is ``writing.run_write`` (merge's too): the records of each member
come from ``scan.StreamScan``, or range by range (``checkpoints``)."""

from __future__ import annotations

import argparse
from typing import Any

from . import writing
from .commands import STATUSES, subcommand, writing_options
from .files import Settings
from .report import Status

EPILOG = """example:
  coder-stream salvage broken.gz fixed.gz

The output is one complete stored stream written by Coder.encode, holding
every intact record of the input in order (repaired values as parse_content
gives them), also those after damage in the text. An existing OUT is
replaced only with --force; an OUT that is a device or a FIFO is written to
as it is. Nothing is written when no record can be recovered, or when the
text is not verified: it does not match its checksum, or its compressed data
is damaged (--accept-bad-checksum writes the records read before the damage).
A record is written only when its text is known to be what was written there.

""" + STATUSES + " 0-3 are for IN."


def add_parser(sub: Any) -> None:
    p = subcommand(sub, "salvage", "write a new stored stream holding every intact record of IN",
                   EPILOG)
    p.add_argument("input", metavar="IN")
    p.add_argument("output", metavar="OUT")
    writing_options(p)


def run(args: argparse.Namespace, settings: Settings) -> Status:
    return writing.run_write(args, [args.input], False, settings)
