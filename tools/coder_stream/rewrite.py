"""coder-stream rewrite: a clean stream copied into one with checkpoints, and its index.

The records are written again, text for text, with a full flush before the
separator of the first record past every N characters."""

from __future__ import annotations

import argparse
import gzip
import sys
import zlib
from typing import Any

import coder_ranges as cr
from coder import Coder
from coder_ranges.index import CheckpointPlacer

from .commands import subcommand
from .files import Settings
from .output import Output, OutputError, describe
from .report import Status
from .scan import Record

CLEAN, DAMAGED = Status.CLEAN, Status.DAMAGED
UNREADABLE, OUTPUT_FAILED = Status.UNREADABLE, Status.OUTPUT_FAILED
DEFAULT_EVERY = cr.DEFAULT_CHECKPOINT_EVERY

EPILOG = "example:\n  coder-stream rewrite old.gz new.gz --checkpoint-every 4M\n"


def _size(text: str) -> int:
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


def add_parser(sub: Any) -> None:
    p = subcommand(sub, "rewrite",
                   "copy a clean stream into one with checkpoints, and write its index", EPILOG)
    p.add_argument("input", metavar="IN")
    p.add_argument("output", metavar="OUT")
    p.add_argument("--checkpoint-every", type=_size, default=DEFAULT_EVERY, metavar="N",
                   help="characters of text between checkpoints (K, M, G: binary multiples; "
                        f"default {DEFAULT_EVERY >> 20}M)")
    p.add_argument("--force", action="store_true", help="replace OUT when it exists")


class _NotClean(Exception):
    pass


class _Empty(Exception):
    pass


def run(args: argparse.Namespace, settings: Settings) -> Status:
    """IN must read whole and clean (no repairs, one member, checksum right):
    its records are written again, text for text, with checkpoints; OUT and
    OUT.idx appear only when everything was written."""
    try:
        source = sys.stdin.buffer if args.input == "-" else open(args.input, "rb")
    except OSError as exc:
        print(f"rewrite: {args.input}: could not be opened: {describe(exc)}", file=sys.stderr)
        return UNREADABLE
    try:
        output = Output(args.output, force=args.force, inputs=(args.input,))
    except OutputError as exc:
        if source is not sys.stdin.buffer:
            source.close()
        print(f"rewrite: {exc}", file=sys.stderr)
        return OUTPUT_FAILED
    if output.written_to_directly:
        if source is not sys.stdin.buffer:
            source.close()
        output.discard()
        print(f"rewrite: {args.output}: the index needs the stream in a regular file",
              file=sys.stderr)
        return OUTPUT_FAILED
    try:
        with source:
            records, checkpoints = _copy(source, output, args.checkpoint_every)
        output.commit()
    except _Empty:
        output.discard()
        print(f"rewrite: {args.input}: holds no records (what encoding no documents writes); "
              "nothing to rewrite, nothing written")
        return CLEAN
    except _NotClean as exc:
        output.discard()
        print(f"rewrite: {args.input}: {exc}; nothing written (coder-stream salvage writes "
              "what can be recovered)", file=sys.stderr)
        return DAMAGED
    except OutputError as exc:
        print(f"rewrite: {exc}", file=sys.stderr)
        return OUTPUT_FAILED
    except OSError as exc:
        output.discard()
        print(f"rewrite: {args.output}: cannot be written: {describe(exc)}", file=sys.stderr)
        return OUTPUT_FAILED
    except BaseException:
        output.discard()
        raise
    sidecar = cr.index_path(args.output)
    try:
        with open(args.output, "rb") as written:
            index = cr.build_index(written, checkpoints)
        cr.write_index(index, sidecar)
    except OSError as exc:
        print(f"rewrite: {sidecar}: cannot be written: {describe(exc)} ({args.output} is "
              "written; coder-stream index writes its index)", file=sys.stderr)
        return OUTPUT_FAILED
    except cr.StreamError as exc:
        print(f"rewrite: {args.output}: not indexed: "
              f"{str(exc).removeprefix(f'{args.output}: ')}", file=sys.stderr)
        return OUTPUT_FAILED
    print(f"{args.input} -> {args.output}: {records} record(s), {len(index.checkpoints)} ranges "
          f"-> {cr.index_path(args.output)}")
    return CLEAN


def _copy(source, output: Output, every: int) -> tuple[int, list[tuple[int, int]]]:
    reader = Coder(Record)
    text = gzip.GzipFile(fileobj=source, mode="rb")
    writer = Coder(Record)
    output.on_discard(lambda: writer.write_io is not None and writer.write_io.close())
    checkpoints: list[tuple[int, int]] = []
    placer = CheckpointPlacer(every)
    count = 0
    try:
        for record in reader.io_to_record(text):
            if reader.error_log:
                raise _NotClean(f"record {count + 1} has a bad value (it reads only repaired)")
            if not isinstance(record, dict):
                raise _NotClean(f"element {count + 1} is not a record")
            # The checkpoints encode places: a full flush before the separator
            # of the first record past every `every` characters.
            if placer.due(count):
                writer.write_io.flush(zlib.Z_FULL_FLUSH)
                checkpoints.append((count, writer.write_io.tell()))
            placer.wrote(writer.append_content(Record(record), output.stream))
            count += 1
        if text.read(1 << 16):
            raise _NotClean("it holds more than one gzip member, or data after the array")
    except (EOFError, zlib.error, gzip.BadGzipFile, UnicodeDecodeError, ValueError) as exc:
        raise _NotClean(f"it is damaged ({type(exc).__name__}: {exc})") from None
    if reader.error_log:
        raise _NotClean("a value reads only repaired")
    if not count:
        raise _Empty()
    writer.encode([], output.stream)
    return count, checkpoints
