"""Reading stored record streams by parts: one stream on many cores, many streams on a
cluster (Dask), and compressed damage that costs only its own range.

A stream written with Coder.checkpoint_every set has checkpoints (see index.py); its
sidecar index (write_index, or `coder-stream index`) lets a reader enter it at any
checkpoint. plan() turns streams into picklable parts, Coder.parse_range reads one,
read_bag reads them all on Dask."""

from importlib import metadata as _metadata

__version__ = _metadata.version("coder-ranges")  # the installed distribution's

# The checkpoint interval we use and recommend (characters of text between
# checkpoints; see the README for what it costs and buys).
DEFAULT_CHECKPOINT_EVERY = 2 << 20

from .bag import DisplayData, PartFailed, bag_of_parts, collector_paused, read_bag, read_part
from .build import build_index, find_checkpoints
from .gzip_member import StreamError
from .index import Checkpoint, Index, IndexMismatch, index_path, read_index, write_index
from .parts import (NoSidecar, Part, PartIndex, expand_paths, held_back, index_key, load_index,
                    open_stream, part_for_records, plan, read_records)
from .proof import CUT_NOTE, MAX_RANGE_TEXT, Proof, member_proof, range_proven
from .text import RangeDamaged, RangeText, count_records, describe_range

__all__ = [
    "CUT_NOTE", "DEFAULT_CHECKPOINT_EVERY", "MAX_RANGE_TEXT", "Checkpoint", "DisplayData", "Index",
    "IndexMismatch", "NoSidecar", "Part", "PartIndex", "PartFailed", "Proof", "RangeDamaged", "RangeText", "StreamError",
    "bag_of_parts", "build_index", "collector_paused", "count_records", "describe_range", "expand_paths", "find_checkpoints", "index_key", "index_path",
    "held_back", "load_index", "member_proof", "open_stream", "part_for_records", "plan", "range_proven",
    "read_bag", "read_index", "read_part", "read_records", "write_index",
]
