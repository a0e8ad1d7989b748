"""coder-stream: check, salvage, measure and print stored record streams."""

from __future__ import annotations

import argparse
import contextlib
import heapq
import json
import os
import sys
import time
from typing import Any, BinaryIO, Callable, Iterator

from coder import Coder

from .reader import Damage
from .scan import Record, StreamScan

CLEAN, REPAIRED, DAMAGED, UNREADABLE = 0, 1, 2, 3
STATUS_NAMES = {CLEAN: "clean", REPAIRED: "repaired", DAMAGED: "damaged", UNREADABLE: "unreadable"}
LARGE = 64 << 20  # compressed bytes from which progress is shown
TOP_KEYS = 10
KEY_CAPACITY = 4096  # distinct keys counted exactly before counting turns approximate


# -- input, progress

@contextlib.contextmanager
def open_input(path: str) -> Iterator[BinaryIO]:
    if path == "-":
        yield sys.stdin.buffer
    else:
        with open(path, "rb") as file:
            yield file


def input_size(file: BinaryIO) -> int | None:
    try:
        size = os.fstat(file.fileno()).st_size
    except (OSError, ValueError, AttributeError):
        return None
    return size or None


class Progress:
    """Compressed bytes read, on standard error when it is a terminal and the
    file is large; with tqdm when it is installed, plain lines otherwise."""

    def __init__(self, label: str, total: int | None) -> None:
        self.label = label
        self.total = total
        self.done = 0
        self.enabled = sys.stderr.isatty() and (total is None or total >= LARGE)
        self._bar: Any = None
        self._shown = False
        self._last = 0.0

    def __call__(self, n: int) -> None:
        if not self.enabled:
            return
        self.done += n
        if self._bar is None and not self._shown:
            if self.total is None and self.done < LARGE:
                return
            try:
                from tqdm import tqdm
            except ImportError:
                self._shown = True
            else:
                self._bar = tqdm(total=self.total, unit="B", unit_scale=True, desc=self.label,
                                 file=sys.stderr, leave=False, initial=self.done - n)
        if self._bar is not None:
            self._bar.update(n)
            return
        now = time.monotonic()
        if now - self._last >= 0.5:
            self._last = now
            of = f" of {self.total / 1e6:.1f} MB ({100 * self.done / self.total:.0f}%)" if self.total else ""
            sys.stderr.write(f"\r{self.label}: {self.done / 1e6:.1f} MB read{of}")
            sys.stderr.flush()

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()
        elif self._shown:
            sys.stderr.write("\r\033[K")
            sys.stderr.flush()


# -- findings

def status_of(findings: dict[str, Any]) -> int:
    if findings["damage"]:
        return DAMAGED
    return REPAIRED if findings["repairs"] else CLEAN


def damage_line(d: Damage) -> str:
    where = []
    if d.uncompressed_offset is not None:
        where.append(f"text byte {d.uncompressed_offset}")
    if d.compressed_offset is not None:
        where.append(f"file byte {d.compressed_offset}")
    at = f" at {', '.join(where)}" if where else ""
    after = f"after record {d.after_record}" if d.after_record else "before any record"
    return f"{d.what} {after}{at}: {d.message}"


def repair_line(entry: dict[str, Any]) -> str:
    bad = entry.get("info_2", "")
    if len(bad) > 40:
        bad = bad[:37] + "..."
    return f"record {entry.get('no')}: {entry.get('info_1')}; value {bad!r} read as null"


def as_json(name: str, status: int, findings: dict[str, Any] | None,
            error: str | None = None, **extra: Any) -> str:
    out: dict[str, Any] = {"file": name, "status": STATUS_NAMES[status], "exit": status}
    if error is not None:
        out["error"] = error
    if findings is not None:
        damage = findings["damage"]
        out.update({
            "records": findings["records"],
            "repairs": [{"record": e.get("no"), "message": e.get("info_1"), "value": e.get("info_2")}
                        for e in findings["repairs"]],
            "damage": damage[0].as_dict() if damage else None,
            "more_damage": [d.as_dict() for d in damage[1:]],
            "text_bytes": findings["text_bytes"],
            "compressed_bytes": findings["compressed_bytes"] + findings["after_member"],
        })
    out.update(extra)
    return json.dumps(out, ensure_ascii=False)


def print_findings(name: str, status: int, findings: dict[str, Any], out=None) -> None:
    out = out or sys.stdout
    damage = findings["damage"]
    head = damage[0].what if damage else f"{len(findings['repairs'])} value(s) repaired" \
        if findings["repairs"] else "all records intact"
    print(f"{name}: {STATUS_NAMES[status]} ({head})", file=out)
    print(f"  records: {findings['records']}", file=out)
    print(f"  repairs: {len(findings['repairs'])}", file=out)
    for entry in findings["repairs"][:10]:
        print(f"    {repair_line(entry)}", file=out)
    if len(findings["repairs"]) > 10:
        print(f"    ... {len(findings['repairs']) - 10} more", file=out)
    if damage:
        print(f"  damage: {damage_line(damage[0])}", file=out)
        for d in damage[1:]:
            print(f"  also: {damage_line(d)}", file=out)


def scan_file(name: str, file: BinaryIO, label: str,
              each: Callable[[dict[str, Any]], None] | None = None) -> dict[str, Any]:
    progress = Progress(f"{label} {name}", input_size(file))
    try:
        scan = StreamScan(file, progress)
        if each is None:
            for _ in scan:
                pass
        else:
            for record in scan:
                each(record)
        return scan.finish()
    finally:
        progress.close()


def for_each_file(args: argparse.Namespace, run: Callable[[str, BinaryIO], int]) -> int:
    worst = CLEAN
    for name in args.files:
        try:
            source = open_input(name)
            file = source.__enter__()
        except OSError as exc:
            status = UNREADABLE
            if getattr(args, "json", False):
                print(as_json(name, status, None, error=str(exc)), flush=True)
            else:
                print(f"{name}: could not be opened: {exc.strerror or exc}", file=sys.stderr)
        else:
            try:
                status = run(name, file)
            finally:
                source.__exit__(None, None, None)
        worst = max(worst, status)
    return worst


# -- check

def cmd_check(args: argparse.Namespace) -> int:
    def run(name: str, file: BinaryIO) -> int:
        findings = scan_file(name, file, "checking")
        status = status_of(findings)
        if args.json:
            print(as_json(name, status, findings), flush=True)
        else:
            print_findings(name, status, findings)
        return status
    return for_each_file(args, run)


# -- salvage

def cmd_salvage(args: argparse.Namespace) -> int:
    report_to = sys.stderr if args.output == "-" else sys.stdout
    if args.output != "-" and args.input != "-" and os.path.exists(args.output) \
            and os.path.samefile(args.input, args.output):
        print("salvage: the output must not be the input", file=sys.stderr)
        return UNREADABLE
    try:
        source_cm = open_input(args.input)
        source = source_cm.__enter__()
    except OSError as exc:
        print(f"{args.input}: could not be opened: {exc.strerror or exc}", file=sys.stderr)
        return UNREADABLE
    part = None
    try:
        if args.output == "-":
            target = sys.stdout.buffer
        else:
            part = args.output + ".part"
            target = open(part, "wb")
        try:
            writer = Coder(Record)
            held: list[Record] = []

            def keep(record: dict[str, Any]) -> None:
                # All but the last record go out at once; the last one goes
                # through encode, which closes the array and the member.
                if held:
                    writer.append_content(held[0], target)
                    held[0] = Record(record)
                else:
                    held.append(Record(record))

            findings = scan_file(args.input, source, "salvaging", keep)
            writer.encode(held, target)
            text_written = writer.write_io.size if writer.write_io is not None else 0
        finally:
            if part is not None:
                target.close()
            else:
                target.flush()
        if part is not None:
            os.replace(part, args.output)
            part = None
    finally:
        source_cm.__exit__(None, None, None)
        if part is not None:
            with contextlib.suppress(OSError):
                os.unlink(part)
    status = status_of(findings)
    lost = max(findings["text_bytes"] - text_written, 0)
    if args.json:
        print(as_json(args.input, status, findings, output=args.output,
                      records_written=findings["records"], text_bytes_written=text_written,
                      text_bytes_not_carried_over=lost), file=report_to, flush=True)
        return status
    print(f"{args.input} -> {args.output}: {findings['records']} record(s) recovered, "
          f"{text_written} bytes of text written", file=report_to)
    print_findings(args.input, status, findings, out=report_to)
    print(f"  lost: {lost_line(findings, lost)}", file=report_to)
    return status


def lost_line(findings: dict[str, Any], lost: int) -> str:
    damage = findings["damage"]
    inside = [d for d in damage if d.kind not in ("second-member", "trailing-garbage")]
    parts = []
    cut_at = [d for d in inside if d.kind not in ("crc", "length")]
    if cut_at:
        d = cut_at[0]
        parts.append(f"everything after record {d.after_record} ({lost} of "
                     f"{findings['text_bytes']} inflated text bytes not carried over)")
    if len(cut_at) < len(inside):
        parts.append("the text does not match the member's trailer: values read may be wrong")
    if len(inside) < len(damage):
        parts.append(f"{findings['after_member']} bytes after the gzip member, not read")
    return "; ".join(parts) or "nothing"


# -- stats

class KeyCounter:
    """Counts top-level keys in bounded memory: exact up to KEY_CAPACITY
    distinct keys; beyond that the rarest half is dropped whenever it fills
    up, and the counts are lower bounds."""

    def __init__(self, capacity: int = KEY_CAPACITY) -> None:
        self.capacity = capacity
        self.counts: dict[str, int] = {}
        self.exact = True

    def add(self, keys: Any) -> None:
        counts = self.counts
        for key in keys:
            try:
                counts[key] += 1
            except KeyError:
                if len(counts) >= self.capacity:
                    self._prune()
                counts[key] = 1

    def _prune(self) -> None:
        self.exact = False
        keep = heapq.nlargest(self.capacity // 2, self.counts.items(), key=lambda kv: kv[1])
        self.counts = dict(keep)

    def top(self, n: int) -> list[tuple[str, int]]:
        return heapq.nlargest(n, self.counts.items(), key=lambda kv: kv[1])


def cmd_stats(args: argparse.Namespace) -> int:
    def run(name: str, file: BinaryIO) -> int:
        sizes = {"n": 0, "total": 0, "min": None, "max": None}
        keys = KeyCounter()
        dumps = json.dumps

        def each(record: dict[str, Any]) -> None:
            text = dumps(record, ensure_ascii=False)
            size = len(text) if text.isascii() else len(text.encode("utf-8"))
            sizes["n"] += 1
            sizes["total"] += size
            if sizes["min"] is None or size < sizes["min"]:
                sizes["min"] = size
            if sizes["max"] is None or size > sizes["max"]:
                sizes["max"] = size
            keys.add(record)

        findings = scan_file(name, file, "measuring", each)
        status = status_of(findings)
        compressed = findings["compressed_bytes"] + findings["after_member"]
        n = sizes["n"]
        result = {
            "records": n,
            "text_chars": findings["text_chars"],
            "text_bytes": findings["text_bytes"],
            "compressed_bytes": compressed,
            "ratio": findings["text_bytes"] / compressed if compressed else None,
            "record_bytes": {"min": sizes["min"], "max": sizes["max"],
                             "mean": sizes["total"] / n if n else None},
            "top_keys": [{"key": k, "records": c} for k, c in keys.top(args.top)],
            "key_counts_exact": keys.exact,
        }
        if args.json:
            print(as_json(name, status, findings, stats=result), flush=True)
            return status
        print(f"{name}: {STATUS_NAMES[status]}")
        print(f"  records: {n}")
        print(f"  text: {findings['text_chars']} characters, {findings['text_bytes']} bytes")
        ratio = f", ratio {result['ratio']:.2f}" if result["ratio"] else ""
        print(f"  compressed: {compressed} bytes{ratio}")
        if n:
            print(f"  record size (bytes as written): smallest {sizes['min']}, "
                  f"largest {sizes['max']}, mean {sizes['total'] / n:.1f}")
        if result["top_keys"]:
            approx = "" if keys.exact else " (approximate counts)"
            print(f"  most common top-level keys{approx}:")
            for k, c in keys.top(args.top):
                print(f"    {k!r}: {c} record(s)")
        for d in findings["damage"]:
            print(f"  damage: {damage_line(d)}")
        return status
    return for_each_file(args, run)


# -- cat

def cmd_cat(args: argparse.Namespace) -> int:
    out = sys.stdout.buffer
    dumps = json.dumps
    lines: list[str] = []

    def flush() -> None:
        if lines:
            out.write(("\n".join(lines) + "\n").encode("utf-8"))
            lines.clear()

    def run(name: str, file: BinaryIO) -> int:
        progress = Progress(f"reading {name}", input_size(file))
        scan = StreamScan(file, progress)
        try:
            count = 0
            for record in scan:
                lines.append(dumps(record, ensure_ascii=False))
                count += 1
                if len(lines) >= 512:
                    flush()
                if args.head is not None and count >= args.head:
                    break
            flush()
            out.flush()
            if args.head is not None and count >= args.head:
                return REPAIRED if scan.repairs else CLEAN
            findings = scan.finish()
        finally:
            progress.close()
        status = status_of(findings)
        for d in findings["damage"]:
            print(f"{name}: {damage_line(d)}", file=sys.stderr)
        return status

    if args.head is not None and args.head <= 0:
        return CLEAN
    return for_each_file(args, run)


# -- command line

EXAMPLES = {
    "check": """example:
  coder-stream check archive/*.gz
  coder-stream check --json archive/*.gz | jq 'select(.exit == 2) | .file'

exit status: 0 clean, 1 values repaired but otherwise whole, 2 damaged,
3 a file could not be opened (the worst over all files).""",
    "salvage": """example:
  coder-stream salvage broken.gz fixed.gz

The output is one complete stored stream written by Coder.encode, holding
every intact record of the input in order (repaired values as parse_content
gives them). Exit status as for check, for the input.""",
    "stats": """example:
  coder-stream stats --top 5 archive/2024-05.gz""",
    "cat": """example:
  coder-stream cat archive/2024-05.gz | jq -r .title
  coder-stream cat --head 3 - < archive/2024-05.gz""",
}


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="coder-stream",
        description="Check, salvage, measure and print stored record streams "
                    "(one gzip member holding a JSON array of records). "
                    "FILE '-' reads standard input.",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog="example:\n  coder-stream check archive/*.gz\n"
               "  coder-stream salvage broken.gz fixed.gz",
    )
    sub = parser.add_subparsers(dest="command", required=True, metavar="SUBCOMMAND")

    def add(name: str, help_text: str) -> argparse.ArgumentParser:
        return sub.add_parser(name, help=help_text, description=help_text,
                              epilog=EXAMPLES[name],
                              formatter_class=argparse.RawDescriptionHelpFormatter)

    p = add("check", "report, per file, records read, repairs made and the first damage")
    p.add_argument("files", nargs="+", metavar="FILE")
    p.add_argument("--json", action="store_true", help="one JSON object per file")
    p.set_defaults(run=cmd_check)

    p = add("salvage", "write a new stored stream holding every intact record of IN")
    p.add_argument("input", metavar="IN")
    p.add_argument("output", metavar="OUT")
    p.add_argument("--json", action="store_true", help="report as one JSON object")
    p.set_defaults(run=cmd_salvage)

    p = add("stats", "sizes, compression and the most common top-level keys")
    p.add_argument("files", nargs="+", metavar="FILE")
    p.add_argument("--top", type=int, default=TOP_KEYS, metavar="N",
                   help=f"how many keys to list (default {TOP_KEYS})")
    p.add_argument("--json", action="store_true", help="one JSON object per file")
    p.set_defaults(run=cmd_stats)

    p = add("cat", "write the records as JSON lines to standard output")
    p.add_argument("files", nargs="+", metavar="FILE")
    p.add_argument("--head", type=int, metavar="N", help="stop after N records (per file)")
    p.set_defaults(run=cmd_cat)
    return parser


def main(argv: list[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    try:
        return args.run(args)
    except BrokenPipeError:
        # The reader of our output went away (`| head`): stop quietly.
        with contextlib.suppress(OSError):
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return CLEAN
    except KeyboardInterrupt:
        return 130


if __name__ == "__main__":
    sys.exit(main())
