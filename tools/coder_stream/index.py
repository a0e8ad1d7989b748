"""coder-stream index: the sidecar index (FILE.idx) of a stream with checkpoints.

It writes the index of a checkpointed stream (or says that it has none);
``checkpoints`` reads a damaged stream range by range with it."""

from __future__ import annotations

import argparse
import os
import sys
from typing import Any

import coder_ranges as cr

from .commands import subcommand
from .files import Settings
from .output import describe
from .report import Status

CLEAN, DAMAGED = Status.CLEAN, Status.DAMAGED
UNREADABLE, OUTPUT_FAILED = Status.UNREADABLE, Status.OUTPUT_FAILED

EPILOG = "example:\n  coder-stream index archive/*.gz      # writes archive/NAME.gz.idx\n"


def add_parser(sub: Any) -> None:
    p = subcommand(sub, "index", "write the sidecar index (FILE.idx) of a stream with checkpoints",
                   EPILOG)
    p.add_argument("files", nargs="+", metavar="FILE")
    p.add_argument("--force", action="store_true",
                   help="replace an index that does not describe the stream (a stale one)")


def run(args: argparse.Namespace, settings: Settings) -> Status:
    worst = CLEAN
    for name in args.files:
        worst = max(worst, _index_one(name, args.force))
    return worst


def _index_one(name: str, force: bool) -> Status:
    if name == "-":
        print("index: -: an index is written beside a file (standard input has no place)",
              file=sys.stderr)
        return UNREADABLE
    sidecar = cr.index_path(name)
    try:
        file = open(name, "rb")
    except OSError as exc:
        print(f"{name}: could not be opened: {describe(exc)}", file=sys.stderr)
        return UNREADABLE
    with file:
        stale = None
        if os.path.exists(sidecar):
            try:
                cr.read_index(sidecar, file)
                print(f"{name}: {sidecar} already describes it; nothing written")
                return CLEAN
            except cr.IndexMismatch as exc:
                stale = str(exc)
            except OSError as exc:
                print(f"{name}: {sidecar} cannot be read: {describe(exc)}", file=sys.stderr)
                return OUTPUT_FAILED
        if stale is not None and not force:
            print(f"index: {sidecar}: exists but does not describe {name} ({stale}); --force "
                  "replaces it", file=sys.stderr)
            return OUTPUT_FAILED
        try:
            index = cr.build_index(file)
        except cr.StreamError as exc:
            print(f"{name}: damaged, not indexed: {str(exc).removeprefix(f'{name}: ')} "
                  "(coder-stream check tells more)")
            return DAMAGED
        except OSError as exc:
            print(f"{name}: could not be read: {describe(exc)}", file=sys.stderr)
            return UNREADABLE
    if len(index.checkpoints) < 2:
        print(f"{name}: no checkpoints (it is read from its first byte; coder-stream rewrite "
              "makes a copy with checkpoints); nothing written")
        return CLEAN
    try:
        cr.write_index(index, sidecar)
    except OSError as exc:
        print(f"index: {sidecar}: cannot be written: {describe(exc)}", file=sys.stderr)
        return OUTPUT_FAILED
    print(f"{name}: {len(index.checkpoints)} ranges, {index.records} records, "
          f"{index.text_size} bytes of text -> {sidecar}")
    return CLEAN
