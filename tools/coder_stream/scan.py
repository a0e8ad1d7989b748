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

import io
import json
from typing import Any, BinaryIO, Callable, Iterator

from coder import Coder

from .reader import Damage, MemberReader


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


def _type_name(value: Any) -> str:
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


class _Chain(io.RawIOBase):
    """The file object a record parser reads after the scan went on past
    damage: '[' and the text already taken from the member from the place
    where a record starts, then the rest of the member's text."""

    def __init__(self, prefix: bytes, prefix_at: int, reader: MemberReader) -> None:
        super().__init__()
        self._prefix = prefix
        self._prefix_at = prefix_at  # text offset of prefix[0] (the '[' is not in the text)
        self._pos = 0
        self._reader = reader

    @property
    def handed(self) -> int:
        if self._pos < len(self._prefix):
            return self._prefix_at + self._pos
        return self._reader.handed

    def unread_prefix(self) -> bytes:
        rest = self._prefix[self._pos:]
        self._pos = len(self._prefix)
        return rest

    def readable(self) -> bool:
        return True

    def read(self, size: int | None = -1) -> bytes:
        if self._pos < len(self._prefix):
            if size is None or size < 0:
                size = len(self._prefix)
            start = self._pos
            piece = self._prefix[start:start + size]
            self._pos += len(piece)
            if start == 0:
                self._reader.remember(self._prefix_at + 1, piece[1:])  # (not the '[')
            else:
                self._reader.remember(self._prefix_at + start, piece)
            return piece
        return self._reader.read(size)

    def readinto(self, b: Any) -> int:
        piece = self.read(len(b))
        b[: len(piece)] = piece
        return len(piece)

    def seek(self, offset: int, whence: int = 0) -> int:
        at = self._pos if self._pos < len(self._prefix) else None
        if whence == 0 and at is not None and offset >= at:
            while self._pos < offset and self.read(min(offset - self._pos, 65536)):
                pass
            return self._pos
        raise io.UnsupportedOperation("the reader only seeks forward from its start")

    def tell(self) -> int:
        return self._pos

    def seekable(self) -> bool:
        return False


RESYNC_CAP = 16 << 20  # most text looked at to decide whether a record starts at a place
# Text skipped without finding a record, or bytes that are not UTF-8 within it,
# from which the compressed data is taken to be damaged (inflating ran on into garbage).
GARBAGE_TEXT = 64 << 10
GARBAGE_BYTES = 16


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
        self._ended = False  # the last parser ended on its own: end of array or end of text
        self._iterated = False
        self._source: Any = self.reader
        self._repairs: list[dict[str, Any]] = []
        self._log_start = 0  # error-log entries before the current parser's
        self._session_base = 0  # records before the current parser's
        self._dropped = 0  # records with lone surrogates, left out
        self.resumed = False  # reading went on past damage
        self._last: dict[str, Any] | None = None  # the last record read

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
        self._nonstandard(f"record {self.records + 1} holds {name}, which standard JSON has no "
                          "spelling for", None)
        return float(name)

    def check_separator(self, s: str, idx: int, end: int) -> None:
        n = len(s)
        pos = end
        while pos < n and s[pos] in " \t\n\r":
            pos += 1
        if pos < n and s[pos] not in ",]":
            at = self.handed() - len(s[end:].encode("utf-8", "surrogatepass"))
            self._nonstandard(f"no comma after record {self.records + 1}", at)

    def _nonstandard(self, message: str, at: int | None) -> None:
        self.parse_damage.append(Damage(
            "nonstandard", message, at, None if at is None else self.reader.compressed_at(at),
            after_record=self.records, record=self.records + 1))

    @property
    def repairs(self) -> list[dict[str, Any]]:
        return self._repairs + self._session_repairs()

    def _session_repairs(self, lost: int | None = None) -> list[dict[str, Any]]:
        out = []
        for entry in self.coder.error_log[self._log_start:]:
            no = entry.get("no")
            if lost is not None and no == lost:
                continue
            entry = {k: v for k, v in entry.items() if k != "info_4"}  # the text before: not reported
            if isinstance(no, int) and self._session_base:
                entry["no"] = no + self._session_base
            out.append(entry)
        return out

    def _end_session(self, lost: int | None = None) -> None:
        self._repairs.extend(self._session_repairs(lost))
        del self.coder.error_log[self._log_start:]  # taken over: the coder keeps none
        self._log_start = len(self.coder.error_log)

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
            self._session_base = self.records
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
        try:
            for record in parser:
                element += 1
                self.elements += 1
                if type(record) is not dict:
                    self._not_a_record(record, element)
                    continue
                if reader.surrogate_escapes or self.strict:
                    if has_lone_surrogate(record):
                        self._lone_surrogate()
                        continue
                self.records += 1
                self._last = record
                if self.coder.error_log:
                    self._end_session()
                yield record
            self._ended = True
            self._end_session()
            return None
        except json.JSONDecodeError as exc:
            return self._decode_failed(exc, element)
        except BaseException as exc:
            if exc is not reader.failure:
                raise
            # The reader's failure, held by the parser until the text before
            # it was used up: the reader has noted it.
            for d in reader.damage:
                if d.after_record is None:
                    d.after_record = self.records
            self._end_session(element + 1)
            damage = reader.damage[-1] if reader.damage else None
            if damage is not None and damage.kind == "utf8":
                damage.lost_from = self._last_record_end(damage.uncompressed_offset)
            if damage is not None and reader.resume():
                if damage.kind == "deflate":
                    damage.reentered = reader.reentered_at
                rest = source.unread_prefix() if isinstance(source, _Chain) else b""
                return rest, reader.handed - len(rest), damage
            self._ended = True
            return None
        finally:
            parser.close()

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
        else:
            message = f"element {self.records + 1} is {_type_name(value)}, not a record"
        self.parse_damage.append(Damage("structure", message, None, None,
                                        after_record=self.records))

    def _lone_surrogate(self) -> None:
        reader = self.reader
        at = reader.surrogate_escapes.popleft() if reader.surrogate_escapes else None
        number = self.records + self._dropped + 1
        self._dropped += 1
        self.parse_damage.append(Damage(
            "surrogate", f"record {number} (the next after record {self.records}) holds a lone "
            "surrogate (a \\u escape of half a pair), which has no UTF-8 spelling; "
            "the record is left out", at, None if at is None else reader.compressed_at(at),
            after_record=self.records, record=number))

    def _decode_failed(self, exc: json.JSONDecodeError, element: int):
        reader = self.reader
        source = self._source
        handed = source.handed
        rest = source.unread_prefix() if isinstance(source, _Chain) else b""
        at = start = None
        known = b""
        number = self.records + 1
        if isinstance(exc.doc, str) and isinstance(exc.pos, int):
            # (a failed repair reports the position before its text as -1)
            pos = min(max(exc.pos, 0), len(exc.doc))
            doc = exc.doc.encode("utf-8", "surrogatepass")
            at = handed - len(exc.doc[pos:].encode("utf-8", "surrogatepass"))
            # Repairs of the element changed the text the decoder saw: each
            # put its replacement where the bad value stood.
            changed = sum(len(str(e.get("info_3", "")).encode("utf-8", "surrogatepass"))
                          - len(str(e.get("info_2", "")).encode("utf-8", "surrogatepass"))
                          for e in self.coder.error_log[self._log_start:]
                          if e.get("no") == element + 1)
            start = handed - (len(doc) - changed)
            original = reader.history_from(start) if start >= 0 else None
            known = original[1:] if original is not None else doc[1:]
        self._end_session(element + 1)
        damage = Damage("structure", exc.msg, at, None if at is None else reader.compressed_at(at),
                        after_record=self.records, lost_from=start, record=number)
        self.parse_damage.append(damage)
        if start is None:
            return None
        return known + rest, start + 1, damage

    def _resync(self, known: bytes, known_at: int, damage: Damage) -> _Chain | None:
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
                    if noted is not None and reader.resume():
                        # a bad byte within the skipped stretch: counted with it
                        if noted is not damage:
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
            p = buf.find(b"{", p)
            while p < 0:
                if garbage():
                    p = buf.find(b"{")
                    continue
                keep, before = len(buf), buf_at
                if not more(past_bad=True):
                    self._no_record_after(damage)
                    return None
                p = buf.find(b"{", keep if buf_at == before else 0)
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
                return _Chain(b"[" + buf, buf_at - 1, reader)
            p = 1

    def _no_record_after(self, damage: Damage) -> None:
        """No record starts after the damage: when the text ends right there
        (the member itself whole), it ends inside the record."""
        reader = self.reader
        if damage.kind == "structure" and damage.record is not None and reader.deflate_done \
                and reader.failure is None and damage.uncompressed_offset is not None \
                and reader.last_nonspace is not None \
                and damage.uncompressed_offset > reader.last_nonspace[0]:
            damage.message = f"the text ends inside record {damage.record} ({damage.message})"

    @staticmethod
    def _record_starts(buf: bytes, decoder: json.JSONDecoder, final: bool,
                       cut: bool = False) -> str:
        """'yes' when a record starts at buf[0] (see the class), 'no', or
        'more' when more text is needed to tell.  ``final``: the text ends
        with buf; ``cut``: it ends there at a bad byte (a record after the
        first one may then run into it)."""
        s = buf.decode("utf-8", "ignore")
        n = len(s)

        def whole(pos: int) -> tuple[str, int]:
            try:
                value, end = decoder.raw_decode(s, pos)
            except json.JSONDecodeError as exc:
                short = exc.pos >= n - 16 or exc.msg.startswith("Unterminated string")
                return ("short" if short else "no"), 0
            return ("yes" if type(value) is dict else "no"), end

        verdict, end = whole(0)
        if verdict == "short":
            return "no" if final else "more"
        if verdict != "yes":
            return verdict
        if end >= n:
            return "yes" if final else "more"
        c = s[end]
        if c == "]":
            rest = s[end + 1:]
            if rest.strip():
                return "no"
            return "yes" if final or len(rest) > 4096 else "more"
        if c != ",":
            return "no"
        if end + 1 >= n:
            return "yes" if final else "more"
        if s[end + 1] != "{":
            return "no"
        verdict, end = whole(end + 1)
        if verdict == "short":
            return ("yes" if cut else "no") if final else "more"
        if verdict != "yes":
            return verdict
        if end >= n:
            return "yes" if final else "more"
        return "yes" if s[end] in ",]" else "no"

    def finish(self) -> dict[str, Any]:
        """Reads the rest of the member and gives the findings."""
        reader = self.reader
        reader.drain()
        damage = list(reader.damage) + list(self.parse_damage)
        structural = [d for d in self.parse_damage if d.kind == "structure"]
        if self._ended and not (structural and structural[-1].resumed_at is None) \
                and reader.text_complete and not reader.empty_file \
                and not any(d.kind in ("utf8", "header", "cut", "deflate") for d in reader.damage):
            end_damage = self._check_end()
            if end_damage is not None:
                damage.append(end_damage)
        if self.strict and reader.reserved_flags:
            damage.append(Damage("nonstandard", f"reserved gzip header flag bits are set "
                                 f"({reader.reserved_flags:#04x})", None, 3, after_record=0))
        for item in damage:
            if item.after_record is None:
                item.after_record = self.records
        # Text that does not match the trailer was not inflated as written:
        # records found past damage in it cannot be trusted.
        unverified = 0
        records = self.records
        if any(d.kind in ("crc", "length") for d in reader.damage):
            resumed = [d for d in damage if d.resumed_at is not None]
            if resumed:
                trusted = min(d.after_record for d in resumed)
                unverified = records - trusted
                records = trusted
        damage.sort(key=lambda d: (d.uncompressed_offset is None, d.uncompressed_offset or 0,
                                   d not in self.parse_damage))
        return {
            "records": records,
            "unverified_records": unverified,
            "repairs": self.repairs,
            "damage": damage,
            "text_bytes": reader.inflated,
            "text_chars": reader.chars,
            "compressed_bytes": reader.compressed_read,
            "member_end": reader.member_end,
            "after_member": reader.after_member,
            "empty_file": reader.empty_file,
            "header_cut": reader.header_cut,
        }

    def _check_end(self) -> Damage | None:
        reader = self.reader
        end = reader.inflated

        def structure(message: str, at: int | None) -> Damage:
            return Damage("structure", message, at,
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
