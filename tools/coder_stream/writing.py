"""salvage, merge and pack: writing a new stored stream.

Every failure to write the output comes out of ``writing`` as one
``OutputError`` (the output discarded: nothing half-written is left)."""

from __future__ import annotations

import collections
import contextlib
import json
import re
import sys
import tempfile
from typing import Any, BinaryIO, Callable, Iterator

from coder import Coder
from coder_ranges.gzip_member import GZIP_MAGIC, MEMBER_START
from coder_ranges.reading import Prefixed

from . import checkpoints
from .damage import Damage, Findings, Kind, LogEntry
from .files import Progress, Settings, input_size, open_input
from .output import Output, OutputError, describe
from .report import (Status, as_json, lost_line, print_findings, repair_line, repairs_as_json,
                     status_of, unproven_reason)
from .scan import Record, StreamScan, type_name

# The longest line pack reads (it decodes a line of JSON Lines whole).
LINE_LIMIT = 64 << 20


@contextlib.contextmanager
def writing(output: Output) -> Iterator[None]:
    """Anything that stops the writing discards the output; a failure to
    write comes out as an ``OutputError`` naming the output."""
    try:
        yield
    except OutputError:
        output.discard()
        raise
    except BrokenPipeError:
        output.discard()
        raise OutputError(f"{output.path}: the reader of the output went away before the stream "
                          "was complete") from None
    except OSError as exc:
        output.discard()
        raise OutputError(f"{output.path}: cannot be written: {describe(exc)}") from None
    except BaseException:
        output.discard()
        raise


class StreamWriter:
    """Records into a new stored stream on an ``Output``, by ``Coder.encode``.

    A member's records are held in a spool file (as JSON lines) until the
    member has been read to its end: only then is it known how many of them
    can be trusted (its checksum, damaged compressed data)."""

    def __init__(self, output: Output) -> None:
        self.output = output
        self.coder = Coder(Record)
        self.written = 0
        self.held = 0
        self.too_deep: list[int] = []  # records of the last release too deep to be written
        self._spool: Any = None
        output.on_discard(self._end_writer)

    def _end_writer(self) -> None:
        """Closes the gzip writer of a stream that is not going on (its
        writes reach nothing once the output is discarded)."""
        gzip_writer, self.coder.write_io = self.coder.write_io, None
        if gzip_writer is not None:
            gzip_writer.close()
        if self._spool is not None:
            self._spool.close()
            self._spool = None

    def add(self, record: dict[str, Any]) -> None:
        self.coder.append_content(Record(record), self.output.stream)
        self.written += 1

    def hold(self, record: dict[str, Any]) -> None:
        if self._spool is None:
            self._spool = tempfile.TemporaryFile()
        try:
            line = json.dumps(record, ensure_ascii=False).encode("utf-8")
        except RecursionError:
            line = b""  # (too deep to be written either: release leaves it out)
        self._spool.write(line + b"\n")
        self.held += 1

    def release(self, keep: int) -> int:
        """Writes the first ``keep`` records held and drops the rest; how many
        were dropped."""
        count, self.held = self.held, 0
        spool, self._spool = self._spool, None
        if spool is None:
            return 0
        self.too_deep = []
        with spool:
            spool.seek(0)
            for n, line in enumerate(spool):
                if n >= keep:
                    break
                try:
                    if line == b"\n":
                        raise RecursionError
                    self.add(json.loads(line))
                except RecursionError:
                    # (read, but nested too deeply for the encoder to write)
                    self.too_deep.append(n + 1)
        return max(count - keep, 0) + len(self.too_deep)

    def close(self) -> int:
        """Ends the stream; the bytes of text written."""
        if self.written:
            self.coder.encode([], self.output.stream)
        return self.coder.write_io.size if self.coder.write_io is not None else 0


def _next_member(file: BinaryIO, start: int) -> int | None:
    """The file offset of the next gzip member at or after ``start``, when the
    file can be searched (seeking) and holds one."""
    try:
        file.seek(start)
    except (OSError, ValueError, AttributeError):
        return None
    at = start
    tail = b""
    while True:
        try:
            block = file.read(1 << 20)
        except OSError:
            return None
        if not block:
            return None
        data = tail + block
        found = data.find(MEMBER_START)
        if found >= 0:
            return at - len(tail) + found
        tail = data[-(len(MEMBER_START) - 1):]
        at += len(block)


def place_in_file(findings: Findings, text_at: int, file_at: int) -> None:
    """A later member's damage, found at offsets within the member, placed in
    the file: its text bytes counted from the start of the file's text (the
    members' texts one after another, as they are read), its file bytes from
    the start of the file."""
    for d in findings.damage:
        if d.uncompressed_offset is not None:
            d.uncompressed_offset += text_at
        if d.lost_from is not None:
            d.lost_from += text_at
        if d.resumed_at is not None:
            d.resumed_at += text_at
        if d.compressed_offset is not None:
            d.compressed_offset += file_at
        if d.reentered is not None:
            d.reentered = (d.reentered[0] + file_at, d.reentered[1])


def write_members(name: str, file: BinaryIO, writer: StreamWriter, all_members: bool,
                  accept_unverified: bool, settings: Settings,
                  report: Callable[[str, Status, Findings], None]) -> Status:
    """Reads the members of one input into the writer; the worst status.
    With ``all_members``, a member that does not end where it should (cut,
    damaged) is followed by a search for the next member's header."""
    worst = Status.CLEAN
    member = 0
    start = 0
    text_before = 0  # text of the members before this one
    while True:
        member += 1
        label = name if member == 1 else f"{name} (member {member})"
        progress = Progress(f"reading {label}", input_size(file), settings.show_progress)
        scan = StreamScan(file, progress)
        try:
            for record in scan:
                writer.hold(record)
            findings = scan.finish()
        finally:
            progress.close()
        # Damaged compressed data in a stream with checkpoints and its index:
        # read again range by range, each range verified on its own, so the
        # damage costs only its ranges (the first reading's records dropped).
        # (Not when the trailer matched: the whole text is proven already.)
        if member == 1 and not findings.trailer_matched \
                and (index := checkpoints.index_for_damage(name, file, findings)):
            writer.release(0)
            findings = by_ranges(file, index, writer.hold)
        # Only proven records are written (or before a clean cut); of a member
        # that is not proven, --accept-bad-checksum writes those read before
        # the first damage reading went on past.
        if findings.proven:
            keep = findings.records
        else:
            keep = findings.before_damage if accept_unverified else 0
        written = writer.written
        findings.records_left_out = writer.release(keep)
        findings.records_written = writer.written - written
        for number in writer.too_deep:
            findings.damage.append(Damage(
                Kind.STRUCTURE, f"record {number} is nested too deeply to be written (deeper than "
                "Python's recursion limit lets the encoder go); it is left out", None, None,
                after_record=number - 1, record=number))
        if member > 1:
            place_in_file(findings, text_before, start)
        text_before += findings.text_bytes
        status = status_of(findings)
        worst = max(worst, status)
        report(label, status, findings)
        if not all_members:
            return worst
        if findings.member_end is not None and findings.has(Kind.SECOND_MEMBER):
            start += findings.member_end
            try:
                file.seek(start)
            except (OSError, ValueError, AttributeError):
                print(f"{name}: further members cannot be read from a stream that cannot seek",
                      file=sys.stderr)
                return max(worst, Status.DAMAGED)
            continue
        if findings.empty_file or (member == 1 and findings.has(Kind.HEADER)):
            return worst
        # A member that does not end where it should (cut, damaged, garbage
        # after it): another one may follow it, or start inside what was
        # taken for its data.
        whole = findings.member_end is not None and findings.trailer_matched
        found = _next_member(file, start + findings.member_end if whole else start + 1)
        if found is None:
            return worst
        start = found
        file.seek(start)


def by_ranges(file: BinaryIO, index: Any, keep: Callable[[dict[str, Any]], None]) -> Findings:
    """The stream read range by range (its index describes it): the records of
    each range that verifies go to ``keep``; the findings say how many ranges
    proved their text (and whether the records of a range the file is cut in
    were given: a clean cut)."""
    return checkpoints.range_findings(file, index, keep)


def unverified_member(findings: Findings) -> bool:
    """A member whose records are left out because its text is not proven
    (not one that holds no records to begin with: not gzip, cut in its header)."""
    return not findings.proven and not findings.header_cut \
        and not findings.has(Kind.HEADER) and not findings.empty_file


def refuse(json_mode: bool, report_to: Any, command: str, status: Status, message: str,
           **fields: str) -> Status:
    """Says why a writing subcommand stopped: a JSON object (`fields`, then the
    status and the message) or one line on standard error; the status."""
    if json_mode:
        print(json.dumps({**fields, "status": status.label, "exit": int(status),
                          "error": message}, ensure_ascii=False), file=report_to, flush=True)
    else:
        print(f"{command}: {message}", file=sys.stderr)
    return status


def run_write(args: Any, inputs: list[str], all_members: bool, settings: Settings) -> Status:
    """salvage and merge: every intact record of the inputs into OUT."""
    report_to = sys.stderr if args.output == "-" else sys.stdout
    json_mode = args.json
    command = args.command

    def fail(status: Status, message: str, name: str | None = None) -> Status:
        return refuse(json_mode, report_to, command, status, message, file=name or args.output)

    try:
        output = Output(args.output, force=args.force, inputs=tuple(inputs))
    except OutputError as exc:
        return fail(Status.OUTPUT_FAILED, str(exc))
    writer = StreamWriter(output)
    reports: list[tuple[str, Status, Findings]] = []
    worst = Status.CLEAN
    try:
        with writing(output):
            for name in inputs:
                try:
                    source = open_input(name)
                    file = source.__enter__()
                except OSError as exc:
                    worst = max(worst, fail(Status.UNREADABLE,
                                            f"{name}: could not be opened: {describe(exc)}", name))
                    continue
                try:
                    worst = max(worst, write_members(
                        name, file, writer, all_members, args.accept_bad_checksum, settings,
                        lambda label, status, findings: reports.append((label, status, findings))))
                finally:
                    source.__exit__(None, None, None)
    except OutputError as exc:
        return fail(Status.OUTPUT_FAILED, str(exc))

    unverified = [label for label, _, findings in reports if unverified_member(findings)]
    refused = ""
    if writer.written == 0:
        if unverified and not args.accept_bad_checksum:
            reasons = sorted({unproven_reason(f) or "" for _, _, f in reports if unverified_member(f)})
            refused = (f"the text of {', '.join(unverified)} is not verified ({'; '.join(reasons)}), "
                       "so any record may hold wrong values; --accept-bad-checksum writes the "
                       "records read before the damage")
        elif reports and all(findings.empty_file for _, _, findings in reports):
            refused = "nothing to write: the input is an empty file (what encoding no documents writes)"
        else:
            refused = "no records could be recovered"

    text_written = 0
    if refused:
        output.discard()
    else:
        try:
            with writing(output):
                text_written = writer.close()
                output.commit()
        except OutputError as exc:
            return fail(Status.OUTPUT_FAILED, str(exc))

    if not reports:
        return worst
    for label, status, findings in reports:
        if json_mode:
            written = 0 if refused else findings.records_written
            print(as_json(label, status, findings, output=args.output,
                          records_written=written,
                          records_left_out=findings.records_left_out,
                          text_bytes_written=text_written, not_written=refused or None),
                  file=report_to, flush=True)
            continue
        print_findings(label, status, findings, out=report_to,
                       accepted=args.accept_bad_checksum and not refused)
        print(f"  lost: {lost_line(findings)}", file=report_to)
    if not json_mode:
        if refused:
            print(f"{args.output}: not written: {refused}", file=report_to)
        else:
            note = "" if not unverified else \
                f" (values unverified: {', '.join(unverified)}, written with --accept-bad-checksum)" \
                if args.accept_bad_checksum else f" (records of {', '.join(unverified)} left out: " \
                "not verified)"
            print(f"{', '.join(inputs)} -> {args.output}: {writer.written} record(s) recovered"
                  f"{note}, {text_written} bytes of text written", file=report_to)
    if refused and worst < Status.DAMAGED and any(not f.empty_file for _, _, f in reports):
        worst = Status.DAMAGED
    return Status(worst)


# -- pack

def run_pack(args: Any, settings: Settings) -> Status:
    """JSON Lines or a JSON array into a stored stream."""
    report_to = sys.stderr if args.output == "-" else sys.stdout

    def fail(status: Status, message: str) -> Status:
        return refuse(args.json, report_to, "pack", status, message, file=args.input,
                      output=args.output)

    try:
        source = open_input(args.input)
        file = source.__enter__()
    except OSError as exc:
        return fail(Status.UNREADABLE, f"{args.input}: could not be opened: {describe(exc)}")
    try:
        try:
            output = Output(args.output, force=args.force, inputs=(args.input,))
        except OutputError as exc:
            return fail(Status.OUTPUT_FAILED, str(exc))
        writer = StreamWriter(output)
        try:
            with writing(output):
                problem, repairs = pack_records(file, writer)
                if problem is not None:
                    output.discard()
                    return fail(Status.DAMAGED, f"{args.input}: {problem}; {args.output} not written")
                text = writer.close()
                output.commit()
        except OutputError as exc:
            return fail(Status.OUTPUT_FAILED, str(exc))
    finally:
        source.__exit__(None, None, None)
    status = Status.REPAIRED if repairs else Status.CLEAN
    entries = [LogEntry.of(entry) for entry in repairs]
    if args.json:
        print(json.dumps({"file": args.input, "output": args.output, "status": status.label,
                          "exit": int(status), "records": writer.written, "text_bytes": text,
                          "repairs": repairs_as_json(entries)},
                         ensure_ascii=False), file=report_to, flush=True)
        return status
    print(f"{args.input} -> {args.output}: {writer.written} record(s) packed, {text} bytes of text",
          file=report_to)
    for entry in entries[:10]:
        print(f"  repaired: {repair_line(entry)}", file=report_to)
    return status


BOM = b"\xef\xbb\xbf"
TOO_DEEP = "nested too deeply to be read or written (deeper than Python's recursion limit)"


def pack_records(file: BinaryIO, writer: StreamWriter) -> tuple[str | None, list[dict[str, Any]]]:
    """Feeds the records of JSON Lines or of a JSON array to the writer; what
    stopped it (None when all went in) and the repairs made.  Only JSON is
    packed: a value that is not JSON (``undefined``) stops it in either form."""
    head = file.read(3)
    if head.startswith(GZIP_MAGIC):
        return "it is gzip data, already compressed (check or salvage read stored streams)", []
    if head.startswith(BOM):
        head = head[3:]  # a UTF-8 byte order mark: not part of the text
    rest = _Prefixed(head, file)
    first = rest.first_nonspace()
    if first == b"":
        return None, []
    if first == b"[":
        rest.structure = _Structure()
        return _pack_array(rest, writer), []
    if first != b"{":
        return f"it starts with {first!r}: neither JSON Lines nor a JSON array", []
    for number, line in enumerate(rest.lines(), 1):
        if line is None:
            return (f"line {number} is longer than {LINE_LIMIT >> 20} MiB, the most pack reads as "
                    "one line (give the records as a JSON array, which is read a piece at a time)"), []
        if not line.strip():
            continue
        try:
            value = json.loads(line)
        except (ValueError, UnicodeDecodeError) as exc:
            return f"line {number} is not JSON ({exc})", []
        except RecursionError:
            return f"line {number} is {TOO_DEEP}", []
        if type(value) is not dict:
            return f"line {number} is {type_name(value)}, not a record", []
        try:
            writer.add(value)
        except RecursionError:
            return f"line {number} is {TOO_DEEP}", []
        except UnicodeEncodeError:
            return (f"line {number} holds a lone surrogate (a \\u escape of half a pair), which "
                    "has no UTF-8 spelling"), []
    return None, []


def _pack_array(rest: "_Prefixed", writer: StreamWriter) -> str | None:
    coder = Coder(Record)
    count = 0
    try:
        for value in coder.io_to_record(rest):
            count += 1
            if coder.error_log:
                entry = coder.error_log[0]
                return (f"element {count} holds a value that is not JSON ({entry.get('info_1')}; "
                        f"value {entry.get('info_2')!r})")
            if type(value) is not dict:
                return f"element {count} is {type_name(value)}, not a record"
            try:
                writer.add(value)
            except RecursionError:
                return f"element {count} is {TOO_DEEP}"
            except UnicodeEncodeError:
                return (f"element {count} holds a lone surrogate (a \\u escape of half a pair), "
                        "which has no UTF-8 spelling")
    except json.JSONDecodeError as exc:
        return f"element {count + 1} cannot be read: {exc.msg}"
    except RecursionError:
        return f"element {count + 1} is {TOO_DEEP}"
    except UnicodeDecodeError as exc:
        return f"bytes that are not UTF-8 after record {count} ({exc.reason})"
    if coder.error_log:
        return f"element {count} holds a value that is not JSON ({coder.error_log[0].get('info_1')})"
    return rest.after_array()


KEPT = 1 << 18  # bytes of the latest text handed out kept, more than the record parser reads ahead

# The rest of a JSON string whose opening quote has been read, up to its closing quote.
_STRING_REST = re.compile(rb'[^"\\]*(?:\\.[^"\\]*)*"', re.S)
# A string, closed or running to the end of the text; a string or a bracket.
_STRING = re.compile(rb'"[^"\\]*(?:\\.[^"\\]*)*(?:"|\\?\Z)', re.S)
_TOKEN = re.compile(rb'"[^"\\]*(?:\\.[^"\\]*)*(?:"|\\?\Z)|[\[\]{}]', re.S)


def _odd_backslashes(text: bytes) -> bool:
    return (len(text) - len(text.rstrip(b"\\"))) % 2 == 1


class _Structure:
    """Where JSON text stands, fed a piece at a time (in linear time, the
    strings skipped by regular expressions): inside a string or not, after
    a backslash there, and how deep in brackets and braces.  Right for text
    that is JSON (what the record parser accepted, up to the array's end)."""

    def __init__(self) -> None:
        self.in_string = False
        self.escaped = False
        self.depth = 0

    def state(self) -> tuple[bool, bool, int]:
        return self.in_string, self.escaped, self.depth

    def feed(self, piece: bytes) -> None:
        i = 0
        if self.in_string:
            if self.escaped:
                i, self.escaped = 1, False
            m = _STRING_REST.match(piece, i)
            if m is None:  # the string goes on past the piece
                self.escaped = _odd_backslashes(piece[i:])
                return
            i = m.end()
            self.in_string = False
        part = piece[i:]
        odd = _odd_backslashes(part)
        # A sentinel: a string open at the end of the piece is closed by its
        # quote, leaving the NUL (never outside a string in JSON); otherwise
        # the sentinel is a string of its own and goes with the others.
        outside = _STRING.sub(b"", (part[:-1] if odd else part) + b'"\0')
        if outside.endswith(b"\0"):
            outside = outside[:-1]
            self.in_string, self.escaped = True, odd
        self.depth += (outside.count(b"[") + outside.count(b"{")
                       - outside.count(b"]") - outside.count(b"}"))

    @staticmethod
    def closing_at(piece: bytes, state: tuple[bool, bool, int]) -> int | None:
        """Where in ``piece`` (starting in ``state``) the nesting first comes
        back to the top, at a closing bracket; None when it does not there."""
        in_string, escaped, depth = state
        i = 0
        if in_string:
            m = _STRING_REST.match(piece, 1 if escaped else 0)
            if m is None:
                return None
            i = m.end()
        for m in _TOKEN.finditer(piece, i):
            c = piece[m.start()]
            if c == 0x22:  # a string
                continue
            depth += 1 if c in b"[{" else -1
            if depth == 0:
                return m.start()
        return None


class _Prefixed(Prefixed):
    """A binary file with some bytes already read put back in front; for the
    record parser, whitespace before the opening bracket is dropped."""

    def __init__(self, head: bytes, file: BinaryIO) -> None:
        super().__init__(head, file)
        # Where the text handed out stands in the JSON (an array being packed):
        # the latest pieces, KEPT bytes at least, each with its input offset
        # and the structure's state before it (to find where the array ends).
        self.structure: _Structure | None = None
        self._kept: collections.deque[tuple[int, bytes, tuple[bool, bool, int]]] = \
            collections.deque()
        self._kept_size = 0

    def _read(self, size: int) -> bytes:
        piece = super()._read(size)
        if piece and self.structure is not None:
            kept = self._kept
            kept.append((self._position, piece, self.structure.state()))
            self.structure.feed(piece)
            self._kept_size += len(piece)
            while self._kept_size - len(kept[0][1]) >= KEPT:
                self._kept_size -= len(kept.popleft()[1])
        return piece

    def after_array(self) -> str | None:
        """What is wrong after the array's closing bracket (None: only
        whitespace follows it).  The record parser stops reading at that
        bracket, where the array's nesting first comes back to the top: it is
        found again in the latest text handed out (the parser reads less than
        KEPT bytes ahead)."""
        pieces = list(self._kept)
        for i, (_, piece, state) in enumerate(pieces):
            end = _Structure.closing_at(piece, state)
            if end is not None:
                break
        else:
            return "the end of the array is not where the text handed out shows it (a bug)"
        found = piece[end + 1:].strip()
        for _, later, _ in pieces[i + 1:]:
            if found:
                break
            found = later.strip()
        while not found:
            more = self.read(1 << 16)
            if not more:
                return None
            found = more.strip()
        return f"text after the array ({found[:20]!r}): one JSON array of records is read"

    def lines(self) -> Iterator[bytes | None]:
        """The lines, in linear time; None for a line over LINE_LIMIT (then
        nothing more)."""
        pending: list[bytes] = []
        size = 0
        while piece := self.read(1 << 16):
            start = 0
            while (end := piece.find(b"\n", start)) >= 0:
                pending.append(piece[start:end])
                if size + end - start > LINE_LIMIT:
                    yield None
                    return
                yield b"".join(pending)
                pending.clear()
                size = 0
                start = end + 1
            if start < len(piece):
                pending.append(piece[start:])
                size += len(piece) - start
                if size > LINE_LIMIT:
                    yield None
                    return
        if pending:
            yield b"".join(pending)
