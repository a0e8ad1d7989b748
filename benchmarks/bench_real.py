"""Benchmarks of the ``coder`` extension on real JSON: eleven public benchmark
files made into stored streams of their natural records.

Usage, from the repository root::

    pip install '.[bench]'                   # ijson, orjson, msgspec
    python benchmarks/bench_real.py          # full run (about 64 MB of text per set)
    python benchmarks/bench_real.py --quick  # about 8 MB per set, 2 runs

Options:

    --data DIR      the files (default ../shared/data/jsonexamples from the
                    repository root; without them the run is skipped)
    --quick         about 8 MB of text per set, 2 runs
    --mb X          text per set, in MB (default 64, quick 8)
    --repeat N      timed runs per decode measurement, the best one counts
                    (default 5, quick 2)
    --encode-repeat N  the same for encoding (default 2, quick 1: compressing
                    at level 9 takes most of it)
    --only NAME     run only these sets (file names without .json, or
                    ``sizes``); repeatable, comma-separated lists work
    --gc-off        also time the kept decode with the collector disabled
    --json PATH     where the results go (default benchmarks/results/real.json)

The sets: each file's natural records (the README beside the files names
them: the tweets of twitter.json, the performances of citm_catalog.json, the
events of github_events.json, the projects of gsoc-2018.json, the plugins of
update-center.json, the jobs of apache_builds.json, one record holding the
numbers of numbers.json, and the whole document as one record for canada,
mesh, marine_ik and instruments), repeated until the stream's text reaches the
chosen size, and written by ``Coder.encode``.

Decode peers, each turning the stored stream into documents
(``Document.from_display(**record)``): ``coder`` (``parse_content``),
``json``, ``orjson`` and ``msgspec`` (bulk: ``gzip.decompress`` of the whole
stream, then one parse of the whole text) and ``ijson`` (its C backend,
streaming through a ``gzip.GzipFile``). Each is timed twice: ``stream``, the
documents consumed one by one and dropped, and ``kept``, all documents kept
in a list, as a caller that collects them does. The collector is on, as
users run (the sets themselves are frozen out of its sight); ``--gc-off``
adds ``kept-gc-off``, the kept decode with the collector disabled while it
runs, which shows how much of the kept case is the collector.

Encode peers, each turning the documents into a gzip stream of their records:
``coder`` (``Coder.encode``), and ``json``, ``orjson`` and ``msgspec``
(bulk: the display data of every document, one serialisation of the list,
``gzip.compress`` at the gzip module's default level, the level
``Coder.encode`` writes at).

Record sizes (``sizes``): the content of five sets whose records are longer
than the parser's 64 KiB look-ahead (numbers, canada, mesh, marine_ik,
instruments) and of twitter is cut into pieces of at most 4 kB, kept in
order, and grouped into records ``{"items": [...]}`` of 16, 32 and 60 kB and
of 70, 150 and 400 kB; coder decodes each (streaming) beside orjson bulk.
``long/short`` is the per-byte time of records past the look-ahead over the
one of records within it (the mean of each size class).

MB/s is the stream's UTF-8 text (10**6 bytes, as ``Coder.encode`` writes
it) per second, for every peer; ``coder/peer`` is coder's time over the
peer's (below 1: coder is faster). The peers of one set and mode take
turns within each repetition. Every peer's kept output is checked once per set
against the source records; a mismatch is reported and makes the exit status
1. Results go to stdout and, with the machine's details, to the JSON file.
"""

from __future__ import annotations

import argparse
import gc
import gzip
import io
import json
import math
import os
import platform
import sys
import time
from pathlib import Path
from typing import Any, Callable, Iterator

import bench  # beside this file: the machine's facts, as bench.py records them
import coder
from tarvo_engine import Document

REPO = Path(__file__).resolve().parent.parent
DEFAULT_DATA = REPO.parent / "shared" / "data" / "jsonexamples"
DEFAULT_JSON = REPO / "benchmarks" / "results" / "real.json"

try:
    import ijson
except ImportError:  # pragma: no cover - depends on the environment
    ijson = None
try:
    import orjson
except ImportError:  # pragma: no cover - depends on the environment
    orjson = None
try:
    import msgspec
except ImportError:  # pragma: no cover - depends on the environment
    msgspec = None


# --------------------------------------------------------------------------
# The sets


def natural_records(name: str, document: Any) -> list:
    """The records a stream made from the file holds."""
    if name == "twitter":
        return document["statuses"]
    if name == "citm_catalog":
        return document["performances"]
    if name == "github_events":
        return document
    if name == "gsoc-2018":
        return list(document.values())
    if name == "update-center":
        return list(document["plugins"].values())
    if name == "apache_builds":
        return document["jobs"]
    if name == "numbers":
        return [{"values": document}]
    return [document]


SET_NAMES = ("twitter", "citm_catalog", "github_events", "gsoc-2018", "update-center",
             "apache_builds", "numbers", "canada", "mesh", "marine_ik", "instruments")
SIZE_SOURCES = ("numbers", "canada", "mesh", "marine_ik", "instruments", "twitter")
SHORT_SIZES = (16_000, 32_000, 60_000)  # within the 64 KiB look-ahead
LONG_SIZES = (70_000, 150_000, 400_000)  # past it


def text_size(value: Any) -> int:
    return len(json.dumps(value, ensure_ascii=False).encode())


def load(data: Path, name: str) -> Any:
    with open(data / f"{name}.json", encoding="utf-8") as f:
        return json.load(f)


def repeated(records: list, target_bytes: int) -> list:
    """The records over and over, until their stream's text reaches the target."""
    one_pass = sum(text_size(r) + 1 for r in records)
    return records * max(1, math.ceil(target_bytes / one_pass))


def pieces(value: Any, limit: int = 4000) -> Iterator[Any]:
    """The value's content in order, in pieces of at most ``limit`` bytes of
    text where it can be cut: runs of a list's small items become lists, an
    object's members are cut one by one (their keys are dropped)."""
    if not isinstance(value, (list, dict)) or text_size(value) <= limit:
        yield value
        return
    items = list(value.values()) if isinstance(value, dict) else value
    run: list = []
    size = 0
    for item in items:
        n = text_size(item)
        if n > limit:
            if run:
                yield run
                run, size = [], 0
            yield from pieces(item, limit)
            continue
        if run and size + n > limit:
            yield run
            run, size = [], 0
        run.append(item)
        size += n + 1
    if run:
        yield run


def grouped(parts: list, record_bytes: int, target_bytes: int) -> list:
    """Records ``{"items": [...]}`` of about ``record_bytes`` each, taken from
    the pieces in order (over and over), to about ``target_bytes`` of text."""
    records = []
    total = 0
    while total < target_bytes:
        for part in parts:
            if not records or records[-1][1] >= record_bytes:
                records.append(([], 0))
            items, size = records[-1]
            items.append(part)
            records[-1] = (items, size + text_size(part) + 1)
        total = sum(size for _, size in records)
    return [{"items": items} for items, _ in records]


class Stream:
    """A set: its source records, documents and stored stream."""

    def __init__(self, name: str, records: list) -> None:
        self.name = name
        self.records = records
        self.docs = [Document(**r) for r in records]
        out = io.BytesIO()
        self.text_bytes = coder.Coder(Document).encode(self.docs, out)
        self.blob = out.getvalue()
        self.text_bytes = len(gzip.decompress(self.blob))
        self.record_bytes = self.text_bytes / max(1, len(records))


# --------------------------------------------------------------------------
# Peers


def coder_decode(blob: bytes) -> Iterator:
    return coder.Coder(Document).parse_content(io.BytesIO(blob))


def bulk_decode(loads: Callable[[bytes], Any]) -> Callable[[bytes], Iterator]:
    def run(blob: bytes) -> Iterator:
        from_display = Document.from_display
        for r in loads(gzip.decompress(blob)):
            yield from_display(**r)
    return run


def ijson_decode(blob: bytes) -> Iterator:
    from_display = Document.from_display
    for r in ijson.items(gzip.GzipFile(fileobj=io.BytesIO(blob)), "item", use_float=True):
        yield from_display(**r)


def coder_encode(docs: list) -> bytes:
    out = io.BytesIO()
    coder.Coder(Document).encode(docs, out)
    return out.getvalue()


def bulk_encode(dumps: Callable[[Any], bytes]) -> Callable[[list], bytes]:
    def run(docs: list) -> bytes:
        return gzip.compress(dumps([d.get_display_data(show_hidden=True) for d in docs]))
    return run


def json_loads(text: bytes) -> Any:
    return json.loads(text)


def json_dumps(value: Any) -> bytes:
    return json.dumps(value, ensure_ascii=False).encode()


def decode_peers() -> dict[str, Callable[[bytes], Iterator]]:
    peers = {"coder": coder_decode, "json": bulk_decode(json_loads)}
    if orjson is not None:
        peers["orjson"] = bulk_decode(orjson.loads)
    if msgspec is not None:
        peers["msgspec"] = bulk_decode(msgspec.json.decode)
    if ijson is not None:
        peers["ijson"] = ijson_decode
    return peers


def encode_peers() -> dict[str, Callable[[list], bytes]]:
    peers = {"coder": coder_encode, "json": bulk_encode(json_dumps)}
    if orjson is not None:
        peers["orjson"] = bulk_encode(orjson.dumps)
    if msgspec is not None:
        peers["msgspec"] = bulk_encode(msgspec.json.encode)
    return peers


# --------------------------------------------------------------------------
# Timing


def consume(documents: Iterator) -> None:
    for _ in documents:
        pass


def timed(mode: str, run: Callable[[Any], Any], arg: Any) -> float:
    """One timed run of a peer in a mode: ``stream`` (documents dropped one by
    one), ``kept`` (all documents in a list), ``kept-gc-off`` (the same with the
    collector disabled) or ``encode``."""
    gc.collect()
    disable = mode == "kept-gc-off"
    if disable:
        gc.disable()
    try:
        start = time.perf_counter()
        if mode == "stream":
            consume(run(arg))
        elif mode == "encode":
            run(arg)
        else:
            kept = list(run(arg))
        elapsed = time.perf_counter() - start
    finally:
        if disable:
            gc.enable()
    if mode.startswith("kept"):
        del kept
    return elapsed


def interleaved(runs: dict[str, Callable[[], float]], repeat: int) -> dict[str, float]:
    """The best time of each run, the runs taking turns within each repetition."""
    best = {name: math.inf for name in runs}
    for _ in range(repeat):
        for name, run in runs.items():
            best[name] = min(best[name], run())
    return best


def check_peers(stream: Stream, problems: list[str]) -> None:
    """Each decode peer's documents and each encode peer's stream against the
    source records, once."""
    for name, run in decode_peers().items():
        got = [d.get_display_data(show_hidden=True) for d in run(stream.blob)]
        if got != stream.records:
            problems.append(f"{stream.name}: {name} decodes other records")
    for name, run in encode_peers().items():
        if json.loads(gzip.decompress(run(stream.docs))) != stream.records:
            problems.append(f"{stream.name}: {name} encodes other records")


def measure_set(stream: Stream, modes: list[str], repeat: int,
                encode_repeat: int) -> list[dict[str, Any]]:
    rows = []
    for mode in modes + ["encode"]:
        peers = encode_peers() if mode == "encode" else decode_peers()
        arg = stream.docs if mode == "encode" else stream.blob
        best = interleaved({name: (lambda run=run: timed(mode, run, arg))
                            for name, run in peers.items()},
                           encode_repeat if mode == "encode" else repeat)
        for name, seconds in best.items():
            rows.append({"set": stream.name, "mode": mode, "peer": name, "seconds": seconds,
                         "mb_per_s": stream.text_bytes / 1e6 / seconds,
                         "ratio": best["coder"] / seconds})
    return rows


def measure_sizes(data: Path, target_bytes: int, repeat: int) -> list[dict[str, Any]]:
    rows = []
    for source in SIZE_SOURCES:
        parts = [p for r in natural_records(source, load(data, source)) for p in pieces(r)]
        streams = [Stream(f"{source}@{size // 1000}k", grouped(parts, size, target_bytes))
                   for size in SHORT_SIZES + LONG_SIZES]
        gc.collect()
        gc.freeze()
        runs = {}
        for s in streams:
            runs[s.name, "coder"] = lambda s=s: timed("stream", coder_decode, s.blob)
            if orjson is not None:
                runs[s.name, "orjson"] = lambda s=s: timed("stream", bulk_decode(orjson.loads), s.blob)
        best = interleaved(runs, repeat)
        per_byte = {}
        for s in streams:
            per_byte[s.name] = best[s.name, "coder"] / s.text_bytes
            for peer in ("coder", "orjson"):
                if (s.name, peer) in best:
                    rows.append({"set": s.name, "source": source, "peer": peer,
                                 "record_bytes": round(s.record_bytes),
                                 "long": s.record_bytes > 65536,
                                 "mb_per_s": s.text_bytes / 1e6 / best[s.name, peer]})
        short = [per_byte[s.name] for s in streams if s.record_bytes <= 65536]
        long = [per_byte[s.name] for s in streams if s.record_bytes > 65536]
        rows.append({"set": source, "source": source, "peer": "coder", "summary": True,
                     "long_over_short": (sum(long) / len(long)) / (sum(short) / len(short))
                     if short and long else None})
        print(f"  sizes {source}: long/short {rows[-1]['long_over_short']:.3f}", flush=True)
        del streams, runs
        gc.unfreeze()
        gc.collect()
    return rows


# --------------------------------------------------------------------------
# Output


def print_table(headers: list[str], lines: list[list[str]]) -> None:
    widths = [max(len(h), *(len(line[i]) for line in lines)) for i, h in enumerate(headers)]
    for cells in [headers, ["-" * w for w in widths]] + lines:
        print("  ".join(c.rjust(w) if i else c.ljust(w) for i, (c, w) in enumerate(zip(cells, widths))))


def print_results(sets: list[dict[str, Any]], rows: list[dict[str, Any]],
                  sizes: list[dict[str, Any]]) -> None:
    modes = list(dict.fromkeys(r["mode"] for r in rows))
    for mode in modes:
        peers = list(dict.fromkeys(r["peer"] for r in rows
                                   if r["mode"] == mode and r["peer"] != "coder"))
        print(f"\n{mode}: MB/s of text (coder/peer)")
        lines = []
        for s in sets:
            got = {r["peer"]: r for r in rows if r["set"] == s["name"] and r["mode"] == mode}
            if "coder" not in got:
                continue
            cells = [s["name"], f"{s['record_bytes'] / 1000:.1f}", f"{got['coder']['mb_per_s']:.0f}"]
            for p in peers:
                r = got.get(p)
                cells.append(f"{r['mb_per_s']:.0f} ({r['ratio']:.2f})" if r else "-")
            lines.append(cells)
        if lines:
            print_table(["set", "record kB", "coder"] + peers, lines)
    if sizes:
        print("\nrecord sizes: coder MB/s (orjson bulk MB/s), streaming")
        lines = []
        for source in SIZE_SOURCES:
            cells = [source]
            for size in SHORT_SIZES + LONG_SIZES:
                got = {r["peer"]: r for r in sizes
                       if r.get("source") == source and r["set"] == f"{source}@{size // 1000}k"}
                if "coder" in got:
                    o = got.get("orjson")
                    cells.append(f"{got['coder']['mb_per_s']:.0f}" + (f" ({o['mb_per_s']:.0f})" if o else ""))
                else:
                    cells.append("-")
            summary = [r for r in sizes if r.get("summary") and r["source"] == source]
            if not summary:
                continue
            cells.append(f"{summary[0]['long_over_short']:.3f}")
            lines.append(cells)
        print_table(["source"] + [f"{s // 1000} kB" for s in SHORT_SIZES + LONG_SIZES] + ["long/short"],
                    lines)


def machine_info() -> dict[str, Any]:
    """bench.py's facts of the machine and the peers, with this benchmark's own."""
    return {
        **bench.machine_info(),
        "affinity": sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else None,
        "msgspec_version": getattr(msgspec, "__version__", None),
    }


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--data", type=Path, default=DEFAULT_DATA, help="the JSON files")
    parser.add_argument("--quick", action="store_true", help="small sets, a smoke run")
    parser.add_argument("--mb", type=float, help="text per set, MB (default 64, quick 8)")
    parser.add_argument("--repeat", type=int, help="runs per measurement, best counts (default 5)")
    parser.add_argument("--encode-repeat", type=int,
                        help="runs per encode measurement (default 2)")
    parser.add_argument("--only", action="append", default=[], metavar="NAME",
                        help="set to run (repeatable), or 'sizes'")
    parser.add_argument("--gc-off", action="store_true",
                        help="also time the kept decode with the collector disabled")
    parser.add_argument("--json", type=Path, default=DEFAULT_JSON, help="results file")
    args = parser.parse_args(argv)
    if args.mb is None:
        args.mb = 8.0 if args.quick else 64.0
    if args.repeat is None:
        args.repeat = 2 if args.quick else 5
    if args.encode_repeat is None:
        args.encode_repeat = 1 if args.quick else 2
    if args.repeat < 1 or args.encode_repeat < 1 or args.mb <= 0:
        parser.error("--repeat, --encode-repeat and --mb must be positive")
    args.only = [n for item in args.only for n in item.split(",") if n]
    unknown = set(args.only) - set(SET_NAMES) - {"sizes"}
    if unknown:
        parser.error(f"unknown set(s): {', '.join(sorted(unknown))}")
    return args


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    missing = [n for n in SET_NAMES if not (args.data / f"{n}.json").is_file()]
    if missing:
        print(f"bench_real: skipped, the JSON files are not in {args.data} "
              f"(missing: {', '.join(missing)}); give their folder with --data")
        return 0
    meta = machine_info()
    print(f"coder real-data benchmarks: Python {platform.python_version()}, {meta['platform']}, "
          f"orjson {meta['orjson_version']}, msgspec {meta['msgspec_version']}, "
          f"ijson {(meta['ijson_version'], meta['ijson_backend'])}", flush=True)
    absent = [n for n, m in (("orjson", orjson), ("msgspec", msgspec), ("ijson", ijson)) if m is None]
    if absent:
        print(f"not installed, left out: {', '.join(absent)} (pip install '.[bench]')")
    target = int(args.mb * 1e6)
    modes = ["stream", "kept"] + (["kept-gc-off"] if args.gc_off else [])
    problems: list[str] = []
    sets: list[dict[str, Any]] = []
    rows: list[dict[str, Any]] = []
    for name in SET_NAMES:
        if args.only and name not in args.only:
            continue
        start = time.perf_counter()
        stream = Stream(name, repeated(natural_records(name, load(args.data, name)), target))
        check_peers(stream, problems)
        # The set stays alive throughout; out of the collector's sight it does
        # not slow down the collections that the measured code triggers.
        gc.collect()
        gc.freeze()
        sets.append({"name": name, "records": len(stream.records), "text_bytes": stream.text_bytes,
                     "gzip_bytes": len(stream.blob), "record_bytes": stream.record_bytes})
        print(f"measuring {name}: {len(stream.records)} records, {stream.text_bytes / 1e6:.1f} MB "
              f"(built in {time.perf_counter() - start:.1f} s) ...", flush=True)
        rows += measure_set(stream, modes, args.repeat, args.encode_repeat)
        del stream
        gc.unfreeze()
        gc.collect()
    sizes: list[dict[str, Any]] = []
    if not args.only or "sizes" in args.only:
        print("measuring record sizes ...", flush=True)
        sizes = measure_sizes(args.data, target // 2, args.repeat)
    print_results(sets, rows, sizes)
    report = {**meta,
              "options": {"quick": args.quick, "mb": args.mb, "repeat": args.repeat,
                          "encode_repeat": args.encode_repeat,
                          "only": args.only, "gc_off": args.gc_off, "data": str(args.data)},
              "sets": sets, "speed": rows, "sizes": sizes, "problems": problems}
    args.json.parent.mkdir(parents=True, exist_ok=True)
    args.json.write_text(json.dumps(report, indent=2, ensure_ascii=False) + "\n")
    print(f"\nresults written to {args.json}")
    if problems:
        print(f"\n{len(problems)} MISMATCH(ES):", *problems, sep="\n")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
