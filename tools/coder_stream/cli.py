"""coder-stream: the command line (argument parsing), check and cat.

The other subcommands live beside it: ``writing`` (salvage, merge, pack),
``stats``; ``report`` tells findings, ``files`` reads the inputs and guards
standard output."""

from __future__ import annotations

import argparse
import json
import signal
import sys
import traceback
from typing import Any, BinaryIO

from coder_ranges.proof import Proof

from . import __version__
from . import checkpoints
from .files import GuardedOutput, Progress, Settings, for_each_file, input_size, output_status
from .report import Status, as_json, damage_line, print_findings, status_of, unproven_reason
from .scan import StreamScan
from .stats import TOP_KEYS, KeyCounter, run_stats
from .writing import by_ranges, run_pack, run_write

__all__ = ["KeyCounter", "Status", "build_parser", "main"]


class Terminated(BaseException):
    """SIGTERM: stops the work as Ctrl-C does (an output being written is
    discarded on the way out)."""


# -- check

def run_check(args: argparse.Namespace, settings: Settings, out: GuardedOutput) -> Status:
    def run(name: str, file: BinaryIO) -> Status:
        progress = Progress(f"checking {name}", input_size(file), settings.show_progress)
        try:
            scan = StreamScan(file, progress, strict=args.strict)
            for _ in scan:
                pass
            findings = scan.finish()
            if not findings.trailer_matched \
                    and (index := checkpoints.index_for_damage(name, file, findings)):
                findings = by_ranges(file, index, lambda record: None)
        finally:
            progress.close()
        status = status_of(findings)
        if args.quiet:
            return status
        if args.json:
            print(as_json(name, status, findings), file=out, flush=True)
        else:
            print_findings(name, status, findings, out=out)
        return status
    return for_each_file(args, run, out, summary=True)


# -- cat

class StrictJsonError(Exception):
    pass


def run_cat(args: argparse.Namespace, settings: Settings, out: GuardedOutput) -> Status:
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

    def run(name: str, file: BinaryIO) -> Status:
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
        return for_each_file(args, run, out, stop=lambda: out.failed)
    except StrictJsonError as exc:
        print(f"cat: {exc}", file=sys.stderr)
        return Status.OUTPUT_FAILED


# -- command line

STATUSES = """exit status: 0 clean, 1 values repaired but otherwise whole, 2 damaged,
3 a file could not be opened (the worst over all files), 4 the output could
not be written (or was refused; nothing half-written is left), 64 a wrong
command line, 70 the tool itself failed (a bug), 130 interrupted (143 by
SIGTERM)."""

EXAMPLES = {
    "check": """example:
  coder-stream check archive/*.gz
  coder-stream check -r -q archive/ || echo "some stream needs attention"
  coder-stream check --json archive/*.gz | jq 'select(.exit == 2) | .file'

""" + STATUSES + """
--strict also counts as damage what other JSON readers reject: NaN and
Infinity, records not separated by a comma, reserved gzip header flag bits.
(A lone surrogate is damage either way: it has no UTF-8 spelling.)""",
    "salvage": """example:
  coder-stream salvage broken.gz fixed.gz

The output is one complete stored stream written by Coder.encode, holding
every intact record of the input in order (repaired values as parse_content
gives them), also those after damage in the text. An existing OUT is
replaced only with --force; an OUT that is a device or a FIFO is written to
as it is. Nothing is written when no record can be recovered, or when the
text is not verified: it does not match its checksum, or its compressed data
is damaged (--accept-bad-checksum writes the records read before the damage).
A record is written only when its text is known to be what was written there.

""" + STATUSES + " 0-3 are for IN.",
    "merge": """example:
  coder-stream merge 2024-05.gz 2024-06.gz both.gz
  coder-stream merge concatenated.gz whole.gz     # the members of a multi-member file

Every intact record of every gzip member of each IN, in order, into one
stored stream OUT (as salvage does for one). A member that is not verified
(bad checksum, damaged compressed data) adds no records (unless
--accept-bad-checksum); the records of the others are written. After a
member that ends early, the file is searched for the next member.

""" + STATUSES,
    "pack": """example:
  coder-stream pack records.jsonl archive.gz
  jq -c '.items[]' export.json | coder-stream pack - archive.gz

IN is JSON Lines (one record per line) or one JSON array of records; it is
read a piece at a time (a line of JSON Lines is read whole: up to 64 MiB).
Only JSON is packed (a value such as undefined stops it); a UTF-8 byte order
mark at the start is skipped. Exit status: 0 packed, 2 IN is not JSON Lines
or a JSON array of records (OUT is not written), 3 IN could not be opened,
4 OUT could not be written, 64 a wrong command line.""",
    "stats": """example:
  coder-stream stats --top 5 archive/2024-05.gz

""" + STATUSES,
    "cat": """example:
  coder-stream cat archive/2024-05.gz | jq -r .title
  coder-stream cat --head 3 - < archive/2024-05.gz
  coder-stream cat --range 100-199 --number archive/2024-05.gz

""" + STATUSES + """ With --strict-json, 4 also
means a record holds NaN or Infinity (records before it are written).""",
}


class ArgumentParser(argparse.ArgumentParser):
    def error(self, message: str) -> None:  # type: ignore[override]
        self.print_usage(sys.stderr)
        self.exit(Status.USAGE, f"{self.prog}: error: {message}\n")


def count(text: str) -> int:
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"must not be negative: {text}")
    return value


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


def build_parser() -> argparse.ArgumentParser:
    parser = ArgumentParser(
        prog="coder-stream",
        description="Check, salvage, measure and print stored record streams "
                    "(one gzip member holding a JSON array of records). "
                    "FILE '-' reads standard input.",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog="example:\n  coder-stream check archive/*.gz\n"
               "  coder-stream salvage broken.gz fixed.gz\n\n" + STATUSES,
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    progress = parser.add_mutually_exclusive_group()
    progress.add_argument("--progress", dest="progress", action="store_true", default=None,
                          help="show progress on standard error after about a second of work")
    progress.add_argument("--no-progress", dest="progress", action="store_false",
                          help="never show progress (default: when standard error is a terminal)")
    # Every subcommand is registered here, one after the other; each sets
    # ``run(args, settings, out)`` returning the exit status.
    sub = parser.add_subparsers(dest="command", required=True, metavar="SUBCOMMAND",
                                parser_class=ArgumentParser)

    def add(name: str, help_text: str) -> argparse.ArgumentParser:
        return sub.add_parser(name, help=help_text, description=help_text,
                              epilog=EXAMPLES.get(name) or checkpoints.EXAMPLES[name],
                              formatter_class=argparse.RawDescriptionHelpFormatter)

    p = add("check", "report, per file, records read, repairs made and every damage")
    p.add_argument("files", nargs="+", metavar="FILE")
    p.add_argument("--json", action="store_true", help="one JSON object per file")
    p.add_argument("-r", "--recursive", action="store_true",
                   help="read the files in directories named, and in their subdirectories")
    p.add_argument("-q", "--quiet", action="store_true", help="print nothing: the exit status only")
    p.add_argument("--strict", action="store_true",
                   help="count as damage what other JSON readers reject (see below)")
    p.set_defaults(run=run_check)

    def add_writing(p: argparse.ArgumentParser) -> None:
        p.add_argument("--force", action="store_true", help="replace OUT when it exists")
        p.add_argument("--json", action="store_true", help="report as JSON objects")
        p.add_argument("--accept-bad-checksum", action="store_true",
                       help="write the records of a member whose text does not match its "
                            "checksum (values may be wrong)")

    p = add("salvage", "write a new stored stream holding every intact record of IN")
    p.add_argument("input", metavar="IN")
    p.add_argument("output", metavar="OUT")
    add_writing(p)
    p.set_defaults(run=lambda a, s, o: run_write(a, [a.input], False, s))

    p = add("merge", "write one stored stream holding every intact record of several")
    p.add_argument("inputs", nargs="+", metavar="IN")
    p.add_argument("output", metavar="OUT")
    add_writing(p)
    p.set_defaults(run=lambda a, s, o: run_write(a, a.inputs, True, s))

    p = add("pack", "write a stored stream from JSON Lines or a JSON array of records")
    p.add_argument("input", metavar="IN")
    p.add_argument("output", metavar="OUT")
    p.add_argument("--force", action="store_true", help="replace OUT when it exists")
    p.add_argument("--json", action="store_true", help="report as a JSON object")
    p.set_defaults(run=lambda a, s, o: run_pack(a, s))

    p = add("stats", "sizes, compression and the most common top-level keys")
    p.add_argument("files", nargs="+", metavar="FILE")
    p.add_argument("--top", type=count, default=TOP_KEYS, metavar="N",
                   help=f"how many keys to list (default {TOP_KEYS})")
    p.add_argument("--json", action="store_true", help="one JSON object per file")
    p.set_defaults(run=run_stats)

    p = add("cat", "write the records as JSON lines to standard output")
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
    p.set_defaults(run=run_cat)

    checkpoints.add_commands(add)
    return parser



def main(argv: list[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    settings = Settings(show_progress=args.progress)
    out = GuardedOutput(sys.stdout)

    def terminate(signum: int, frame: Any) -> None:
        raise Terminated()

    try:
        previous = signal.signal(signal.SIGTERM, terminate)
    except ValueError:  # (not the main thread)
        previous = None
    saved = sys.stdout
    sys.stdout = out  # type: ignore[assignment]
    try:
        return int(output_status(out, args.run(args, settings, out)))
    except KeyboardInterrupt:
        return Status.INTERRUPTED
    except Terminated:
        return Status.TERMINATED
    except Exception as exc:
        print(f"coder-stream: internal error ({type(exc).__name__}: {exc}); please report it "
              "with the lines below", file=sys.stderr)
        traceback.print_exc(file=sys.stderr)
        return Status.INTERNAL
    finally:
        sys.stdout = saved
        if previous is not None:
            signal.signal(signal.SIGTERM, previous)


if __name__ == "__main__":
    sys.exit(main())
