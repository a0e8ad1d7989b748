"""coder-stream index: the sidecar index (FILE.idx) of a stream.

It writes the index of a checkpointed stream, or the windowed index of a
stream without checkpoints (access points with their windows);
``checkpoints`` reads a damaged stream range by range with it."""

from __future__ import annotations

import argparse
import os
import sys
from typing import Any

import coder_ranges as cr

from .commands import size, subcommand
from .files import Settings
from .output import describe
from .report import Status

CLEAN, DAMAGED = Status.CLEAN, Status.DAMAGED
UNREADABLE, OUTPUT_FAILED = Status.UNREADABLE, Status.OUTPUT_FAILED

EPILOG = "example:\n  coder-stream index archive/*.gz      # writes archive/NAME.gz.idx\n"


def add_parser(sub: Any) -> None:
    p = subcommand(sub, "index", "write the sidecar index (FILE.idx) of a stream: its "
                   "checkpoints, or access points for a stream without them", EPILOG)
    p.add_argument("files", nargs="+", metavar="FILE")
    p.add_argument("--force", action="store_true",
                   help="replace an index that does not describe the stream (a stale one)")
    p.add_argument("--spacing", type=size, default=None, metavar="N",
                   help="for a stream without checkpoints: characters of text between access "
                        "points (K, M, G: binary multiples; default 4M)")


def run(args: argparse.Namespace, settings: Settings) -> Status:
    worst = CLEAN
    for name in args.files:
        worst = max(worst, _index_one(name, args.force, args.spacing))
    return worst


def _index_one(name: str, force: bool, spacing: int | None = None) -> Status:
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
            index = cr.build_index(file, spacing=spacing)
        except cr.StreamError as exc:
            print(f"{name}: damaged, not indexed: {str(exc).removeprefix(f'{name}: ')} "
                  "(coder-stream check tells more)")
            return DAMAGED
        except OSError as exc:
            print(f"{name}: could not be read: {describe(exc)}", file=sys.stderr)
            return UNREADABLE
    if len(index.checkpoints) < 2:
        print(f"{name}: one range (shorter than the spacing of access points, or its records "
              "cannot be placed in ranges: it is read from its first byte); nothing written")
        return CLEAN
    try:
        cr.write_index(index, sidecar)
    except OSError as exc:
        print(f"index: {sidecar}: cannot be written: {describe(exc)}", file=sys.stderr)
        return OUTPUT_FAILED
    kind = " (access points: the stream has no checkpoints)" if index.windowed else ""
    print(f"{name}: {len(index.checkpoints)} ranges{kind}, {index.records} records, "
          f"{index.text_size} bytes of text -> {sidecar}")
    return CLEAN
