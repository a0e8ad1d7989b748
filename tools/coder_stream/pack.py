"""coder-stream pack: a stored stream from JSON Lines or a JSON array of records.

The reading and writing is ``writing.run_pack``."""

from __future__ import annotations

import argparse
from typing import Any

from . import writing
from .commands import subcommand
from .files import Settings
from .report import Status

EPILOG = """example:
  coder-stream pack records.jsonl archive.gz
  jq -c '.items[]' export.json | coder-stream pack - archive.gz

IN is JSON Lines (one record per line) or one JSON array of records; it is
read a piece at a time (a line of JSON Lines is read whole: up to 64 MiB).
Only JSON is packed (a value such as undefined stops it); a UTF-8 byte order
mark at the start is skipped. Exit status: 0 packed, 2 IN is not JSON Lines
or a JSON array of records (OUT is not written), 3 IN could not be opened,
4 OUT could not be written, 64 a wrong command line."""


def add_parser(sub: Any) -> None:
    p = subcommand(sub, "pack", "write a stored stream from JSON Lines or a JSON array of records",
                   EPILOG)
    p.add_argument("input", metavar="IN")
    p.add_argument("output", metavar="OUT")
    p.add_argument("--force", action="store_true", help="replace OUT when it exists")
    p.add_argument("--json", action="store_true", help="report as a JSON object")


def run(args: argparse.Namespace, settings: Settings) -> Status:
    return writing.run_pack(args, settings)
