"""Parts of stored streams: what one task reads, planned from checkpoint indexes."""

from __future__ import annotations

import gzip
from contextlib import contextmanager
from dataclasses import dataclass, field

from .gzip_member import StreamError, whole_stream_proof
from .index import Index, IndexMismatch, build_index, index_path, read_index
from .text import RangeText, describe_range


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
    index: Index | None
    ranges: tuple[int, int] = (0, 1)
    start: int | None = None
    stop: int | None = None
    storage_options: dict = field(default_factory=dict, compare=False)
    refused: str | None = None

    def __post_init__(self):
        if self.index is None:
            if self.start is None:
                object.__setattr__(self, "start", 0)
            return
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
        """The stream's file, opened for reading (a local path or an fsspec URL)."""
        with open_stream(self.path, self.storage_options) as file:
            yield file


def _name_of(file) -> str | None:
    name = getattr(file, "name", None)
    return name if isinstance(name, str) else None


def _is_url(path: str) -> bool:
    return "://" in path


@contextmanager
def open_stream(path: str, storage_options: dict | None = None, mode: str = "rb"):
    """A local path with open(), anything with a protocol (s3://, memory://, ...) with fsspec."""
    if _is_url(path):
        import fsspec

        with fsspec.open(path, mode, **(storage_options or {})) as file:
            yield file
    else:
        with open(path, mode) as file:
            yield file


def load_index(path: str, storage_options: dict | None = None, scan: bool = False):
    """The checkpoint index of the stream at `path`: its sidecar (checked against
    the stream), or with `scan` the index built by reading the stream once; None
    when the stream has no sidecar (and `scan` is false) or no checkpoints."""
    sidecar = index_path(path)
    with open_stream(path, storage_options) as file:
        try:
            with open_stream(sidecar, storage_options) as source:
                data = source.read()
        except FileNotFoundError:
            data = None
        try:
            if data is not None:
                index = Index.from_bytes(data)
                index.verify(file)
                return index
            if not scan:
                return None
            index = build_index(file)
        except StreamError as error:
            message = str(error)
            if not message.startswith(f"{path}: "):
                message = f"{path}: {message}"
            raise type(error)(message) from None
        return index if len(index.checkpoints) > 1 else None


def plan(paths, *, ranges_per_part: int = 1, storage_options: dict | None = None,
         scan: bool = False, on_damage: str = "raise") -> list[Part]:
    """The parts that read the streams at `paths` (a path or URL, or a list of them),
    in order: one per `ranges_per_part` checkpoint ranges of each stream with an
    index (see load_index), one for each stream without. Every record of every
    stream is in exactly one part. An index that is refused (IndexMismatch, or a
    stream that cannot be indexed with `scan`) raises; with on_damage "log" it
    costs only its stream: one part that raises the refusal when it is read."""
    if isinstance(paths, str):
        paths = [paths]
    if ranges_per_part < 1:
        raise ValueError("ranges_per_part must be at least 1")
    if on_damage not in ("raise", "log"):
        raise ValueError(f"on_damage must be 'raise' or 'log', not {on_damage!r}")
    parts = []
    options = dict(storage_options or {})
    for path in paths:
        if not _is_url(path):
            with open(path, "rb"):
                pass  # a missing or unreadable stream is named here, at planning
        try:
            index = load_index(path, options, scan)
        except StreamError as error:
            if on_damage != "log":
                raise
            parts.append(Part(path, None, storage_options=options,
                              refused=str(error).removeprefix(f"{path}: ")))
            continue
        if index is None:
            parts.append(Part(path, None, storage_options=options))
            continue
        count = len(index.checkpoints)
        for k in range(0, count, ranges_per_part):
            last = min(k + ranges_per_part, count)
            first_record, _ = index.range_records(k)
            _, stop_record = index.range_records(last - 1)
            parts.append(Part(path, index, (k, last), first_record, stop_record, options))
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
    checkpoint before `start`. Without `index`, the sidecar of `file.name` is read."""
    if index is None:
        name = getattr(file, "name", None)
        if not isinstance(name, str):
            raise StreamError("no index given, and the file has no name to find its sidecar by")
        index = read_index(index_path(name))
    if not _seekable(file):
        raise StreamError("reading a part needs a seekable file")
    name = _name_of(file)
    return held_back(coder.parse_range(file, part_for_records(index, start, stop, name)))


def ends_records_early(failure: BaseException) -> bool:
    """Whether `failure` is the record parser's, inside text it was given (not a
    range that failed its proof, a refused index or an input error): the damage
    it met may have ended the record before it early."""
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
