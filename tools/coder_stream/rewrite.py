"""coder-stream rewrite: a stream copied into one with checkpoints, and its index.

The text is copied byte for byte (values the record parser repairs stay as
they are), with a full flush before the separator of the first record past
every N characters."""

from __future__ import annotations

import argparse
import gzip
import sys
import zlib
from typing import Any

import coder_ranges as cr
from _coder_tools import separators as _separators
from coder import Coder
from coder_ranges.index import CheckpointPlacer
from coder_ranges.reading import ForwardReader

from .commands import size, subcommand
from .files import Settings
from .output import Output, OutputError, describe
from .report import Status
from .scan import Record

CLEAN, DAMAGED = Status.CLEAN, Status.DAMAGED
UNREADABLE, OUTPUT_FAILED = Status.UNREADABLE, Status.OUTPUT_FAILED
DEFAULT_EVERY = cr.DEFAULT_CHECKPOINT_EVERY

EPILOG = "example:\n  coder-stream rewrite old.gz new.gz --checkpoint-every 4M\n"


def add_parser(sub: Any) -> None:
    p = subcommand(sub, "rewrite",
                   "copy a clean stream into one with checkpoints, and write its index", EPILOG)
    p.add_argument("input", metavar="IN")
    p.add_argument("output", metavar="OUT")
    p.add_argument("--checkpoint-every", type=size, default=DEFAULT_EVERY, metavar="N",
                   help="characters of text between checkpoints (K, M, G: binary multiples; "
                        f"default {DEFAULT_EVERY >> 20}M)")
    p.add_argument("--force", action="store_true", help="replace OUT when it exists")


class _NotClean(Exception):
    pass


class _Empty(Exception):
    pass


def run(args: argparse.Namespace, settings: Settings) -> Status:
    """IN must read whole (one member, checksum right, every element a record):
    its text is copied byte for byte with checkpoints (values the parser
    repairs stay as they are); OUT and OUT.idx appear only when everything was
    written."""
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
            records, repaired, checkpoints = _copy(source, output, args.checkpoint_every)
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
    copied = (f" ({repaired} record(s) with a bad value copied as they stand: a reader "
              "repairs them as before)") if repaired else ""
    print(f"{args.input} -> {args.output}: {records} record(s), {len(index.checkpoints)} ranges "
          f"-> {cr.index_path(args.output)}{copied}")
    return CLEAN


class _TextCopy(ForwardReader):
    """The text of a stored stream as the record parser reads it, copied byte for
    byte into a new gzip member as it passes, with a checkpoint (a full flush)
    before the first separator past every `every` bytes of text (CheckpointPlacer,
    counting bytes). Separators are
    found by following the array's strings and nesting; the parser's count of
    each range's records, when the new stream is indexed, checks them."""

    _forward_only = "the text is read forward only"

    def __init__(self, text, out, every: int):
        super().__init__()
        self._text = text
        self._out = out
        self._placer = CheckpointPlacer(every)
        self._walk = (0, False, False)
        self._copied = 0
        self._separators = 0
        self.checkpoints: list[tuple[int, int]] = []

    def _read(self, size: int) -> bytes:
        data = self._text.read(size)
        self._copy(data)
        return data

    def _copy(self, data: bytes) -> None:
        placer = self._placer
        while data:
            # the first separator from where the placer's interval is full
            want = max(0, placer.every - placer.since)
            count, first, *walk = _separators(data, *self._walk, want)
            if first < 0:
                self._walk = tuple(walk)
                self._separators += count
                self._out.write(data)
                self._copied += len(data)
                placer.wrote(len(data))
                return
            head = data[:first]
            before, _, *walk_then = _separators(head, *self._walk, -1)
            self._out.write(head)
            self._separators += before
            self._copied += len(head)
            self._walk = tuple(walk_then)
            placer.wrote(len(head))
            if placer.due(self._separators + 1):
                self._out.flush(zlib.Z_FULL_FLUSH)
                self.checkpoints.append((self._separators + 1, self._copied))
            data = data[first:]


def _copy(source, output: Output, every: int) -> tuple[int, int, list[tuple[int, int]]]:
    """Copies the text of `source` into `output` as it is (values the parser
    repairs are copied as they stand: a reader repairs them as before), with
    checkpoints: (records, repaired records, checkpoints)."""
    reader = Coder(Record)
    text = gzip.GzipFile(fileobj=source, mode="rb")
    out = gzip.GzipFile(mode="wb", fileobj=output.stream)
    output.on_discard(out.close)
    copy = _TextCopy(text, out, every)
    count = 0
    repaired: set[int] = set()
    try:
        for record in reader.io_to_record(copy):
            if not isinstance(record, dict):
                raise _NotClean(f"element {count + 1} is not a record")
            count += 1
            for entry in reader.error_log:
                repaired.add(entry["no"])
            reader.error_log.clear()
        if copy.read(1 << 16):  # text after what the parser read (copied too)
            raise _NotClean("it holds more than one gzip member, or data after the array")
    except (EOFError, zlib.error, gzip.BadGzipFile, UnicodeDecodeError, ValueError) as exc:
        raise _NotClean(f"it is damaged ({type(exc).__name__}: {exc})") from None
    if not count:
        raise _Empty()
    out.close()
    return count, len(repaired), copy.checkpoints
