"""Instructions per record, counted by callgrind: coder's encode and decode
beside the floors of ``bench.py`` (``json-floor`` for encoding, ``floor`` for
decoding), so that the work coder adds per record shows as a number that does
not depend on what else the machine is doing.

Usage, from the repository root (valgrind installed)::

    python benchmarks/instructions.py                 # small and mixed, 400 records
    python benchmarks/instructions.py --records 1000 --only small

Each figure comes from two runs of a child process under
``valgrind --tool=callgrind``, one operating on N records and one on 2 N
(everything else the same, the data of both built in both, the garbage
collector off while it runs): their difference over N is the cost of one
record, free of start-up and preparation.  The
column ``extra`` is coder's figure less the floor's.
"""

from __future__ import annotations

import argparse
import gc
import os
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
SETS = ("small", "mixed")
RUNS = [("encode", "coder"), ("encode", "json-floor"), ("decode", "coder"), ("decode", "floor")]


def child(dataset: str, operation: str, peer: str, records: int, measured: int) -> None:
    import random

    sys.path.insert(0, str(HERE))
    import bench
    from tarvo_engine import Document

    make, _, _, seed = bench.DATASETS[dataset]
    rng = random.Random(seed)
    docs = [Document(**make(rng, i)) for i in range(2 * records)]
    blobs = {n: bench.encode_with_coder(docs[:n]) for n in (records, 2 * records)}
    for n, blob in blobs.items():
        bench.prepare_floor(blob, docs[:n])
    run = {("encode", "coder"): bench.encode_coder,
           ("encode", "json-floor"): bench.encode_json_floor,
           ("decode", "coder"): bench.decode_coder,
           ("decode", "floor"): bench.decode_floor}[operation, peer]
    # Collections would land in one run and not in the other: none are made.
    gc.collect()
    gc.disable()
    run(docs[:measured] if operation == "encode" else blobs[measured])


def instructions(args: list[str]) -> int:
    with tempfile.TemporaryDirectory(prefix="coder-callgrind-") as tmp:
        out = os.path.join(tmp, "callgrind.out")
        subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                        sys.executable, __file__, "--child", *args],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for line in Path(out).read_text().splitlines():
            if line.startswith(("summary:", "totals:")):
                return int(line.split()[1])
    raise RuntimeError("callgrind gave no totals")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--records", type=int, default=400)
    parser.add_argument("--only", choices=SETS, action="append")
    parser.add_argument("--child", nargs=5, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        dataset, operation, peer, records, measured = args.child
        child(dataset, operation, peer, int(records), int(measured))
        return 0
    n = args.records
    print(f"instructions per record (callgrind, {n} and {2 * n} records)")
    print(f"{'data set':8}  {'operation':9}  {'coder':>9}  {'floor':>9}  {'extra':>8}  coder/floor")
    for dataset in args.only or SETS:
        for operation in ("encode", "decode"):
            per_record = {}
            for op, peer in RUNS:
                if op != operation:
                    continue
                counts = [instructions([dataset, operation, peer, str(n), str(m)])
                          for m in (n, 2 * n)]
                per_record[peer] = (counts[1] - counts[0]) / n
            coder_count = per_record.pop("coder")
            floor_count = next(iter(per_record.values()))
            print(f"{dataset:8}  {operation:9}  {coder_count:9.0f}  {floor_count:9.0f}  "
                  f"{coder_count - floor_count:8.0f}  {coder_count / floor_count:.3f}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
