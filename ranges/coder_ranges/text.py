"""The text of a stored stream from one checkpoint on, as a binary file-like object."""

from __future__ import annotations

import io
import zlib

from .gzip_member import StreamError, read_at
from .index import Index

# The whole stream's reader reads the text in 4096-byte blocks after skipping
# the opening bracket: its blocks end at text offsets 1 + 4096 j.
_BLOCK = 4096
_LOOKAHEAD_CHUNK = 64 * 1024


class RangeDamaged(StreamError):
    """A range's compressed data does not inflate to the text its index describes."""


def describe_range(index: Index, k: int) -> str:
    first, stop = index.range_records(k)
    end_offset, _ = index.range_end(k)
    return (f"range {k} of {len(index.checkpoints)} (records {first + 1} to {stop}, "
            f"file bytes {index.checkpoints[k].offset} to {end_offset})")


class RangeText:
    """The text of ranges [first, stop) of the stream in `file`, from the separator
    of range `first` on, then (with `lookahead`) the text that follows them.

    Each of the ranges asked for is inflated whole and checked against its CRC32
    and size in the index before any of its text is handed out: a range that does
    not match raises RangeDamaged, naming the range. The text after them is only
    there so that the record parser sees what it would see in the whole stream
    (its window looks ahead, and a repair's bad segment may run on into the next
    range); it is inflated a piece at a time as asked for, not checked, and it
    simply ends where inflating fails.

    Reads are cut so that blocks end where the whole stream's reader's blocks end,
    so the record parser holds the same text at each step as it would reading the
    whole stream (except, near the first range's start, the text before it)."""

    def __init__(self, file, index: Index, first: int, stop: int, lookahead: bool = True,
                 closing: bytes = b""):
        if not 0 <= first < stop <= len(index.checkpoints):
            raise ValueError(f"no ranges {first} to {stop} in an index of "
                             f"{len(index.checkpoints)}")
        self._file = file
        self._index = index
        self._next = first
        self._stop = stop
        self._base = index.checkpoints[first].text_offset
        self._position = 0
        self._buffer = b""
        self._at = 0
        self._lookahead = lookahead and stop < len(index.checkpoints)
        self._inflater = None
        self._compressed_at = 0
        self._closing = closing  # put between the ranges asked for and the text after them

    # -- file-like interface ----------------------------------------------

    def readable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return False

    def tell(self) -> int:
        return self._position

    def seek(self, offset: int, whence: int = 0) -> int:
        """Moves forward to `offset` (from the range's separator); the text is read
        forward only."""
        if whence != 0 or offset < self._position:
            raise io.UnsupportedOperation("the text of a range is read forward only")
        while self._position < offset:
            if not self.read(min(offset - self._position, 1 << 16)):
                break
        return self._position

    def read(self, size: int = -1) -> bytes:
        if size is None or size < 0:
            pieces = []
            while piece := self.read(1 << 20):
                pieces.append(piece)
            return b"".join(pieces)
        if size == 0:
            return b""
        at = self._base + self._position
        wanted = min(size, (1 - at) % _BLOCK or _BLOCK)
        pieces = []
        while wanted > 0:
            if self._at >= len(self._buffer) and not self._fill():
                break
            piece = self._buffer[self._at:self._at + wanted]
            self._at += len(piece)
            wanted -= len(piece)
            pieces.append(piece)
        data = pieces[0] if len(pieces) == 1 else b"".join(pieces)
        self._position += len(data)
        return data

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
        compressed = read_at(self._file, start.offset, end_offset - start.offset)
        try:
            text = zlib.decompressobj(-zlib.MAX_WBITS).decompress(compressed)
        except zlib.error as error:
            raise RangeDamaged(f"{describe_range(index, k)}: damaged compressed data "
                               f"({error})") from None
        if len(compressed) != end_offset - start.offset:
            raise RangeDamaged(f"{describe_range(index, k)}: the file ends inside the range")
        if len(text) != end_text - start.text_offset or zlib.crc32(text) != start.crc32:
            raise RangeDamaged(f"{describe_range(index, k)}: the text does not match its "
                               "checksum in the index")
        return text

    def _following_text(self) -> bytes:
        if self._inflater is None:
            self._inflater = zlib.decompressobj(-zlib.MAX_WBITS)
            self._compressed_at = self._index.checkpoints[self._stop].offset
        end = self._index.member_end - 8
        while not self._inflater.eof and self._compressed_at < end:
            chunk = read_at(self._file, self._compressed_at,
                            min(_LOOKAHEAD_CHUNK, end - self._compressed_at))
            if not chunk:
                break
            self._compressed_at += len(chunk)
            try:
                text = self._inflater.decompress(chunk)
            except zlib.error:
                break
            if text:
                return text
        self._lookahead = False
        return b""
