"""Streams written without checkpoints, read by parts through a windowed index.

One stream of the *mixed* data set written as `Coder.encode` writes by default
(no checkpoints), and the same records written with checkpoints at the same
spacing:

- the windowed index: its size against the stored stream, and the time to
  build it (one pass) against parse_content of the same stream, in one run;
  with --workers, the build whose records are counted range by range on N
  processes;
- reaching a record: the sidecar read and checked, the record's range read,
  for random records;
- reading every part in this process: the windowed stream's parts against the
  checkpointed stream's (time per record);
- a flipped byte after indexing, at several places: the records the parts
  give, against those of the ranges the flip lies in.

    python benchmarks/bench_windowed.py [--mb 1000] [--workdir DIR] [--spacing 4M]
        [--flips 8] [--workers 2,4,8]
"""

import argparse
import concurrent.futures
import io
import os
import random
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import bench  # noqa: E402  (the data sets)
import coder  # noqa: E402
import coder_ranges as cr  # noqa: E402
from tarvo_engine import Document  # noqa: E402

MIB = 1 << 20


def write(path, mb, every=None, seed=1):
    """Records of the mixed set until about `mb` MB of text: (records, text size)."""
    rng = random.Random(seed)
    writer = coder.Coder(Document)
    writer.checkpoint_every = every
    target = mb * 1_000_000

    def documents():
        size = n = 0
        while size < target:
            record = bench.mixed_record(rng, n)
            size += len(str(record))
            n += 1
            yield Document(**record)

    with open(path, "wb") as out:
        text_size = writer.encode(documents(), out)
    return writer, text_size


def timed(function, *args):
    start = time.perf_counter()
    result = function(*args)
    return time.perf_counter() - start, result


def count_content(path):
    with open(path, "rb") as f:
        return sum(1 for _ in coder.Coder(Document).parse_content(f))


def build(path, spacing):
    with open(path, "rb") as f:
        return cr.build_index(f, spacing=spacing)


def read_parts(path):
    parts = cr.plan([path])
    n = 0
    reader = coder.Coder(Document)
    with open(path, "rb") as f:
        for part in parts:
            n += sum(1 for _ in reader.parse_range(f, part))
    return n, len(parts)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mb", type=int, default=1000)
    parser.add_argument("--workdir", default=None)
    parser.add_argument("--spacing", default="4M")
    parser.add_argument("--flips", type=int, default=8)
    parser.add_argument("--workers", type=lambda t: [int(n) for n in t.split(",") if n],
                        default=[], help="also build with the records counted on N processes")
    args = parser.parse_args()
    spacing = int(args.spacing.rstrip("MKmk")) * (MIB if args.spacing[-1] in "Mm" else 1024)
    folder = args.workdir or tempfile.mkdtemp(prefix="bench-windowed-")
    os.makedirs(folder, exist_ok=True)
    plain = os.path.join(folder, "plain.gz")
    marked = os.path.join(folder, "marked.gz")
    print("#", bench.machine_info())
    print(f"writing {args.mb} MB of text twice (no checkpoints; checkpoints every {args.spacing})")
    _, text_size = write(plain, args.mb)
    writer, _ = write(marked, args.mb, every=spacing)
    with open(marked, "rb") as f:
        cr.write_index(cr.build_index(f, writer.checkpoints), cr.index_path(marked))
    stored = os.path.getsize(plain)

    t_content, records = timed(count_content, plain)
    t_build, index = timed(build, plain, spacing)
    t_content2, _ = timed(count_content, plain)
    cr.write_index(index, cr.index_path(plain))
    sidecar = os.path.getsize(cr.index_path(plain))
    print(f"text {text_size / 1e6:.0f} MB, stored {stored / 1e6:.1f} MB, {records} records, "
          f"{len(index.checkpoints)} ranges")
    print(f"windowed index: {sidecar / 1e6:.2f} MB = {100 * sidecar / stored:.2f} % of the stored "
          f"stream ({sidecar / len(index.checkpoints) / 1024:.1f} KiB per access point)")
    best = min(t_content, t_content2)
    print(f"build {t_build:.2f} s, parse_content {best:.2f} s: build speed = "
          f"{best / t_build:.2f} x parse_content's")

    for workers in args.workers:
        # the records counted range by range on `workers` processes (an
        # executor's map standing for an engine's)
        with concurrent.futures.ProcessPoolExecutor(workers) as executor:
            list(executor.map(abs, range(workers)))  # the workers started
            with open(plain, "rb") as f:
                t_map, side = timed(lambda: cr.build_index(f, spacing=spacing,
                                                           map=executor.map))
        assert side == index
        print(f"build with the records counted on {workers} processes: {t_map:.2f} s = "
              f"{t_build / t_map:.2f} x the one pass's speed")

    rng = random.Random(7)
    times = []
    for _ in range(20):
        n = rng.randrange(records)
        start = time.perf_counter()
        with open(plain, "rb") as f:
            got = list(cr.read_records(coder.Coder(Document), f, n, n + 1,
                                       cr.read_index(cr.index_path(plain), f)))
        times.append(time.perf_counter() - start)
        assert len(got) == 1
    times.sort()
    print(f"reaching a record (sidecar read and checked, its range read): median "
          f"{1000 * times[len(times) // 2]:.1f} ms, max {1000 * times[-1]:.1f} ms")

    t_windowed, (n_w, parts_w) = timed(read_parts, plain)
    t_marked, (n_m, parts_m) = timed(read_parts, marked)
    assert n_w == n_m == records
    print(f"every part in this process: windowed {t_windowed:.2f} s ({parts_w} parts), "
          f"checkpointed {t_marked:.2f} s ({parts_m} parts): windowed / checkpointed = "
          f"{t_windowed / t_marked:.2f}")

    data = bytearray(open(plain, "rb").read())
    damaged = os.path.join(folder, "damaged.gz")
    for _ in range(args.flips):
        at = rng.randrange(20, len(data) - 8)
        data[at] ^= 0x10
        with open(damaged, "wb") as out:
            out.write(data)
        data[at] ^= 0x10
        cr.write_index(index, cr.index_path(damaged))
        touched = [k for k in range(len(index.checkpoints))
                   if index.checkpoints[k].offset <= at < index.range_end(k)[0]]
        expected = records - sum(index.range_records(k)[1] - index.range_records(k)[0]
                                 for k in touched)
        bag_parts = cr.plan([damaged])
        given = 0
        failed = 0
        with open(damaged, "rb") as f:
            for part in bag_parts:
                try:
                    given += sum(1 for _ in coder.Coder(Document).parse_range(f, part))
                except (cr.RangeDamaged, cr.StreamError):
                    failed += 1
        print(f"flip at file byte {at}: ranges it lies in {touched}, parts failed {failed}, "
              f"records given {given} of {records} (expected {expected})")


if __name__ == "__main__":
    main()
