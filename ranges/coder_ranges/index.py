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
from dataclasses import dataclass, replace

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
MARKER = b"\x00\x00\xff\xff"
# A fresh inflate that runs this far past a marker without an error has made
# every back-reference within its own output (the window is 32 KiB): the text
# it gives is the text a sequential inflate gives there.
_TRIAL_TEXT = 32 * 1024 + 258 + 1
_SCAN_CHUNK = 4 << 20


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


# -- finding checkpoints --------------------------------------------------------


def _trial(file, offset: int, end: int) -> bytes | None:
    """The text a fresh inflate gives from `offset`, when it is the text of a
    checkpoint (a separator and a record start, and far enough without an
    error to prove it refers to nothing before `offset`); else None."""
    inflater = zlib.decompressobj(-zlib.MAX_WBITS)
    text = b""
    position = offset
    try:
        while len(text) < _TRIAL_TEXT and not inflater.eof and position < end:
            chunk = read_at(file, position, min(16384, end - position))
            if not chunk:
                break
            position += len(chunk)
            text += inflater.decompress(chunk, _TRIAL_TEXT - len(text))
            if inflater.unconsumed_tail:
                break
    except zlib.error:
        return None
    if not text.startswith(b",{"):
        return None
    if len(text) < _TRIAL_TEXT and not inflater.eof:
        return None
    return text


def find_checkpoints(file, start: int | None = None, end: int | None = None) -> list[int]:
    """File offsets of the checkpoints between `start` and `end` (default: the
    whole file after the gzip header), found without an index: each place just
    past a full-flush marker from which a fresh inflate yields a separator and a
    record start and runs on without referring back across it. Reads the
    compressed bytes once and inflates a little at each marker."""
    return list(_checkpoint_trials(file, start, end))


def _checkpoint_trials(file, start: int | None = None, end: int | None = None) -> dict[int, bytes]:
    """The checkpoints find_checkpoints finds, in order, each with the text its
    trial inflate gave."""
    if start is None:
        start = header_length(file)
    if end is None:
        end = file_size(file)
    found = {}
    position = start
    tail = b""
    while position < end:
        chunk = read_at(file, position, min(_SCAN_CHUNK, end - position))
        if not chunk:
            break
        data = tail + chunk
        base = position - len(tail)
        at = data.find(MARKER)
        while at >= 0:
            offset = base + at + len(MARKER)
            if offset <= end and offset not in found:
                trial = _trial(file, offset, end)
                if trial is not None:
                    found[offset] = trial
            at = data.find(MARKER, at + 1)
        tail = data[-(len(MARKER) - 1):]
        position += len(chunk)
    return dict(sorted(found.items()))


def build_index(file, checkpoints=None, *, spacing: int | None = None, map=None,
                path: str | None = None, storage_options: dict | None = None) -> Index:
    """The index of the stream in `file`, from one sequential inflate of it.

    `checkpoints` is what the writer kept (Coder.checkpoints: (record, text
    offset) pairs); each must be found in the stream. Without it the
    checkpoints are found in the compressed data and the records of each range
    are counted with the record parser. Raises StreamError when the stream is
    not whole (cut, bad trailer, data after the member).

    A stream without checkpoints gets a windowed index: access points every
    `spacing` bytes of text or so (default: coder_ranges.windowed.SPACING,
    4 MiB), each with the window a reader needs to enter the stream there
    (one range when the stream is shorter). With `map` (any `map(function,
    iterable)`: an engine's, such as a Dask client's `map` gathered, or an
    executor's) the one pass leaves out the record parser, and the records of
    the ranges are counted by it side by side, a task a range, each opening
    the stream at `path` (default: `file.name`; `storage_options` for fsspec
    URLs)."""
    data_offset = header_length(file)
    size = file_size(file)
    candidates = _checkpoint_trials(file, data_offset, size)
    if not candidates and not checkpoints:
        return _windowed_index(file, spacing, map, path, storage_options)
    wanted = None
    if checkpoints is not None:
        wanted = {int(text_offset): int(record) for record, text_offset in checkpoints}

    inflater = zlib.decompressobj(-zlib.MAX_WBITS)
    position = data_offset
    text_size = 0
    total_crc = 0
    range_crc = 0
    entries = [[data_offset, 0, 0]]  # offset, text offset, record (None: to be counted)
    crcs = []
    pending = []  # [entry, trial text, what followed so far]: compared as text comes
    for stop in [*candidates, size]:
        while position < stop and not inflater.eof:
            chunk = read_at(file, position, min(_SCAN_CHUNK, stop - position))
            if not chunk:
                raise StreamError(f"{_named(file)}the file ends before the end of the gzip member")
            text = inflater.decompress(chunk)
            position += len(chunk) - len(inflater.unused_data)
            for check in pending:
                entry, trial, seen = check
                check[2] = seen = seen + text[: len(trial) - len(seen)]
                if not trial.startswith(seen):
                    raise StreamError(
                        f"{_named(file)}the text after the checkpoint at file byte {entry[0]} differs from "
                        "what inflating it afresh gives")
            pending = [check for check in pending if len(check[2]) < len(check[1])]
            text_size += len(text)
            total_crc = zlib.crc32(text, total_crc)
            range_crc = zlib.crc32(text, range_crc)
        if inflater.eof or stop == size:
            break
        if position != stop or text_size == 0:
            continue
        if wanted is not None and text_size not in wanted:
            continue
        trial = candidates[stop]
        crcs.append(range_crc)
        range_crc = 0
        entry = [stop, text_size, wanted[text_size] if wanted is not None else None]
        entries.append(entry)
        pending.append([entry, trial, b""])
    if not inflater.eof:
        raise StreamError(f"{_named(file)}the file ends before the end of the gzip member")
    crcs.append(range_crc)
    member_end = position + 8
    stored_crc, isize = trailer(file, member_end)
    if stored_crc != total_crc or isize != text_size & 0xFFFFFFFF:
        raise StreamError(f"{_named(file)}the gzip trailer does not match the text (bad checksum or length)")
    if member_end != size:
        raise StreamError(f"{_named(file)}{size - member_end} bytes after the gzip member")
    if wanted is not None:
        missing = sorted(set(wanted) - {e[1] for e in entries[1:]})
        if missing:
            raise StreamError(
                f"{_named(file)}no checkpoint in the stream at text byte {missing[0]}: these checkpoints "
                "were not written with this stream")
    # Records: counted in each range with the record parser; the writer's list
    # is only checked against the count.
    index = _assemble(entries, crcs, 0, text_size, member_end, total_crc)
    if len(entries) > 1:
        for k in range(len(entries)):
            problem = index.size_problem(k)
            if problem is not None:
                raise StreamError(f"{_named(file)}cannot be indexed: {problem}")
    after = 0
    for k, entry in enumerate(entries):
        if wanted is not None and k and wanted[entry[1]] != after:
            raise StreamError(
                f"{_named(file)}the writer's checkpoints say {wanted[entry[1]]} records lie "
                f"before text byte {entry[1]}; the record parser counts {after} there")
        entry[2] = after
        after += _count_records(file, index, k)
    return _assemble(entries, crcs, after, text_size, member_end, total_crc)


def _named(file) -> str:
    name = getattr(file, "name", None)
    return f"{name}: " if isinstance(name, str) else ""


def _count_records(file, index: Index, k: int) -> int:
    """The records of range k, counted by the record parser over its text (read
    as the end of the array: what a reader of the range checks it against)."""
    from .text import RangeText, count_records

    text = RangeText(file, index, k, k + 1, lookahead=False, count=False).read()
    try:
        return count_records(text)
    except ValueError as error:
        raise StreamError(f"{_named(file)}the records of range {k} cannot be counted: "
                          f"{type(error).__name__}: {error}") from error


def _assemble(entries, crcs, records, text_size, member_end, crc) -> Index:
    checkpoints = tuple(
        Checkpoint(offset, text_offset, record if record is not None else -1, range_crc)
        for (offset, text_offset, record), range_crc in zip(entries, crcs))
    return Index(records, text_size, member_end, crc, checkpoints)


def _windowed_index(file, spacing: int | None, map=None, path: str | None = None,
                    storage_options: dict | None = None) -> Index:
    """The windowed index of a stream without checkpoints (see build_index)."""
    from .windowed import SPACING, build_points, count_range

    if map is not None and path is None:
        path = getattr(file, "name", None)
        if not isinstance(path, str):
            raise ValueError("counting records side by side (map=) needs the stream's path")
    try:
        found = build_points(file, SPACING if spacing is None else spacing, parse=map is None)
    except StreamError as error:
        raise StreamError(f"{_named(file)}{error}") from None
    index = Index(found.records, found.text_size, found.member_end, found.crc32, tuple(
        Checkpoint(p.offset, p.text_offset, p.record, p.crc32, p.bits, p.entry_text, p.window,
                   p.end) for p in found.points))
    if len(found.points) == 1:
        return _one_range(file, found, map is None)
    for k in range(len(index.checkpoints)):
        problem = index.size_problem(k)
        if problem is not None:
            raise StreamError(f"{_named(file)}cannot be indexed: {problem}")
    if found.walk_agrees:
        return index
    # Repaired values, damage the walk over the array took for structure, or the
    # records left to be counted: the record parser counts every range's records
    # over its own text.
    try:
        if map is None:
            counts = [_count_records(file, index, k) for k in range(len(index.checkpoints))]
        else:
            from .parts import part_index

            tasks = [(path, storage_options, part_index(index, (k, k + 1)), k)
                     for k in range(len(index.checkpoints))]
            counts = list(map(count_range, tasks))
    except StreamError:
        # a range that does not begin at a record: the stream is one range
        return _one_range(file, found, map is None)
    counted = []
    after = 0
    for entry, count in zip(index.checkpoints, counts):
        counted.append(replace(entry, record=after))
        after += count
    return Index(after, found.text_size, found.member_end, found.crc32, tuple(counted))


def _one_range(file, found, parsed: bool) -> Index:
    """The index of a stream read as one range, from its first byte; its records
    counted by the parser (in the pass when it `parsed`, else now)."""
    records = found.records
    if not parsed:
        import gzip

        from coder import Coder

        file.seek(0)
        records = sum(1 for _ in Coder(object).io_to_record(gzip.GzipFile(fileobj=file)))
    return Index(records, found.text_size, found.member_end, found.crc32,
                 (Checkpoint(found.points[0].offset, 0, 0, found.crc32),))
