"""Parts of stored streams: what one task reads, planned from checkpoint indexes."""

from __future__ import annotations

import builtins
import functools
import gzip
import hashlib
import os
import struct
import warnings
import zlib
from contextlib import contextmanager
from dataclasses import dataclass, field

from .build import build_index, find_checkpoints
from .gzip_member import StreamError, whole_stream_proof
from .index import Checkpoint, Index, IndexMismatch, index_path, read_index
from .text import RangeText, describe_range


def index_key(index: Index) -> bytes:
    """What tells one index from another (a digest of its sidecar bytes), made
    once per index: parts compare and tokenize by it, not by their entries."""
    key = getattr(index, "key", None)
    if key is None:
        key = index.__dict__.get("_key")
    if key is None:
        try:
            content = index.to_bytes()
        except struct.error:  # values no sidecar can hold: the index made by hand
            content = repr((index.records, index.text_size, index.member_end,
                            index.member_crc32, index.checkpoints)).encode()
        key = hashlib.blake2b(content, digest_size=16).digest()
        object.__setattr__(index, "_key", key)
    return key


class _Entries:
    """The entries of an index that a part reads by: the first one (the start of
    the deflate data), those of its ranges and the one after them. Its length is
    the whole index's; an entry it does not hold is an IndexError, and it cannot
    be walked through."""

    __slots__ = ("_entries", "_count")

    def __init__(self, entries: dict[int, Checkpoint], count: int):
        self._entries = entries
        self._count = count

    def __len__(self) -> int:
        return self._count

    def __getitem__(self, k: int) -> Checkpoint:
        if k < 0:
            k += self._count
        try:
            return self._entries[k]
        except (KeyError, TypeError):
            raise IndexError(f"entry {k} of the index is not one of the part's") from None

    def __iter__(self):
        raise TypeError("a part's index holds only the entries of its own ranges")

    def __contains__(self, k) -> bool:
        return k in self._entries

    def __reduce__(self):
        return _Entries, (self._entries, self._count)

    def __eq__(self, other):
        return isinstance(other, _Entries) and (self._entries, self._count) == (
            other._entries, other._count)

    def __hash__(self):
        return hash((tuple(self._entries.items()), self._count))


@dataclass(frozen=True)
class PartIndex(Index):
    """The index as one part carries it to a worker: the stream's header fields
    and only the entries of the part's ranges (see _Entries), so that a part
    pickles in a few hundred bytes whatever the size of its stream's index.
    `key` is the whole index's index_key."""

    key: bytes = b""

    def range_of_record(self, record: int) -> int:
        if not 0 <= record < self.records:
            raise ValueError(f"record {record} is not in the stream (it holds {self.records})")
        entries = self.checkpoints
        held = sorted(entries._entries)
        for k in reversed(held):
            if entries[k].record <= record:
                if k + 1 in entries or k + 1 == len(entries):
                    return k
                break
        raise ValueError(f"record {record} is not in the part's ranges")


def part_index(index: Index, ranges: tuple[int, int]) -> PartIndex:
    """The index that a part of ranges [first, last) carries (see PartIndex)."""
    if isinstance(index, PartIndex):
        return index
    first, last = ranges
    count = len(index.checkpoints)
    held = {0, *range(first, min(last + 1, count))}
    entries = _Entries({k: index.checkpoints[k] for k in sorted(held)}, count)
    return PartIndex(index.records, index.text_size, index.member_end, index.member_crc32,
                     entries, index_key(index))


@dataclass(frozen=True)
class Part:
    """The records [start, stop) of the stream at `path`, read from checkpoint
    ranges [ranges[0], ranges[1]) of its index; without an index the whole stream
    (one range, read from its first byte). Picklable: a task can be sent with it.

    With an index, start and stop must lie within the part's ranges (ValueError
    otherwise); start None is the first record of its first range, stop None the
    end of its last range: a part never reads a
    record past its own ranges. `refused` (set by planning with on_damage="log")
    says why the stream's index was refused: reading the part raises
    IndexMismatch with it.

    Coder.parse_range(file, part) reads it from the stream opened as `file`."""

    path: str | None
    index: Index | None = field(compare=False)
    ranges: tuple[int, int] = (0, 1)
    start: int | None = None
    stop: int | None = None
    storage_options: dict = field(default_factory=dict, compare=False)
    refused: str | None = None
    pin: tuple | None = field(default=None, compare=False, repr=False)
    # parts compare by their index's key (see index_key), not by its entries
    index_key: bytes | None = field(init=False, default=None, repr=False)

    def __post_init__(self):
        if self.index is None:
            if self.start is None:
                object.__setattr__(self, "start", 0)
            return
        object.__setattr__(self, "index_key", index_key(self.index))
        first, last = self.ranges
        count = len(self.index.checkpoints)
        if not 0 <= first < last <= count:
            raise ValueError(f"{self._where()}no ranges {first} to {last} in an index of {count}")
        low = self.index.checkpoints[first].record
        high = self.index.range_records(last - 1)[1]
        start = low if self.start is None else self.start
        if start < low:
            raise ValueError(f"{self._where()}start ({start}) lies before the part's first "
                             f"record ({low})")
        if start > high:
            raise ValueError(f"{self._where()}start ({start}) lies past the part's last range "
                             f"(records {low} to {high})")
        stop = high if self.stop is None else self.stop
        if stop > high:
            raise ValueError(f"{self._where()}stop ({stop}) lies past the part's last range "
                             f"(records {low} to {high}): its records are not proven by them")
        object.__setattr__(self, "start", start)
        object.__setattr__(self, "stop", stop)

    def __reduce__(self):
        # Only the entries of its own ranges go with a part (see PartIndex): a
        # task of a plan of many parts is small, and the graph grows with the
        # parts, not with their square.
        index = None if self.index is None else part_index(self.index, self.ranges)
        return Part, (self.path, index, self.ranges, self.start, self.stop,
                      self.storage_options, self.refused, self.pin)

    def __dask_tokenize__(self):
        return ("coder_ranges.Part", self.path, self.index_key, self.ranges, self.start,
                self.stop, self.refused, self.pin,
                sorted(map(repr, self.storage_options.items())))

    def _where(self) -> str:
        return f"{self.path}: " if self.path else ""

    @property
    def first(self) -> int:
        """Records before the part's first range."""
        return self.index.checkpoints[self.ranges[0]].record if self.index else 0

    def open_text(self, file):
        """The text of the part's ranges in the stream opened as `file`, from the
        separator of the first one on (what Coder.parse_range reads)."""
        name = self.path or _name_of(file)
        where = f"{name}: " if name else ""
        if self.refused is not None:
            raise IndexMismatch(f"{where}{self.refused}")
        if self.index is None:
            proof, why = whole_stream_proof(file)
            if not proof.gives_records:
                raise StreamError(f"{where}{proof.value}: {why} (it has no index to prove "
                                  "ranges of it by)")
            file.seek(0)
            return gzip.GzipFile(fileobj=file, mode="rb")
        try:
            self.index.verify(file, deep=False)
        except IndexMismatch as error:
            raise IndexMismatch(f"{where}{error}") from None
        return RangeText(file, self.index, *self.ranges, name=name)

    def describe(self) -> str:
        where = self.path or "the stream"
        if self.index is None:
            return f"{where} (the whole stream: it has no checkpoints)"
        first, last = self.ranges
        if last - first == 1:
            return f"{where}, {describe_range(self.index, first)}"
        return f"{where}, ranges {first} to {last - 1} of {len(self.index.checkpoints)}"

    @contextmanager
    def open(self):
        """The stream's file, opened for reading (a local path or an fsspec URL,
        without read-ahead; an object that changed since planning is refused:
        see open_stream)."""
        with open_stream(self.path, self.storage_options, pin=self.pin) as file:
            yield file


def _name_of(file) -> str | None:
    name = getattr(file, "name", None)
    return name if isinstance(name, str) else None


def _is_url(path: str) -> bool:
    return "://" in path


# What an fsspec filesystem's info tells of an object that changes when it is
# replaced: its ETag, version, modification time (S3, HTTP, local, memory).
_PIN_FIELDS = ("ETag", "etag", "VersionId", "Content-MD5", "LastModified", "Last-Modified",
               "mtime", "created", "size")


def _pin_of(info: dict) -> tuple:
    return tuple((key, str(info[key])) for key in _PIN_FIELDS if info.get(key) is not None)


def stream_pin(path: str, storage_options: dict | None = None) -> tuple | None:
    """What identifies the object at a URL as it is now (its ETag, version,
    modification time and size, as far as its filesystem tells): planning keeps
    it in every part, and opening the part refuses an object that no longer
    matches it. None for a local path (its ranges' CRCs still refuse another
    stream's text)."""
    if not _is_url(path):
        return None
    from fsspec.core import url_to_fs

    fs, inner = url_to_fs(path, **(storage_options or {}))
    return _pin_of(fs.info(inner)) or None


@contextmanager
def open_stream(path: str, storage_options: dict | None = None, mode: str = "rb",
                pin: tuple | None = None):
    """A local path with open(), anything with a protocol (s3://, memory://,
    http://, ...) with its fsspec filesystem, opened without a read cache
    (cache_type "none": each read fetches what it asks for, so a part fetches
    its ranges and not the filesystem's read-ahead blocks). With `pin` (see
    stream_pin), an object that changed since is IndexMismatch, naming it."""
    if _is_url(path):
        from fsspec.core import url_to_fs

        fs, inner = url_to_fs(path, **(storage_options or {}))
        if pin is not None:
            now = _pin_of(fs.info(inner))
            if now != pin:
                changed = ", ".join(f"{key} {dict(pin).get(key)} now {value}"
                                    for key, value in now if dict(pin).get(key) != value)
                raise IndexMismatch(f"{path}: the stream changed after it was planned "
                                    f"({changed or 'its identity differs'})")
        try:
            file = fs.open(inner, mode, cache_type="none")
        except TypeError:  # a filesystem whose files take no cache type
            file = fs.open(inner, mode)
        with file:
            yield file
    else:
        with open(path, mode) as file:
            yield file


class NoSidecar(UserWarning):
    """A stream was read without a sidecar index: its index was built by reading
    it (read_records), or it has checkpoints but is read as one part (plan
    without scan). The message names the stream and says what was done."""


def expand_paths(paths, storage_options: dict | None = None) -> list[str]:
    """The streams that `paths` names (a path or URL, or a list of them), in order:
    each glob pattern (*, ?, [) is replaced by the names it matches, sorted (local
    paths with glob, URLs through their fsspec filesystem, given back with their
    protocol); a sidecar matched beside its stream is left out. A pattern that
    matches nothing is FileNotFoundError, naming it; a name without a pattern is
    kept as it is (a missing one is named when the plan opens it)."""
    import glob

    if isinstance(paths, str):
        paths = [paths]
    found = []
    for path in paths:
        if not glob.has_magic(path):
            found.append(path)
            continue
        if _is_url(path):
            from fsspec.core import url_to_fs

            fs, pattern = url_to_fs(path, **(storage_options or {}))
            matches = sorted(fs.unstrip_protocol(name) for name in fs.glob(pattern)
                             if not fs.isdir(name))
        else:
            matches = sorted(name for name in glob.glob(path) if not os.path.isdir(name))
        named = set(matches)
        matches = [name for name in matches
                   if not (name.endswith(".idx") and name[:-len(".idx")] in named)]
        if not matches:
            raise FileNotFoundError(f"no stream matches {path}")
        found += matches
    return found


def _read_sidecar(path: str, storage_options: dict | None):
    try:
        with open_stream(index_path(path), storage_options) as source:
            return source.read()
    except FileNotFoundError:
        return None


def load_index(path: str, storage_options: dict | None = None, scan: bool = False):
    """The checkpoint index of the stream at `path`: its sidecar (checked against
    the stream), or with `scan` the index built by reading the stream once; None
    when the stream has no checkpoints, or has no sidecar and `scan` is false
    (a NoSidecar warning then says when the stream has checkpoints in its first
    8 MiB: it is read as one part). With `scan`, a stream without a sidecar is
    looked at for checkpoints first (find_checkpoints: one read of its compressed
    bytes), so that only the streams that have some are inflated."""
    data = _read_sidecar(path, storage_options)
    with open_stream(path, storage_options) as file:
        try:
            if data is not None:
                index = Index.from_bytes(data)
                index.verify(file)
                return index
            if not _has_checkpoints(file, None if scan else _LOOK_FOR_CHECKPOINTS):
                return None
            if not scan:
                warnings.warn(f"{path}: the stream has checkpoints but no sidecar index; it is "
                              "read as one part (plan with scan=True, or write its index, to "
                              "read it by parts)", NoSidecar, stacklevel=4)
                return None
            index = build_index(file)
        except StreamError as error:
            message = str(error)
            if not message.startswith(f"{path}: "):
                message = f"{path}: {message}"
            raise type(error)(message) from None
        return index if len(index.checkpoints) > 1 else None


# How much of a stream without a sidecar planning without `scan` looks at for
# checkpoints (only to say that it has some): at the default interval a
# stream has its first checkpoint within its first half MiB.
_LOOK_FOR_CHECKPOINTS = 8 << 20


def _has_checkpoints(file, within: int | None = None) -> bool:
    try:
        return bool(find_checkpoints(file, None, None if within is None else
                                     min(within, file.seek(0, 2))))
    except (StreamError, OSError):
        return False  # read whole: reading the part says what is wrong


def _outcome(path: str, storage_options: dict, scan: bool):
    """load_index's index, or the StreamError it raised (what planning on
    another process sends back)."""
    try:
        return load_index(path, storage_options, scan)
    except StreamError as error:
        return error


def plan(paths, *, ranges_per_part: int = 1, storage_options: dict | None = None,
         scan: bool = False, on_damage: str = "raise", map=None) -> list[Part]:
    """The parts that read the streams at `paths` (a path or URL, or a list of them;
    glob patterns expanded: see expand_paths), in order: one per `ranges_per_part`
    checkpoint ranges of each stream with an index (see load_index), one for each
    stream without. Every record of every stream is in exactly one part. An index
    that is refused (IndexMismatch, or a stream that cannot be indexed with
    `scan`) raises; with on_damage "log" it costs only its stream: one part that
    raises the refusal when it is read.

    `map(function, paths)` (default: the built-in map, one stream after another
    in this process) finds the indexes: read_bag passes one that runs them as
    tasks of the engine, so that scanning streams without sidecars runs in
    parallel there."""
    if ranges_per_part < 1:
        raise ValueError("ranges_per_part must be at least 1")
    if on_damage not in ("raise", "log"):
        raise ValueError(f"on_damage must be 'raise' or 'log', not {on_damage!r}")
    options = dict(storage_options or {})
    paths = expand_paths(paths, options)
    pins = []
    for path in paths:
        if not _is_url(path):
            with open(path, "rb"):
                pass  # a missing or unreadable stream is named here, at planning
        pins.append(stream_pin(path, options))
    outcomes = list((map or builtins.map)(functools.partial(_outcome, storage_options=options,
                                                            scan=scan), paths))
    parts = []
    for path, index, pin in zip(paths, outcomes, pins):
        if isinstance(index, StreamError):
            if on_damage != "log":
                raise index
            parts.append(Part(path, None, storage_options=options,
                              refused=str(index).removeprefix(f"{path}: ")))
            continue
        if index is None:
            parts.append(Part(path, None, storage_options=options, pin=pin))
            continue
        count = len(index.checkpoints)
        for k in range(0, count, ranges_per_part):
            last = min(k + ranges_per_part, count)
            first_record, _ = index.range_records(k)
            _, stop_record = index.range_records(last - 1)
            parts.append(Part(path, index, (k, last), first_record, stop_record, options,
                              pin=pin))
    return parts


def part_for_records(index: Index, start: int, stop: int | None = None,
                     path: str | None = None) -> Part:
    """The part that reads records [start, stop) (numbered from 0; stop None: to the
    end) with the checkpoint index `index`."""
    stop = index.records if stop is None else stop
    if not 0 <= start <= stop <= index.records:
        raise ValueError(
            f"records {start} to {stop} are not in the stream (it holds {index.records})")
    if start == stop:
        return Part(path, index, (0, 1), 0, 0)
    first = index.range_of_record(start)
    last = index.range_of_record(stop - 1) + 1
    return Part(path, index, (first, last), start, stop)


def read_records(coder, file, start: int, stop: int | None = None, index: Index | None = None):
    """The documents of records [start, stop) of the stream in the seekable binary
    `file`, through `coder` (a Coder instance), entering the stream at the
    checkpoint before `start`. Without `index`, the sidecar of `file.name` is read;
    a file without one (or without a name) is indexed by reading it once
    (build_index), and a NoSidecar warning says so."""
    if not _seekable(file):
        raise StreamError("reading a part needs a seekable file")
    if index is None:
        name = _name_of(file)
        try:
            if name is None:
                raise FileNotFoundError
            index = read_index(index_path(name))
        except FileNotFoundError:
            index = build_index(file)
            warnings.warn(f"{name or 'the file'}: no sidecar index; the index was built by "
                          "reading the stream (write it with write_index to read records "
                          "without that)", NoSidecar, stacklevel=2)
    name = _name_of(file)
    return held_back(coder.parse_range(file, part_for_records(index, start, stop, name)))


# What damaged input raises while a part is read: the input's own failures, a
# range or index that is refused, the record parser's failures, and an element
# that is not a record (from_display(**element) is then a TypeError).
DAMAGED_INPUT = (OSError, ValueError, EOFError, zlib.error, TypeError)


def ends_records_early(failure: BaseException) -> bool:
    """Whether `failure` is the record parser's, inside text it was given (not a
    range that failed its proof, a refused index or an input error), or an element
    that is not a record: the damage met may have ended the record before it
    early."""
    if isinstance(failure, TypeError):
        return True
    return isinstance(failure, ValueError) and not isinstance(failure, StreamError) \
        and not isinstance(failure, UnicodeDecodeError)


def held_back(documents):
    """The documents, each given once the one after it has been read: when the
    record parser fails (ends_records_early), the document right before the
    failure is left out, since the damage may have ended its record early."""
    held = missing = object()
    try:
        for document in documents:
            if held is not missing:
                yield held
            held = document
    except Exception as failure:
        if held is not missing and not ends_records_early(failure):
            yield held
        raise
    if held is not missing:
        yield held


def _seekable(file) -> bool:
    try:
        return bool(file.seekable())
    except (AttributeError, ValueError):
        return False
