"""Records of stored streams as data frames: a Dask dataframe and a Polars lazy frame."""

from __future__ import annotations

from ..bag import DisplayData, bag_of_parts, read_part
from ..parts import plan


def read_dataframe(paths, *, meta=None, on_damage: str = "raise", with_error_log: bool = False,
                   ranges_per_part: int = 1, storage_options: dict | None = None,
                   scan: bool = False):
    """A Dask dataframe of the records of the streams at `paths` (see plan), one
    row per record, one partition per part, in stream order. `meta` (a pandas
    frame with no rows, or what dask.dataframe takes as meta) is the columns;
    without it the first part is read to find them. on_damage as read_bag:
    "raise" fails the computation naming the part (PartFailed); "log" keeps
    the records of every proven range, and with_error_log=True returns
    (frame, entries), entries a Dask bag of read_part's entries made by the
    same tasks: dask.compute(frame, entries) reads each part once."""
    parts = plan(paths, ranges_per_part=ranges_per_part, storage_options=storage_options,
                 scan=scan, on_damage=on_damage)
    if meta is None:
        import pandas

        first = read_part(parts[0], DisplayData, "log")[0] if parts else []
        meta = pandas.DataFrame.from_records(first[:100]).iloc[:0]
    documents, entries = bag_of_parts(parts, DisplayData, on_damage=on_damage,
                                      with_error_log=True)
    frame = documents.to_dataframe(meta=meta)
    return (frame, entries) if with_error_log else frame


def scan_polars(paths, *, schema=None, on_damage: str = "raise", with_error_log: bool = False,
                ranges_per_part: int = 1, storage_options: dict | None = None,
                scan: bool = False):
    """A Polars lazy frame of the records of the streams at `paths` (see plan),
    through polars.io.plugins.register_io_source: one row per record, read part
    by part in stream order when the frame is collected. Only the columns asked
    for are kept (projection), and a query that needs only its first rows
    (head(n), limit) reads only the parts that hold them. `schema` (a Polars
    schema or a dict of dtypes) is the columns; without it the first part is read
    to find them. on_damage "raise" fails the query naming the part (PartFailed);
    "log" keeps the records of every proven range, and with_error_log=True
    returns (frame, entries): entries a list to which every collect adds
    read_part's entries of the parts it read (what was lost, and why)."""
    import polars as pl
    from polars.io.plugins import register_io_source

    parts = plan(paths, ranges_per_part=ranges_per_part, storage_options=storage_options,
                 scan=scan, on_damage=on_damage)
    if schema is None:
        first = read_part(parts[0], DisplayData, "log")[0] if parts else []
        schema = pl.DataFrame(first, infer_schema_length=None).schema
    schema = pl.Schema(schema)
    entries = []

    def source(with_columns, predicate, n_rows, batch_size):
        left = n_rows
        for part in parts:
            if left is not None and left <= 0:
                return
            records, log = read_part(part, DisplayData, on_damage)
            entries.extend(log)
            if left is not None:
                records = records[:left]
                left -= len(records)
            frame = pl.DataFrame(records, schema=schema, strict=False)
            if with_columns is not None:
                frame = frame.select(with_columns)
            if predicate is not None:
                frame = frame.filter(predicate)
            yield frame

    frame = register_io_source(source, schema=schema, explain_name="coder_ranges")
    return (frame, entries) if with_error_log else frame
