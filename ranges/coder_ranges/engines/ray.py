"""Records of stored streams as a Ray Data dataset."""

from __future__ import annotations

import functools

from ..bag import DisplayData, read_part
from ..parts import plan


def _blocks(part, on_damage: str, what: int):
    import pandas

    rows = read_part(part, DisplayData, on_damage)[what]
    return [pandas.DataFrame.from_records(rows)]


def _datasource(parts, on_damage: str, what: int):
    from ray.data import Datasource, ReadTask
    from ray.data.block import BlockMetadata

    class StreamParts(Datasource):
        """One read task per part; its metadata gives no row count, so that
        counting the dataset reads (and proves) every part."""

        def get_name(self):
            return "coder_ranges"

        def estimate_inmemory_data_size(self):
            return None

        def get_read_tasks(self, parallelism, per_task_row_limit=None, data_context=None):
            return [ReadTask(functools.partial(_blocks, part, on_damage, what),
                             BlockMetadata(num_rows=None, size_bytes=None, exec_stats=None,
                                           input_files=(part.path,) if part.path else None))
                    for part in parts]

    return StreamParts()


def read_ray(paths, *, on_damage: str = "raise", with_error_log: bool = False,
             ranges_per_part: int = 1, storage_options: dict | None = None, scan: bool = False):
    """A Ray Data dataset of the records of the streams at `paths` (see plan), one
    row per record, one read task per part (ray.data.read_datasource). No row
    count is given in the tasks' metadata, so count() reads and proves every
    part. on_damage "raise" fails the job naming the part (PartFailed); "log"
    keeps the records of every proven range, and with_error_log=True returns
    (dataset, entries): entries a dataset of read_part's entries (what was lost,
    and why), made by reading the parts again."""
    import ray.data

    parts = plan(paths, ranges_per_part=ranges_per_part, storage_options=storage_options,
                 scan=scan, on_damage=on_damage)
    dataset = ray.data.read_datasource(_datasource(parts, on_damage, 0),
                                       override_num_blocks=len(parts))
    if not with_error_log:
        return dataset
    entries = ray.data.read_datasource(_datasource(parts, on_damage, 1),
                                       override_num_blocks=len(parts))
    return dataset, entries
