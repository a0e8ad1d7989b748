"""Stored streams and runs of coder-stream for the tests of the tools and of
coder_ranges.

- ``make_records`` makes deterministic records whose text holds ``WORDS``:
  non-ASCII text, escapes and the very characters that end records.
- ``encode`` is the stored stream the coder writes of such records.
- ``checkpointed`` writes record texts with checkpoints where the writer puts
  them, and gives the writer's list of them too.
- ``flip`` is a stream with one byte changed.
- ``run`` runs the ``coder-stream`` command line in the test's process.
"""

import gzip
import io
import random
import zlib

from coder import Coder
from coder_ranges.index import CheckpointPlacer
from coder_stream import cli
from tarvo_engine import Document

__all__ = ["WORDS", "checkpointed", "encode", "flip", "make_records", "run"]

WORDS = ["alpha", "Zürich", "θάλασσα", "数据", "quote\"d", "back\\slash", "tab\there", "🙂", "]", "},{"]


def make_records(n, seed=1, big_every=0):
    """``n`` records from ``seed``; with ``big_every``, every ``big_every``-th
    one has a body of about 100 KB."""
    rng = random.Random(seed)
    records = []
    for i in range(n):
        record = {
            "id": i,
            "title": " ".join(rng.choice(WORDS) for _ in range(rng.randrange(1, 6))),
            "score": rng.uniform(-1e3, 1e3),
            "tags": [rng.choice(WORDS) for _ in range(rng.randrange(3))],
            "meta": {"n": rng.randrange(10**12), "ok": rng.random() < 0.5, "none": None},
        }
        if big_every and i % big_every == big_every - 1:
            record["body"] = "".join(rng.choice(WORDS) for _ in range(9000))
        records.append(record)
    return records


def encode(records):
    """The stored stream ``Coder(Document).encode`` writes of ``records``."""
    out = io.BytesIO()
    Coder(Document).encode([Document(**r) for r in records], out)
    return out.getvalue()


def checkpointed(record_texts, every):
    """The stored stream of these record texts with checkpoints where the writer
    puts them (a full flush before the separator of the first record past every
    `every` characters), and the writer's (record, text offset) list."""
    out = io.BytesIO()
    writer = gzip.GzipFile(fileobj=out, mode="wb", mtime=0)
    placer = CheckpointPlacer(every)
    checkpoints = []
    for i, text in enumerate(record_texts):
        if placer.due(i):
            writer.flush(zlib.Z_FULL_FLUSH)
            checkpoints.append((i, writer.tell()))
        writer.write((("," if i else "[") + text).encode())
        placer.wrote(len(text) + 1)
    writer.write(b"]")
    writer.close()
    return out.getvalue(), checkpoints


def flip(blob, index, mask=0x01):
    """``blob`` with the bits of ``mask`` flipped in its byte at ``index``."""
    out = bytearray(blob)
    out[index] ^= mask
    return bytes(out)


def run(capsys, *argv):
    """``coder-stream`` with ``argv`` (each made a str): its exit status, and
    what it wrote to stdout and to stderr."""
    status = cli.main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return status, out, err
