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
        super().__init__()
        self._scan = scan
        self.records_at_end: int | None = None  # records read when the last one is read
        self.end: int | None = None  # where the last element decoded so far ends

    def raw_decode(self, s: str, idx: int = 0) -> tuple[Any, int]:
        value, end = super().raw_decode(s, idx)
        handed = self._scan.reader.handed
        self.end = handed - len(s[end:].encode("utf-8", "surrogatepass"))
        self.records_at_end = self._scan.records + 1
        ahead = self._read_on(s, end)
        if ahead is not None:
            count, last_end = ahead
            self.end = handed - len(s[last_end:].encode("utf-8", "surrogatepass"))
            self.records_at_end += count
            del self._scan.coder.decoder  # the class's own decoder again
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


def _type_name(value: Any) -> str:
    return {list: "an array", str: "a string", int: "a number", float: "a number",
            bool: "a literal", type(None): "null"}.get(type(value), type(value).__name__)


class StreamScan:
    """Iterate for the records; then ``finish()`` for the findings."""

    def __init__(self, raw: BinaryIO, progress: Callable[[int], None] | None = None) -> None:
        self.reader = MemberReader(raw, progress)
        self.coder = Coder(Record)
        self.records = 0
        self._end_decoder = _EndDecoder(self)
        self.reader.on_near_end = self._place_end
        self._parse_damage: Damage | None = None
        self._ended = False  # the parser ended on its own: end of array or end of text
        self._iterated = False

    def _place_end(self) -> None:
        self.coder.decoder = self._end_decoder

    @property
    def repairs(self) -> list[dict[str, Any]]:
        return self.coder.error_log

    def __iter__(self) -> Iterator[dict[str, Any]]:
        if self._iterated:
            raise RuntimeError("a stream is scanned once")
        self._iterated = True
        reader = self.reader
        parser = self.coder.io_to_record(reader)
        try:
            for record in parser:
                if type(record) is not dict:
                    self._parse_damage = Damage(
                        "structure", f"element {self.records + 1} is {_type_name(record)}, "
                        "not a record", None, None)
                    return
                self.records += 1
                yield record
            self._ended = True
        except json.JSONDecodeError as exc:
            at = None
            if isinstance(exc.doc, str) and isinstance(exc.pos, int):
                # (a failed repair reports the position before its text as -1)
                pos = min(max(exc.pos, 0), len(exc.doc))
                at = reader.handed - len(exc.doc[pos:].encode("utf-8", "surrogatepass"))
            self._parse_damage = Damage("structure", exc.msg, at,
                                        None if at is None else reader.compressed_at(at))
        except BaseException as exc:
            if exc is not reader.failure:
                raise
            # The reader's failure, held by the parser until the text before
            # it was used up: the reader has noted it.
            self._ended = True
        finally:
            parser.close()

    def finish(self) -> dict[str, Any]:
        """Reads the rest of the member and gives the findings."""
        reader = self.reader
        reader.drain()
        damage = list(reader.damage)
        if self._parse_damage is not None:
            damage.append(self._parse_damage)
        elif self._ended and reader.text_complete and not reader.empty_file:
            end_damage = self._check_end()
            if end_damage is not None:
                damage.append(end_damage)
        for item in damage:
            if item.after_record is None:
                item.after_record = self.records
        # In stream order; what the parser found lies inside text the reader
        # had already handed over, before anything the reader found.
        damage.sort(key=lambda d: (d.uncompressed_offset is None, d.uncompressed_offset or 0,
                                   d is not self._parse_damage))
        return {
            "records": self.records,
            "repairs": list(self.coder.error_log),
            "damage": damage,
            "text_bytes": reader.inflated,
            "text_chars": reader.chars,
            "compressed_bytes": reader.compressed_read,
            "member_end": reader.member_end,
            "after_member": reader.after_member,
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
        if self.records == 0:
            if prev != (0, ord("[")):
                return structure("text after the end of the array", prev[0] if prev else None)
            return None
        record_end = self._end_decoder.end
        if record_end is None or self._end_decoder.records_at_end != self.records:
            return structure(f"the array does not end right after record {self.records}", None)
        if prev is None or prev[0] != record_end - 1:
            return structure("text after the end of the array", record_end)
        return None
