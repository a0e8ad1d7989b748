"""Parts of stored streams: what one task reads, planned from checkpoint indexes."""

from __future__ import annotations

import gzip
from contextlib import contextmanager
from dataclasses import dataclass, field

from .gzip_member import StreamError
from .index import Index, build_index, index_path, read_index
from .text import RangeText, describe_range


@dataclass(frozen=True)
class Part:
    """The records [start, stop) of the stream at `path`, read from checkpoint
    ranges [ranges[0], ranges[1]) of its index; without an index the whole stream
    (one range, read from its first byte). Picklable: a task can be sent with it.

    Coder.parse_range(file, part) reads it from the stream opened as `file`."""

    path: str | None
    index: Index | None
    ranges: tuple[int, int] = (0, 1)
    start: int = 0
    stop: int | None = None
    storage_options: dict = field(default_factory=dict, compare=False)

    @property
    def first(self) -> int:
        """Records before the part's first range."""
        return self.index.checkpoints[self.ranges[0]].record if self.index else 0

    def open_text(self, file):
        """The text of the part's ranges in the stream opened as `file`, from the
        separator of the first one on (what Coder.parse_range reads)."""
        if self.index is None:
            return gzip.GzipFile(fileobj=file, mode="rb")
        self.index.verify(file)
        return RangeText(file, self.index, *self.ranges)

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
        if data is not None:
            index = Index.from_bytes(data)
            index.verify(file)
            return index
        if not scan:
            return None
        index = build_index(file)
        return index if len(index.checkpoints) > 1 else None


def plan(paths, *, ranges_per_part: int = 1, storage_options: dict | None = None,
         scan: bool = False) -> list[Part]:
    """The parts that read the streams at `paths` (a path or URL, or a list of them),
    in order: one per `ranges_per_part` checkpoint ranges of each stream with an
    index (see load_index), one for each stream without. Every record of every
    stream is in exactly one part."""
    if isinstance(paths, str):
        paths = [paths]
    if ranges_per_part < 1:
        raise ValueError("ranges_per_part must be at least 1")
    parts = []
    options = dict(storage_options or {})
    for path in paths:
        if not _is_url(path):
            with open(path, "rb"):
                pass  # a missing or unreadable stream is named here, at planning
        index = load_index(path, options, scan)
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
    return coder.parse_range(file, part_for_records(index, start, stop))


def _seekable(file) -> bool:
    try:
        return bool(file.seekable())
    except (AttributeError, ValueError):
        return False
