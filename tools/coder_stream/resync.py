"""Reading on past damage in the text: where the next record starts.

After a failed decode, an element that is not a record or a byte that is not
UTF-8, ``Resync`` looks through the text after the damage for the next place
where a record starts: a '{' at which a whole record decodes with the
standard decoder, followed by the closing bracket, the end of the text, or a
comma and another whole record.  It answers with a ``chain``, the file object
a new record parser reads from there, or None when no record starts after the
damage.  Bad bytes met on the way are counted with the stretch skipped; text
that looks like garbage (inflating ran on past damaged compressed data) makes
the reader go on at a later block.
"""

from __future__ import annotations

import bisect
import enum
import json
import re

from coder_ranges.reading import Prefixed

from .damage import Damage, Kind, Lost
from .reader import MemberReader


class Start(enum.Enum):
    """Whether a record starts at a place."""

    HERE = "here"
    NOT_HERE = "not here"
    MORE_TEXT = "more text"  # more text is needed to tell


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
# brace the search would decide "not here" after a decode; skipping those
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


class Doubt:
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


def chain(buf: bytes, buf_at: int, reader: MemberReader) -> Prefixed:
    """The file object a record parser reads after the scan went on past
    damage: '[' and the text already taken from the member from the place
    where a record starts (text offset `buf_at`), then the rest of the
    member's text. The text handed out is kept in the reader's history."""
    def remember(at: int, piece: bytes) -> None:
        if at < buf_at:  # the '[' is not in the text
            at, piece = buf_at, piece[buf_at - at:]
        reader.remember(at, piece)

    return Prefixed(b"[" + buf, reader, buf_at - 1, remember)


class Resync:
    """Finds the next place where a record starts, in ``known`` (text from
    offset ``known_at``) and the member's text after it.  ``damage`` is the
    note of the stretch skipped: where reading went on, the bad bytes within
    it and where inflating went on are noted in it; ``records`` are those
    given out before it; ``doubt`` (after a failed decode) tells where in the
    failing record's text a record may start."""

    def __init__(self, reader: MemberReader, records: int, known: bytes, known_at: int,
                 damage: Damage, doubt: Doubt | None) -> None:
        self.reader = reader
        self.records = records
        self.damage = damage
        self.doubt = doubt
        self.known_at = known_at
        self.buf, self.buf_at = known, known_at
        self.decoder = json.JSONDecoder()
        self.at_end = False
        self.barrier = False  # a bad byte ends the text taken so far (not gone past yet)
        self.tried = False  # going on at a later block was tried (once at most)

    def run(self) -> Prefixed | None:
        """The file object to read on with from the next record, or None
        when no record starts after the damage."""
        reader, damage, doubt = self.reader, self.damage, self.doubt
        p = 0
        while True:
            if self._garbage():
                p = 0
            p = brace_at(self.buf, p)
            while p < 0:
                if self._garbage():
                    p = brace_at(self.buf, 0)
                    continue
                keep, before = len(self.buf), self.buf_at
                if not self._more(past_bad=True):
                    self._no_record_after()
                    return None
                p = brace_at(self.buf, keep if self.buf_at == before else 0)
            if doubt is not None and not doubt.may_start(self.buf_at + p):
                p += 1
                continue
            if p:
                self.buf, self.buf_at, p = self.buf[p:], self.buf_at + p, 0
            # The text looked at grows only while this place needs more of it.
            window = 4096
            while True:
                while len(self.buf) < window and not self.barrier and self._more():
                    pass
                final = (self.at_end or self.barrier) and window >= len(self.buf)
                verdict = self.record_starts(self.buf[:window], self.decoder, final,
                                             self.barrier and final)
                if verdict is not Start.MORE_TEXT:
                    break
                if window >= RESYNC_CAP:
                    verdict = Start.NOT_HERE
                    break
                window *= 2
            if verdict is Start.NOT_HERE and self.at_end and not self.barrier \
                    and self.buf.find(b"{", 1) < 0:
                self._no_record_after()
                return None
            if verdict is Start.HERE:
                damage.resumed_at = self.buf_at
                reader.forget()
                return chain(self.buf, self.buf_at, reader)
            p = 1

    def _more(self, past_bad: bool = False) -> bool:
        """Takes up to 64 KiB more text.  A bad byte ends it: reading goes
        on past one (counted with this stretch) only with ``past_bad``,
        once all text before it has been searched (``buf`` is dropped)."""
        if self.at_end:
            return False
        reader, damage, doubt = self.reader, self.damage, self.doubt
        parts: list[bytes] = []
        size = 0
        while size < 1 << 16:
            try:
                piece = reader.read((1 << 16) - size)
            except BaseException as exc:
                if exc is not reader.failure:
                    raise
                if parts or not past_bad:
                    self.barrier = True
                    break
                noted = reader.latest_note
                if noted is not None and noted.after_record is None:
                    noted.after_record = self.records
                if noted is not None and noted is not damage and (self.tried or reader.reentered) \
                        and (doubt is None or reader.handed >= doubt.failed_at):
                    # Bad bytes follow one another (inflating ran on into
                    # garbage): go past those between which no record can
                    # start at once; each counts with this stretch.
                    passed = reader.skip_bad_text(self._may_hold)
                    if passed:
                        damage.inside += passed
                        noted = reader.latest_note
                        noted.after_record = self.records
                if noted is not None and reader.resume():
                    # a bad byte within the skipped stretch: counted with
                    # it (any other note, such as damaged compressed data
                    # that inflating went on past, stays)
                    if noted is not damage and noted.kind == Kind.UTF8:
                        # (resuming may have noted the next bad byte after it)
                        reader.drop_note(noted)
                        damage.inside += 1
                    self.barrier = False
                    self.buf, self.buf_at = b"", reader.handed
                    continue
                self.at_end = True
                break
            if not piece:
                self.at_end = True
                break
            parts.append(piece)
            size += len(piece)
        if parts:
            self.buf += b"".join(parts)
        return bool(parts)

    def _may_hold(self, text: bytes) -> bool:
        """Whether a record may start in ``text``, the whole text between
        two bad bytes, as the search looks at it."""
        p = text.find(b"{")
        while p >= 0:
            if len(text) - p > 4096 \
                    or self.record_starts(text[p:], self.decoder, True, True) is not Start.NOT_HERE:
                return True
            p = text.find(b"{", p + 1)
        return False

    def _garbage(self) -> bool:
        """Inflating seems to run on into garbage: go on at a later block."""
        reader, damage = self.reader, self.damage
        if self.tried or reader.reentered:
            return False
        if self.buf_at + len(self.buf) - self.known_at < GARBAGE_TEXT \
                and damage.inside < GARBAGE_BYTES:
            return False
        self.tried = True
        start = damage.lost_from if damage.lost_from is not None else damage.uncompressed_offset
        if start is None or not reader.reenter_from(reader.compressed_at(start)):
            return False
        damage.reentered = reader.reentered_at
        self.buf, self.buf_at, self.at_end, self.barrier = b"", reader.handed, False, False
        return True

    def _no_record_after(self) -> None:
        """No record starts after the damage: when the text ends right there
        (the member itself whole), it ends inside the record."""
        reader, damage = self.reader, self.damage
        ends = reader.text_ends
        if damage.kind == Kind.STRUCTURE and damage.record is not None and reader.deflate_done \
                and ends.first_byte == b"[" \
                and reader.failure is None and damage.uncompressed_offset is not None \
                and ends.last_nonspace is not None \
                and damage.uncompressed_offset > ends.last_nonspace[0]:
            damage.message = f"the text ends inside record {damage.record} ({damage.message})"
            damage.lost = Lost.REST


    @staticmethod
    def record_starts(buf: bytes, decoder: json.JSONDecoder, final: bool,
                      cut: bool = False) -> Start:
        """Whether a record starts at buf[0] (``Start.MORE_TEXT``: more text
        is needed to tell).  ``final``: the text ends with buf; ``cut``: it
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
        if len(buf) > QUICK_LOOK and _turned_down(buf[:QUICK_LOOK], decoder):
            return Start.NOT_HERE
        s = buf.decode("utf-8", "ignore")
        n = len(s)
        pos = count = 0
        while True:
            try:
                value, end = decoder.raw_decode(s, pos)
            except RecursionError:
                return Start.NOT_HERE  # (a record too deep to read is no place to read on at)
            except json.JSONDecodeError as exc:
                if not (exc.pos >= n - 16 or exc.msg.startswith("Unterminated string")):
                    return Start.NOT_HERE
                # the text looked at ends inside this record
                if not final:
                    return Start.HERE if count >= 2 else Start.MORE_TEXT
                return Start.HERE if count >= 2 or (count and cut) else Start.NOT_HERE
            if type(value) is not dict:
                return Start.NOT_HERE
            count += 1
            if end >= n:
                return Start.HERE if final or count >= 2 else Start.MORE_TEXT
            c = s[end]
            if c == "]":
                rest = s[end + 1:]
                if rest.strip():
                    return Start.NOT_HERE
                return Start.HERE if final or len(rest) > 4096 else Start.MORE_TEXT
            if c != ",":
                return Start.NOT_HERE
            if end + 1 >= n:
                return Start.HERE if final or count >= 2 else Start.MORE_TEXT
            if s[end + 1] != "{":
                return Start.NOT_HERE
            pos = end + 1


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
