"""Reading a stored stream record by record, and what was found on the way.

``StreamScan`` runs the coder's own record parser (``Coder.io_to_record``) over
a ``MemberReader``: records and repairs are exactly the coder's.  The parser
holds an input failure until the text before it is used up, so every record
complete in the inflated text comes out before the scan stops.

Damage the parser cannot see is checked around it:

- the reader notes what is wrong with the gzip member (see ``reader``);
- a ``JSONDecodeError`` from the parser is placed in the text from its end:
  the parser decodes a suffix of its window, and the window always ends where
  the reader's handed-out text ends;
- the parser ends at the first closing bracket after an element and reads
  nothing after it, and it ends quietly when the text runs out right after an
  element.  So the last record must be followed by nothing but the closing
  bracket (and whitespace): once the reader has only the member's last text
  left to hand out, the scan gives the coder a decoder of its own (the coder
  looks its decoder up for every element), which places the end of the
  element it decodes in the reader's text and reads on from there to the
  closing bracket (see ``_EndDecoder``).  A stream whose end cannot be placed
  so is reported, never passed as clean.
"""

from __future__ import annotations

import bisect
import dataclasses
import json
import re
from typing import Any, BinaryIO, Callable, Iterator

from coder import Coder
from coder_ranges.proof import Proof, member_proof
from coder_ranges.reading import Prefixed

from .reader import Damage, Kind, MemberReader


@dataclasses.dataclass
class Findings:
    """What reading one gzip member found.

    ``records`` are the records given out: those of proven text (see
    ``coder_ranges.proof``), or before a clean cut; none at all of a member
    whose text is not proven.  The records read but not given out are
    ``unverified_records``."""

    records: int  # records given out (proven, or before a clean cut)
    unverified_records: int  # records read that are not proven: never given out
    repairs: list[dict[str, Any]]  # the coder's error-log entries, numbered as given out
    damage: list[Damage]
    text_bytes: int
    text_chars: int
    compressed_bytes: int
    member_end: int | None  # file offset just past the member's trailer
    after_member: int  # bytes of the file after the member
    empty_file: bool = False
    header_cut: bool = False
    records_left_out: int = 0  # (salvage) records read but not written: not verified
    records_written: int = 0  # (salvage) records written
    # What proves the records: the member's trailer checked and matched, the
    # ranges of an index that verified (read range by range), or a clean cut.
    trailer_matched: bool = False
    proven_ranges: int = 0
    clean_cut: bool = False
    # (not proven) records read before the first place where reading went on
    # past damage: what --accept-bad-checksum writes
    before_damage: int = 0

    def has(self, *kinds: Kind) -> bool:
        return any(d.kind in kinds for d in self.damage)

    @property
    def proof(self) -> Proof | None:
        """How the member's records are proven (None: an empty file, no member)."""
        if self.empty_file:
            return None
        return member_proof(trailer_matched=self.trailer_matched,
                            proven_ranges=self.proven_ranges, clean_cut=self.clean_cut)

    @property
    def proven(self) -> bool:
        """Whether the member's records may be given out."""
        proof = self.proof
        return proof is None or proof.gives_records


# Notes that say nothing about whether the text is what was written (what
# --strict finds that other readers reject): a cut member with them is still
# a clean cut.
NOT_SIGNS_OF_DAMAGE = frozenset((Kind.CUT, Kind.NONSTANDARD, Kind.GZIP_FLAGS))


class Record:
    """A record as a document for ``Coder.encode``: its display data is the
    record itself, so it is written back byte for byte."""

    __slots__ = ("data", "_runtime")

    def __init__(self, data: dict[str, Any]) -> None:
        self.data = data
        self._runtime: dict[str, Any] = {}

    def __bool__(self) -> bool:
        return True

    def get_display_data(self, show_hidden: bool = False) -> dict[str, Any]:
        return self.data

    @classmethod
    def from_display(cls, **display_data: Any) -> "Record":
        return cls(display_data)


class _EndDecoder(json.JSONDecoder):
    """The standard decoder, placing the end of the array's last element.

    Given to the coder once the reader has only the member's last text left to
    hand out.  The coder gives it the text from the scan position to the end
    of what the reader handed out, so where the element it decodes ends is
    known in the reader's text.  From there it reads on through that text the
    way the record parser would (a comma and an element, again and again, up to
    the closing bracket); when that works it knows where the last element
    ends and how many elements come before it, and hands decoding back to the
    class's own decoder (whose native fast path the coder takes again).
    Otherwise it stays, and the last element it decodes is the last one.
    """

    def __init__(self, scan: "StreamScan") -> None:
        super().__init__(parse_constant=scan.constant if scan.strict else None)
        self._scan = scan
        self.records_at_end: int | None = None  # records read when the last one is read
        self.end: int | None = None  # where the last element decoded so far ends

    def raw_decode(self, s: str, idx: int = 0) -> tuple[Any, int]:
        value, end = super().raw_decode(s, idx)
        if self._scan.strict:
            self._scan.check_separator(s, idx, end)
        handed = self._scan.handed()
        self.end = handed - len(s[end:].encode("utf-8", "surrogatepass"))
        self.records_at_end = self._scan.elements + 1
        ahead = self._read_on(s, end)
        if ahead is not None:
            count, last_end = ahead
            self.end = handed - len(s[last_end:].encode("utf-8", "surrogatepass"))
            self.records_at_end += count
            self._scan.restore_decoder()  # the class's own decoder again
        return value, end

    def _read_on(self, s: str, pos: int) -> tuple[int, int] | None:
        """The elements after the one ending at ``pos`` and where the last one
        ends, when only commas and elements lead up to the closing bracket."""
        scan_once = self.scan_once
        count, last_end, n = 0, pos, len(s)
        while pos < n:
            c = s[pos]
            if c == "]":
                return count, last_end
            if c != ",":
                return None
            pos += 1
            while pos < n and s[pos] in " \n\r":
                pos += 1
            if pos < n and s[pos] == "]":
                return count, last_end
            try:
                _, pos = scan_once(s, pos)
            except (StopIteration, Exception):
                return None
            count += 1
            last_end = pos
        return None


class _StrictDecoder(json.JSONDecoder):
    """The standard decoder noting what other JSON readers reject: NaN and
    Infinity, and an element followed by something other than ',' or ']'
    (the record parser reads on over a missing comma)."""

    def __init__(self, scan: "StreamScan") -> None:
        super().__init__(parse_constant=scan.constant)
        self._scan = scan

    def raw_decode(self, s: str, idx: int = 0) -> tuple[Any, int]:
        value, end = super().raw_decode(s, idx)
        self._scan.check_separator(s, idx, end)
        return value, end


def type_name(value: Any) -> str:
    return {list: "an array", str: "a string", int: "a number", float: "a number",
            bool: "a literal", type(None): "null"}.get(type(value), type(value).__name__)


def has_lone_surrogate(record: Any) -> bool:
    """Whether a string in the record (key or value) holds a lone surrogate,
    which has no UTF-8 spelling."""
    try:
        json.dumps(record, ensure_ascii=False).encode("utf-8")
    except UnicodeEncodeError:
        return True
    return False


def _chain(buf: bytes, buf_at: int, reader: MemberReader) -> Prefixed:
    """The file object a record parser reads after the scan went on past
    damage: '[' and the text already taken from the member from the place
    where a record starts (text offset `buf_at`), then the rest of the
    member's text. The text handed out is kept in the reader's history."""
    def remember(at: int, piece: bytes) -> None:
        if at < buf_at:  # the '[' is not in the text
            at, piece = buf_at, piece[buf_at - at:]
        reader.remember(at, piece)

    return Prefixed(b"[" + buf, reader, buf_at - 1, remember)


# A string (possibly cut by the end of the text) or an opening brace, as a
# record parser meets them: braces inside strings are not structure.
_STRING_OR_BRACE = re.compile(rb'"(?:[^"\\]++|\\.)*+"?|\{', re.DOTALL)


def string_spans(text: bytes, base: int) -> list[tuple[int, int]]:
    """Where the strings of ``text`` (a record's text from its opening brace,
    as far as its parse went) lie, as text offsets from ``base``: a brace in
    one of them may be the start of a record whose text a cut swallowed; every
    other brace opens an object nested in the record."""
    return [(base + m.start(), base + m.end()) for m in _STRING_OR_BRACE.finditer(text)
            if m.group()[:1] == b'"']


# A '{' at which a record may start: the standard decoder reads an object only
# when a key or the closing brace follows it (after whitespace).  At any other
# brace the search below would decide "no" after a decode; skipping those
# keeps a run of braces from costing a decode each (the text looked at is
# never invalid UTF-8: a bad byte ends it).  At the end of the text looked at
# the brace is taken, and more text decides.
_RECORD_BRACE = re.compile(rb'\{(?=[ \t\n\r]*(?:["}]|\Z))')


def brace_at(text: bytes, start: int) -> int:
    """The first brace of ``text`` from ``start`` on at which a record may start; -1 when none."""
    m = _RECORD_BRACE.search(text, start)
    return -1 if m is None else m.start()


# Of the text looked at to decide whether a record starts at a place, a first
# piece decoded alone: a failure well inside it is the failure in the whole.
QUICK_LOOK = 512

RESYNC_CAP = 16 << 20  # most text looked at to decide whether a record starts at a place
# Text skipped without finding a record, or bytes that are not UTF-8 within it,
# from which the compressed data is taken to be damaged (inflating ran on into garbage).
GARBAGE_TEXT = 64 << 10
GARBAGE_BYTES = 16


class _Doubt:
    """The text of a record whose parse failed at ``failed_at``: before that
    byte, an object the parse opened is nested in the record, and a record
    may start only inside one of the strings the parse read (a cut swallowed
    the record's end and the next one's start) or right after a bare comma
    (',{' is the encoder's separator of records; inside a record it writes
    ', ').

    At the failing byte itself a record may start only when that byte cannot
    be the damage: a '{' put in place of, or beside, the space of ', "key"'
    inside a record opens an object that holds the record's remaining fields
    and ends with its closing brace, where the next record follows.  Such a
    brace stands after a comma or a space; and an inserted one before a
    comma or space is not followed by a key, as a record's brace is (the
    encoder writes '{"'); nor is one that makes '{}' of a '}' it replaced
    (an empty record is not taken at the failing byte)."""

    __slots__ = ("failed_at", "_starts", "_ends", "_at_failure", "_text", "_text_at")

    def __init__(self, failed_at: int, strings: list[tuple[int, int]], around: bytes,
                 text: bytes, text_at: int) -> None:
        self.failed_at = failed_at
        self._text, self._text_at = text, text_at  # the record's text as far as it was read
        self._starts = [a for a, _ in strings]
        self._ends = [b for _, b in strings]
        # around: the byte before the failing one, it, and the one after
        self._at_failure = (len(around) == 3 and around[1:2] == b"{"
                            and around[:1] not in b", \t\r\n" and around[2:] == b'"')

    def may_start(self, offset: int) -> bool:
        if offset > self.failed_at:
            return True
        if offset == self.failed_at:
            return self._at_failure
        i = bisect.bisect_right(self._starts, offset) - 1
        if i >= 0 and offset < self._ends[i]:
            return True
        before = offset - self._text_at - 1
        return before >= 0 and self._text[before:before + 1] == b","


class StreamScan:
    """Iterate for the records; then ``finish()`` for the findings.

    Reading goes on past damage in the text: after a failed decode, an element
    that is not a record or a byte that is not UTF-8, the scan looks for the
    next place where a record starts (a '{' at which a whole record decodes
    with the standard decoder, followed by the closing bracket, the end of the
    text, or a comma and another whole record) and runs a new record parser
    from there.  Each stretch skipped is noted as damage with where it starts
    and where reading went on."""

    def __init__(self, raw: BinaryIO, progress: Callable[[int], None] | None = None,
                 strict: bool = False) -> None:
        self.reader = MemberReader(raw, progress)
        self.coder = Coder(Record)
        self.strict = strict
        self.records = 0
        self.elements = 0  # elements read, records or not (for the end of the array)
        self._end_decoder = _EndDecoder(self)
        self._own_decoder: json.JSONDecoder | None = _StrictDecoder(self) if strict else None
        if self._own_decoder is not None:
            self.coder.decoder = self._own_decoder
        self.reader.on_near_end = self._place_end
        self.parse_damage: list[Damage] = []
        self._nonstandard_noted: set[str] = set()  # messages of the NONSTANDARD notes made
        self._ended = False  # the last parser ended on its own: end of array or end of text
        self._iterated = False
        self._source: Any = self.reader
        self._repairs: list[dict[str, Any]] = []
        self._log_start = 0  # error-log entries before the current parser's
        self._texts_dropped = 0  # error-log entries whose text has been dropped
        # The current parser's elements given out that have error-log entries:
        # their numbers as given out (only those: not one entry per record).
        self._numbers: dict[int, int] = {}
        self._logged: set[int] = set()  # the current parser's elements with error-log entries
        self._held_back = 0  # records left out because damage follows right after them
        self._dropped = 0  # records with lone surrogates, left out
        self.resumed = False  # reading went on past damage
        self._last: dict[str, Any] | None = None  # the last record read
        self.unverified = 0  # records read after damaged compressed data, not given out

    # -- helpers for the decoders

    def handed(self) -> int:
        """Text offset just past what the current parser has been given."""
        return self._source.handed

    def _place_end(self) -> None:
        self.coder.decoder = self._end_decoder

    def restore_decoder(self) -> None:
        if self._own_decoder is not None:
            self.coder.decoder = self._own_decoder
        else:
            try:
                del self.coder.decoder
            except AttributeError:
                pass

    def constant(self, name: str) -> float:
        self._nonstandard(f"record {self.elements + 1} holds {name}, which standard JSON has no "
                          "spelling for", None)
        return float(name)

    def check_separator(self, s: str, idx: int, end: int) -> None:
        n = len(s)
        pos = end
        while pos < n and s[pos] in " \t\n\r":
            pos += 1
        if pos < n and s[pos] not in ",]":
            at = self.handed() - len(s[end:].encode("utf-8", "surrogatepass"))
            self._nonstandard(f"no comma after record {self.elements + 1}", at)

    def _nonstandard(self, message: str, at: int | None) -> None:
        # (the coder may decode an element twice: what is found is noted once)
        if message in self._nonstandard_noted:
            return
        self._nonstandard_noted.add(message)
        self.parse_damage.append(Damage(
            Kind.NONSTANDARD, message, at, None if at is None else self.reader.compressed_at(at),
            after_record=self.elements, record=self.elements + 1))

    @property
    def repairs(self) -> list[dict[str, Any]]:
        return self._repairs + self._session_repairs()

    def _session_repairs(self) -> list[dict[str, Any]]:
        """The current parser's error-log entries of records given out,
        numbered as they are given out (entries of elements left out go)."""
        out = []
        numbers = self._numbers
        for entry in self.coder.error_log[self._log_start:]:
            number = numbers.get(entry.get("no"))
            if number is not None:
                out.append(dict(entry, no=number))
        return out

    def _end_session(self) -> None:
        self._drop_repair_texts()
        self._repairs.extend(self._session_repairs())
        self._log_start = len(self.coder.error_log)
        self._numbers = {}
        self._logged = set()

    # -- reading

    def __iter__(self) -> Iterator[dict[str, Any]]:
        if self._iterated:
            raise RuntimeError("a stream is scanned once")
        self._iterated = True
        while True:
            hint = yield from self._session()
            if hint is None:
                return
            source = self._resync(*hint)
            if source is None:
                return
            self._source = source
            self.resumed = True
            if self.reader.deflate_done:
                self._place_end()

    def _session(self) -> Iterator[dict[str, Any]]:
        """Runs one record parser over the current source.  Returns where to
        look for the next record, (known text after the damage as bytes, its
        text offset, the damage), or None when reading ends."""
        reader = self.reader
        source = self._source
        self._ended = False
        parser = self.coder.io_to_record(source)
        element = 0
        # A record is given out once what follows it is known to be the next
        # element, the end of the array or of the text, or damage that cannot
        # have ended it: a '}' put in place of ', ' ends a record early, and
        # the parser then meets the rest of it as more elements.
        held: tuple[dict[str, Any], int] | None = None
        try:
            for record in parser:
                element += 1
                self.elements += 1
                if reader.reentered:
                    # Text inflated after damaged compressed data, from a
                    # later block with its history unknown: nothing proves it
                    # is the text that was written.  Counted, never given out.
                    self.unverified += 1
                    continue
                if type(record) is not dict:
                    if held is not None:
                        self._hold_back(held)
                        held = None
                    self._not_a_record(record, element)
                    continue
                if held is not None:
                    yield self._give(*held)
                    held = None
                if reader.surrogate_escapes or self.strict:
                    if has_lone_surrogate(record):
                        self._lone_surrogate()
                        continue
                held = (record, element)
            if held is not None:
                yield self._give(*held)
            self._ended = True
            self._end_session()
            return None
        except RecursionError:
            if held is not None:
                yield self._give(*held)
            self._too_deep()
            return None
        except json.JSONDecodeError as exc:
            place = self._failure_place(exc, element)
            if held is not None:
                if place is not None and place[1] is not None and place[2][:1] == b"{" \
                        and place[0] > place[1]:
                    yield self._give(*held)  # the failure is inside the next record
                else:
                    self._hold_back(held)
            return self._decode_failed(exc, element, place)
        except BaseException as exc:
            if exc is not reader.failure:
                raise
            # The reader's failure, held by the parser until the text before
            # it was used up: the reader has noted it.  (A bad byte, a cut or
            # damaged compressed data does not end a record early.)
            if held is not None:
                yield self._give(*held)
            self._place(reader.take_unplaced())
            self._end_session()
            damage = reader.damage[-1] if reader.damage else None
            if damage is not None and damage.kind == Kind.UTF8:
                damage.lost_from = self._last_record_end(damage.uncompressed_offset)
            if damage is not None and reader.resume():
                if damage.kind == Kind.DEFLATE:
                    damage.reentered = reader.reentered_at
                rest = source.unread_prefix() if isinstance(source, Prefixed) else b""
                return rest, reader.handed - len(rest), damage, None
            self._ended = True
            return None
        finally:
            parser.close()

    def _place(self, noted: list[Damage]) -> None:
        """Damage the reader noted, placed after the records given out so far."""
        for d in noted:
            if d.after_record is None:
                d.after_record = self.records

    def _too_deep(self) -> None:
        """A record nested deeper than the decoder can follow (Python's
        recursion limit): reading the member stops there, the records before
        it kept (the failure is inside this one)."""
        self._end_session()
        self.parse_damage.append(Damage(
            Kind.STRUCTURE, f"record {self.records + 1} is nested too deeply "
            "to be read (deeper than Python's recursion limit); reading stopped there",
            None, None, after_record=self.records, record=self.records + 1,
            left_out=self._take_held_back()))
        self._ended = False

    def _give(self, record: dict[str, Any], element: int) -> dict[str, Any]:
        self.records += 1
        self._drop_repair_texts()
        if element in self._logged:
            self._numbers[element] = self.records
        self._last = record
        return record

    def _drop_repair_texts(self) -> None:
        """The text before each bad value ("info_4", up to its whole record) is
        not reported: it is dropped from the coder's entries as soon as they
        are made, so that repairs in long records do not pile up."""
        log = self.coder.error_log
        for i in range(self._texts_dropped, len(log)):
            log[i].pop("info_4", None)
            if i >= self._log_start:
                self._logged.add(log[i].get("no"))
        self._texts_dropped = len(log)

    def _hold_back(self, held: tuple[dict[str, Any], int]) -> None:
        """The record read last is followed by damage that may have ended it
        early: it is left out (noted with that damage)."""
        self._held_back += 1

    def _take_held_back(self) -> int:
        count, self._held_back = self._held_back, 0
        return count

    def _last_record_end(self, before: int | None) -> int | None:
        """Where the text of the last record read ends, when it is written as
        the encoder writes it and still kept: the start of what is lost."""
        if self._last is None or before is None:
            return None
        try:
            text = json.dumps(self._last, ensure_ascii=False).encode("utf-8")
        except (UnicodeEncodeError, ValueError):
            return None
        kept = self.reader.history_from(max(before - (1 << 20), 0))
        if kept is None:
            kept = b"".join(piece for _, piece in self.reader.history)
        start = before - len(kept)
        at = kept.rfind(text)
        return None if at < 0 else start + at + len(text)

    def _not_a_record(self, value: Any, element: int) -> None:
        reader = self.reader
        if self.records == 0 and element == 1 and reader.first_byte == b"{":
            message = ("the text starts with '{', not '[': it looks like JSON Lines (one record "
                       "per line), not a stored stream (`coder-stream pack` writes one from it)")
        elif self.elements == 1 and reader.first_byte is not None and reader.first_byte.isspace():
            message = ("the text starts with whitespace, not '[': JSON, but not a stored stream "
                       "as the encoder writes it (`coder-stream pack` writes one from it)")
        else:
            message = f"element {self.elements} is {type_name(value)}, not a record"
        self.parse_damage.append(Damage(Kind.STRUCTURE, message, None, None,
                                        after_record=self.records,
                                        left_out=self._take_held_back()))

    def _lone_surrogate(self) -> None:
        reader = self.reader
        at = reader.surrogate_escapes.popleft() if reader.surrogate_escapes else None
        number = self.records + self._dropped + 1
        self._dropped += 1
        self.parse_damage.append(Damage(
            Kind.SURROGATE, f"record {number} (the next after record {self.records}) holds a lone "
            "surrogate (a \\u escape of half a pair), which has no UTF-8 spelling; "
            "the record is left out", at, None if at is None else reader.compressed_at(at),
            after_record=self.records, record=number))

    def _failure_place(self, exc: json.JSONDecodeError, element: int
                       ) -> tuple[int, int, bytes] | None:
        """Where a failed decode failed, where the failing element starts
        (text offsets) and its text from there (as far as it is kept)."""
        if not (isinstance(exc.doc, str) and isinstance(exc.pos, int)):
            return None
        handed = self._source.handed
        # (a failed repair reports the position before its text as -1: the
        # whole element is then taken as read by its parse)
        pos = len(exc.doc) if exc.pos < 0 else min(exc.pos, len(exc.doc))
        doc = exc.doc.encode("utf-8", "surrogatepass")
        at = handed - len(exc.doc[pos:].encode("utf-8", "surrogatepass"))
        # Repairs of the element changed the text the decoder saw: each put
        # its replacement where the bad value stood.
        changed = sum(len(str(e.get("info_3", "")).encode("utf-8", "surrogatepass"))
                      - len(str(e.get("info_2", "")).encode("utf-8", "surrogatepass"))
                      for e in self.coder.error_log[self._log_start:]
                      if e.get("no") == element + 1)
        start = handed - (len(doc) - changed)
        original = self.reader.history_from(start) if start >= 0 else None
        if original is not None and changed and original[:1] != b"{":
            # (a repair's text is not always where the element's text had the
            # bad value: the element's brace is then a few bytes off)
            brace = original.find(b"{", 0, 8)
            if brace > 0 and not original[:brace].strip(b"},: \t\r\n"):
                start, original = start + brace, original[brace:]
        return at, start, original if original is not None else doc

    def _decode_failed(self, exc: json.JSONDecodeError, element: int,
                       place: tuple[int, int, bytes] | None):
        reader = self.reader
        source = self._source
        rest = source.unread_prefix() if isinstance(source, Prefixed) else b""
        at = start = None
        known = b""
        doubt: _Doubt | None = None
        number = self.records + 1
        if place is not None:
            at, start, text = place
            known = text[1:]
            # The record parser read the element up to the failure as JSON:
            # an object it opened there is nested in the record, and the byte
            # it failed at may be the damage itself.  Neither is a place where
            # a record starts; a brace inside one of its strings may be (a cut
            # swallowed the record's end and the next one's start).
            read = text[:max(at - start, 0)]
            doubt = _Doubt(at, string_spans(read, start),
                           text[max(at - start - 1, 0):at - start + 2], read, start)
        self._end_session()
        damage = Damage(Kind.STRUCTURE, exc.msg, at, None if at is None else reader.compressed_at(at),
                        after_record=self.records, lost_from=start, record=number,
                        left_out=self._take_held_back())
        self.parse_damage.append(damage)
        if start is None:
            return None
        return known + rest, start + 1, damage, doubt

    def _resync(self, known: bytes, known_at: int, damage: Damage,
                doubt: "_Doubt | None") -> Prefixed | None:
        """Finds the next place where a record starts, in ``known`` (text from
        offset ``known_at``) and the member's text after it."""
        reader = self.reader
        buf, buf_at = known, known_at
        decoder = json.JSONDecoder()
        at_end = False

        barrier = False  # a bad byte ends the text taken so far (not gone past yet)

        def more(past_bad: bool = False) -> bool:
            """Takes up to 64 KiB more text.  A bad byte ends it: reading goes
            on past one (counted with this stretch) only with ``past_bad``,
            once all text before it has been searched (``buf`` is dropped)."""
            nonlocal buf, buf_at, at_end, barrier
            if at_end:
                return False
            parts: list[bytes] = []
            size = 0
            while size < 1 << 16:
                try:
                    piece = reader.read((1 << 16) - size)
                except BaseException as exc:
                    if exc is not reader.failure:
                        raise
                    if parts or not past_bad:
                        barrier = True
                        break
                    noted = reader.damage[-1] if reader.damage else None
                    if noted is not None and noted.after_record is None:
                        noted.after_record = self.records
                    if noted is not None and noted is not damage and (tried or reader.reentered) \
                            and (doubt is None or reader.handed >= doubt.failed_at):
                        # Bad bytes follow one another (inflating ran on into
                        # garbage): go past those between which no record can
                        # start at once; each counts with this stretch.
                        passed = reader.skip_bad_text(may_hold)
                        if passed:
                            damage.inside += passed
                            noted = reader.damage[-1]
                            noted.after_record = self.records
                    if noted is not None and reader.resume():
                        # a bad byte within the skipped stretch: counted with
                        # it (any other note, such as damaged compressed data
                        # that inflating went on past, stays)
                        if noted is not damage and noted.kind == Kind.UTF8:
                            # (resuming may have noted the next bad byte after it)
                            for j in range(len(reader.damage) - 1, -1, -1):
                                if reader.damage[j] is noted:
                                    del reader.damage[j]
                                    break
                            damage.inside += 1
                        barrier = False
                        buf, buf_at = b"", reader.handed
                        continue
                    at_end = True
                    break
                if not piece:
                    at_end = True
                    break
                parts.append(piece)
                size += len(piece)
            if parts:
                buf += b"".join(parts)
            return bool(parts)

        tried = False

        def may_hold(text: bytes) -> bool:
            """Whether a record may start in ``text``, the whole text between
            two bad bytes, as the search below looks at it."""
            p = text.find(b"{")
            while p >= 0:
                if len(text) - p > 4096 or self._record_starts(text[p:], decoder, True, True) != "no":
                    return True
                p = text.find(b"{", p + 1)
            return False

        def garbage() -> bool:
            """Inflating seems to run on into garbage: go on at a later block."""
            nonlocal buf, buf_at, tried, at_end, barrier
            if tried or reader.reentered:
                return False
            if buf_at + len(buf) - known_at < GARBAGE_TEXT and damage.inside < GARBAGE_BYTES:
                return False
            tried = True
            start = damage.lost_from if damage.lost_from is not None else damage.uncompressed_offset
            if start is None or not reader.reenter_from(reader.compressed_at(start)):
                return False
            damage.reentered = reader.reentered_at
            buf, buf_at, at_end, barrier = b"", reader.handed, False, False
            return True

        p = 0
        while True:
            if garbage():
                p = 0
            p = brace_at(buf, p)
            while p < 0:
                if garbage():
                    p = brace_at(buf, 0)
                    continue
                keep, before = len(buf), buf_at
                if not more(past_bad=True):
                    self._no_record_after(damage)
                    return None
                p = brace_at(buf, keep if buf_at == before else 0)
            if doubt is not None and not doubt.may_start(buf_at + p):
                p += 1
                continue
            if p:
                buf, buf_at, p = buf[p:], buf_at + p, 0
            # The text looked at grows only while this place needs more of it.
            window = 4096
            while True:
                while len(buf) < window and not barrier and more():
                    pass
                final = (at_end or barrier) and window >= len(buf)
                verdict = self._record_starts(buf[:window], decoder, final, barrier and final)
                if verdict != "more":
                    break
                if window >= RESYNC_CAP:
                    verdict = "no"
                    break
                window *= 2
            if verdict == "no" and at_end and not barrier and buf.find(b"{", 1) < 0:
                self._no_record_after(damage)
                return None
            if verdict == "yes":
                damage.resumed_at = buf_at
                reader.forget()
                return _chain(buf, buf_at, reader)
            p = 1

    def _no_record_after(self, damage: Damage) -> None:
        """No record starts after the damage: when the text ends right there
        (the member itself whole), it ends inside the record."""
        reader = self.reader
        if damage.kind == Kind.STRUCTURE and damage.record is not None and reader.deflate_done \
                and reader.first_byte == b"[" \
                and reader.failure is None and damage.uncompressed_offset is not None \
                and reader.last_nonspace is not None \
                and damage.uncompressed_offset > reader.last_nonspace[0]:
            damage.message = f"the text ends inside record {damage.record} ({damage.message})"

    @staticmethod
    def _record_starts(buf: bytes, decoder: json.JSONDecoder, final: bool,
                       cut: bool = False) -> str:
        """'yes' when a record starts at buf[0], 'no', or 'more' when more
        text is needed to tell.  ``final``: the text ends with buf; ``cut``: it
        ends there at a bad byte (a record after the first one may then run
        into it).

        A record starts there when a whole record decodes there and what
        follows is the rest of the array as the encoder writes it: records
        joined by bare commas (inside a record the encoder puts a space after
        every comma) up to the closing bracket and the end of the text.  The
        chain is followed through the text looked at; it must end at the
        array's end, or hold two records at least when the text looked at (or
        the text before a bad byte) ends inside it.  An object nested in a
        record is followed by a space, a '}' or a ']' that is not the array's
        end, and is turned down."""
        if len(buf) > QUICK_LOOK and StreamScan._turned_down(buf[:QUICK_LOOK], decoder):
            return "no"
        s = buf.decode("utf-8", "ignore")
        n = len(s)
        pos = count = 0
        while True:
            try:
                value, end = decoder.raw_decode(s, pos)
            except RecursionError:
                return "no"  # (a record too deep to read is no place to read on at)
            except json.JSONDecodeError as exc:
                if not (exc.pos >= n - 16 or exc.msg.startswith("Unterminated string")):
                    return "no"
                # the text looked at ends inside this record
                if not final:
                    return "yes" if count >= 2 else "more"
                return "yes" if count >= 2 or (count and cut) else "no"
            if type(value) is not dict:
                return "no"
            count += 1
            if end >= n:
                return "yes" if final or count >= 2 else "more"
            c = s[end]
            if c == "]":
                rest = s[end + 1:]
                if rest.strip():
                    return "no"
                return "yes" if final or len(rest) > 4096 else "more"
            if c != ",":
                return "no"
            if end + 1 >= n:
                return "yes" if final or count >= 2 else "more"
            if s[end + 1] != "{":
                return "no"
            pos = end + 1

    @staticmethod
    def _turned_down(piece: bytes, decoder: json.JSONDecoder) -> bool:
        """Whether the first piece of the text looked at already shows that no
        record starts there, so that the whole need not be decoded: the
        decoder goes left to right and looks at most a few characters ahead,
        so a failure, a value that is not a record, or a wrong byte after the
        record, each more than 16 characters before the piece's end, is what
        decoding the whole text finds there too."""
        s = piece.decode("utf-8", "ignore")
        n = len(s) - 16
        try:
            value, end = decoder.raw_decode(s, 0)
        except RecursionError:
            return False
        except json.JSONDecodeError as exc:
            return exc.pos < n and not exc.msg.startswith("Unterminated string")
        if end >= n:
            return False
        if type(value) is not dict:
            return True
        c = s[end]
        return c not in ",]" or (c == "," and s[end + 1] != "{")

    def finish(self) -> Findings:
        """Reads the rest of the member and gives the findings."""
        reader = self.reader
        reader.drain()
        damage = list(reader.damage) + list(self.parse_damage)
        structural = [d for d in self.parse_damage if d.kind == Kind.STRUCTURE]
        if self._ended and not (structural and structural[-1].resumed_at is None) \
                and reader.text_complete and not reader.empty_file \
                and not any(d.kind in (Kind.UTF8, Kind.HEADER, Kind.CUT, Kind.DEFLATE) for d in reader.damage):
            end_damage = self._check_end()
            if end_damage is not None:
                damage.append(end_damage)
        if self.strict and reader.reserved_flags:
            damage.append(Damage(Kind.GZIP_FLAGS, f"reserved gzip header flag bits are set "
                                 f"({reader.reserved_flags:#04x})", None, 3, after_record=0))
        for item in damage:
            if item.after_record is None:
                item.after_record = self.records
        # The positive rule: records are given out only from proven text (the
        # trailer checked and matched) or before a clean cut (inflating ran
        # without an error to the end of the file and nothing else is wrong).
        # Any other member gives out none of its records.
        trailer_matched = reader.trailer_matched and not reader.reentered
        clean_cut = (not trailer_matched and not reader.header_cut and not reader.reentered
                     and sum(d.kind == Kind.CUT for d in damage) == 1
                     and all(d.kind in NOT_SIGNS_OF_DAMAGE for d in damage))
        records, unverified, before_damage = self.records, self.unverified, self.records
        if not (trailer_matched or clean_cut):
            resumed = [d.after_record for d in damage if d.resumed_at is not None]
            before_damage = min(resumed) if resumed else records
            unverified += records
            records = 0
        parsed = {id(d) for d in self.parse_damage}
        damage.sort(key=lambda d: (d.uncompressed_offset is None, d.uncompressed_offset or 0,
                                   id(d) not in parsed))
        return Findings(
            records=records, unverified_records=unverified, repairs=self.repairs, damage=damage,
            text_bytes=reader.inflated, text_chars=reader.chars,
            compressed_bytes=reader.compressed_read, member_end=reader.member_end,
            after_member=reader.after_member, empty_file=reader.empty_file,
            header_cut=reader.header_cut, trailer_matched=trailer_matched, clean_cut=clean_cut,
            before_damage=min(before_damage, self.records))

    def _check_end(self) -> Damage | None:
        reader = self.reader
        end = reader.inflated

        def structure(message: str, at: int | None) -> Damage:
            return Damage(Kind.STRUCTURE, message, at,
                          reader.member_end if at is None or at >= end else reader.compressed_at(at))

        if reader.first_byte != b"[":
            return structure("the text does not start with '['", 0)
        last, prev = reader.last_nonspace, reader.prev_nonspace
        if last is None or last[1] != ord("]"):
            return structure("the closing bracket is missing", end)
        if prev is not None and prev[1] == ord(","):
            return structure("a comma before the closing bracket (a trailing comma)", prev[0])
        if self.records == 0 and not self.parse_damage:
            if prev != (0, ord("[")):
                return structure("text after the end of the array", prev[0] if prev else None)
            return None
        record_end = self._end_decoder.end
        if record_end is None or self._end_decoder.records_at_end != self.elements:
            return structure(f"the array does not end right after record {self.records}", None)
        if prev is None or prev[0] != record_end - 1:
            return structure("text after the end of the array", record_end)
        return None
