"""Writes a stream with checkpoints and its sidecar index, reads a few records
from the middle of it by parts, and checks it with coder-stream's scan.

The three packages together (coder, coder_ranges, coder_stream), with their
types: CI runs `mypy --strict` on this file.
"""

import os
import sys
import tempfile

from tarvo_engine import Document

import coder_ranges
from coder import Coder
from coder_stream import Findings, StreamScan


def write(path: str, documents: list[Document]) -> list[tuple[int, int]]:
    """Writes the documents to `path` with a checkpoint every 200 characters of
    text and the sidecar index beside it; returns the writer's checkpoints."""
    writer = Coder(Document)
    writer.checkpoint_every = 200
    with open(path, "wb") as out:
        writer.encode(documents, out)
    with open(path, "rb") as stream:
        index = coder_ranges.build_index(stream, writer.checkpoints)
    coder_ranges.write_index(index, coder_ranges.index_path(path))
    return writer.checkpoints


def read_middle(path: str, start: int, stop: int) -> list[Document]:
    """Records [start, stop) of the stream, read from the checkpoint before them."""
    index = coder_ranges.read_index(coder_ranges.index_path(path))
    part = coder_ranges.part_for_records(index, start, stop, path)
    with open(path, "rb") as stream:
        return list(Coder(Document).parse_range(stream, part))


def check(path: str) -> Findings:
    """What coder-stream's scan finds in the stream (every record, every repair)."""
    with open(path, "rb") as stream:
        scan = StreamScan(stream)
        for _ in scan:
            pass
        return scan.finish()


def main() -> int:
    documents = [Document(title=f"report {n}", pages=n, tags=["q3"] * (n % 3)) for n in range(40)]
    with tempfile.TemporaryDirectory() as where:
        path = os.path.join(where, "reports.gz")
        checkpoints = write(path, documents)
        parts = coder_ranges.plan(path)
        print(f"{len(documents)} documents, {len(checkpoints)} checkpoints, {len(parts)} parts; "
              f"the first: {parts[0].describe()}")
        middle = read_middle(path, 17, 21)
        print("records 17 to 20:", middle)
        assert middle == documents[17:21]
        findings = check(path)
        print(f"checked: {findings.records} records, {len(findings.repairs)} repairs, "
              f"{len(findings.damage)} damage")
        return 0 if findings.records == len(documents) and not findings.damage else 1


if __name__ == "__main__":
    sys.exit(main())
