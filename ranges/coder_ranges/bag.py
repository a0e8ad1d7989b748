"""Reading stored streams on Dask: a bag of documents, one task per part."""

from __future__ import annotations

import zlib

from .parts import Part, ends_records_early, plan
from .proof import CUT_NOTE
from .text import RangeDamaged


class PartFailed(ValueError):
    """A part could not be read whole: names the part and says why."""


class DisplayData:
    """A document class whose documents are the records themselves (display data)."""

    @staticmethod
    def from_display(**record):
        return record


def read_part(part: Part, doc_class, on_damage: str = "raise"):
    """Reads one part on a worker: (documents, error-log entries). Each entry is the
    coder's entry with the part's "path" added. A range of the part that fails
    costs only its own records: with on_damage "log", the documents of the proven
    ranges before and after it are kept and an entry says what was lost, with
    "path", "part", "error", "records" ([first, stop) by number, counted from 0;
    stop None: to the end of the stream) and "ranges" ([first, stop) of the
    index; None without one), instead of raising PartFailed. A stream whose
    trailer is damaged or that is cut after the part's ranges gives an entry
    with "path", "part" and "note" (the records of its proven ranges are kept)."""
    from coder import Coder

    if on_damage not in ("raise", "log"):
        raise ValueError(f"on_damage must be 'raise' or 'log', not {on_damage!r}")
    documents = []
    log = []
    pending = part
    while pending is not None:
        coder = Coder(doc_class)
        given = 0
        failure = None
        try:
            with pending.open() as file:
                for document in coder.parse_range(file, pending):
                    documents.append(document)
                    given += 1
                note = _note(pending, file)
        except (OSError, ValueError, EOFError, zlib.error) as error:  # what damaged input raises
            if on_damage == "raise":
                raise PartFailed(f"{pending.describe()}: {type(error).__name__}: {error}") \
                    from error
            failure = error
        log += [dict(entry, path=part.path) for entry in coder.error_log]
        if failure is None:
            if note is not None:
                log.append({"path": part.path, "part": pending.describe(), "note": note})
            break
        if given and ends_records_early(failure):
            # The parser could not read on after the last record it gave: the
            # damage may have ended that record early, so it is left out too.
            documents.pop()
            given -= 1
        entry, pending = _lost(pending, given, failure)
        log.append(entry)
    return documents, log


def _note(part: Part, file) -> str | None:
    """What is wrong with the stream outside the part's proven ranges, told by the
    part that holds its last range (or reads it whole)."""
    index = part.index
    if index is None or part.ranges[1] != len(index.checkpoints):
        return None
    return index.verify(file, deep=False)


def _lost(part: Part, given: int, failure: Exception):
    """The log entry of a failure that came after `given` documents, and the part
    that reads on after it (the ranges of the part after a damaged one), or None."""
    entry = {"path": part.path, "part": part.describe(),
             "error": f"{type(failure).__name__}: {failure}"}
    if isinstance(failure, EOFError) and part.index is None:
        entry["note"] = CUT_NOTE
    if part.index is None:
        entry["records"], entry["ranges"] = [part.start + given, None], None
        return entry, None
    index = part.index
    first, last = part.ranges
    lost_from = part.start + given
    if isinstance(failure, RangeDamaged) and failure.range is not None \
            and first <= failure.range < last:
        k = failure.range
        range_first, range_stop = index.range_records(k)
        lost_stop = min(max(range_stop, lost_from), part.stop)
        entry["records"], entry["ranges"] = [lost_from, lost_stop], [k, k + 1]
        if k + 1 < last and lost_stop < part.stop:
            after = Part(part.path, index, (k + 1, last), max(lost_stop, part.start), part.stop,
                         part.storage_options)
            return entry, after
        return entry, None
    entry["records"] = [lost_from, part.stop]
    entry["ranges"] = [index.range_of_record(lost_from) if lost_from < part.stop else last - 1,
                       last]
    return entry, None


def read_bag(paths, doc_class=None, *, display: bool = False, on_damage: str = "raise",
             with_error_log: bool = False, ranges_per_part: int = 1,
             storage_options: dict | None = None, scan: bool = False):
    """A dask.bag.Bag of the documents of the streams at `paths` (local paths or
    fsspec URLs), one partition per part (see plan), in stream order.

    display: the records (display-data dicts) instead of documents; such a bag
    has .to_dataframe(). on_damage: "raise" (a damaged part, or a refused index,
    fails the computation with PartFailed or IndexMismatch) or "log" (a damaged
    range costs only its records, a refused index only its stream, and an entry
    says what was lost: see read_part). with_error_log: return (documents, entries), two
    bags computed by the same tasks (dask.compute(documents, entries) reads each
    part once)."""
    import dask
    import dask.bag as db

    if display:
        doc_class = DisplayData
    elif doc_class is None:
        raise TypeError("read_bag needs a document class, or display=True")
    parts = plan(paths, ranges_per_part=ranges_per_part, storage_options=storage_options,
                 scan=scan, on_damage=on_damage)
    tasks = [dask.delayed(read_part, pure=True, nout=2)(part, doc_class, on_damage)
             for part in parts]
    documents = db.from_delayed([task[0] for task in tasks])
    if not with_error_log:
        return documents
    return documents, db.from_delayed([task[1] for task in tasks])
