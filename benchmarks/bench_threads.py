"""Decoding and encoding on several threads at once.

Each of one to four threads decodes its own copy of the *mixed* data set (or
encodes its own documents), all started together; the figure is records per
second over all threads, and its ratio to one thread. "floor" runs the
decoding floor of bench.py the same way (the gzip reader read to the end, the
numbers converted, the values built by marshal, from_display per record): how
far the interpreter itself goes with the work every reader must do. On a
free-threaded interpreter the threads run side by side; with the interpreter
lock they take turns, so the ratio stays near 1.

    python benchmarks/bench_threads.py [--quick] [--repeat N] [--threads 4]
           [--vs OTHER_PYTHON]

With --vs, the same one-thread measurements also run under OTHER_PYTHON (for
example the regular build beside a free-threaded one), and the one-thread
cost of this interpreter is printed against it.
"""

import argparse
import io
import json
import subprocess
import sys
import sysconfig
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import bench  # noqa: E402  (the data sets)
import coder  # noqa: E402
from tarvo_engine import Document  # noqa: E402


def decode_all(blob):
    for _ in coder.Coder(Document).parse_content(io.BytesIO(blob)):
        pass


def encode_all(docs):
    coder.Coder(Document).encode(docs, io.BytesIO())


def floor_all(blob):
    for _ in bench.stream_floor(io.BytesIO(blob)):
        pass


def timed_together(work, inputs):
    """Seconds for running work(input) for every input, each on a thread of
    its own, started together."""
    start = threading.Barrier(len(inputs) + 1)
    failures = []

    def run(arg):
        start.wait()
        try:
            work(arg)
        except BaseException as exc:
            failures.append(exc)

    threads = [threading.Thread(target=run, args=(arg,)) for arg in inputs]
    for t in threads:
        t.start()
    start.wait()
    began = time.perf_counter()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - began
    if failures:
        raise failures[0]
    return elapsed


def measure(operation, threads, repeat, quick):
    ds = bench.build_dataset("mixed", quick)
    if operation == "decode":
        inputs = [bytes(ds.blob) for _ in range(threads)]
        work = decode_all
    elif operation == "floor":
        # The copies share the inputs build_dataset prepared (found by the gzip trailer).
        inputs = [bytes(ds.blob) for _ in range(threads)]
        work = floor_all
    else:
        inputs = [bench.build_dataset("mixed", quick).docs for _ in range(threads)]
        work = encode_all
    best = min(timed_together(work, inputs) for _ in range(repeat))
    return ds.records * threads / best


def interpreter_name():
    free = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
    gil = sys._is_gil_enabled() if hasattr(sys, "_is_gil_enabled") else True
    return "%d.%d%s (lock %s)" % (sys.version_info[:2] + ("t" if free else "", "on" if gil else "off"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a tenth of the data set")
    parser.add_argument("--repeat", type=int, default=3, help="runs per figure, best counts")
    parser.add_argument("--threads", type=int, default=4, help="up to this many threads")
    parser.add_argument("--vs", help="another interpreter for the one-thread comparison")
    parser.add_argument("--single", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.single:  # one-thread figures only, as JSON, for --vs
        print(json.dumps({op: measure(op, 1, args.repeat, args.quick) for op in ("decode", "floor", "encode")}))
        return
    print(f"interpreter: {interpreter_name()}; data set: mixed"
          f" ({bench.DATASETS['mixed'][2 if args.quick else 1]} records a thread)")
    print(f"{'operation':<10}{'threads':>8}{'records/s':>14}{'vs 1 thread':>13}")
    single = {}
    for operation in ("decode", "floor", "encode"):
        for n in range(1, args.threads + 1):
            rate = measure(operation, n, args.repeat, args.quick)
            single.setdefault(operation, rate)
            print(f"{operation:<10}{n:>8}{rate:>14,.0f}{rate / single[operation]:>13.2f}")
    if args.vs:
        cmd = [args.vs, __file__, "--single", "--repeat", str(args.repeat)] + (["--quick"] if args.quick else [])
        other = json.loads(subprocess.run(cmd, check=True, capture_output=True, text=True).stdout)
        print(f"one thread here against {args.vs} (time ratio, below 1: faster here)")
        for operation in ("decode", "floor", "encode"):
            print(f"{operation:<10}{other[operation] / single[operation]:>8.2f}")


if __name__ == "__main__":
    main()
