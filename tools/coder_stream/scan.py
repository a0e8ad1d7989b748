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

import json
from typing import Any, BinaryIO, Callable, Iterator

from coder import Coder
from coder_ranges.reading import Prefixed

from .damage import Damage, Findings, Kind, LogEntry, Lost, Trait
from .reader import Member, MemberReader
from .resync import Doubt, Resync, string_spans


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


class StreamScan:
    """Iterate for the records; then ``finish()`` for the findings.

    Reading goes on past damage in the text: after a failed decode, an element
    that is not a record or a byte that is not UTF-8, the scan looks for the
    next place where a record starts (a '{' at which a whole record decodes
    with the standard decoder, followed by the closing bracket, the end of the
    text, or a comma and another whole record) and runs a new record parser
    from there (see ``resync``).  Each stretch skipped is noted as damage
    with where it starts and where reading went on."""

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
        # The coder's error-log entries read so far (their text dropped), typed.
        self._entries: list[LogEntry] = []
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
    def found_damage(self) -> bool:
        """Whether damage was found so far (before ``finish``)."""
        return bool(self.parse_damage) or self.reader.latest_note is not None

    @property
    def repairs(self) -> list[dict[str, Any]]:
        return self._repairs + self._session_repairs()

    def _session_repairs(self) -> list[dict[str, Any]]:
        """The current parser's error-log entries of records given out,
        numbered as they are given out (entries of elements left out go)."""
        out = []
        numbers = self._numbers
        start = self._log_start
        for entry, typed in zip(self.coder.error_log[start:], self._log_entries(start)):
            number = numbers.get(typed.no)
            if number is not None:
                out.append(dict(entry, no=number))
        return out

    def _end_session(self) -> None:
        self._read_log()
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
            source = Resync(self.reader, self.records, *hint).run()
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
                if self.strict or reader.has_surrogate_escape:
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
            damage = reader.latest_note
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
        self._read_log()
        if element in self._logged:
            self._numbers[element] = self.records
        self._last = record
        return record

    def _read_log(self) -> None:
        """Takes the coder's new error-log entries.  The text before each bad
        value ("info_4", up to its whole record) is not reported: it is
        dropped from the entries as soon as they are made, so that repairs in
        long records do not pile up."""
        log, entries = self.coder.error_log, self._entries
        for i in range(len(entries), len(log)):
            log[i].pop("info_4", None)
            entry = LogEntry.of(log[i])
            entries.append(entry)
            if i >= self._log_start:
                self._logged.add(entry.no)

    def _log_entries(self, start: int) -> list[LogEntry]:
        """The coder's error-log entries from ``start`` on."""
        self._read_log()
        return self._entries[start:]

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
        kept = self.reader.kept_text(max(before - (1 << 20), 0))
        start = before - len(kept)
        at = kept.rfind(text)
        return None if at < 0 else start + at + len(text)

    def _not_a_record(self, value: Any, element: int) -> None:
        first_byte = self.reader.text_ends.first_byte
        lost = None
        if self.records == 0 and element == 1 and first_byte == b"{":
            message = ("the text starts with '{', not '[': it looks like JSON Lines (one record "
                       "per line), not a stored stream (`coder-stream pack` writes one from it)")
        elif self.elements == 1 and first_byte is not None and first_byte.isspace():
            message = ("the text starts with whitespace, not '[': JSON, but not a stored stream "
                       "as the encoder writes it (`coder-stream pack` writes one from it)")
        else:
            message = f"element {self.elements} is {type_name(value)}, not a record"
            lost = Lost.ELEMENT
        self.parse_damage.append(Damage(Kind.STRUCTURE, message, None, None,
                                        after_record=self.records,
                                        left_out=self._take_held_back(), lost=lost))

    def _lone_surrogate(self) -> None:
        reader = self.reader
        at = reader.take_surrogate_escape()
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
        changed = sum(len(str(e.replacement).encode("utf-8", "surrogatepass"))
                      - len(str(e.value).encode("utf-8", "surrogatepass"))
                      for e in self._log_entries(self._log_start) if e.no == element + 1)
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
        doubt: Doubt | None = None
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
            doubt = Doubt(at, string_spans(read, start),
                           text[max(at - start - 1, 0):at - start + 2], read, start)
        self._end_session()
        damage = Damage(Kind.STRUCTURE, exc.msg, at, None if at is None else reader.compressed_at(at),
                        after_record=self.records, lost_from=start, record=number,
                        left_out=self._take_held_back())
        self.parse_damage.append(damage)
        if start is None:
            return None
        return known + rest, start + 1, damage, doubt

    def finish(self) -> Findings:
        """Reads the rest of the member and gives the findings."""
        member = self.reader.read_to_end()
        noted = self.reader.take_damage()
        damage = noted + list(self.parse_damage)
        structural = [d for d in self.parse_damage if d.kind == Kind.STRUCTURE]
        if self._ended and not (structural and structural[-1].resumed_at is None) \
                and member.text_complete and not member.empty_file \
                and not any(d.kind.says(Trait.ENDS_TEXT) for d in noted):
            end_damage = self._check_end(member)
            if end_damage is not None:
                damage.append(end_damage)
        if self.strict and member.reserved_flags:
            damage.append(Damage(Kind.GZIP_FLAGS, f"reserved gzip header flag bits are set "
                                 f"({member.reserved_flags:#04x})", None, 3, after_record=0))
        for item in damage:
            if item.after_record is None:
                item.after_record = self.records
        # The positive rule: records are given out only from proven text (the
        # trailer checked and matched) or before a clean cut (inflating ran
        # without an error to the end of the file and nothing else is wrong).
        # Any other member gives out none of its records.
        trailer_matched = member.trailer_matched
        clean_cut = (not trailer_matched and not member.header_cut and not member.reentered
                     and sum(d.kind == Kind.CUT for d in damage) == 1
                     and not any(d.kind.says(Trait.DOUBTS_TEXT) for d in damage))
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
            text_bytes=member.text_bytes, text_chars=member.text_chars,
            compressed_bytes=member.compressed_bytes, member_end=member.member_end,
            after_member=member.after_member, empty_file=member.empty_file,
            header_cut=member.header_cut, trailer_matched=trailer_matched, clean_cut=clean_cut,
            before_damage=min(before_damage, self.records))

    def _check_end(self, member: Member) -> Damage | None:
        """Whether the text is one array holding the records read and nothing after it."""
        reader = self.reader
        ends = reader.text_ends
        end = ends.length

        def structure(message: str, at: int | None) -> Damage:
            return Damage(Kind.STRUCTURE, message, at,
                          member.member_end if at is None or at >= end else reader.compressed_at(at))

        if ends.first_byte != b"[":
            return structure("the text does not start with '['", 0)
        last, prev = ends.last_nonspace, ends.prev_nonspace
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
