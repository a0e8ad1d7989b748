"""Building the sidecar index of a stored stream (its format: index.py): finding
its checkpoints in the compressed data, and proving the whole stream and the
records of each range while the index is made."""

from __future__ import annotations

import zlib
from dataclasses import replace

from .gzip_member import StreamError, file_size, header_length, read_at, trailer
from .index import MARKER, Checkpoint, Index
from .text import RangeText, count_records

# A fresh inflate that runs this far past a marker without an error has made
# every back-reference within its own output (the window is 32 KiB): the text
# it gives is the text a sequential inflate gives there.
_TRIAL_TEXT = 32 * 1024 + 258 + 1
_SCAN_CHUNK = 4 << 20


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
        after += count_range_records(file, index, k)
    return _assemble(entries, crcs, after, text_size, member_end, total_crc)


def _named(file) -> str:
    name = getattr(file, "name", None)
    return f"{name}: " if isinstance(name, str) else ""


def count_range_records(file, index: Index, k: int) -> int:
    """The records of range k, counted by the record parser over its text (read
    as the end of the array: what a reader of the range checks it against)."""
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
            counts = [count_range_records(file, index, k) for k in range(len(index.checkpoints))]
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
