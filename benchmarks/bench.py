"""Benchmarks of the ``coder`` extension against other ways of reading and
writing the same stored streams.

Usage, from the repository root::

    pip install ijson orjson              # the "bench" extra of pyproject.toml
    python benchmarks/bench.py            # full run (about ten minutes)
    python benchmarks/bench.py --quick    # small sizes, a smoke run

Options:

    --quick           small data sets, 2 runs, a 0.02 GB memory stream
    --repeat N        timed runs per measurement, the best one counts (default 7)
    --json PATH       where the results go (default benchmarks/results/latest.json)
    --only NAME       run only what NAME selects; NAME is a data set (mixed,
                      small, large, memory), an operation (decode, encode) or a
                      peer (see below); repeatable, comma-separated lists work.
                      Names of one kind combine as "or", kinds as "and".
                      ``coder`` always runs, being the reference.
    --memory-gb X     uncompressed size of the memory test stream (default 1.0)
                      (``one-record`` as a data set name: the fixed cost of a
                      stream of one record, below)
    --skip-memory     leave the memory test out

Decode peers, each turning a stored stream into a list of documents:
``coder`` (``Coder(Document).parse_content``), ``coder-gzipfile`` (the same
with its gzip reading through ``gzip.GzipFile`` itself, as before the native
gzip reading), ``ijson`` (its C backend,
streaming), ``json-bulk`` and ``orjson-bulk`` (decompress everything, parse
everything) and ``model`` (the pure-Python model in ``tests/model_coder.py``,
left out where one measurement would exceed about 60 s) and ``floor``: what
the reading contract cannot do without (the gzip reader read 4096 bytes at a
time to the end, the numbers converted from their text, the values built by
``marshal``, which parses no text, a record at a time, and
``from_display(**record)``; coder/floor is the overhead of everything else).  Encode peers:
``coder``, ``model`` and ``json-floor``: the standard library's encoder
called through one reused ``JSONEncoder`` object, the text written the way the
stored stream is written.

Times are wall-clock seconds, best of N, with the garbage collector enabled
(collected before each run; the data sets themselves are frozen out of its
sight).  The contenders of one data set and operation take turns: each
repetition times every one of them once, so that whatever else the machine
does hits them alike.  Decoding is timed with the documents consumed one by
one and dropped (each peer's streaming form: the bulk peers still parse the
whole stream first); every peer's output is checked on one more, untimed run
that keeps the documents.  MB/s is the uncompressed UTF-8 text of the stream
(10**6 bytes) per second; ``coder/peer`` is coder's time over the peer's, so
a figure below 1 means coder is faster.

One record: a stored stream of one mixed record is decoded many times
(``Coder(Document).parse_content`` over a BytesIO, the document kept) against
``json.loads(gzip.decompress(blob))`` (the record as a dict), taking turns in
rounds of 2000 (200 with --quick) calls each; the figure is the best round's
time per call, and ``coder/peer`` the ratio of the two.  It measures what every
stream costs before its first record: making the gzip reader and the
generators, the header, one inflate, the trailer check.

Peak memory: a stream of at least ``--memory-gb`` GB of text (mixed records,
written once to a temporary file) is read by each streaming or bulk decode
peer once, in a child process of its own, discarding the documents.  The
figure is the child's maximum resident set size at the end minus the one
right after its imports, in MiB; ``ratio`` is peer / coder.  Bulk peers are
left out above 3 GB.

Every peer's output is checked once per data set against coder's (coder's own
against the source documents); a mismatch is reported and makes the exit
status 1.  Results go to stdout and, with the machine's details, to the JSON
file.
"""

from __future__ import annotations

import argparse
import datetime
import gc
import gzip
import io
import itertools
import json
import marshal
import math
import os
import platform
import random
import resource
import subprocess
import sys
import tempfile
import time
import types
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Iterator

import coder
from tarvo_engine import Document

REPO = Path(__file__).resolve().parent.parent
DEFAULT_JSON = REPO / "benchmarks" / "results" / "latest.json"
MODEL_BUDGET_S = 60.0  # longest single measurement a slow peer may take

try:
    import ijson
except ImportError:  # pragma: no cover - depends on the environment
    ijson = None
try:
    import orjson
except ImportError:  # pragma: no cover - depends on the environment
    orjson = None


def load_model():
    """The pure-Python model module, or None when it is not there."""
    tests = str(REPO / "tests")
    if tests not in sys.path:
        sys.path.insert(0, tests)
    try:
        import model_coder
    except ImportError:
        return None
    return model_coder


# --------------------------------------------------------------------------
# Data sets

LATIN_WORDS = [
    "alpha", "river", "stone", "cloud", "market", "signal", "garden", "vector",
    "paper", "light", "north", "engine", "window", "silver", "harbour", "field",
    "über", "café", "façade", "niño", "Zürich", "smörgås",
]
OTHER_WORDS = [  # outside Latin-1
    "λόγος", "θάλασσα", "αλφα", "мир", "книга", "данные", "数据", "文档",
    "東京", "검색",
]
LANGS = ["en", "de", "el", "ru", "zh", "ja", "ko", "fr"]


def text_of(rng: random.Random, length: int, other_share: float) -> str:
    """Words joined by spaces, cut to ``length`` characters."""
    words = []
    size = 0
    while size < length:
        pool = OTHER_WORDS if rng.random() < other_share else LATIN_WORDS
        word = rng.choice(pool)
        words.append(word)
        size += len(word) + 1
    return " ".join(words)[:length]


def mixed_record(rng: random.Random, i: int) -> dict[str, Any]:
    """About 230 characters of assorted JSON values."""
    return {
        "id": i,
        "score": rng.uniform(-1000.0, 1000.0),
        "active": rng.random() < 0.5,
        "parent": None if rng.random() < 0.7 else rng.randrange(i + 1),
        "tags": [rng.choice(LATIN_WORDS) for _ in range(rng.randrange(4))],
        "counts": [rng.randrange(1000) for _ in range(3)],
        "meta": {"lang": rng.choice(LANGS), "rank": rng.randrange(100),
                 "weight": round(rng.random(), 4)},
        "title": text_of(rng, 40, 0.25),
    }


def small_record(rng: random.Random, i: int) -> dict[str, Any]:
    return {"i": i, "s": "".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(20))}


def large_record(rng: random.Random, i: int) -> dict[str, Any]:
    """About 300 000 characters: a long text, numbers and small objects."""
    return {
        "id": i,
        "name": text_of(rng, 40, 0.2),
        "body": text_of(rng, 150_000, 0.1),
        "samples": [rng.gauss(0.0, 100.0) for _ in range(6_000)],
        "items": [{"k": rng.randrange(10**6), "v": rng.choice(LATIN_WORDS), "ok": rng.random() < 0.5}
                  for _ in range(700)],
    }


# name: (record maker, full size, quick size, seed)
DATASETS = {
    "mixed": (mixed_record, 50_000, 5_000, 1),
    "small": (small_record, 200_000, 20_000, 2),
    "large": (large_record, 60, 6, 3),
}


@dataclass
class Dataset:
    name: str
    docs: list  # the source documents (kept for the encode measurements)
    blob: bytes  # the stored stream written by coder
    text_bytes: int  # its uncompressed size
    reference: str  # the source's display data, as JSON text
    slice_docs: list  # a twentieth, for estimating slow peers
    slice_blob: bytes
    slice_text_bytes: int

    @property
    def records(self) -> int:
        return len(self.docs)


def encode_with_coder(docs: list) -> bytes:
    out = io.BytesIO()
    coder.Coder(Document).encode(docs, out)
    return out.getvalue()


def display_json(docs: list) -> str:
    return json.dumps([d.get_display_data(show_hidden=True) for d in docs], ensure_ascii=False)


def build_dataset(name: str, quick: bool) -> Dataset:
    make, full, small, seed = DATASETS[name]
    rng = random.Random(seed)
    docs = [Document(**make(rng, i)) for i in range(small if quick else full)]
    blob = encode_with_coder(docs)
    slice_docs = docs[: max(1, len(docs) // 20)]
    slice_blob = encode_with_coder(slice_docs)
    prepare_floor(blob, docs)
    prepare_floor(slice_blob, slice_docs)
    return Dataset(
        name=name,
        docs=docs,
        blob=blob,
        text_bytes=len(gzip.decompress(blob)),
        reference=display_json(docs),
        slice_docs=slice_docs,
        slice_blob=slice_blob,
        slice_text_bytes=len(gzip.decompress(slice_blob)),
    )


# --------------------------------------------------------------------------
# Peers: decoding (stored stream -> list of documents) and streaming the same
# from a file object for the memory test.

def decode_coder(blob: bytes) -> list:
    return list(coder.Coder(Document).parse_content(io.BytesIO(blob)))


def decode_coder_gzipfile(blob: bytes) -> list:
    """coder with its gzip reading through gzip.GzipFile itself (coder.gzip
    bound to a namespace holding it: the native gzip reading does not apply)."""
    saved = coder.gzip
    coder.gzip = types.SimpleNamespace(GzipFile=gzip.GzipFile)
    try:
        return list(coder.Coder(Document).parse_content(io.BytesIO(blob)))
    finally:
        coder.gzip = saved


def stream_coder_gzipfile(file) -> Iterator:
    saved = coder.gzip
    coder.gzip = types.SimpleNamespace(GzipFile=gzip.GzipFile)
    try:
        documents = coder.Coder(Document).parse_content(file)
        first = next(documents, None)  # the gzip reader is made here
    finally:
        coder.gzip = saved
    return itertools.chain(() if first is None else (first,), documents)


def stream_coder(file) -> Iterator:
    return coder.Coder(Document).parse_content(file)


def decode_ijson(blob: bytes) -> list:
    records = ijson.items(gzip.GzipFile(fileobj=io.BytesIO(blob)), "item", use_float=True)
    return [Document.from_display(**r) for r in records]


def stream_ijson(file) -> Iterator:
    records = ijson.items(gzip.GzipFile(fileobj=file), "item", use_float=True)
    return (Document.from_display(**r) for r in records)


def decode_json_bulk(blob: bytes) -> list:
    return [Document.from_display(**r) for r in json.loads(gzip.decompress(blob))]


def stream_json_bulk(file) -> Iterator:
    for r in json.loads(gzip.decompress(file.read())):
        yield Document.from_display(**r)


def decode_orjson_bulk(blob: bytes) -> list:
    return [Document.from_display(**r) for r in orjson.loads(gzip.decompress(blob))]


def stream_orjson_bulk(file) -> Iterator:
    for r in orjson.loads(gzip.decompress(file.read())):
        yield Document.from_display(**r)


# The decoding floor: what the reading contract cannot do without. The gzip
# reader read 4096 bytes at a time to its end, the numbers converted from their
# text, the values of every record built (by marshal.loads, which parses no
# text, one record at a time as a streaming reader builds them) and handed to
# from_display(**record), the documents handed out one by one. Its inputs are
# prepared, untimed, by build_dataset, and found again by the stream's gzip
# trailer (the CRC-32 and size of its text).
FLOOR_INPUTS: dict[bytes, tuple[list[bytes], list[str], list[str]]] = {}


def number_texts(value: Any, floats: list[str], ints: list[str]) -> None:
    if isinstance(value, dict):
        for item in value.values():
            number_texts(item, floats, ints)
    elif isinstance(value, list):
        for item in value:
            number_texts(item, floats, ints)
    elif isinstance(value, float):
        floats.append(repr(value))
    elif isinstance(value, int) and not isinstance(value, bool):
        ints.append(repr(value))


def prepare_floor(blob: bytes, docs: list) -> None:
    records = [d.get_display_data(show_hidden=True) for d in docs]
    floats: list[str] = []
    ints: list[str] = []
    number_texts(records, floats, ints)
    FLOOR_INPUTS[bytes(blob[-8:])] = ([marshal.dumps(r) for r in records], floats, ints)


def stream_floor(file) -> Iterator:
    with file.getbuffer() as view:
        marshalled, floats, ints = FLOOR_INPUTS[bytes(view[-8:])]
    reader = gzip.GzipFile(fileobj=file)
    while reader.read(4096):
        pass
    list(map(float, floats))
    list(map(int, ints))
    from_display = Document.from_display
    loads = marshal.loads
    for r in marshalled:
        yield from_display(**loads(r))


def decode_floor(blob: bytes) -> list:
    return list(stream_floor(io.BytesIO(blob)))


def decode_model(blob: bytes) -> list:
    return list(load_model().Coder(Document).parse_content(io.BytesIO(blob)))


# Encoding (list of documents -> stored stream bytes).

def encode_coder(docs: list) -> bytes:
    return encode_with_coder(docs)


def encode_model(docs: list) -> bytes:
    out = io.BytesIO()
    load_model().Coder(Document).encode(docs, out)
    return out.getvalue()


def encode_json_floor(docs: list) -> bytes:
    out = io.BytesIO()
    encode = json.encoder.JSONEncoder(ensure_ascii=False).encode
    gz = gzip.GzipFile(mode="wb", fileobj=out)
    separator = "["
    for doc in docs:
        doc._runtime = {}
        gz.write((separator + encode(doc.get_display_data(show_hidden=True))).encode())
        separator = ","
    if separator == ",":
        gz.write(b"]")
    gz.close()
    return out.getvalue()


def ijson_note() -> str | None:
    if ijson is None:
        return "ijson is not installed"
    if ijson.backend != "yajl2_c":
        return f"WARNING: ijson backend is {ijson.backend}, not yajl2_c"
    return None


def missing(module_name: str) -> Callable[[], str | None]:
    def check() -> str | None:
        return None if globals()[module_name] is not None else f"{module_name} is not installed"
    return check


def model_missing() -> str | None:
    return None if load_model() is not None else "tests/model_coder.py is not there"


@dataclass(frozen=True)
class Peer:
    name: str
    operation: str  # "decode" or "encode"
    run: Callable[[Any], Any]
    stream: Callable[[Any], Iterator] | None = None  # for the memory test
    unavailable: Callable[[], str | None] = lambda: None  # reason it cannot run
    note: Callable[[], str | None] = lambda: None  # shown beside its rows
    slow: bool = False  # estimated first, skipped over budget
    bulk: bool = False  # holds the whole stream in memory
    in_memory_test: bool = True  # streams a file of its own (the floor needs prepared inputs)


PEERS = [
    Peer("coder", "decode", decode_coder, stream_coder),
    Peer("coder-gzipfile", "decode", decode_coder_gzipfile, stream_coder_gzipfile,
         in_memory_test=False),
    Peer("ijson", "decode", decode_ijson, stream_ijson, missing("ijson"), ijson_note),
    Peer("json-bulk", "decode", decode_json_bulk, stream_json_bulk, bulk=True),
    Peer("orjson-bulk", "decode", decode_orjson_bulk, stream_orjson_bulk, missing("orjson"), bulk=True),
    Peer("model", "decode", decode_model, unavailable=model_missing, slow=True),
    Peer("floor", "decode", decode_floor, stream_floor, in_memory_test=False),
    Peer("coder", "encode", encode_coder),
    Peer("model", "encode", encode_model, unavailable=model_missing, slow=True),
    Peer("json-floor", "encode", encode_json_floor),
]
ENCODE_DATASETS = list(DATASETS)
PEER_NAMES = sorted({p.name for p in PEERS})


def run_one_record(repeat: int, quick: bool) -> list[dict[str, Any]]:
    """The fixed cost of one stream: a one-record stream's decode against
    gzip.decompress + json.loads, in interleaved rounds; best round per call."""
    doc = Document(**mixed_record(random.Random(7), 0))
    blob = encode_with_coder([doc])
    reader = coder.Coder(Document)
    calls = 200 if quick else 2000

    def coder_round() -> float:
        start = time.perf_counter()
        for _ in range(calls):
            list(reader.parse_content(io.BytesIO(blob)))
        return (time.perf_counter() - start) / calls

    def stdlib_round() -> float:
        start = time.perf_counter()
        for _ in range(calls):
            json.loads(gzip.decompress(blob))
        return (time.perf_counter() - start) / calls

    def gzipfile_round() -> float:
        saved = coder.gzip
        coder.gzip = types.SimpleNamespace(GzipFile=gzip.GzipFile)
        try:
            return coder_round()
        finally:
            coder.gzip = saved

    rounds = {"coder": coder_round, "coder-gzipfile": gzipfile_round,
              "gzip.decompress+json.loads": stdlib_round}
    best = {peer: float("inf") for peer in rounds}
    for _ in range(max(repeat, 3) * 3):
        for peer, timed in rounds.items():
            best[peer] = min(best[peer], timed())
    base = best["coder"]
    return [row("one-record", "decode", peer, seconds=t, us_per_call=t * 1e6,
                coder_over_peer=base / t, status="ok") for peer, t in best.items()]


# --------------------------------------------------------------------------
# Selection

@dataclass
class Selection:
    datasets: set[str] = field(default_factory=set)
    operations: set[str] = field(default_factory=set)
    peers: set[str] = field(default_factory=set)

    @classmethod
    def parse(cls, values: list[str]) -> "Selection":
        sel = cls()
        kinds = {
            "datasets": set(DATASETS) | {"memory", "one-record"},
            "operations": {"decode", "encode"},
            "peers": set(PEER_NAMES),
        }
        for value in values:
            for name in filter(None, (v.strip() for v in value.split(","))):
                for kind, names in kinds.items():
                    if name in names:
                        getattr(sel, kind).add(name)
                        break
                else:
                    valid = ", ".join(sorted(set().union(*kinds.values())))
                    raise SystemExit(f"--only: unknown name {name!r}; known: {valid}")
        return sel

    def dataset(self, name: str) -> bool:
        return not self.datasets or name in self.datasets

    def operation(self, name: str) -> bool:
        return not self.operations or name in self.operations

    def peer(self, name: str) -> bool:
        return name == "coder" or not self.peers or name in self.peers


# --------------------------------------------------------------------------
# Measuring

class Mismatches:
    """Collects output mismatches and reports each one loudly."""

    def __init__(self) -> None:
        self.items: list[str] = []

    def check(self, what: str, got: str, expected: str, detail: Callable[[], str]) -> bool:
        if got == expected:
            return True
        message = f"MISMATCH: {what}: {detail()}"
        print("!" * 78, message, "!" * 78, sep="\n", file=sys.stderr, flush=True)
        self.items.append(message)
        return False


def first_difference(a: list, b: list) -> str:
    """Where two lists of display data (or texts) first differ."""
    for i, (x, y) in enumerate(zip(a, b)):
        if json.dumps(x, ensure_ascii=False) != json.dumps(y, ensure_ascii=False):
            return f"item {i}: {str(x)[:200]!r} != {str(y)[:200]!r}"
    return f"lengths {len(a)} != {len(b)}"


def first_text_difference(a: str, b: str) -> str:
    at = len(os.path.commonprefix([a, b]))
    return f"character {at}: {a[at:at + 60]!r} != {b[at:at + 60]!r} (lengths {len(a)}, {len(b)})"


def time_once(run: Callable[[Any], Any], arg: Any) -> tuple[float, Any]:
    gc.collect()
    start = time.perf_counter()
    result = run(arg)
    return time.perf_counter() - start, result


def row(dataset: str, operation: str, peer: str, **values: Any) -> dict[str, Any]:
    return {"dataset": dataset, "operation": operation, "peer": peer, **values}


def output_text(operation: str, result: Any) -> str:
    """A peer's output as text, to compare peers by."""
    if operation == "decode":
        return display_json(result)
    return gzip.decompress(result).decode()


def describe_difference(operation: str, got: str, expected: str) -> str:
    if operation == "decode":
        return first_difference(json.loads(got), json.loads(expected))
    return first_text_difference(got, expected)


def plan_runs(peer: Peer, ds: Dataset, operation: str, repeat: int) -> tuple[int, str | None]:
    """How many runs a peer gets, or why it is skipped.

    A slow peer is timed on a twentieth of the data set first; it gets as many
    runs as fit in the budget, none when a single one would not.
    """
    if not peer.slow:
        return repeat, None
    elapsed, _ = time_once(peer.run, ds.slice_blob if operation == "decode" else ds.slice_docs)
    estimate = elapsed * ds.text_bytes / ds.slice_text_bytes
    if estimate > MODEL_BUDGET_S:
        return 0, f"skipped: one run estimated at {estimate:.0f} s"
    return max(1, min(repeat, int(MODEL_BUDGET_S // estimate))), None


def consume(documents: Iterator) -> None:
    for _ in documents:
        pass


def timed_run(peer: Peer, ds: Dataset, operation: str) -> float:
    """One timed run; decoding consumes the documents without keeping them."""
    gc.collect()
    if operation == "decode" and peer.stream is not None:
        start = time.perf_counter()
        consume(peer.stream(io.BytesIO(ds.blob)))
    else:
        start = time.perf_counter()
        peer.run(ds.blob if operation == "decode" else ds.docs)
    return time.perf_counter() - start


def run_speed(ds: Dataset, operation: str, sel: Selection, repeat: int,
              mismatches: Mismatches) -> list[dict[str, Any]]:
    rows: dict[str, dict[str, Any]] = {}
    # What the next peer must produce: the source documents for coder's
    # decoding, then coder's output (coder runs first).
    reference = ds.reference if operation == "decode" else None
    contenders: list[tuple[Peer, int]] = []
    for peer in PEERS:
        if peer.operation != operation or not sel.peer(peer.name):
            continue
        reason = peer.unavailable()
        runs, skipped = plan_runs(peer, ds, operation, repeat) if not reason else (0, None)
        if reason or skipped:
            status = f"unavailable: {reason}" if reason else skipped
            rows[peer.name] = row(ds.name, operation, peer.name, status=status)
            continue
        # The checked run: the output kept and compared, not timed.
        result = peer.run(ds.blob if operation == "decode" else ds.docs)
        got = output_text(operation, result)
        del result
        expected = reference
        if peer.name == "coder":
            reference = got
        ok = expected is None or mismatches.check(
            f"{ds.name} {operation}: {peer.name} vs "
            + ("the source documents" if peer.name == "coder" else "coder"),
            got, expected, lambda got=got, expected=expected: describe_difference(operation, got, expected))
        status = "ok" if ok else "MISMATCH"
        if peer.note():
            status += f"; {peer.note()}"
        rows[peer.name] = row(ds.name, operation, peer.name, runs=runs, seconds=math.inf,
                              status=status)
        contenders.append((peer, runs))
    for turn in range(repeat):
        for peer, runs in contenders:
            if turn < runs:
                elapsed = timed_run(peer, ds, operation)
                rows[peer.name]["seconds"] = min(rows[peer.name]["seconds"], elapsed)
    coder_time = rows["coder"].get("seconds") if "coder" in rows else None
    for peer, _ in contenders:
        r = rows[peer.name]
        r["mb_per_s"] = ds.text_bytes / 1e6 / r["seconds"]
        r["ratio"] = coder_time / r["seconds"] if coder_time else None
    return list(rows.values())


# --------------------------------------------------------------------------
# Peak memory, one child process per peer

def write_memory_stream(path: str, docs: list, target_bytes: int) -> tuple[int, int]:
    """Writes ``docs`` over and over until at least ``target_bytes`` of text.

    One coder instance writes the one stream: all batches but the last go
    through ``append_content``, the last one through ``encode``.  Returns the
    record count and the uncompressed size.
    """
    batch_bytes = sum(len(json.dumps(d.get_display_data(show_hidden=True),
                                     ensure_ascii=False).encode()) + 1 for d in docs) + 1
    batches = max(1, math.ceil(target_bytes / batch_bytes))
    writer = coder.Coder(Document)
    with open(path, "wb") as file:
        for _ in range(batches - 1):
            for doc in docs:
                writer.append_content(doc, file)
        writer.encode(docs, file)
    return batches * len(docs), batches * batch_bytes - (batches - 1)


# Linux carries a process's peak RSS over through exec, so a child started
# straight from this (large) process would begin with this process's peak as
# its own.  A small relay process in between starts it with a clean count.
RELAY = "import subprocess, sys; sys.exit(subprocess.call(sys.argv[1:]))"


def child_memory(peer_name: str, path: str) -> None:
    """Runs in the child: streams the file through one peer, prints JSON."""
    peer = next(p for p in PEERS if p.name == peer_name and p.stream is not None)
    idle = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    start = time.perf_counter()
    count = 0
    with open(path, "rb") as file:
        for _ in peer.stream(file):
            count += 1
    elapsed = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"idle_kib": idle, "peak_kib": peak, "seconds": elapsed, "documents": count}))


def run_memory(docs: list, gb: float, sel: Selection, mismatches: Mismatches
               ) -> tuple[dict[str, Any], list[dict[str, Any]]]:
    rows: list[dict[str, Any]] = []
    with tempfile.TemporaryDirectory(prefix="coder-bench-") as tmp:
        path = os.path.join(tmp, "stream.gz")
        start = time.perf_counter()
        records, text_bytes = write_memory_stream(path, docs, int(gb * 1e9))
        info = {"records": records, "text_bytes": text_bytes,
                "gzip_bytes": os.path.getsize(path),
                "write_seconds": time.perf_counter() - start}
        print(f"memory stream: {records} records, {text_bytes / 1e9:.2f} GB of text, "
              f"{info['gzip_bytes'] / 1e6:.0f} MB on disk, written in {info['write_seconds']:.0f} s",
              flush=True)
        coder_mib = None
        for peer in PEERS:
            if (peer.operation != "decode" or peer.stream is None or not peer.in_memory_test
                    or not sel.peer(peer.name)):
                continue
            reason = peer.unavailable()
            if reason:
                rows.append(row("memory", "decode", peer.name, status=f"unavailable: {reason}"))
                continue
            if peer.bulk and gb > 3:
                rows.append(row("memory", "decode", peer.name,
                                status="skipped: bulk peers only up to 3 GB"))
                continue
            child = subprocess.run(
                [sys.executable, "-c", RELAY, sys.executable, __file__, "--child-memory",
                 peer.name, path],
                stdout=subprocess.PIPE, text=True)
            if child.returncode != 0:
                rows.append(row("memory", "decode", peer.name,
                                status=f"failed: child exit status {child.returncode}"))
                continue
            result = json.loads(child.stdout.strip().splitlines()[-1])
            mib = (result["peak_kib"] - result["idle_kib"]) / 1024
            if peer.name == "coder":
                coder_mib = mib
            status = "ok"
            if result["documents"] != records:
                status = "MISMATCH"
                mismatches.check(f"memory decode: {peer.name} document count",
                                 str(result["documents"]), str(records),
                                 lambda: f"{result['documents']} documents, {records} written")
            if peer.note():
                status += f"; {peer.note()}"
            rows.append(row("memory", "decode", peer.name, peak_mib=mib,
                            idle_mib=result["idle_kib"] / 1024,
                            ratio=mib / coder_mib if coder_mib else None,  # none at 0 MiB
                            seconds=result["seconds"], mb_per_s=text_bytes / 1e6 / result["seconds"],
                            status=status))
    return info, rows


# --------------------------------------------------------------------------
# Output

def fmt(value: Any, format_spec: str) -> str:
    return "-" if value is None else format(value, format_spec)


def print_table(headers: list[str], lines: list[list[str]]) -> None:
    widths = [max([len(h)] + [len(line[i]) for line in lines]) for i, h in enumerate(headers)]
    def render(cells: list[str]) -> str:
        # first columns left aligned, numbers right aligned, the last (status) left
        out = []
        for i, (cell, width) in enumerate(zip(cells, widths)):
            left = i < 3 or i == len(cells) - 1
            out.append(cell.ljust(width) if left else cell.rjust(width))
        return "  ".join(out).rstrip()
    print(render(headers))
    print(render(["-" * w for w in widths]))
    for line in lines:
        print(render(line))


def print_results(datasets: dict[str, Dataset], speed: list[dict], memory_info: dict | None,
                  memory: list[dict]) -> None:
    if datasets:
        print()
        print_table(
            ["data set", "records", "text MB", "gzip MB"],
            [[ds.name, str(ds.records), f"{ds.text_bytes / 1e6:.1f}", f"{len(ds.blob) / 1e6:.1f}"]
             for ds in datasets.values()])
    if speed:
        print()
        print_table(
            ["data set", "operation", "peer", "runs", "best s", "MB/s", "coder/peer", "status"],
            [[r["dataset"], r["operation"], r["peer"], fmt(r.get("runs"), "d"),
              fmt(r.get("seconds"), ".4f"), fmt(r.get("mb_per_s"), ".1f"),
              fmt(r.get("ratio"), ".2f"), r["status"]] for r in speed])
    if memory_info is not None:
        print()
        print(f"peak memory of decoding {memory_info['text_bytes'] / 1e9:.2f} GB of text "
              f"({memory_info['records']} records), in MiB above idle; ratio = peer / coder")
        print_table(
            ["data set", "operation", "peer", "peak MiB", "ratio", "idle MiB", "seconds", "MB/s",
             "status"],
            [[r["dataset"], r["operation"], r["peer"], fmt(r.get("peak_mib"), ".1f"),
              fmt(r.get("ratio"), ".1f"), fmt(r.get("idle_mib"), ".1f"), fmt(r.get("seconds"), ".1f"),
              fmt(r.get("mb_per_s"), ".1f"), r["status"]] for r in memory])


def machine_info() -> dict[str, Any]:
    try:
        commit = subprocess.run(["git", "-C", str(REPO), "rev-parse", "HEAD"], text=True,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout.strip()
    except OSError:
        commit = ""
    return {
        "date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        "python": sys.version,
        "platform": platform.platform(),
        "cpu_count": os.cpu_count(),
        "ijson_backend": getattr(ijson, "backend", None),
        "ijson_version": getattr(ijson, "__version__", None),
        "orjson_version": getattr(orjson, "__version__", None),
        "git_commit": commit or None,
    }


# --------------------------------------------------------------------------

def parse_args(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, a smoke run")
    parser.add_argument("--repeat", type=int, help="runs per measurement, best counts (default 5)")
    parser.add_argument("--json", type=Path, default=DEFAULT_JSON, help="results file")
    parser.add_argument("--only", action="append", default=[], metavar="NAME",
                        help="data set, operation or peer to run (repeatable)")
    parser.add_argument("--memory-gb", type=float, help="memory test size (default 1.0)")
    parser.add_argument("--skip-memory", action="store_true", help="no memory test")
    parser.add_argument("--child-memory", nargs=2, metavar=("PEER", "PATH"), help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.repeat is None:
        args.repeat = 2 if args.quick else 7
    if args.memory_gb is None:
        args.memory_gb = 0.02 if args.quick else 1.0
    if args.repeat < 1 or args.memory_gb <= 0:
        parser.error("--repeat and --memory-gb must be positive")
    return args


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    if args.child_memory:
        child_memory(*args.child_memory)
        return 0
    sel = Selection.parse(args.only)
    mismatches = Mismatches()
    meta = machine_info()
    print(f"coder benchmarks: Python {platform.python_version()}, {meta['platform']}, "
          f"{meta['cpu_count']} CPUs, ijson backend {meta['ijson_backend']}", flush=True)
    note = ijson_note()
    if note:
        print(note, flush=True)

    memory_wanted = not args.skip_memory and sel.dataset("memory") and sel.operation("decode")
    datasets: dict[str, Dataset] = {}
    for name in DATASETS:
        if sel.dataset(name) or (name == "mixed" and memory_wanted):
            start = time.perf_counter()
            datasets[name] = build_dataset(name, args.quick)
            print(f"built {name}: {datasets[name].records} records "
                  f"in {time.perf_counter() - start:.1f} s", flush=True)

    # The data sets stay alive throughout; out of the collector's sight they
    # do not slow down the collections that the measured code triggers.
    gc.collect()
    gc.freeze()

    speed: list[dict[str, Any]] = []
    for name, ds in datasets.items():
        if not sel.dataset(name):
            continue
        for operation in ("decode", "encode"):
            if not sel.operation(operation):
                continue
            if operation == "encode" and name not in ENCODE_DATASETS:
                continue
            print(f"measuring {name} {operation} ...", flush=True)
            speed += run_speed(ds, operation, sel, args.repeat, mismatches)

    if sel.datasets and "one-record" in sel.datasets and sel.operation("decode"):
        print("measuring one-record decode ...", flush=True)
        one = run_one_record(args.repeat, args.quick)
        for r in one:
            print(f"  one-record {r['peer']:<28} {r['us_per_call']:7.2f} us/call"
                  f"  coder/peer {r['coder_over_peer']:.2f}", flush=True)
        speed += one

    memory_info, memory = None, []
    if memory_wanted:
        memory_info, memory = run_memory(datasets["mixed"].docs, args.memory_gb, sel, mismatches)

    print_results({k: v for k, v in datasets.items() if sel.dataset(k)}, speed, memory_info, memory)

    report = {
        **meta,
        "options": {"quick": args.quick, "repeat": args.repeat, "memory_gb": args.memory_gb,
                    "only": args.only, "skip_memory": args.skip_memory},
        "datasets": {name: {"records": ds.records, "text_bytes": ds.text_bytes,
                            "gzip_bytes": len(ds.blob)} for name, ds in datasets.items()},
        "speed": speed,
        "memory_stream": memory_info,
        "memory": memory,
        "mismatches": mismatches.items,
    }
    args.json.parent.mkdir(parents=True, exist_ok=True)
    args.json.write_text(json.dumps(report, indent=2, ensure_ascii=False) + "\n")
    print(f"\nresults written to {args.json}")
    if mismatches.items:
        print(f"\n{len(mismatches.items)} MISMATCH(ES):", *mismatches.items, sep="\n")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
