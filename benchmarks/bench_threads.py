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
           [--vs OTHER_PYTHON [--pairs N]] [--processes [--runs N]]

With --vs, the same one-thread measurements also run under OTHER_PYTHON (for
example the regular build beside a free-threaded one), and the one-thread
cost of this interpreter is printed against it. With --pairs N as well, both
interpreters run the one-thread measurements as whole processes of their own,
taking turns N times, and the median of the N time ratios is printed (one
process's figure swings more than the difference between the builds).

With --processes, decoding on two threads is compared with decoding in two
processes (each its own interpreter, decoding its own copy, all started
together; --operation floor or encode for those instead): N runs (--runs, default 5), each measuring one thread, two
threads, one process and two processes in turn (the order alternating from
run to run), print the speed-up of two threads and of two processes over one,
the threads' share of the processes' speed-up, and its median and worst over
the runs; beside it, the collections the interpreter's collector made while
the threads decoded.
"""

import argparse
import gc
import io
import json
import statistics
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


def work_and_inputs(operation, ds, quick, count):
    if operation == "decode":
        return decode_all, [bytes(ds.blob) for _ in range(count)]
    if operation == "floor":
        # The copies share the inputs build_dataset prepared (found by the gzip trailer).
        return floor_all, [bytes(ds.blob) for _ in range(count)]
    return encode_all, [bench.build_dataset("mixed", quick).docs for _ in range(count)]


def measure(operation, threads, repeat, quick):
    ds = bench.build_dataset("mixed", quick)
    work, inputs = work_and_inputs(operation, ds, quick, threads)
    best = min(timed_together(work, inputs) for _ in range(repeat))
    return ds.records * threads / best


def worker(operation, quick):
    """A process of the --processes comparison: builds its data set, says
    "ready", then does the work once for every "go" line read, printing the
    monotonic clock (shared by all processes) when it is done."""
    ds = bench.build_dataset("mixed", quick)
    work, (arg,) = work_and_inputs(operation, ds, quick, 1)
    print("ready", flush=True)
    for line in sys.stdin:
        if line.strip() != "go":
            break
        work(arg)
        print(time.monotonic_ns(), flush=True)


class Processes:
    """`count` worker processes of this interpreter, ready to start together."""

    def __init__(self, count, operation, quick):
        cmd = [sys.executable, __file__, "--worker", operation] + (["--quick"] if quick else [])
        self.children = [subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                         for _ in range(count)]
        for child in self.children:
            if child.stdout.readline().strip() != "ready":
                raise RuntimeError("a worker process failed to start")

    def timed_together(self):
        began = time.monotonic_ns()
        for child in self.children:
            child.stdin.write("go\n")
            child.stdin.flush()
        ended = max(int(child.stdout.readline()) for child in self.children)
        return (ended - began) / 1e9

    def close(self):
        for child in self.children:
            child.stdin.close()
        for child in self.children:
            if child.wait() != 0:
                raise RuntimeError("a worker process failed")


def collections_during(run):
    """run()'s result, and how many collections the interpreter's collector made meanwhile."""
    counted = [0]

    def count(phase, info):
        if phase == "start":
            counted[0] += 1

    gc.callbacks.append(count)
    try:
        result = run()
    finally:
        gc.callbacks.remove(count)
    return result, counted[0]


def against_processes(runs, repeat, quick, operation="decode", threads=2):
    """`operation` on `threads` threads against as many processes, interleaved runs."""
    ds = bench.build_dataset("mixed", quick)
    one_thread = work_and_inputs(operation, ds, quick, 1)
    many_threads = work_and_inputs(operation, ds, quick, threads)
    print(f"interpreter: {interpreter_name()}; data set: mixed"
          f" ({ds.records} records a thread or process); {operation}, best of {repeat} per figure")
    print(f"{'run':<5}{'1 thread':>11}{f'{threads} threads':>11}{'speed-up':>10}"
          f"{'1 process':>11}{f'{threads} procs':>11}{'speed-up':>10}{'share':>8}{'collections':>13}")
    shares = []
    for run in range(1, runs + 1):
        figures = {}
        collections = 0

        def on_threads():
            nonlocal collections
            for key, (work, inputs) in (("t1", one_thread), ("tn", many_threads)):
                best, made = collections_during(
                    lambda: min(timed_together(work, inputs) for _ in range(repeat)))
                figures[key] = ds.records * len(inputs) / best
                collections += made

        def on_processes():
            for key, count in (("p1", 1), ("pn", threads)):
                group = Processes(count, operation, quick)
                try:
                    best = min(group.timed_together() for _ in range(repeat))
                finally:
                    group.close()
                figures[key] = ds.records * count / best

        for step in (on_threads, on_processes) if run % 2 else (on_processes, on_threads):
            step()
        thread_speedup = figures["tn"] / figures["t1"]
        process_speedup = figures["pn"] / figures["p1"]
        shares.append(thread_speedup / process_speedup)
        print(f"{run:<5}{figures['t1']:>11,.0f}{figures['tn']:>11,.0f}{thread_speedup:>10.2f}"
              f"{figures['p1']:>11,.0f}{figures['pn']:>11,.0f}{process_speedup:>10.2f}"
              f"{shares[-1]:>8.2f}{collections:>13}")
    print(f"threads' share of the processes' speed-up: median {statistics.median(shares):.2f},"
          f" worst {min(shares):.2f}")


def single_figures(python, repeat, quick):
    cmd = [python, __file__, "--single", "--repeat", str(repeat)] + (["--quick"] if quick else [])
    return json.loads(subprocess.run(cmd, check=True, capture_output=True, text=True).stdout)


def one_thread_pairs(other, pairs, repeat, quick):
    """One thread here against `other`, whole processes taking turns."""
    operations = ("decode", "floor", "encode")
    print(f"one thread, {interpreter_name()} against {other}: time ratio per pair"
          " (below 1: faster here), processes taking turns")
    print(f"{'pair':<6}" + "".join(f"{op:>10}" for op in operations))
    ratios = {op: [] for op in operations}
    for pair in range(1, pairs + 1):
        order = (sys.executable, other) if pair % 2 else (other, sys.executable)
        got = {python: single_figures(python, repeat, quick) for python in order}
        for op in operations:
            ratios[op].append(got[other][op] / got[sys.executable][op])
        print(f"{pair:<6}" + "".join(f"{ratios[op][-1]:>10.2f}" for op in operations))
    print(f"{'median':<6}" + "".join(f"{statistics.median(ratios[op]):>10.2f}" for op in operations))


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
    parser.add_argument("--pairs", type=int, help="with --vs: this many pairs of whole processes, median")
    parser.add_argument("--processes", action="store_true", help="two threads against two processes")
    parser.add_argument("--runs", type=int, default=5, help="interleaved runs of --processes")
    parser.add_argument("--operation", choices=("decode", "floor", "encode"), default="decode",
                        help="what --processes measures")
    parser.add_argument("--single", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(args.worker, args.quick)
        return
    if args.processes:
        against_processes(args.runs, args.repeat, args.quick, args.operation)
        return
    if args.vs and args.pairs:
        one_thread_pairs(args.vs, args.pairs, args.repeat, args.quick)
        return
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
        other = single_figures(args.vs, args.repeat, args.quick)
        print(f"one thread here against {args.vs} (time ratio, below 1: faster here)")
        for operation in ("decode", "floor", "encode"):
            print(f"{operation:<10}{other[operation] / single[operation]:>8.2f}")


if __name__ == "__main__":
    main()
