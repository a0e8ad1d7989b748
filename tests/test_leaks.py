"""Leaks: every public operation, its error paths included, run thousands of
times must not leave memory behind.

``sys.getallocatedblocks`` counts the interpreter's live memory blocks: after
a warm-up (caches fill, free lists settle) it must stay flat from round to
round.  It does not see native allocations, so a long loop in a fresh
interpreter also watches the process RSS, with inputs big enough that a lost
text window or buffer per iteration would show.
"""

import collections
import copy
import gc
import gzip
import inspect
import io
import json
import os
import pickle
import subprocess
import sys
import textwrap

import pytest

import coder
from reader_paths import GeneralPathCoder
from streams import Display
from tarvo_engine import Document

SANITIZED = bool(os.environ.get("CODER_SANITIZED"))
TESTS_DIR = os.path.dirname(os.path.abspath(__file__))


# --- inputs and hostile helpers ------------------------------------------------------

DISPLAYS = [{"i": i, "s": "é€😀" * 3, "n": [1.5, None, True], "o": {"k": "v"}} for i in range(5)]
PAYLOAD = ("[" + ",".join(json.dumps(d, ensure_ascii=False) for d in DISPLAYS) + "]").encode()
STORED = gzip.compress(PAYLOAD, mtime=0)
DAMAGED = b'[{"a": bad, "b": 1},{"c": , "d": 2},{"e": undefined, "f": [1]}]'
# Nesting far deeper than the JSON scanner of any supported interpreter takes
# (its limit is the interpreter's C recursion budget, which differs by version).
TOO_DEEP = b"[" * 100_000
# A 100 000-character element: it outgrows the window and is read piece by piece.
LONG = ('[{"a": 1},{"big": "' + "x" * 100_000 + '"},{"z": 2}]').encode()
LONG_STORED = gzip.compress(LONG, mtime=0)
# Long arrays, and failures in the middle of one or just after one.
LONG_ARRAY = "[" + ", ".join(str(i) for i in range(5000)) + "]"
ARRAYS = ('[{"a": %s, "b": [[1], [2, [3]]]}, {"c": [%s]}]' % (LONG_ARRAY, LONG_ARRAY)).encode()
ARRAY_THEN_BAD_VALUE = ('[{"a": %s, "b": nope, "c": [1]}, {"d": 2}]' % LONG_ARRAY).encode()
BAD_VALUE_IN_ARRAY = ('[{"a": [[1, 2], %s]}]' % LONG_ARRAY.replace(" 2500,", " nope,")).encode()
SPLIT_CHARACTERS = "€".encode() * 3000  # three-byte characters across block ends
BAD_CRC = STORED[:-8] + b"\0\0\0\0" + STORED[-4:]


class Boom(Exception):
    pass


class FailingRead:
    def __init__(self, error):
        self.error = error

    def read(self, size=-1):
        raise self.error

    def seek(self, offset, whence=0):
        return offset


class TextRead(FailingRead):
    def read(self, size=-1):
        return "text"


class FailingSeek(io.BytesIO):
    def seek(self, *args):
        raise Boom("no seek")


class FailingWrite:
    """Fails the first write (the gzip writer's header) and takes the rest, so
    that the half-made writer's own close succeeds when it is collected (3.13
    reports a failing one through the unraisable hook)."""

    def __init__(self):
        self.failed = False

    def write(self, data):
        if not self.failed:
            self.failed = True
            raise Boom("no write")
        return len(data)


class RefusingDoc(Document):
    @classmethod
    def from_display(cls, **display_data):
        raise Boom("refused")


class RepeatingKeys(collections.abc.Mapping):
    """A record whose keys repeat: the mapping path refuses it."""

    def __init__(self, pairs):
        self.pairs = pairs

    def keys(self):
        return [k for k, _ in self.pairs] * 2

    def __getitem__(self, key):
        return dict(self.pairs)[key]

    def __iter__(self):
        return iter(self.keys())

    def __len__(self):
        return len(self.pairs)


class OrderedCoder(coder.Coder):
    decoder = json.JSONDecoder(object_pairs_hook=collections.OrderedDict)


class RepeatingCoder(coder.Coder):
    decoder = json.JSONDecoder(object_pairs_hook=RepeatingKeys)


# --- operations ----------------------------------------------------------------------


def expect(error, call):
    with pytest.raises(error):
        call()


def drain(generator):
    for _ in generator:
        pass


def reader(coder_class, method, data, doc_class=Document):
    instance = coder_class(doc_class)
    if method == "io_to_utf8":
        return coder_class.io_to_utf8(io.BytesIO(data))
    return getattr(instance, method)(io.BytesIO(data))


def encode(docs, sink=None):
    instance = coder.Coder(Document)
    try:
        instance.encode(docs, sink or io.BytesIO())
    finally:
        # A writer that a failed encode left open is closed, as its owner would:
        # dropped open, its close runs at collection, where a failure of it is
        # reported through the unraisable hook from 3.13 on.
        writer = instance.write_io
        if writer is not None and not writer.closed:
            writer.close()


def encode_twice():
    instance = coder.Coder(Document)
    instance.encode([Document(a=1)], io.BytesIO())
    instance.encode([Document(a=2)], io.BytesIO())


def append_then_encode():
    instance = coder.Coder(Document)
    sink = io.BytesIO()
    for display in DISPLAYS:
        instance.append_content(Document(**display), sink)
    instance.encode([], sink)


def damaged(coder_class):
    instance = coder_class(Document)
    drain(instance.io_to_record(io.BytesIO(DAMAGED)))
    assert len(instance.error_log) == 3


def closed_early(coder_class, method, data):
    generator = reader(coder_class, method, data)
    next(generator)
    generator.close()


def dropped_suspended(coder_class, method, data):
    generator = reader(coder_class, method, data)
    next(generator)
    del generator


def thrown_into(coder_class, method, data, make_error):
    # A thrown decode error may also be taken for a failure and read on.
    generator = reader(coder_class, method, data)
    next(generator)
    error = make_error()
    try:
        generator.throw(error)
    except (type(error), RuntimeError):  # a StopIteration comes back as RuntimeError
        pass


def thrown_before_start(coder_class, method, make_error):
    generator = reader(coder_class, method, PAYLOAD)
    error = make_error()
    with pytest.raises((type(error), RuntimeError)):
        generator.throw(error)


def in_a_cycle(coder_class):
    source = io.BytesIO(PAYLOAD)
    generator = coder_class(Document).io_to_record(source)
    source.generator = generator
    next(generator)


# New exceptions for every throw: a thrown exception object collects the
# traceback of every throw it took part in.
THROWN = {
    "other": lambda: Boom("thrown"),
    "decode-error": lambda: json.JSONDecodeError("thrown", "doc", 0),
    "stop-iteration": lambda: StopIteration("thrown"),
}


def operations(coder_class):
    """name -> (callable, iterations per round)"""
    ops = {
        "parse_content": (lambda: drain(reader(coder_class, "parse_content", STORED)), 400),
        "io_to_record": (lambda: drain(reader(coder_class, "io_to_record", PAYLOAD)), 400),
        "io_to_utf8": (lambda: drain(reader(coder_class, "io_to_utf8", SPLIT_CHARACTERS)), 400),
        "long-element": (lambda: drain(reader(coder_class, "parse_content", LONG_STORED)), 60),
        "repairs": (lambda: damaged(coder_class), 400),
        "long-arrays": (lambda: drain(reader(coder_class, "io_to_record", ARRAYS)), 100),
        "repair-after-long-array": (lambda: drain(reader(coder_class, "io_to_record", ARRAY_THEN_BAD_VALUE)), 100),
        "bad-value-in-long-array": (
            lambda: expect(json.JSONDecodeError, lambda: drain(reader(coder_class, "io_to_record", BAD_VALUE_IN_ARRAY))),
            100),
        **{
            f"closed-early-{method}": (lambda method=method, data=data: closed_early(coder_class, method, data), 400)
            for method, data in [("parse_content", STORED), ("io_to_record", PAYLOAD), ("io_to_utf8", PAYLOAD)]
        },
        **{
            f"dropped-suspended-{method}": (
                lambda method=method, data=data: dropped_suspended(coder_class, method, data), 400)
            for method, data in [("parse_content", STORED), ("io_to_record", PAYLOAD), ("io_to_utf8", PAYLOAD)]
        },
        **{
            f"thrown-{method}-{name}": (
                lambda method=method, error=error: thrown_into(
                    coder_class, method, STORED if method == "parse_content" else PAYLOAD, error), 400)
            for method in ("parse_content", "io_to_record", "io_to_utf8")
            for name, error in THROWN.items()
        },
        **{
            f"thrown-before-start-{method}-{name}": (
                lambda method=method, error=error: thrown_before_start(coder_class, method, error), 400)
            for method in ("parse_content", "io_to_record", "io_to_utf8")
            for name, error in THROWN.items()
        },
        "cycle": (lambda: in_a_cycle(coder_class), 400),
        # failures while reading
        "not-gzip": (lambda: expect(gzip.BadGzipFile, lambda: drain(reader(coder_class, "parse_content", b"xx" * 20))), 400),
        "bad-crc": (lambda: expect(gzip.BadGzipFile, lambda: drain(reader(coder_class, "parse_content", BAD_CRC))), 400),
        "truncated": (lambda: expect(EOFError, lambda: drain(reader(coder_class, "parse_content", STORED[:-20]))), 400),
        "invalid-utf8": (lambda: expect(UnicodeDecodeError, lambda: drain(reader(coder_class, "io_to_record", PAYLOAD + b"\xff"))), 400),
        "cut-character": (lambda: expect(UnicodeDecodeError, lambda: drain(reader(coder_class, "io_to_utf8", SPLIT_CHARACTERS[:-1]))), 400),
        "structural-damage": (lambda: expect(json.JSONDecodeError, lambda: drain(reader(coder_class, "io_to_record", b'[{"a": 1} ,{}]'))), 400),
        "not-repairable": (lambda: expect(json.JSONDecodeError, lambda: drain(reader(coder_class, "io_to_record", b'[{"a": x1\n}]'))), 400),
        "trailing-comma": (lambda: expect(json.JSONDecodeError, lambda: drain(reader(coder_class, "io_to_record", b'[{"a": 1},'))), 400),
        "deep-nesting": (lambda: expect(RecursionError, lambda: drain(reader(coder_class, "io_to_record", b"[" + TOO_DEEP))), 100),
        "int-digit-limit": (lambda: expect(ValueError, lambda: drain(reader(coder_class, "io_to_record", b"[" + b"1" * 5000 + b"]"))), 200),
        "list-record": (lambda: expect(TypeError, lambda: drain(reader(coder_class, "parse_content", gzip.compress(b"[[1]]")))), 400),
        "from-display-raises": (lambda: expect(Boom, lambda: drain(reader(coder_class, "parse_content", STORED, RefusingDoc))), 400),
        "read-raises": (lambda: expect(Boom, lambda: drain(coder_class(Document).io_to_record(FailingRead(Boom("read"))))), 400),
        "read-returns-text": (lambda: expect(TypeError, lambda: drain(coder_class(Document).io_to_record(TextRead(None)))), 400),
        "seek-raises": (lambda: expect(Boom, lambda: drain(coder_class(Document).io_to_record(FailingSeek(PAYLOAD)))), 400),
        "seek-missing": (lambda: expect(AttributeError, lambda: drain(coder_class(Document).io_to_record(object()))), 400),
    }
    return ops


def defaults_replaced():
    init = coder.Coder.__init__
    saved = init.__defaults__
    init.__defaults__ = (Document, None, None)
    init.__kwdefaults__ = {"unused": 1}
    try:
        coder.Coder()
        del init.__defaults__
        expect(TypeError, coder.Coder)
        expect(TypeError, lambda: setattr(init, "__defaults__", [1]))
    finally:
        init.__defaults__ = saved
        del init.__kwdefaults__


def methods_pickled():
    for method in (coder.Coder.encode, coder.Coder.io_to_utf8):
        pickle.loads(pickle.dumps(method))
        copy.copy(method)
        copy.deepcopy(method)


def generator_states():
    generator = reader(coder.Coder, "io_to_record", PAYLOAD)
    inspect.getgeneratorstate(generator)
    next(generator)
    inspect.getgeneratorstate(generator)
    generator.close()
    inspect.getgeneratorstate(generator)


class ClaimsStr:
    @property
    def __class__(self):
        return str


def encode_through_changed_json():
    kwdefaults = json.dumps.__kwdefaults__
    kwdefaults["sort_keys"] = True
    try:
        encode([Document(b=1, a=2)])
    finally:
        kwdefaults["sort_keys"] = False
    json.JSONEncoder.item_separator = ";"
    try:
        encode([Document(b=1, a=2)])
    finally:
        json.JSONEncoder.item_separator = ", "


def nested_lists(depth):
    data = []
    for _ in range(depth):
        data = [data]
    return data


TOO_DEEP_DISPLAY = nested_lists(100_000)  # deeper than any supported interpreter encodes


# Operations that do not depend on the reading path.
COMMON = {
    "defaults-replaced": (defaults_replaced, 400),
    "methods-pickled": (methods_pickled, 400),
    "generator-states": (generator_states, 400),
    "json-changed": (encode_through_changed_json, 400),
    "claims-str": (lambda: expect(TypeError, lambda: encode([Display(ClaimsStr())])), 400),
    "too-deep-record": (lambda: expect(RecursionError, lambda: encode([Display(TOO_DEEP_DISPLAY)])), 100),
    "construct": (lambda: coder.Coder(Document, "gzip", "record"), 2000),
    "construct-rejected": (lambda: expect(TypeError, lambda: coder.Coder(Document, "zip")), 2000),
    "encode": (lambda: encode([Document(**d) for d in DISPLAYS]), 400),
    "append-content-then-encode": (append_then_encode, 400),
    "encode-twice": (lambda: expect(ValueError, encode_twice), 400),
    "display-data-raises": (lambda: expect(Boom, lambda: encode([Document(a=1), Display(Boom("display"))])), 400),
    "unserialisable": (lambda: expect(TypeError, lambda: encode([Document(a=1), Display({"s": {1}})])), 400),
    "lone-surrogate": (lambda: expect(UnicodeEncodeError, lambda: encode([Document(a=1), Display({"s": "\ud800"})])), 400),
    "write-raises": (lambda: expect(Boom, lambda: encode([Document(a=1)], FailingWrite())), 400),
    "mapping-records": (lambda: drain(reader(OrderedCoder, "parse_content", STORED)), 400),
    "repeated-keys": (lambda: expect(TypeError, lambda: drain(reader(RepeatingCoder, "parse_content", STORED))), 400),
}

CASES = [
    *(pytest.param(COMMON[name], id=name) for name in COMMON),
    *(pytest.param(op, id=f"{name}-fast") for name, op in operations(coder.Coder).items()),
    *(pytest.param(op, id=f"{name}-general") for name, op in operations(GeneralPathCoder).items()),
]

WARM_UP_ROUNDS = 3
ROUNDS = 7
# Blocks a round may add without counting as growth (interned strings, a
# dict resize somewhere in the interpreter).
NOISE = 30


@pytest.mark.skipif(SANITIZED, reason="the sanitizer build runs with PYTHONMALLOC=malloc")
@pytest.mark.parametrize("operation", CASES)
def test_allocated_blocks_stay_flat(operation):
    call, iterations = operation
    counts = []
    for round_ in range(WARM_UP_ROUNDS + ROUNDS):
        for _ in range(iterations):
            call()
        gc.collect()
        if round_ >= WARM_UP_ROUNDS - 1:
            counts.append(sys.getallocatedblocks())
    deltas = [after - before for before, after in zip(counts, counts[1:])]
    # A leak of one block every few iterations grows every round; noise does not.
    assert not all(delta > NOISE for delta in deltas), deltas
    # A slower leak still grows in a typical round, where a cache that fills
    # once in the interpreter (seen on 3.13 in pickling) jumps in one round only.
    assert sorted(deltas)[len(deltas) // 2] <= NOISE // 2, deltas


LOOP = textwrap.dedent(
    """
    import gc, json, os, sys
    sys.path.insert(0, {tests!r})
    import test_leaks as t

    def rss_kib():
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024

    ops = [op for op, _ in t.COMMON.values()]
    for coder_class in (t.coder.Coder, t.GeneralPathCoder):
        ops += [op for op, _ in t.operations(coder_class).values()]
    samples = []
    for round_ in range({rounds}):
        for _ in range({iterations}):
            for op in ops:
                op()
        gc.collect()
        samples.append(rss_kib())
    print(json.dumps(samples))
    """
)


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator keeps freed memory in quarantine")
def test_process_memory_stays_flat_over_a_long_loop():
    code = LOOP.format(tests=TESTS_DIR, rounds=14, iterations=100)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    samples = json.loads(done.stdout.splitlines()[-1])
    # The first round warms up; after that the process must not grow. A leak
    # grows it in every round: a lost text window or buffer per iteration adds
    # megabytes to each, some 60 MiB over these rounds. Noise does not trend:
    # the allocator keeps freed pages for a while (more so on a free-threaded
    # build), so single rounds swing by up to 10 MiB, and once in a run it may
    # keep a larger heap for good (the C library raises its threshold for
    # mapping large blocks after one is freed): a step of up to about 13 MiB
    # in one round, the same level ever after. Growth is what even the least
    # of the last three rounds keeps above the typical of the three after the
    # warm-up: more than such a step is a leak of about 2 MiB a round or more.
    warmed_up = sorted(samples[1:4])[1]
    growth_mib = (min(samples[-3:]) - warmed_up) / 1024
    assert growth_mib < 24, samples
