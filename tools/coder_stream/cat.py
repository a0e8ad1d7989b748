"""coder-stream cat: the records as JSON lines on standard output.

The records come from ``scan.StreamScan`` as they are read (what they are
worth, unproven or not, is told on standard error once the file is read, as
``report`` tells damage)."""

from __future__ import annotations

import argparse
import json
import sys
from typing import Any, BinaryIO

from coder_ranges.proof import Proof

from .commands import STATUSES, count, subcommand
from .files import Progress, Settings, for_each_file, input_size
from .report import Status, damage_line, status_of, unproven_reason
from .scan import StreamScan

EPILOG = """example:
  coder-stream cat archive/2024-05.gz | jq -r .title
  coder-stream cat --head 3 - < archive/2024-05.gz
  coder-stream cat --range 100-199 --number archive/2024-05.gz

""" + STATUSES + """ With --strict-json, 4 also
means a record holds NaN or Infinity (records before it are written)."""


def record_range(text: str) -> tuple[int, int]:
    """A-B, A- or -B: records A to B, 1-based, both included."""
    start, sep, end = text.partition("-")
    try:
        if not sep:
            first = last = int(start)
        else:
            first = int(start) if start else 1
            last = int(end) if end else sys.maxsize
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a record range (A-B, A- or -B): {text}") from None
    if first < 1 or last < first:
        raise argparse.ArgumentTypeError(f"not a record range (records count from 1): {text}")
    return first, last


def add_parser(sub: Any) -> None:
    p = subcommand(sub, "cat", "write the records as JSON lines to standard output", EPILOG)
    p.add_argument("files", nargs="+", metavar="FILE")
    p.add_argument("--head", type=count, metavar="N", help="stop after N records (per file)")
    p.add_argument("--skip", type=count, default=0, metavar="N",
                   help="leave out the first N records (per file)")
    p.add_argument("--range", type=record_range, metavar="A-B",
                   help="only records A to B (counting from 1; A- and -B too)")
    p.add_argument("-n", "--number", action="store_true",
                   help="put the record number and a tab before each line")
    p.add_argument("-H", "--with-filename", action="store_true",
                   help="put the file name and a tab before each line")
    p.add_argument("--strict-json", action="store_true",
                   help="write standard JSON only: stop at a record holding NaN or Infinity")


class StrictJsonError(Exception):
    pass


def run(args: argparse.Namespace, settings: Settings) -> Status:
    out = settings.out
    raw = out.buffer
    lines: list[str] = []
    if args.strict_json:
        def dumps(record: Any) -> str:
            return json.dumps(record, ensure_ascii=False, allow_nan=False)
    else:
        def dumps(record: Any) -> str:
            return json.dumps(record, ensure_ascii=False)
    first = args.skip + 1  # record numbers written: first..last (1-based)
    last = args.head + args.skip if args.head is not None else None
    if args.range is not None:
        first = max(first, args.range[0])
        last = args.range[1] if last is None else min(last, args.range[1])

    def flush() -> None:
        if lines:
            raw.write(("\n".join(lines) + "\n").encode("utf-8"))
            lines.clear()

    def cat(name: str, file: BinaryIO) -> Status:
        progress = Progress(f"reading {name}", input_size(file), settings.show_progress)
        scan = StreamScan(file, progress)
        prefix = f"{name}\t" if args.with_filename else ""
        too_deep: list[int] = []  # records read that the encoder cannot write (too deep)
        try:
            count = 0
            for record in scan:
                count += 1
                if count < first:
                    continue
                try:
                    text = dumps(record)
                except RecursionError:
                    too_deep.append(count)
                    continue
                except ValueError:
                    flush()
                    raw.flush()
                    raise StrictJsonError(
                        f"{name}: record {count} holds NaN or Infinity, which standard JSON has no "
                        "spelling for; records before it were written") from None
                if args.number:
                    text = f"{count}\t{text}"
                lines.append(prefix + text)
                if len(lines) >= 512:
                    flush()
                if out.failed or (last is not None and count >= last):
                    break
            flush()
            raw.flush()
            if out.failed:
                # The reader of the output went away: the status of what was read.
                damaged = scan.found_damage
                return Status.DAMAGED if damaged else Status.REPAIRED if scan.repairs else Status.CLEAN
            if last is not None and count >= last:
                return Status.REPAIRED if scan.repairs else Status.CLEAN
            findings = scan.finish()
        finally:
            progress.close()
        status = status_of(findings)
        for d in findings.damage:
            print(f"{name}: {damage_line(d)}", file=sys.stderr)
        for number in too_deep:
            print(f"{name}: record {number} is nested too deeply to be written as JSON (deeper "
                  "than Python's recursion limit); it is left out", file=sys.stderr)
            status = max(status, Status.DAMAGED)
        if count and not findings.trailer_matched and findings.proof is not None:
            # (printed as they were read, as zcat prints: what they are worth)
            worth = unproven_reason(findings)
            if findings.proof is not Proof.CUT:
                worth = f"not proven: {worth}"
            print(f"{name}: the {count} record(s) read are {worth} (salvage: "
                  f"{findings.proof.value})", file=sys.stderr)
        return status

    if last is not None and last < first:
        print(f"cat: the selection holds no record (records {first} to {last}): nothing to print",
              file=sys.stderr)
        return Status.USAGE
    try:
        return for_each_file(args, cat, out, stop=lambda: out.failed)
    except StrictJsonError as exc:
        print(f"cat: {exc}", file=sys.stderr)
        return Status.OUTPUT_FAILED
