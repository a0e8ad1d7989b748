"""Peak memory and throughput of ``coder-stream check`` and ``stats``.

Usage, from the repository root (with ``./tools`` installed)::

    python benchmarks/bench_stream_tools.py            # a 1 GB-of-text stream
    python benchmarks/bench_stream_tools.py --quick    # a 0.05 GB stream, a smoke run
    python benchmarks/bench_stream_tools.py --gb 2.5

A stream of mixed records (the ``mixed`` data set of ``bench.py``) is written
once to a temporary file, then read in a child process of its own by each of

- ``parse_content``: ``Coder(Document).parse_content`` over the file, the
  documents discarded (the reference for throughput);
- ``check``: ``coder-stream check --json FILE``;
- ``stats``: ``coder-stream stats --json FILE``;
- ``salvage``: ``coder-stream salvage --json FILE OUT`` (OUT a new file beside it).

Peak memory is the child's maximum resident set size at the end minus the one
right after its imports, in MiB (as in ``bench.py``, through a small relay
process so that the child starts with a clean count).  Throughput is MB of
text (10**6 bytes) per second; ``ratio`` is the time over parse_content's.
Results also go to ``benchmarks/results/stream_tools.json``.
"""

from __future__ import annotations

import argparse
import contextlib
import io
import json
import os
import random
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from bench import RELAY, mixed_record, write_memory_stream  # noqa: E402

DEFAULT_JSON = HERE / "results" / "stream_tools.json"
MEMORY_LIMIT_MIB = 32
RUNS = ["parse_content", "check", "stats", "salvage"]


def child(run: str, path: str) -> None:
    """In the child: one run over the file, then a JSON line of figures."""
    from coder import Coder
    from tarvo_engine import Document

    from coder_stream import cli

    idle = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    start = time.perf_counter()
    detail: dict = {}
    if run == "parse_content":
        count = 0
        with open(path, "rb") as file:
            for _ in Coder(Document).parse_content(file):
                count += 1
        detail["documents"] = count
    else:
        out = io.StringIO()
        argv = [run, "--json", path]
        if run == "salvage":
            argv += [path + ".salvaged.gz", "--force"]
        with contextlib.redirect_stdout(out):
            detail["exit"] = cli.main(argv)
        report = json.loads(out.getvalue())
        detail["documents"] = report["records"]
        detail["status"] = report["status"]
    elapsed = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"idle_kib": idle, "peak_kib": peak, "seconds": elapsed, **detail}))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="a 0.05 GB stream")
    parser.add_argument("--gb", type=float, default=None, help="GB of text (default 1.0)")
    parser.add_argument("--json", default=str(DEFAULT_JSON), help="where the results go")
    parser.add_argument("--child", nargs=2, metavar=("RUN", "PATH"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(*args.child)
        return 0
    gb = args.gb if args.gb is not None else (0.05 if args.quick else 1.0)

    from tarvo_engine import Document

    rng = random.Random(11)
    docs = [Document(**mixed_record(rng, i)) for i in range(20_000)]
    rows = []
    failed = False
    with tempfile.TemporaryDirectory(prefix="coder-stream-bench-") as tmp:
        path = os.path.join(tmp, "stream.gz")
        start = time.perf_counter()
        records, text_bytes = write_memory_stream(path, docs, int(gb * 1e9))
        gzip_bytes = os.path.getsize(path)
        print(f"stream: {records} records, {text_bytes / 1e9:.2f} GB of text, "
              f"{gzip_bytes / 1e6:.0f} MB on disk, written in {time.perf_counter() - start:.0f} s",
              flush=True)
        reference = None
        for run in RUNS:
            result = subprocess.run(
                [sys.executable, "-c", RELAY, sys.executable, __file__, "--child", run, path],
                stdout=subprocess.PIPE, text=True)
            if result.returncode != 0:
                print(f"{run}: child failed with exit status {result.returncode}")
                failed = True
                continue
            figures = json.loads(result.stdout.strip().splitlines()[-1])
            mib = (figures["peak_kib"] - figures["idle_kib"]) / 1024
            if run == "parse_content":
                reference = figures["seconds"]
            status = "ok"
            if figures["documents"] != records or figures.get("status", "clean") != "clean":
                status = f"MISMATCH: {figures['documents']} records, {figures.get('status')}"
                failed = True
            elif run != "parse_content" and mib >= MEMORY_LIMIT_MIB:
                status = f"over {MEMORY_LIMIT_MIB} MiB"
                failed = True
            rows.append({"run": run, "peak_mib": round(mib, 1),
                         "idle_mib": round(figures["idle_kib"] / 1024, 1),
                         "seconds": round(figures["seconds"], 2),
                         "mb_per_s": round(text_bytes / 1e6 / figures["seconds"], 1),
                         "ratio": round(figures["seconds"] / reference, 2) if reference else None,
                         "status": status})
            print(f"{run:>14}: {mib:6.1f} MiB above idle, {figures['seconds']:7.2f} s, "
                  f"{rows[-1]['mb_per_s']:7.1f} MB/s, ratio {rows[-1]['ratio']}, {status}",
                  flush=True)
    os.makedirs(os.path.dirname(args.json), exist_ok=True)
    with open(args.json, "w") as file:
        json.dump({"gb": gb, "records": records, "text_bytes": text_bytes,
                   "gzip_bytes": gzip_bytes, "rows": rows}, file, indent=2)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
