"""coder-stream: check, salvage, measure and print stored record streams."""

from __future__ import annotations

import argparse
import collections
import contextlib
import errno
import heapq
import io
import json
import os
import sys
import tempfile
import time
import traceback
from typing import Any, BinaryIO, Callable, Iterator

from coder import Coder

from . import __version__
from .output import Output, OutputError, describe
from .reader import Damage
from .scan import Record, StreamScan, _type_name

CLEAN, REPAIRED, DAMAGED, UNREADABLE = 0, 1, 2, 3
OUTPUT_FAILED = 4  # the output could not be written (or was refused): nothing half-written is left
USAGE = 64  # the command line is wrong
INTERNAL = 70  # the tool itself failed (a bug): please report it
INTERRUPTED = 130
STATUS_NAMES = {CLEAN: "clean", REPAIRED: "repaired", DAMAGED: "damaged", UNREADABLE: "unreadable",
                OUTPUT_FAILED: "output-failed", USAGE: "usage", INTERNAL: "internal-error"}
PROGRESS_AFTER = 1.0  # seconds of work before progress is shown
TOP_KEYS = 10
KEY_CAPACITY = 4096  # distinct keys counted exactly before counting turns approximate
SHOW_PROGRESS: bool | None = None  # --progress / --no-progress; None: when stderr is a terminal


# -- input, progress

@contextlib.contextmanager
def open_input(path: str) -> Iterator[BinaryIO]:
    if path == "-":
        yield sys.stdin.buffer
    else:
        if os.path.isdir(path):
            raise IsADirectoryError(errno.EISDIR, "is a directory (check -r reads directories)")
        with open(path, "rb") as file:
            yield file


def input_size(file: BinaryIO) -> int | None:
    try:
        size = os.fstat(file.fileno()).st_size
    except (OSError, ValueError, AttributeError):
        return None
    return size or None


class Progress:
    """Compressed bytes read, on standard error, once the work has taken about
    a second (with --progress, or when standard error is a terminal); with
    tqdm when it is installed, plain lines otherwise.  Elapsed time counts
    from the start of the work."""

    def __init__(self, label: str, total: int | None) -> None:
        self.label = label
        self.total = total
        self.done = 0
        self.enabled = sys.stderr.isatty() if SHOW_PROGRESS is None else SHOW_PROGRESS
        self.start = time.monotonic()
        self._bar: Any = None
        self._shown = False
        self._last = 0.0

    def __call__(self, n: int) -> None:
        if not self.enabled:
            return
        self.done += n
        now = time.monotonic()
        if self._bar is None and not self._shown:
            if now - self.start < PROGRESS_AFTER:
                return
            try:
                from tqdm import tqdm
            except ImportError:
                self._shown = True
            else:
                self._bar = tqdm(total=self.total, unit="B", unit_scale=True, desc=self.label,
                                 file=sys.stderr, leave=False, initial=self.done - n)
                self._bar.start_t -= now - self.start
        if self._bar is not None:
            self._bar.update(n)
            return
        if now - self._last >= 0.5:
            self._last = now
            of = f" of {self.total / 1e6:.1f} MB ({100 * self.done / self.total:.0f}%)" if self.total else ""
            sys.stderr.write(f"\r{self.label}: {self.done / 1e6:.1f} MB read{of}, "
                             f"{now - self.start:.0f} s")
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
    line = f"{d.what} {after}{at}: {d.message}"
    if d.resumed_at is not None:
        start = d.lost_from if d.lost_from is not None else d.uncompressed_offset
        inside = f", {d.inside} more bytes that are not UTF-8 within it" if d.inside else ""
        line += (f"; {d.skipped} text bytes skipped (text bytes {start} to {d.resumed_at}"
                 f"{inside}), reading went on with the next record")
    return line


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
            "unverified_records": findings.get("unverified_records", 0),
            "empty_file": findings.get("empty_file", False),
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
    if damage:
        head = damage[0].what
        if findings.get("header_cut"):
            head = "cut inside the gzip header: no text at all"
        elif damage[0].kind == "header":
            head = damage[0].message
    elif findings["repairs"]:
        head = f"{len(findings['repairs'])} value(s) repaired"
    elif findings.get("empty_file"):
        head = "an empty file: no records, what encoding no documents writes"
    elif findings["records"] == 0:
        head = "an empty array: no records"
    else:
        head = "all records intact"
    print(f"{name}: {STATUS_NAMES[status]} ({head})", file=out)
    unverified = findings.get("unverified_records")
    more = (f" (and {unverified} more read past damage, unverified: the checksum does not match)"
            if unverified else "")
    print(f"  records: {findings['records']}{more}", file=out)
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
              each: Callable[[dict[str, Any]], None] | None = None,
              strict: bool = False) -> dict[str, Any]:
    progress = Progress(f"{label} {name}", input_size(file))
    try:
        scan = StreamScan(file, progress, strict=strict)
        if each is None:
            for _ in scan:
                pass
        else:
            for record in scan:
                each(record)
        return scan.finish()
    finally:
        progress.close()


def expand(args: argparse.Namespace) -> Iterator[str]:
    """The files named, directories read through with -r (sorted, in order)."""
    for name in args.files:
        if getattr(args, "recursive", False) and name != "-" and os.path.isdir(name):
            for folder, subdirs, files in os.walk(name):
                subdirs.sort()
                for file in sorted(files):
                    yield os.path.join(folder, file)
        else:
            yield name


def for_each_file(args: argparse.Namespace, run: Callable[[str, BinaryIO], int]) -> int:
    worst = CLEAN
    counts = collections.Counter()
    quiet = getattr(args, "quiet", False)
    for name in expand(args):
        try:
            source = open_input(name)
            file = source.__enter__()
        except OSError as exc:
            status = UNREADABLE
            if quiet:
                pass
            elif getattr(args, "json", False):
                print(as_json(name, status, None, error=exc.strerror or str(exc)), flush=True)
            else:
                print(f"{name}: could not be opened: {exc.strerror or exc}", file=sys.stderr)
        else:
            try:
                status = run(name, file)
            finally:
                source.__exit__(None, None, None)
        counts[status] += 1
        worst = max(worst, status)
    if getattr(args, "summary", False) and not quiet and not getattr(args, "json", False) \
            and sum(counts.values()) > 1:
        parts = [f"{counts[CLEAN]} clean", f"{counts[REPAIRED]} repaired",
                 f"{counts[DAMAGED]} damaged"]
        if counts[UNREADABLE]:
            parts.append(f"{counts[UNREADABLE]} could not be opened")
        print(", ".join(parts))
    return worst


# -- check

def cmd_check(args: argparse.Namespace) -> int:
    def run(name: str, file: BinaryIO) -> int:
        findings = scan_file(name, file, "checking", strict=args.strict)
        status = status_of(findings)
        if args.quiet:
            return status
        if args.json:
            print(as_json(name, status, findings), flush=True)
        else:
            print_findings(name, status, findings)
        return status
    return for_each_file(args, run)


# -- salvage, merge, pack: writing a new stored stream

class StreamWriter:
    """Records into a new stored stream on an ``Output``, by ``Coder.encode``.

    Records read past damage go to a spool file first, as JSON lines: whether
    they can be trusted is known only at the member's end (its checksum)."""

    def __init__(self, output: Output) -> None:
        self.output = output
        self.coder = Coder(Record)
        self.written = 0
        self.spooled = 0
        self._spool: Any = None
        output.on_discard(self._end_writer)

    def _end_writer(self) -> None:
        """Closes the gzip writer of a stream that is not going on (its
        writes reach nothing once the output is discarded)."""
        gzip_writer, self.coder.write_io = self.coder.write_io, None
        if gzip_writer is not None:
            gzip_writer.close()

    def add(self, record: dict[str, Any]) -> None:
        self.coder.append_content(Record(record), self.output.stream)
        self.written += 1

    def spool(self, record: dict[str, Any]) -> None:
        if self._spool is None:
            self._spool = tempfile.TemporaryFile()
        self._spool.write(json.dumps(record, ensure_ascii=False).encode("utf-8") + b"\n")
        self.spooled += 1

    def take_spool(self, keep: bool) -> int:
        """Writes the spooled records (keep) or drops them; how many there were."""
        count, self.spooled = self.spooled, 0
        spool, self._spool = self._spool, None
        if spool is None:
            return 0
        with spool:
            if keep:
                spool.seek(0)
                for line in spool:
                    self.add(json.loads(line))
        return count

    def close(self) -> int:
        """Ends the stream; the bytes of text written."""
        if self.written:
            self.coder.encode([], self.output.stream)
        return self.coder.write_io.size if self.coder.write_io is not None else 0


def bad_checksum(findings: dict[str, Any]) -> bool:
    return any(d.kind in ("crc", "length") for d in findings["damage"])


def write_members(name: str, file: BinaryIO, writer: StreamWriter, all_members: bool,
                  strict: bool, report: Callable[[str, int, dict[str, Any]], None]) -> int:
    """Reads the members of one input into the writer; the worst status."""
    worst = CLEAN
    member = 0
    start = 0
    while True:
        member += 1
        label = name if member == 1 else f"{name} (member {member})"
        progress = Progress(f"reading {label}", input_size(file))
        scan = StreamScan(file, progress, strict=strict)
        try:
            for record in scan:
                if scan.resumed:
                    writer.spool(record)
                else:
                    writer.add(record)
            findings = scan.finish()
        finally:
            progress.close()
        spooled = writer.spooled
        trusted = not bad_checksum(findings)
        writer.take_spool(trusted)
        findings["records_left_out"] = 0 if trusted else spooled
        status = status_of(findings)
        worst = max(worst, status)
        report(label, status, findings)
        if not all_members or findings["member_end"] is None:
            return worst
        if not any(d.kind == "second-member" for d in findings["damage"]):
            return worst
        start += findings["member_end"]
        try:
            file.seek(start)
        except (OSError, ValueError, AttributeError):
            print(f"{name}: further members cannot be read from a stream that cannot seek",
                  file=sys.stderr)
            return max(worst, DAMAGED)


def cmd_write(args: argparse.Namespace, inputs: list[str], all_members: bool) -> int:
    """salvage and merge: every intact record of the inputs into OUT."""
    report_to = sys.stderr if args.output == "-" else sys.stdout
    json_mode = args.json
    command = args.command

    def fail(status: int, message: str, name: str | None = None) -> int:
        if json_mode:
            print(json.dumps({"file": name or args.output, "status": STATUS_NAMES[status],
                              "exit": status, "error": message}, ensure_ascii=False),
                  file=report_to, flush=True)
        else:
            print(f"{command}: {message}", file=sys.stderr)
        return status

    try:
        output = Output(args.output, force=args.force, inputs=tuple(inputs))
    except OutputError as exc:
        return fail(OUTPUT_FAILED, str(exc))
    writer = StreamWriter(output)
    reports: list[tuple[str, int, dict[str, Any]]] = []
    worst = CLEAN
    try:
        for name in inputs:
            try:
                source = open_input(name)
                file = source.__enter__()
            except OSError as exc:
                worst = max(worst, fail(UNREADABLE, f"could not be opened: {exc.strerror or exc}",
                                        name))
                continue
            try:
                worst = max(worst, write_members(
                    name, file, writer, all_members, False,
                    lambda label, status, findings: reports.append((label, status, findings))))
            finally:
                source.__exit__(None, None, None)
    except BrokenPipeError:
        output.discard()
        return fail(OUTPUT_FAILED, f"{args.output}: the reader of the output went away before "
                    "the stream was complete")
    except OSError as exc:
        output.discard()
        return fail(OUTPUT_FAILED, f"{args.output}: cannot be written: {describe(exc)}")
    except BaseException:
        output.discard()
        raise

    checksum_bad = [label for label, _, findings in reports if bad_checksum(findings)]
    refused = ""
    if checksum_bad and not args.accept_bad_checksum:
        refused = (f"the text of {', '.join(checksum_bad)} does not match its checksum, so any "
                   "record may hold wrong values; --accept-bad-checksum writes them anyway")
    elif writer.written == 0:
        if all(findings["empty_file"] for _, _, findings in reports) and reports:
            refused = "nothing to write: the input is an empty file (what encoding no documents writes)"
        else:
            refused = "no records could be recovered"

    text_written = 0
    if refused:
        if output.written_to_directly and writer.written:
            refused += "; the records already written to the output are left unterminated " \
                       "(no closing bracket, no trailer), so it does not pass as whole"
        output.discard()
    else:
        try:
            text_written = writer.close()
            output.commit()
        except BrokenPipeError:
            output.discard()
            return fail(OUTPUT_FAILED, f"{args.output}: the reader of the output went away before "
                        "the stream was complete")
        except OutputError as exc:
            return fail(OUTPUT_FAILED, str(exc))
        except OSError as exc:
            output.discard()
            return fail(OUTPUT_FAILED, f"{args.output}: cannot be written: {describe(exc)}")

    if not reports:
        return worst
    written = writer.written if not refused else 0
    for label, status, findings in reports:
        if json_mode:
            print(as_json(label, status, findings, output=args.output,
                          records_written=findings["records"] if not refused else 0,
                          records_left_out=findings["records_left_out"],
                          text_bytes_written=text_written, not_written=refused or None),
                  file=report_to, flush=True)
            continue
        print_findings(label, status, findings, out=report_to)
        print(f"  lost: {lost_line(findings)}", file=report_to)
    if not json_mode:
        if refused:
            print(f"{args.output}: not written: {refused}", file=report_to)
        else:
            unverified = "" if not checksum_bad else \
                " (values unverified: the checksum does not match)"
            print(f"{', '.join(inputs)} -> {args.output}: {written} record(s) recovered{unverified}, "
                  f"{text_written} bytes of text written", file=report_to)
    if refused and worst < DAMAGED and any(not f["empty_file"] for _, _, f in reports):
        worst = DAMAGED
    return worst


def cmd_salvage(args: argparse.Namespace) -> int:
    return cmd_write(args, [args.input], all_members=False)


def cmd_merge(args: argparse.Namespace) -> int:
    return cmd_write(args, args.inputs, all_members=True)


def lost_line(findings: dict[str, Any]) -> str:
    damage = findings["damage"]
    parts = []
    for d in damage:
        if d.kind in ("second-member", "trailing-garbage", "crc", "length", "nonstandard"):
            continue
        if d.kind == "surrogate":
            parts.append(f"record {d.record} (a lone surrogate)")
        elif d.resumed_at is not None:
            parts.append(f"{d.skipped} text bytes after record {d.after_record} (from text byte "
                         f"{d.lost_from if d.lost_from is not None else d.uncompressed_offset} to "
                         f"{d.resumed_at}), whatever records they held")
        elif d.kind == "structure" and d.message.startswith("element"):
            parts.append(d.message)
        elif d.kind == "structure" and d.lost_from is None and d.uncompressed_offset is not None \
                and findings["records"] and d.after_record == findings["records"] \
                and not d.message.startswith("the text ends"):
            parts.append(f"whatever follows text byte {d.uncompressed_offset}")
        else:
            start = d.lost_from if d.lost_from is not None else d.uncompressed_offset
            where = f" (from text byte {start} on)" if start is not None else ""
            parts.append(f"everything after record {d.after_record}{where}")
    if findings.get("records_left_out"):
        parts.append(f"{findings['records_left_out']} record(s) read past damage, left out: the "
                     "checksum does not match, so text after damage cannot be trusted")
    if bad_checksum(findings):
        parts.append("the text does not match the member's trailer: every value read may be wrong")
    after = [d for d in damage if d.kind in ("second-member", "trailing-garbage")]
    if after:
        what = "another gzip member (merge reads it)" if after[0].kind == "second-member" \
            else "trailing garbage"
        parts.append(f"{findings['after_member']} bytes after the gzip member, not read: {what}")
    return "; ".join(parts) or "nothing"


def cmd_pack(args: argparse.Namespace) -> int:
    """JSON Lines or a JSON array into a stored stream."""
    report_to = sys.stderr if args.output == "-" else sys.stdout

    def fail(status: int, message: str) -> int:
        print(f"pack: {message}", file=sys.stderr)
        return status

    try:
        source = open_input(args.input)
        file = source.__enter__()
    except OSError as exc:
        return fail(UNREADABLE, f"{args.input}: could not be opened: {exc.strerror or exc}")
    try:
        try:
            output = Output(args.output, force=args.force, inputs=(args.input,))
        except OutputError as exc:
            return fail(OUTPUT_FAILED, str(exc))
        writer = StreamWriter(output)
        try:
            problem, repairs = pack_records(file, writer)
        except BrokenPipeError:
            output.discard()
            return fail(OUTPUT_FAILED, f"{args.output}: the reader of the output went away")
        except OSError as exc:
            output.discard()
            return fail(OUTPUT_FAILED, f"{args.output}: cannot be written: {describe(exc)}")
        except BaseException:
            output.discard()
            raise
        if problem is not None:
            output.discard()
            return fail(DAMAGED, f"{args.input}: {problem}; {args.output} not written")
        try:
            text = writer.close()
            output.commit()
        except OutputError as exc:
            return fail(OUTPUT_FAILED, str(exc))
        except OSError as exc:
            output.discard()
            return fail(OUTPUT_FAILED, f"{args.output}: cannot be written: {describe(exc)}")
    finally:
        source.__exit__(None, None, None)
    print(f"{args.input} -> {args.output}: {writer.written} record(s) packed, {text} bytes of text",
          file=report_to)
    for entry in repairs[:10]:
        print(f"  repaired: {repair_line(entry)}", file=report_to)
    return REPAIRED if repairs else CLEAN


def pack_records(file: BinaryIO, writer: StreamWriter) -> tuple[str | None, list[dict[str, Any]]]:
    """Feeds the records of JSON Lines or of a JSON array to the writer; what
    stopped it (None when all went in) and the repairs made."""
    head = file.read(2)
    if head == b"\x1f\x8b":
        return "it is gzip data, already compressed (check or salvage read stored streams)", []
    rest = _Prefixed(head, file)
    first = rest.first_nonspace()
    if first == b"":
        return None, []
    if first == b"[":
        coder = Coder(Record)
        count = kept = 0
        try:
            for value in coder.io_to_record(rest):
                count += 1
                if type(value) is not dict:
                    return f"element {count} is {_type_name(value)}, not a record", coder.error_log
                writer.add(value)
                while kept < len(coder.error_log):  # the text before the bad value is not reported
                    coder.error_log[kept].pop("info_4", None)
                    kept += 1
        except json.JSONDecodeError as exc:
            return f"element {count + 1} cannot be read: {exc.msg}", coder.error_log
        except UnicodeDecodeError as exc:
            return f"bytes that are not UTF-8 after record {count} ({exc.reason})", coder.error_log
        return None, coder.error_log
    if first != b"{":
        return f"it starts with {first!r}: neither JSON Lines nor a JSON array", []
    for number, line in enumerate(rest.lines(), 1):
        if not line.strip():
            continue
        try:
            value = json.loads(line)
        except (ValueError, UnicodeDecodeError) as exc:
            return f"line {number} is not JSON ({exc})", []
        if type(value) is not dict:
            return f"line {number} is {_type_name(value)}, not a record", []
        writer.add(value)
    return None, []


class _Prefixed(io.RawIOBase):
    """A binary file with some bytes already read put back in front; for the
    record parser, whitespace before the opening bracket is dropped."""

    def __init__(self, head: bytes, file: BinaryIO) -> None:
        super().__init__()
        self._head = head
        self._file = file
        self._handed = 0

    def first_nonspace(self) -> bytes:
        while True:
            stripped = self._head.lstrip()
            if stripped:
                self._head = stripped
                return stripped[:1]
            self._head = self._file.read(65536)
            if not self._head:
                return b""

    def readable(self) -> bool:
        return True

    def read(self, size: int | None = -1) -> bytes:
        if size is None or size < 0:
            size = 1 << 20
        if self._head:
            piece, self._head = self._head[:size], self._head[size:]
        else:
            piece = self._file.read(size)
        self._handed += len(piece)
        return piece

    def readinto(self, b: Any) -> int:
        piece = self.read(len(b))
        b[: len(piece)] = piece
        return len(piece)

    def seek(self, offset: int, whence: int = 0) -> int:
        if whence == 1:
            offset += self._handed
        while self._handed < offset and self.read(offset - self._handed):
            pass
        return self._handed

    def tell(self) -> int:
        return self._handed

    def lines(self) -> Iterator[bytes]:
        pending = b""
        while piece := self.read(1 << 16):
            pending += piece
            *whole, pending = pending.split(b"\n")
            yield from whole
        if pending:
            yield pending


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

class StrictJsonError(Exception):
    pass


def cmd_cat(args: argparse.Namespace) -> int:
    out = sys.stdout.buffer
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
            out.write(("\n".join(lines) + "\n").encode("utf-8"))
            lines.clear()

    def run(name: str, file: BinaryIO) -> int:
        progress = Progress(f"reading {name}", input_size(file))
        scan = StreamScan(file, progress)
        prefix = f"{name}\t" if args.with_filename else ""
        try:
            count = 0
            for record in scan:
                count += 1
                if count < first:
                    continue
                try:
                    text = dumps(record)
                except ValueError:
                    flush()
                    out.flush()
                    raise StrictJsonError(
                        f"{name}: record {count} holds NaN or Infinity, which standard JSON has no "
                        "spelling for; records before it were written") from None
                if args.number:
                    text = f"{count}\t{text}"
                lines.append(prefix + text)
                if len(lines) >= 512:
                    flush()
                if last is not None and count >= last:
                    break
            flush()
            out.flush()
            if last is not None and count >= last:
                return REPAIRED if scan.repairs else CLEAN
            findings = scan.finish()
        finally:
            progress.close()
        status = status_of(findings)
        for d in findings["damage"]:
            print(f"{name}: {damage_line(d)}", file=sys.stderr)
        return status

    if last is not None and last < first:
        return CLEAN
    try:
        return for_each_file(args, run)
    except StrictJsonError as exc:
        print(f"cat: {exc}", file=sys.stderr)
        return OUTPUT_FAILED


# -- command line

STATUSES = """exit status: 0 clean, 1 values repaired but otherwise whole, 2 damaged,
3 a file could not be opened (the worst over all files), 4 the output could
not be written (or was refused; nothing half-written is left), 64 a wrong
command line, 70 the tool itself failed (a bug), 130 interrupted."""

EXAMPLES = {
    "check": """example:
  coder-stream check archive/*.gz
  coder-stream check -r -q archive/ || echo "some stream needs attention"
  coder-stream check --json archive/*.gz | jq 'select(.exit == 2) | .file'

""" + STATUSES + """
--strict also counts as damage what other JSON readers reject: NaN and
Infinity, records not separated by a comma, lone surrogates, reserved gzip
header flag bits.""",
    "salvage": """example:
  coder-stream salvage broken.gz fixed.gz

The output is one complete stored stream written by Coder.encode, holding
every intact record of the input in order (repaired values as parse_content
gives them), also those after damage in the text. An existing OUT is
replaced only with --force; an OUT that is a device or a FIFO is written to
as it is. Nothing is written when no record can be recovered, or when the
text does not match its checksum (unless --accept-bad-checksum).

""" + STATUSES + " 0-3 are for IN.",
    "merge": """example:
  coder-stream merge 2024-05.gz 2024-06.gz both.gz
  coder-stream merge concatenated.gz whole.gz     # the members of a multi-member file

Every intact record of every gzip member of each IN, in order, into one
stored stream OUT (as salvage does for one).

""" + STATUSES,
    "pack": """example:
  coder-stream pack records.jsonl archive.gz
  jq -c '.items[]' export.json | coder-stream pack - archive.gz

IN is JSON Lines (one record per line) or one JSON array of records; it is
read a piece at a time. Exit status: 0 packed, 1 values repaired (as
parse_content repairs them), 2 IN is not JSON Lines or a JSON array of
records (OUT is not written), 3 IN could not be opened, 4 OUT could not be
written, 64 a wrong command line.""",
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
        self.exit(USAGE, f"{self.prog}: error: {message}\n")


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
    sub = parser.add_subparsers(dest="command", required=True, metavar="SUBCOMMAND",
                                parser_class=ArgumentParser)

    def add(name: str, help_text: str) -> argparse.ArgumentParser:
        return sub.add_parser(name, help=help_text, description=help_text,
                              epilog=EXAMPLES[name],
                              formatter_class=argparse.RawDescriptionHelpFormatter)

    p = add("check", "report, per file, records read, repairs made and every damage")
    p.add_argument("files", nargs="+", metavar="FILE")
    p.add_argument("--json", action="store_true", help="one JSON object per file")
    p.add_argument("-r", "--recursive", action="store_true",
                   help="read the files in directories named, and in their subdirectories")
    p.add_argument("-q", "--quiet", action="store_true", help="print nothing: the exit status only")
    p.add_argument("--strict", action="store_true",
                   help="count as damage what other JSON readers reject (see below)")
    p.set_defaults(run=cmd_check, summary=True)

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
    p.set_defaults(run=cmd_salvage)

    p = add("merge", "write one stored stream holding every intact record of several")
    p.add_argument("inputs", nargs="+", metavar="IN")
    p.add_argument("output", metavar="OUT")
    add_writing(p)
    p.set_defaults(run=cmd_merge)

    p = add("pack", "write a stored stream from JSON Lines or a JSON array of records")
    p.add_argument("input", metavar="IN")
    p.add_argument("output", metavar="OUT")
    p.add_argument("--force", action="store_true", help="replace OUT when it exists")
    p.set_defaults(run=cmd_pack)

    p = add("stats", "sizes, compression and the most common top-level keys")
    p.add_argument("files", nargs="+", metavar="FILE")
    p.add_argument("--top", type=count, default=TOP_KEYS, metavar="N",
                   help=f"how many keys to list (default {TOP_KEYS})")
    p.add_argument("--json", action="store_true", help="one JSON object per file")
    p.set_defaults(run=cmd_stats)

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
    p.set_defaults(run=cmd_cat)
    return parser


def main(argv: list[str] | None = None) -> int:
    global SHOW_PROGRESS
    args = build_parser().parse_args(argv)
    SHOW_PROGRESS = args.progress
    try:
        return args.run(args)
    except BrokenPipeError:
        # The reader of our output went away (`| head`): stop quietly.
        with contextlib.suppress(OSError):
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return CLEAN
    except KeyboardInterrupt:
        return INTERRUPTED
    except Exception as exc:
        print(f"coder-stream: internal error ({type(exc).__name__}: {exc}); please report it "
              "with the lines below", file=sys.stderr)
        traceback.print_exc(file=sys.stderr)
        return INTERNAL


if __name__ == "__main__":
    sys.exit(main())
