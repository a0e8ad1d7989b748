"""Reading streams by parts: what checkpoints cost, and what they buy.

- the checkpoint interval: stored size and encode time against a stream
  without checkpoints (the *mixed* data set), for several intervals;
- range reading's CPU time per record against parse_content, on one
  checkpointed stream read part by part in this process;
- Dask: one checkpointed stream, and sixteen, read as a bag on a LocalCluster
  of N process workers (threads_per_worker=1; --workers); the bag is counted
  on the workers, so what is timed is reading, not sending documents back;
  against one worker and against two plain loops over the same parts in this
  process: *kept*, each part's documents built as a list and dropped after it
  (what a task does: a partition is a list), and *streaming*, each document
  dropped as soon as it is read; the time to build the bag's graph; the graph
  of a 10 000-part plan;
- planning 1 000 streams with sidecars (plan of their paths, and of a glob
  pattern), and building their bag's graph;
- S3: one stream on moto's S3 server on 127.0.0.1 (through s3fs), read part by
  part: the bytes each part fetches against its compressed bytes;
- reaching a record: the index read and checked, then one record read, for
  random records of a large stream;
- threads over the parts of one stream (concurrent.futures), one and two: on
  a free-threaded interpreter they run side by side;
- a flipped byte in the compressed data of a checkpointed stream of 200 000
  records with its index, at eight places: what `coder-stream salvage`
  recovers, each record compared with the original ones.

    python benchmarks/bench_ranges.py [--quick] [--workdir DIR] [--skip-dask]
        [--workers 1,2,4,8,12] [--only-dask]

--workers: the numbers of Dask workers to time (default 1,2); each row gives the
time, the speed-up against one worker, against the kept loop (plan and
read_part of every part in this process) and that per worker (the share of N
times the loop's speed that N workers reach), against the streaming loop, and
the time to build the bag's graph (plan and read_bag) with the cluster up. The
loops run in this process in turns with the bag's count (the least of two
each), while each cluster is up and idle: a change in the machine's load falls
on both.
With one worker, a line after the table says where its time went: one task
reading every part, the part tasks' compute time (Dask's task stream) and the
time the worker waited between them.
--only-dask: only the Dask table, the graph of a 10 000-part plan, the plan of
1 000 streams and the S3 bytes.

Sizes (text): one stream of 250 MB, sixteen of 16 MB, a 1 GB stream for
reaching records; --quick: 25 MB, sixteen of 5 MB (one copy of the 20 000
records), 100 MB. The first lines give the processors this process may run on
and the machine's load average.
"""

import argparse
import concurrent.futures
import io
import os
import random
import sys
import sysconfig
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import bench  # noqa: E402  (the data sets)
import coder  # noqa: E402
import coder_ranges as cr  # noqa: E402
from tarvo_engine import Document  # noqa: E402

DEFAULT_EVERY = cr.DEFAULT_CHECKPOINT_EVERY
MIB = 1 << 20


def mixed_docs(count, seed=1):
    rng = random.Random(seed)
    return [Document(**bench.mixed_record(rng, i)) for i in range(count)]


def write_stream(path, docs, repeat, every):
    """The stream of `docs` written `repeat` times over (the same documents again:
    a big stream without holding a big list of distinct ones), and its index."""
    writer = coder.Coder(Document)
    writer.checkpoint_every = every
    with open(path, "wb") as out:
        writer.encode(docs * repeat, out)
    if every is not None:
        with open(path, "rb") as source:
            index = cr.build_index(source, writer.checkpoints)
        cr.write_index(index, cr.index_path(str(path)))


def text_size(path):
    return cr.read_index(cr.index_path(str(path))).text_size


def best_of(times, run):
    best = None
    for _ in range(times):
        start = time.perf_counter()
        run()
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best


def cpu_of(run):
    start = time.process_time()
    run()
    return time.process_time() - start


def intervals(docs):
    print("\n## checkpoint interval (mixed, %d records)" % len(docs))
    print("| interval | stored size | vs none | encode s | vs none |")
    print("|---|---|---|---|---|")
    base_size = base_time = None
    for every in (None, 1 * MIB, 2 * MIB, 4 * MIB, 8 * MIB):
        sizes = []

        def run():
            writer = coder.Coder(Document)
            writer.checkpoint_every = every
            out = io.BytesIO()
            writer.encode(docs, out)
            sizes.append(len(out.getvalue()))

        elapsed = best_of(3, run)
        if every is None:
            base_size, base_time = sizes[0], elapsed
        label = "none" if every is None else f"{every // MIB} MiB"
        print(f"| {label} | {sizes[0]} | {sizes[0] / base_size:.4f} | {elapsed:.3f} | "
              f"{elapsed / base_time:.3f} |")


def cpu_per_record(path):
    with open(path, "rb") as source:
        index = cr.read_index(cr.index_path(str(path)), source)

    def whole():
        with open(path, "rb") as source:
            for _ in coder.Coder(Document).parse_content(source):
                pass

    def by_parts():
        for part in cr.plan(str(path)):
            with part.open() as source:
                for _ in coder.Coder(Document).parse_range(source, part):
                    pass

    whole_cpu = parts_cpu = float("inf")
    for _ in range(4):  # taking turns, the least of each
        whole_cpu = min(whole_cpu, cpu_of(whole))
        parts_cpu = min(parts_cpu, cpu_of(by_parts))
    n = index.records
    print(f"\n## CPU per record ({n} records, {len(index.checkpoints)} ranges)")
    print(f"parse_content {whole_cpu / n * 1e6:.2f} µs, by parts {parts_cpu / n * 1e6:.2f} µs: "
          f"ratio {parts_cpu / whole_cpu:.3f}")


def kept_loop(paths):
    """plan + read_part of every part, one after another in this process: each
    part's documents built as a list (a bag's partition) and dropped after it.
    What one worker should match."""
    return sum(len(cr.read_part(part, Document)[0]) for part in cr.plan(paths))


def streaming_loop(paths):
    """plan + parse_range of every part in this process, each document dropped
    as soon as it is read (no part's list is ever built)."""
    count = 0
    for part in cr.plan(paths):
        with part.open() as source:
            for _ in coder.Coder(Document).parse_range(source, part):
                count += 1
    return count


def in_turns(runs, rounds=2):
    """The least time of each of `runs`, run in turns `rounds` times over (so
    that a change in the machine's load falls on all of them)."""
    best = [float("inf")] * len(runs)
    for _ in range(rounds):
        for k, run in enumerate(runs):
            best[k] = min(best[k], best_of(1, run))
    return best


def _read_every_part(parts):
    """One task that reads every part (what the kept loop does, on a worker)."""
    return sum(len(cr.read_part(part, Document)[0]) for part in parts)


def _task_times(run):
    """run() under Dask's task stream: the time the part tasks spent computing,
    and the time the worker spent between them (one worker: its tasks run one
    after another)."""
    from distributed import get_task_stream

    with get_task_stream() as stream:
        run()
    spans = sorted((step["start"], step["stop"]) for task in stream.data
                   for step in task["startstops"] if step["action"] == "compute"
                   and "part-documents" in str(task["key"]))
    compute = sum(stop - start for start, stop in spans)
    between = sum(later[0] - earlier[1] for earlier, later in zip(spans, spans[1:]))
    return compute, between


def dask_workers(label, paths, workers):
    """The bag counted on LocalClusters of each number of process workers
    (threads_per_worker=1), against one worker and against the plain loops.
    Returns, for one worker, where its time went: one task reading every part,
    the part tasks' compute time and the time between them."""
    from distributed import Client, LocalCluster

    parts = cr.plan(paths)
    rows = {}
    note = None
    for n in workers:
        with LocalCluster(n_workers=n, threads_per_worker=1, processes=True,
                          dashboard_address=None) as cluster, Client(cluster) as client:
            graph = best_of(3, lambda: cr.read_bag(paths, Document))
            bag = cr.read_bag(paths, Document)
            bag.count().compute()  # workers warmed up: imports done
            # the loops run in this process in turns with the bag, the cluster idle
            elapsed, kept, streaming = in_turns([lambda: bag.count().compute(),
                                                 lambda: kept_loop(paths),
                                                 lambda: streaming_loop(paths)])
            rows[n] = elapsed, kept, streaming, graph
            if n == 1:
                whole = best_of(2, lambda: client.submit(_read_every_part, parts,
                                                         pure=False).result())
                compute, between = _task_times(lambda: bag.count().compute())
                note = (f"{label}, one worker: one task reading every part {whole:.2f} s "
                        f"(the kept loop {kept:.2f} s); the bag's part tasks computed "
                        f"{compute:.2f} s, and the worker waited {between:.2f} s between "
                        f"them ({between / len(parts) * 1e3:.1f} ms a part)")
    one = rows[1][0] if 1 in rows else None
    for n in workers:
        elapsed, kept, streaming, graph = rows[n]
        against_one = f"{one / elapsed:.2f}" if one else "-"
        print(f"| {label} | {len(parts)} | {kept:.2f} | {streaming:.2f} | {n} | {elapsed:.2f} | "
              f"{against_one} | {kept / elapsed:.2f} | **{kept / elapsed / n:.2f}** | "
              f"{streaming / elapsed / n:.2f} | {graph * 1e3:.1f} |")
    return note


def graph_of_many_parts(count=10_000):
    """Building the bag of a plan of `count` parts (an index of that many ranges,
    made up: no stream is read) and the size of one part pickled."""
    import pickle

    points = tuple(cr.Checkpoint(100 + 900 * k, 2000 * k, 10 * k, k) for k in range(count))
    index = cr.Index(10 * count, 2000 * count, 100 + 900 * count + 8, 0, points)
    parts = [cr.Part("/streams/s.gz", index, (k, k + 1)) for k in range(count)]
    elapsed = best_of(3, lambda: cr.bag_of_parts(parts, Document))
    print(f"\n## the graph of a plan of {count} parts: built in {elapsed:.3f} s; "
          f"a part pickles in {len(pickle.dumps(parts[count // 2]))} bytes "
          f"(the whole index: {len(index.to_bytes())} bytes)")


def plan_many_streams(workdir, count=1000):
    """Planning `count` streams with sidecars on the local disk (copies of one
    small stream of eight ranges), by their paths and by a glob pattern, and
    building their bag's graph."""
    folder = workdir / f"streams-{count}"
    folder.mkdir(exist_ok=True)
    paths = [str(folder / f"s{k:05d}.gz") for k in range(count)]
    if not all(os.path.exists(cr.index_path(path)) for path in paths):
        writer = coder.Coder(Document)
        writer.checkpoint_every = 64 << 10
        out = io.BytesIO()
        writer.encode(mixed_docs(2000, seed=3), out)
        data = out.getvalue()
        sidecar = cr.build_index(io.BytesIO(data), writer.checkpoints).to_bytes()
        for path in paths:
            Path(path).write_bytes(data)
            Path(cr.index_path(path)).write_bytes(sidecar)
    parts = len(cr.plan(paths))
    by_paths = best_of(3, lambda: cr.plan(paths))
    by_glob = best_of(3, lambda: cr.plan(str(folder / "*.gz")))
    bag = best_of(3, lambda: cr.read_bag(paths, Document))
    print(f"\n## planning {count} streams with sidecars ({parts} parts): plan(paths) "
          f"{by_paths:.3f} s, plan of a glob pattern {by_glob:.3f} s, read_bag "
          f"(plan and graph) {bag:.3f} s")


def s3_bytes_per_part(path):
    """The stream and its sidecar put on moto's S3 server (started here on
    127.0.0.1, through s3fs), planned and read part by part: the bytes each part
    fetches against its ranges' compressed bytes, and what planning fetched."""
    import os

    try:
        import s3fs
        from moto.server import ThreadedMotoServer
    except ImportError:
        print("\n## S3: skipped (s3fs and moto[server] are not installed)")
        return
    for name in ("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY"):
        os.environ.setdefault(name, "testing")
    os.environ.setdefault("AWS_DEFAULT_REGION", "us-east-1")
    import logging

    logging.getLogger("werkzeug").setLevel(logging.ERROR)  # the server's line per request
    server = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
    server.start()
    try:
        host, port = server.get_host_and_port()
        options = {"client_kwargs": {"endpoint_url": f"http://{host}:{port}"}}
        fs = s3fs.S3FileSystem(**options)
        fs.mkdir("bench")
        fs.put(str(path), "bench/s.gz")
        fs.put(cr.index_path(str(path)), "bench/s.gz.idx")
        fetched = {"stream": 0, "sidecar": 0}
        fetch = s3fs.core.S3File._fetch_range

        def counted(self, start, end):
            block = fetch(self, start, end)
            fetched["sidecar" if self.path.endswith(".idx") else "stream"] += len(block)
            return block

        s3fs.core.S3File._fetch_range = counted
        try:
            parts = cr.plan("s3://bench/s.gz", storage_options=options)
            planning = dict(fetched)
            ratios = []
            for part in parts:
                before = fetched["stream"]
                cr.read_part(part, Document)
                first, last = part.ranges
                compressed = (part.index.range_end(last - 1)[0]
                              - part.index.checkpoints[first].offset)
                ratios.append((fetched["stream"] - before) / compressed)
        finally:
            s3fs.core.S3File._fetch_range = fetch
    finally:
        server.stop()
    ratios.sort()
    print(f"\n## S3 (moto on 127.0.0.1, s3fs): {len(parts)} parts; planning fetched "
          f"{planning['stream']} bytes of the stream and {planning['sidecar']} of the sidecar; "
          f"a part fetched {ratios[0]:.3f}× to {ratios[-1]:.3f}× its compressed bytes "
          f"(median {ratios[len(ratios) // 2]:.3f}×)")


def reach_records(path, samples=20):
    with open(path, "rb") as source:
        records = cr.read_index(cr.index_path(str(path)), source).records
    rng = random.Random(7)
    worst = total = 0.0
    for _ in range(samples):
        k = rng.randrange(records)
        start = time.perf_counter()
        with open(path, "rb") as source:
            index = cr.read_index(cr.index_path(str(path)), source)
            (document,) = cr.read_records(coder.Coder(Document), source, k, k + 1, index)
        elapsed = time.perf_counter() - start
        worst = max(worst, elapsed)
        total += elapsed
    print(f"\n## reaching a record ({records} records, {os.path.getsize(path) / MIB:.0f} MiB "
          f"stored): mean {total / samples * 1e3:.1f} ms, worst {worst * 1e3:.1f} ms "
          f"(index read and checked, then the record)")


def threads(path):
    parts = cr.plan(str(path))

    def read(part):
        with part.open() as source:
            return sum(1 for _ in coder.Coder(Document).parse_range(source, part))

    times = {}
    for n in (1, 2):
        with concurrent.futures.ThreadPoolExecutor(n) as pool:
            times[n] = best_of(2, lambda: sum(pool.map(read, parts)))
    free = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
    print(f"\n## threads over the parts of one stream ({'free-threaded' if free else 'with the lock'})")
    print(f"1 thread {times[1]:.2f} s, 2 threads {times[2]:.2f} s: {times[1] / times[2]:.2f}×")


def salvage_flips(workdir, count, flips=8):
    """A flipped byte in the compressed data of a checkpointed stream with its
    index: what `coder-stream salvage` recovers, against the original records."""
    import gzip
    import json
    import subprocess

    docs = mixed_docs(count, seed=5)
    path = workdir / f"salvage-{count}.gz"
    write_stream(path, docs, 1, DEFAULT_EVERY)
    original = [json.dumps(d.get_display_data(show_hidden=True), ensure_ascii=False) for d in docs]
    with open(path, "rb") as source:
        index = cr.read_index(cr.index_path(str(path)), source)
    data = path.read_bytes()
    rng = random.Random(11)
    print(f"\n## a flipped compressed byte, {count} records, {len(index.checkpoints)} ranges, "
          f"{len(data) / MIB:.1f} MiB stored")
    print("| flip at | range lost | records recovered | lost | every one original, in order | s |")
    print("|---|---|---|---|---|---|")
    for _ in range(flips):
        at = rng.randrange(index.checkpoints[0].offset, index.member_end - 8)
        damaged = bytearray(data)
        damaged[at] ^= 1 << rng.randrange(8)
        broken, out = workdir / "flipped.gz", workdir / "salvaged.gz"
        broken.write_bytes(damaged)
        Path(cr.index_path(str(broken))).write_bytes(Path(cr.index_path(str(path))).read_bytes())
        out.unlink(missing_ok=True)
        start = time.perf_counter()
        result = subprocess.run(["coder-stream", "--no-progress", "salvage", str(broken), str(out)],
                                capture_output=True, text=True)
        elapsed = time.perf_counter() - start
        got = gzip.decompress(out.read_bytes()).decode() if out.exists() else "[]"
        records = [json.dumps(r, ensure_ascii=False) for r in json.loads(got)]
        k = max(i for i, c in enumerate(index.checkpoints) if c.offset <= at)
        first, stop = index.range_records(k)
        expected = original[:first] + original[stop:]
        # an unchanged range (a flip in a stored block's padding, say) loses nothing
        fine = records == expected or records == original
        print(f"| {at / len(data):.0%} | {k} (records {first + 1}-{stop}) | {len(records)} | "
              f"{count - len(records)} | {'yes' if fine else 'NO: ' + result.stdout[-300:]} | "
              f"{elapsed:.1f} |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--workdir", help="where the streams go (default: a temporary folder)")
    parser.add_argument("--skip-dask", action="store_true")
    parser.add_argument("--only-dask", action="store_true")
    parser.add_argument("--workers", default="1,2",
                        help="numbers of Dask workers, comma-separated (default 1,2)")
    args = parser.parse_args()
    workers = [int(n) for n in args.workers.split(",")]
    scale = 0.1 if args.quick else 1.0
    workdir = Path(args.workdir or tempfile.mkdtemp(prefix="bench-ranges-"))
    workdir.mkdir(parents=True, exist_ok=True)

    docs = mixed_docs(20_000)
    per_block = len(bench.display_json(docs).encode())
    print(f"# bench_ranges ({sys.version.split()[0]}, "
          f"{'free-threaded' if sysconfig.get_config_var('Py_GIL_DISABLED') else 'with the lock'}"
          f"{', quick' if args.quick else ''})")
    cpus = sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else None
    print(f"processors: {len(cpus) if cpus else os.cpu_count()} of {os.cpu_count()}"
          f"{f' ({cpus[0]}-{cpus[-1]})' if cpus else ''}; load average "
          + ", ".join(f"{load:.1f}" for load in os.getloadavg()))
    if not args.only_dask:
        intervals(docs * (2 if args.quick else 8))

    def stream(name, mb):
        path = workdir / name
        if not path.exists() or not Path(cr.index_path(str(path))).exists():
            write_stream(path, docs, max(1, round(mb * 1e6 * scale / per_block)), DEFAULT_EVERY)
        return path

    big = stream("one.gz", 250)
    many = [stream(f"sixteen{i}.gz", 16) for i in range(16)]
    if not args.only_dask:
        cpu_per_record(big)
    if not args.skip_dask:
        print("\n## Dask, process workers (threads_per_worker=1), the bag counted on the workers")
        print("| streams | parts | kept loop s | streaming loop s | workers | s | vs 1 worker "
              "| vs kept | vs N × kept | vs N × streaming | graph ms |")
        print("|---|---|---|---|---|---|---|---|---|---|---|")
        notes = [dask_workers(f"one of {text_size(big) / 1e6:.0f} MB", [str(big)], workers),
                 dask_workers(f"sixteen of {text_size(many[0]) / 1e6:.0f} MB",
                              [str(p) for p in many], workers)]
        for note in filter(None, notes):
            print(f"\n{note}")
        graph_of_many_parts()
    plan_many_streams(workdir)
    s3_bytes_per_part(many[0])
    if args.only_dask:
        return
    threads(big)
    salvage_flips(workdir, 20_000 if args.quick else 200_000)
    reach_records(stream("huge.gz", 1000))


if __name__ == "__main__":
    main()
