"""The text of a stored stream from one checkpoint on, as a binary file-like object."""

from __future__ import annotations

import io
import zlib

from .gzip_member import StreamError, read_at
from .index import Index, IndexMismatch
from .proof import lookahead_opening, range_proven, usable_lookahead
from .reading import ForwardReader

# The whole stream's reader reads the text in 4096-byte blocks after skipping
# the opening bracket: its blocks end at text offsets 1 + 4096 j.
_BLOCK = 4096
# The look-ahead is read in pieces of this many compressed bytes, as the parser
# asks for it: on a server each piece is a request, and what the parser does not
# ask for is not fetched.
_LOOKAHEAD_CHUNK = 16 * 1024
# The most text after a part's last range that the record parser is shown: it
# keeps more than 64 KiB ahead of its scan position and reads 4 KiB at a time.
LOOKAHEAD = 128 * 1024


class RangeDamaged(StreamError):
    """A range's compressed data does not inflate to the text its index describes
    (or the file ends inside it). `range` is the range's number, `records` its
    records by number, [first, stop)."""

    def __init__(self, message: str, range_number: int | None = None,
                 records: tuple[int, int] | None = None):
        super().__init__(message)
        self.range = range_number
        self.records = records

    def __reduce__(self):
        return type(self), (str(self), self.range, self.records)


def describe_range(index: Index, k: int) -> str:
    first, stop = index.range_records(k)
    end_offset, _ = index.range_end(k)
    return (f"range {k} of {len(index.checkpoints)} (records {first + 1} to {stop}, "
            f"file bytes {index.checkpoints[k].offset} to {end_offset})")


def count_records(text: bytes) -> int:
    """The records the record parser finds in one range's text (its separator
    or opening bracket first), read as the end of the array."""
    from coder import Coder

    return sum(1 for _ in Coder(object).io_to_record(io.BytesIO(text + b"]")))


class RangeText(ForwardReader):
    """The text of ranges [first, stop) of the stream in `file`, from the separator
    of range `first` on, then (with `lookahead`) a little of the text that follows
    them.

    Each of the ranges asked for is inflated whole and proven before any of its
    text is handed out: its text must match its CRC32 and size in the index
    (proof.range_proven), and the record parser must find in it the records the
    index gives it. A range that does not match raises RangeDamaged, naming the
    range; a count that differs raises IndexMismatch. When a range after the
    first fails, the text of the ranges before it is handed out first and the
    failure comes at the next read, so the parser gives every record of the
    proven ranges before it raises.

    The text after the ranges is only there so that the record parser's window
    sees what it sees in the whole stream (a repair's bad segment may run on to
    the next double quote): at most LOOKAHEAD bytes, inflated a piece at a time
    as asked for, cut before its first byte that is not UTF-8, where inflating
    fails, and at its start before any character other than those a repair
    trims up to the first double quote (proof.lookahead_opening: so it cannot
    reach into a repair of the range's last value). It is never proven and never
    gives a record: the reader of a part asks for no record past its last range.

    Reads are cut so that blocks end where the whole stream's reader's blocks end,
    so the record parser holds the same text at each step as it would reading the
    whole stream (except, near the first range's start, the text before it).
    `name` (the stream's path) is put before every message."""

    _forward_only = "the text of a range is read forward only"

    def __init__(self, file, index: Index, first: int, stop: int, lookahead: bool = True,
                 closing: bytes = b"", name: str | None = None, count: bool = True):
        if not 0 <= first < stop <= len(index.checkpoints):
            raise ValueError(f"no ranges {first} to {stop} in an index of "
                             f"{len(index.checkpoints)}")
        super().__init__()
        self._file = file
        self._index = index
        self._next = first
        self._stop = stop
        self._base = index.checkpoints[first].text_offset
        self._buffer = b""
        self._at = 0
        self._lookahead = lookahead and stop < len(index.checkpoints)
        self._lookahead_left = LOOKAHEAD
        self._carry = b""
        self._opened = False  # the look-ahead's opening is checked (lookahead_opening)
        self._inflater = None
        self._skip = 0  # look-ahead text still to leave out (before an access point's range)
        self._compressed_at = 0
        self._closing = closing  # put between the ranges asked for and the text after them
        self._prefix = f"{name}: " if name else ""
        self._count = count
        self._held = None  # a failure met after proven text was handed out in the same read

    # -- reading (ForwardReader gives the rest of the file object) --------

    def _read(self, size: int) -> bytes:
        if self._held is not None:
            failure, self._held = self._held, None
            raise failure
        at = self._base + self._position
        wanted = min(size, (1 - at) % _BLOCK or _BLOCK)
        pieces = []
        while wanted > 0:
            try:
                if self._at >= len(self._buffer) and not self._fill():
                    break
            except StreamError as failure:
                if not pieces:
                    raise
                self._held = failure
                break
            piece = self._buffer[self._at:self._at + wanted]
            self._at += len(piece)
            wanted -= len(piece)
            pieces.append(piece)
        return pieces[0] if len(pieces) == 1 else b"".join(pieces)

    # -- inflating --------------------------------------------------------

    def _fill(self) -> bool:
        if self._next < self._stop:
            self._buffer = self._verified_range(self._next)
            self._next += 1
        elif self._closing:
            self._buffer, self._closing = self._closing, b""
        elif self._lookahead:
            self._buffer = self._following_text()
        else:
            self._buffer = b""
        self._at = 0
        return bool(self._buffer)

    def _verified_range(self, k: int) -> bytes:
        index = self._index
        start = index.checkpoints[k]
        end_offset, end_text = index.range_end(k)
        size = end_text - start.text_offset
        where = f"{self._prefix}{describe_range(index, k)}"
        records = index.range_records(k)
        problem = index.size_problem(k)
        if problem is not None or size < 0 or end_offset < start.offset:
            raise IndexMismatch(f"{where}: the index is not one this reader can use: "
                                f"{problem or 'the range ends before it begins'}")
        compressed = read_at(self._file, start.offset, end_offset - start.offset)
        try:
            # never more text than the entry says, and one byte to tell it holds more
            text = start.range_text(compressed, size)
        except zlib.error as error:
            raise RangeDamaged(f"{where}: damaged compressed data ({error})", k,
                               records) from None
        if len(compressed) != end_offset - start.offset:
            raise RangeDamaged(f"{where}: the file ends inside the range (the file is cut)", k,
                               records)
        if not range_proven(text, size, start.crc32):
            raise RangeDamaged(f"{where}: the text does not match its checksum in the index", k,
                               records)
        if self._count:
            try:
                found = count_records(text)
            except ValueError as error:
                raise IndexMismatch(f"{where}: the record parser cannot read its records "
                                    f"({type(error).__name__}: {error}); the index was not "
                                    "made from this stream's records") from None
            if found != records[1] - records[0]:
                raise IndexMismatch(f"{where}: it holds {found} records, not the "
                                    f"{records[1] - records[0]} its index says")
        return text

    def _following_text(self) -> bytes:
        entry = self._index.checkpoints[self._stop]
        if self._inflater is None:
            self._compressed_at = entry.offset
        end = self._index.member_end - 8
        while (self._lookahead_left > 0 and (self._inflater is None or not self._inflater.eof)
               and self._compressed_at < end):
            chunk = read_at(self._file, self._compressed_at,
                            min(_LOOKAHEAD_CHUNK, end - self._compressed_at))
            if not chunk:
                break
            self._compressed_at += len(chunk)
            data = chunk
            try:
                if self._inflater is None:
                    # an access point: the text before its range is inflated and left out
                    self._inflater, data, self._skip = entry.inflater(chunk)
                text = self._inflater.decompress(data, self._lookahead_left + self._skip)
            except (zlib.error, IndexMismatch):
                break
            self._compressed_at -= len(self._inflater.unconsumed_tail)
            if self._skip:
                dropped = min(self._skip, len(text))
                text, self._skip = text[dropped:], self._skip - dropped
            self._lookahead_left -= len(text)
            given, carry = usable_lookahead(self._carry + text)
            if carry is None:
                self._lookahead_left = 0
                carry = b""
            self._carry = carry
            if not self._opened:
                shown, self._opened = lookahead_opening(given)
                if len(shown) < len(given):
                    self._lookahead_left = 0
                given = shown
            if given:
                return given
        self._lookahead = False
        return b""
