"""Reading stored streams on Dask: a bag of documents, one task per part."""

from __future__ import annotations

import zlib

from .parts import Part, plan


class PartFailed(ValueError):
    """A part could not be read whole: names the part and says why."""


class DisplayData:
    """A document class whose documents are the records themselves (display data)."""

    @staticmethod
    def from_display(**record):
        return record


def read_part(part: Part, doc_class, on_damage: str = "raise"):
    """Reads one part on a worker: (documents, error-log entries). Each entry is the
    coder's entry with the part's "path" added; with on_damage "log", a part that
    fails keeps the documents read before the failure and adds an entry with
    "path", "part" and "error" instead of raising PartFailed."""
    from coder import Coder

    if on_damage not in ("raise", "log"):
        raise ValueError(f"on_damage must be 'raise' or 'log', not {on_damage!r}")
    coder = Coder(doc_class)
    documents = []
    failure = None
    try:
        with part.open() as file:
            documents.extend(coder.parse_range(file, part))
    except (OSError, ValueError, EOFError, zlib.error) as error:  # what damaged input raises
        if on_damage == "raise":
            raise PartFailed(f"{part.describe()}: {type(error).__name__}: {error}") from error
        failure = {"path": part.path, "part": part.describe(),
                   "error": f"{type(error).__name__}: {error}"}
    log = [dict(entry, path=part.path) for entry in coder.error_log]
    if failure is not None:
        log.append(failure)
    return documents, log


def read_bag(paths, doc_class=None, *, display: bool = False, on_damage: str = "raise",
             with_error_log: bool = False, ranges_per_part: int = 1,
             storage_options: dict | None = None, scan: bool = False):
    """A dask.bag.Bag of the documents of the streams at `paths` (local paths or
    fsspec URLs), one partition per part (see plan), in stream order.

    display: the records (display-data dicts) instead of documents; such a bag
    has .to_dataframe(). on_damage: "raise" (a damaged part fails the computation
    with PartFailed) or "log" (its documents before the damage are kept, and an
    entry says what was lost). with_error_log: return (documents, entries), two
    bags computed by the same tasks (dask.compute(documents, entries) reads each
    part once)."""
    import dask
    import dask.bag as db

    if display:
        doc_class = DisplayData
    elif doc_class is None:
        raise TypeError("read_bag needs a document class, or display=True")
    parts = plan(paths, ranges_per_part=ranges_per_part, storage_options=storage_options,
                 scan=scan)
    tasks = [dask.delayed(read_part, pure=True, nout=2)(part, doc_class, on_damage)
             for part in parts]
    documents = db.from_delayed([task[0] for task in tasks])
    if not with_error_log:
        return documents
    return documents, db.from_delayed([task[1] for task in tasks])
