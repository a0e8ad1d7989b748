"""Access points of a stored stream written without checkpoints.

Such a stream's deflate data has no place where inflating can begin afresh:
every block may copy from the 32 KiB of text before it. It can still be
entered at the end of any deflate block, given the bits of the byte the next
block starts in and that 32 KiB window of text (`_coder_tools.Inflater`). One
sequential pass over the stream notes such places every SPACING bytes of
text or so, each with its window; the range of an access point runs from the
first separator at or after it (a "," between two records, found by following
the array's strings and nesting) to the next range's separator, and carries
the CRC32 of its text and the records before it, as a checkpoint's range does.

The record parser reads the whole text in the same pass and counts its
records: where its count is not the count of separators (a damaged value that
misleads the walk over the array), every range's records are counted by the
parser over that range's own text.
"""

from __future__ import annotations

import zlib
from dataclasses import dataclass
from typing import NamedTuple

from _coder_tools import Inflater, separators

from .gzip_member import StreamError, file_size, header_length, read_at, trailer
from .reading import ForwardReader

SPACING = 4 << 20
WINDOW = 32 * 1024
_CHUNK = 64 * 1024
# The most text between an access point and its range's separator: a reader
# inflates it and leaves it out.
MAX_SKIP = 1 << 20


@dataclass(frozen=True)
class AccessPoint:
    offset: int  # file offset of the byte the entry begins in
    bits: int  # bits of that byte that belong to the block before (0: begins on it)
    entry_text: int  # text offset of the entry (a deflate block's start)
    window: bytes  # the WINDOW bytes of text before entry_text, raw-deflated
    text_offset: int  # the range's first byte: its separator ("[" for the first range)
    record: int  # records before the range
    crc32: int  # CRC32 of the range's text
    end: int  # file offset by which inflating from the entry has given all of the range's text


def _deflated(text: bytes) -> bytes:
    packer = zlib.compressobj(9, zlib.DEFLATED, -zlib.MAX_WBITS)
    return packer.compress(text) + packer.flush()


class _Pass(ForwardReader):
    """The text of the stream, as the record parser reads it, noting access points
    and ranges as it goes."""

    _forward_only = "the text is read forward only"

    def __init__(self, file, spacing: int):
        super().__init__()
        self._file = file
        self._spacing = spacing
        self._size = file_size(file)
        self._compressed_at = header_length(file)  # the next compressed byte to read
        self._input = b""
        self._inflater = Inflater()
        self._text_size = 0
        self._crc = 0
        self._range_crc = 0
        self._tail = b""
        self._walk = (0, False, False)
        self._separators = 0
        self._next_entry = spacing
        self._waiting = None  # an access point whose range has no separator yet
        self.points = [dict(offset=self._compressed_at, bits=0, entry_text=0, window=b"",
                            text_offset=0, record=0)]
        self.ends = []  # per range: (crc32, end)
        self._pending = b""
        self._at = 0

    def _read(self, size: int) -> bytes:
        while self._at >= len(self._pending):
            if self._inflater.eof:
                return b""
            self._pending, self._at = self._inflate(), 0
        data = self._pending[self._at:self._at + size]
        self._at += len(data)
        return data

    def _inflate(self) -> bytes:
        if not self._input:
            if self._compressed_at >= self._size:
                raise StreamError("the file ends before the end of the gzip member")
            self._input = read_at(self._file, self._compressed_at,
                                  min(_CHUNK, self._size - self._compressed_at))
            if not self._input:
                raise StreamError("the file ends before the end of the gzip member")
            self._compressed_at += len(self._input)
        inflater = self._inflater
        try:
            text = inflater.decompress(self._input, to_block_end=True)
        except zlib.error as error:
            raise StreamError(f"damaged compressed data ({error})") from None
        rest = inflater.unused_data if inflater.eof else inflater.unconsumed_tail
        if not text and len(rest) == len(self._input) and not inflater.eof:
            raise StreamError("damaged compressed data (inflating it makes no progress)")
        self._input = rest
        consumed = self._compressed_at - len(self._input)
        self._note(text, consumed)
        if inflater.block_end and not inflater.last_block and not inflater.eof:
            self._block_end(consumed, inflater.pending_bits)
        return text

    def _note(self, text: bytes, consumed: int) -> None:
        base = self._text_size
        walk_before = self._walk
        want = -1 if self._waiting is None else max(0, self._waiting["entry_text"] - base)
        count, first, *walk = separators(text, *walk_before, want)
        self._walk = tuple(walk)
        if want >= 0 and first >= 0:
            # The waiting access point's range begins at this separator: the range
            # before it ends there.
            self._range_crc = zlib.crc32(text[:first], self._range_crc)
            self.ends.append((self._range_crc, consumed))
            self._range_crc = zlib.crc32(text[first:])
            before = separators(text[:first], *walk_before, -1)[0]
            point = self._waiting
            point["text_offset"] = base + first
            point["record"] = self._separators + before + 1
            self.points.append(point)
            self._waiting = None
        else:
            self._range_crc = zlib.crc32(text, self._range_crc)
            if want >= 0 and base + len(text) - self._waiting["entry_text"] > MAX_SKIP:
                # inside a long record: a later block end, nearer its end, serves better
                self._waiting = None
                self._next_entry = 0
        self._separators += count
        self._crc = zlib.crc32(text, self._crc)
        self._text_size += len(text)
        self._tail = (self._tail + text)[-WINDOW:] if len(text) < WINDOW else text[-WINDOW:]

    def _block_end(self, consumed: int, pending_bits: int) -> None:
        if self._waiting is not None or self._text_size < self._next_entry:
            return
        self._next_entry = self._text_size + self._spacing
        offset, bits = consumed, 0
        if pending_bits:
            offset, bits = consumed - 1, 8 - pending_bits
        self._waiting = dict(offset=offset, bits=bits, entry_text=self._text_size,
                             window=_deflated(self._tail))

    def finish(self):
        """After the parser has read all: (points, ends, text size, CRC32, member end)."""
        while not self._inflater.eof:
            self._inflate()
        self.ends.append((self._range_crc, None))
        member_end = self._compressed_at - len(self._input) + 8
        return self.points, self.ends, self._text_size, self._crc, member_end, \
            self._separators


class Points(NamedTuple):
    """What one pass over a stream found (build_points)."""

    points: list[AccessPoint]
    records: int  # the record parser's count
    text_size: int
    crc32: int
    member_end: int
    walk_agrees: bool  # the separators found give the parser's count, and nothing was repaired


def build_points(file, spacing: int = SPACING, parse: bool = True) -> Points:
    """The access points and ranges of the stream in `file` (see the module's
    text), from one sequential pass; the records counted by the record parser
    in the same pass (`parse`), or left to be counted range by range (then
    `walk_agrees` is False and `records` is the walk's count). Raises
    StreamError when the stream is not whole."""
    from coder import Coder

    reader = Coder(object)
    text = _Pass(file, spacing)
    if parse:
        records = sum(1 for _ in reader.io_to_record(text))
    else:
        while text.read(1 << 20):
            pass
    points, ends, text_size, crc, member_end, separators_seen = text.finish()
    if not parse:
        records = separators_seen + 1 if text_size > 2 else 0
    stored_crc, isize = trailer(file, member_end)
    if stored_crc != crc or isize != text_size & 0xFFFFFFFF:
        raise StreamError("the gzip trailer does not match the text (bad checksum or length)")
    size = file_size(file)
    if member_end != size:
        raise StreamError(f"{size - member_end} bytes after the gzip member")
    entries = [AccessPoint(**point, crc32=range_crc,
                           end=end if end is not None else member_end - 8)
               for point, (range_crc, end) in zip(points, ends)]
    walked = separators_seen + 1 if records else 0
    return Points(entries, records, text_size, crc, member_end,
                  parse and walked == records and not reader.error_log)


def count_range(task) -> int:
    """The records of one range counted by the record parser over the range's own
    text: `task` is (path, storage options, index, k), the index a part's
    (part_index). What build_index(..., map=) gives each task."""
    from .build import count_range_records
    from .parts import open_stream

    path, storage_options, index, k = task
    with open_stream(path, storage_options) as file:
        return count_range_records(file, index, k)
