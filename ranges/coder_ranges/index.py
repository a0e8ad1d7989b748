"""Checkpoints of a stored stream and its sidecar index.

A checkpoint is a place where the writer flushed its compressor with zlib's
Z_FULL_FLUSH, right before the separator (",") of a record: the compressed
data there ends on a byte boundary with an empty stored block (00 00 FF FF),
and nothing after it refers back across it, so inflating can begin there with
a fresh window. The text between two checkpoints is a range: "," and the
record texts of its records (the first range begins with "[", the last one
ends with "]").

The sidecar index (NAME.idx beside the stream, written when asked) lists the
checkpoints with what a reader needs to enter the stream there and to verify
what it reads. All integers are little-endian.

  header, 48 bytes (struct '<8sHHIQQQII'):
    magic         8   b"CODERIDX"
    version       u16 1
    flags         u16 0
    checkpoints   u32 number of entries
    records       u64 records in the stream
    text_size     u64 bytes of text in the member
    member_end    u64 file offset just past the gzip trailer
    member_crc32  u32 the trailer's CRC32 of the text
    index_crc32   u32 CRC32 of the header (this field as 0) and the entries
  an entry per checkpoint, 28 bytes (the first is the start of the deflate data):
    offset        u64 file offset of the compressed data of the range
    text_offset   u64 byte offset of the range in the text
    record        u64 records before the range
    crc32         u32 CRC32 of the range's text

A stream written without checkpoints has a windowed index (version 2): its
entries are access points, places where a deflate block begins, found every
few MiB of text by one sequential inflate (coder_ranges.windowed). Inflating
begins there with the bits of the block's first byte that belong to it and the
32 KiB of text before it (the window, which the block may copy from); the
range of the entry begins at the first separator at or after it. Version 2
has the same header (version 2, flags bit 0 set) and, per entry, 49 bytes
(struct '<QBQQQIQI'), then the windows one after another:
    offset        u64 file offset of the byte the access point lies in
    bits          u8  bits of that byte before the access point (0 to 7)
    entry_text    u64 text offset of the access point
    text_offset   u64 byte offset of the range in the text (its separator)
    record        u64 records before the range
    crc32         u32 CRC32 of the range's text
    end           u64 file offset by which inflating from the access point
                      has given all of the range's text
    window_size   u32 bytes of the window (raw deflate of the text before
                      the access point, at most 32 KiB of it)
The index CRC32 covers the windows too.
"""

from __future__ import annotations

import os
import struct
import tempfile
import zlib
from dataclasses import dataclass

from .gzip_member import StreamError, file_size, header_length, read_at, trailer
from .proof import MAX_RANGE_COMPRESSED, MAX_RANGE_TEXT, range_proven

MAGIC = b"CODERIDX"
VERSION = 1
WINDOWED_VERSION = 2
_WINDOWED = 1  # the flag of a windowed index
_HEADER = struct.Struct("<8sHHIQQQII")
_ENTRY = struct.Struct("<QQQI")
_WINDOWED_ENTRY = struct.Struct("<QBQQQIQI")
WINDOW = 32 * 1024
MARKER = b"\x00\x00\xff\xff"  # the empty stored block a full flush ends with


class CheckpointPlacer:
    """Where a writer puts its checkpoints: before the separator of the first
    record past every `every` characters of record text since the last
    checkpoint (or the start), never before the first record. `due(record)`
    says whether one goes before record number `record` (from 0), counting
    afresh from there when it does; `wrote(size)` counts a record's text."""

    def __init__(self, every: int) -> None:
        self.every = every
        self.since = 0

    def due(self, record: int) -> bool:
        if record == 0 or self.since < self.every:
            return False
        self.since = 0
        return True

    def wrote(self, size: int) -> None:
        self.since += size


class IndexMismatch(StreamError):
    """The index does not belong to this stream (another stream, an older version of
    it, another index version, or a damaged index)."""


@dataclass(frozen=True)
class Checkpoint:
    offset: int  # file offset of the range's compressed data
    text_offset: int  # byte offset of the range in the text
    record: int  # records before the range
    crc32: int  # CRC32 of the range's text
    # An access point of a windowed index: inflating begins `bits` bits into the
    # byte at `offset`, at text offset `entry_text` (at or before the range),
    # with `window` (raw deflate of the text before it); the range's text has
    # all been given by file offset `end`. None/0/b"" for a checkpoint.
    bits: int = 0
    entry_text: int | None = None
    window: bytes = b""
    end: int | None = None

    @property
    def windowed(self) -> bool:
        return self.entry_text is not None

    def inflater(self, compressed: bytes):
        """A raw inflater entered at this entry and the compressed bytes to give
        it (`compressed` is read from `offset` on), and how many bytes of text it
        gives before the range begins: (inflater, data, skip)."""
        if not self.windowed:
            return zlib.decompressobj(-zlib.MAX_WBITS), compressed, 0
        from _coder_tools import Inflater

        try:
            window = zlib.decompress(self.window, -zlib.MAX_WBITS) if self.window else b""
        except zlib.error as error:
            raise IndexMismatch(f"a window of the index is damaged ({error})") from None
        if len(window) > WINDOW:
            raise IndexMismatch("a window of the index holds more than 32 KiB")
        skip = self.text_offset - self.entry_text
        if self.bits:
            if not compressed:
                return Inflater(window), b"", skip
            return (Inflater(window, 8 - self.bits, compressed[0] >> self.bits),
                    compressed[1:], skip)
        return Inflater(window), compressed, skip

    def range_text(self, compressed: bytes, size: int) -> bytes:
        """The text inflated from this entry's compressed bytes for a range of
        `size` bytes: never more than size + 1 bytes (one to tell it holds more).
        Raises zlib.error for damaged compressed data."""
        inflater, data, skip = self.inflater(compressed)
        text = inflater.decompress(data, skip + size + 1)
        if not self.windowed:
            return text
        # past the range lies the next range's text: the range ends at `size`
        return text[skip:skip + size] if len(text) >= skip + size else text[skip:]


@dataclass(frozen=True)
class Index:
    records: int
    text_size: int
    member_end: int
    member_crc32: int
    checkpoints: tuple[Checkpoint, ...]

    @property
    def windowed(self) -> bool:
        """Whether the entries are access points (a stream without checkpoints)."""
        return bool(self.checkpoints) and self.checkpoints[0].windowed

    def range_end(self, k: int) -> tuple[int, int]:
        """Where range k ends: (file offset of the end of its compressed data, or of
        the trailer for the last range; text offset)."""
        entry = self.checkpoints[k]
        if k + 1 < len(self.checkpoints):
            nxt = self.checkpoints[k + 1]
            return (nxt.offset if entry.end is None else entry.end), nxt.text_offset
        return self.member_end - 8, self.text_size

    def range_records(self, k: int) -> tuple[int, int]:
        """The records of range k, by number: [first, stop)."""
        first = self.checkpoints[k].record
        stop = self.checkpoints[k + 1].record if k + 1 < len(self.checkpoints) else self.records
        return first, stop

    def range_of_record(self, record: int) -> int:
        """The range that holds record number `record` (counted from 0)."""
        if not 0 <= record < self.records:
            raise ValueError(f"record {record} is not in the stream (it holds {self.records})")
        lo, hi = 0, len(self.checkpoints) - 1
        while lo < hi:
            mid = (lo + hi + 1) // 2
            if self.checkpoints[mid].record <= record:
                lo = mid
            else:
                hi = mid - 1
        return lo

    # -- the sidecar file ---------------------------------------------------

    def to_bytes(self) -> bytes:
        if self.windowed:
            version, flags = WINDOWED_VERSION, _WINDOWED
            entries = b"".join(
                _WINDOWED_ENTRY.pack(c.offset, c.bits, c.entry_text, c.text_offset, c.record,
                                     c.crc32, c.end if c.end is not None else self.member_end - 8,
                                     len(c.window))
                for c in self.checkpoints) + b"".join(c.window for c in self.checkpoints)
        else:
            version, flags = VERSION, 0
            entries = b"".join(
                _ENTRY.pack(c.offset, c.text_offset, c.record, c.crc32) for c in self.checkpoints
            )
        fields = (MAGIC, version, flags, len(self.checkpoints), self.records, self.text_size,
                  self.member_end, self.member_crc32)
        crc = zlib.crc32(entries, zlib.crc32(_HEADER.pack(*fields, 0)))
        return _HEADER.pack(*fields, crc) + entries

    @classmethod
    def from_bytes(cls, data: bytes) -> "Index":
        if len(data) < _HEADER.size or data[:8] != MAGIC:
            raise IndexMismatch("not a coder index (no index header)")
        (_, version, flags, count, records, text_size, member_end, member_crc,
         crc) = _HEADER.unpack_from(data)
        if version not in (VERSION, WINDOWED_VERSION):
            raise IndexMismatch(f"index version {version}; this reader knows versions "
                                f"{VERSION} and {WINDOWED_VERSION}")
        windowed = version == WINDOWED_VERSION
        entries = data[_HEADER.size:]
        entry = _WINDOWED_ENTRY if windowed else _ENTRY
        if len(entries) < count * entry.size or (
                not windowed and len(entries) != count * entry.size):
            raise IndexMismatch("the index is cut short or has data after its entries")
        header = _HEADER.pack(MAGIC, version, flags, count, records, text_size, member_end,
                              member_crc, 0)
        if zlib.crc32(entries, zlib.crc32(header)) != crc:
            raise IndexMismatch("the index is damaged (its checksum does not match)")
        if windowed != bool(flags & _WINDOWED):
            raise IndexMismatch("the index is damaged (its version and flags disagree)")
        if not windowed:
            checkpoints = tuple(Checkpoint(*e) for e in _ENTRY.iter_unpack(entries))
        else:
            table = entries[:count * entry.size]
            at = count * entry.size
            points = []
            for (offset, bits, entry_text, text_offset, record, range_crc, end,
                 window_size) in entry.iter_unpack(table):
                window = entries[at:at + window_size]
                at += window_size
                points.append(Checkpoint(offset, text_offset, record, range_crc, bits,
                                         entry_text, window, end))
            if at != len(entries):
                raise IndexMismatch("the index is cut short or has data after its entries")
            checkpoints = tuple(points)
        index = cls(records, text_size, member_end, member_crc, checkpoints)
        problem = index.problem()
        if problem is not None:
            raise IndexMismatch(f"the index is not one this reader can use: {problem}")
        return index

    def problem(self) -> str | None:
        """What makes the index unusable whatever stream it is put beside, or None:
        entries out of order or outside the member, record numbers that go back,
        or a range holding more than MAX_RANGE_TEXT bytes of text (a reader holds
        one range whole)."""
        if not self.checkpoints:
            return "it has no entries"
        first = self.checkpoints[0]
        if first.text_offset != 0 or first.record != 0:
            return "its first range does not begin the stream"
        if self.member_end < 8 or first.offset > self.member_end - 8:
            return "its first range lies past the end of the stream"
        if self.windowed:
            problem = self._access_point_problem()
            if problem is not None:
                return problem
        for k in range(len(self.checkpoints)):
            start = self.checkpoints[k]
            end_offset, end_text = self.range_end(k)
            first_record, stop_record = self.range_records(k)
            if end_offset <= start.offset or end_text <= start.text_offset:
                return f"range {k} is empty or ends before it begins"
            if end_offset > self.member_end - 8 or end_text > self.text_size:
                return f"range {k} lies past the end of the stream"
            if stop_record < first_record:
                return f"the record numbers of range {k} go back"
            if stop_record == first_record and (len(self.checkpoints) > 1 or self.text_size > 2):
                # every range of a stream holds a record; only "[]" holds none
                return f"range {k} holds no records"
            problem = self.size_problem(k)
            if problem is not None:
                return problem
        return None

    def _access_point_problem(self) -> str | None:
        first = self.checkpoints[0]
        if first.bits or first.entry_text != 0 or first.window:
            return "its first access point does not begin the stream"
        for k, point in enumerate(self.checkpoints):
            if not point.windowed or point.end is None:
                return f"entry {k} is not an access point"
            if not 0 <= point.bits <= 7:
                return f"access point {k} begins {point.bits} bits into its byte"
            if not 0 <= point.entry_text <= point.text_offset:
                return f"access point {k} lies after the start of its range"
            if k and point.offset < self.checkpoints[k - 1].offset:
                return f"access point {k} lies before the one before it"
        return None

    def size_problem(self, k: int) -> str | None:
        """Why range k is too large to be read (a reader holds it whole), or None."""
        start = self.checkpoints[k]
        end_offset, end_text = self.range_end(k)
        # a windowed range is inflated from its access point on
        begin = start.entry_text if start.windowed else start.text_offset
        if end_text - begin > MAX_RANGE_TEXT:
            return (f"range {k} holds {end_text - start.text_offset} bytes of text, more "
                    f"than the {MAX_RANGE_TEXT >> 20} MiB a range may hold")
        if end_offset - start.offset > MAX_RANGE_COMPRESSED:
            return (f"range {k} takes {end_offset - start.offset} compressed bytes, more "
                    f"than {MAX_RANGE_TEXT >> 20} MiB of text can")
        return None

    def verify(self, file, *, deep: bool = True) -> str | None:
        """Refuses (IndexMismatch) an index that does not describe the stream in `file`:
        another stream, or this one rewritten since (its gzip header differs, or the
        file is longer than the member the index describes). Returns None when the
        stream is whole as the index describes it (size and trailer), else what is
        wrong that does not stop its ranges from being read: "the gzip trailer ..."
        or "the file is cut ...". Each range is proven on its own when it is read,
        so a damaged trailer or a cut after a range costs nothing of that range.

        With `deep` (planning, the tools), a stream whose trailer or size differs is
        taken as this one damaged only when one of its ranges within the file
        matches its entry; otherwise it is another stream (IndexMismatch)."""
        size = file_size(file)
        data_offset = header_length(file)
        if not self.checkpoints or self.checkpoints[0].offset != data_offset:
            raise IndexMismatch("the index describes another stream (the gzip header differs)")
        if size > self.member_end:
            raise IndexMismatch(
                f"the index describes a stream of {self.member_end} bytes; this one has {size}")
        if size < self.member_end:
            note = f"the file is cut: it has {size} of the {self.member_end} bytes the index describes"
        else:
            crc, isize = trailer(file, self.member_end)
            if crc == self.member_crc32 and isize == self.text_size & 0xFFFFFFFF:
                return None
            note = "the gzip trailer does not match the index (a damaged trailer)"
        if deep and not self._a_range_matches(file, size):
            raise IndexMismatch(f"the index describes another stream ({note}, and none of "
                                "its ranges matches)")
        return note

    def _a_range_matches(self, file, size: int) -> bool:
        for k, start in enumerate(self.checkpoints):
            end_offset, end_text = self.range_end(k)
            if end_offset > size:
                break
            compressed = read_at(file, start.offset, end_offset - start.offset)
            length = end_text - start.text_offset
            try:
                text = start.range_text(compressed, length)
            except (zlib.error, IndexMismatch):
                continue
            if range_proven(text, length, start.crc32):
                return True
        return False


def index_path(stream_path: str) -> str:
    return stream_path + ".idx"


def write_index(index: Index, path: str) -> None:
    """Writes the sidecar file whole or not at all: into a new temporary file
    made in its folder (tempfile.mkstemp: a fresh name, opened exclusively, so
    nothing planted there is followed), then renamed over `path`."""
    folder = os.path.dirname(os.path.abspath(path))
    descriptor, temporary = tempfile.mkstemp(prefix=os.path.basename(path) + ".",
                                             suffix=".part", dir=folder)
    try:
        umask = os.umask(0o022)
        os.umask(umask)
        os.fchmod(descriptor, 0o666 & ~umask)  # as open() would have made it
        with os.fdopen(descriptor, "wb") as out:
            out.write(index.to_bytes())
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


def read_index(path: str, file=None) -> Index:
    """The index in `path`, checked against the stream in `file` when given."""
    try:
        with open(path, "rb") as source:
            index = Index.from_bytes(source.read())
        if file is not None:
            index.verify(file)
    except IndexMismatch as error:
        raise IndexMismatch(f"{path}: {error}") from None
    return index
