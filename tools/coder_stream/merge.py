"""coder-stream merge: one stored stream holding every intact record of several.

Every gzip member of each input, in order (see ``writing.run_write``)."""

from __future__ import annotations

import argparse
from typing import Any

from . import writing
from .commands import STATUSES, subcommand, writing_options
from .files import Settings
from .report import Status

EPILOG = """example:
  coder-stream merge 2024-05.gz 2024-06.gz both.gz
  coder-stream merge concatenated.gz whole.gz     # the members of a multi-member file

Every intact record of every gzip member of each IN, in order, into one
stored stream OUT (as salvage does for one). A member that is not verified
(bad checksum, damaged compressed data) adds no records (unless
--accept-bad-checksum); the records of the others are written. After a
member that ends early, the file is searched for the next member.

""" + STATUSES


def add_parser(sub: Any) -> None:
    p = subcommand(sub, "merge", "write one stored stream holding every intact record of several",
                   EPILOG)
    p.add_argument("inputs", nargs="+", metavar="IN")
    p.add_argument("output", metavar="OUT")
    writing_options(p)


def run(args: argparse.Namespace, settings: Settings) -> Status:
    return writing.run_write(args, args.inputs, True, settings)
