"""Hostile inputs, hostile file objects and documents, generators abused in
every state, and threads.

``HOSTILE`` is one table: each row names an input and the outcome a caller
gets, the exception (its exact type and, where the text is stable, a fragment
of its message) and what was produced before it.  Every row runs against
``coder.Coder`` and, for the reading methods, against the general path (a
subclass with a decoder and a block reader of its own), and is compared with
the reference model wherever the outcome is deterministic and the model is
fast enough.  Rows with a memory bound run in a fresh interpreter that reports
its peak RSS growth (``resource.ru_maxrss``).
"""

import gc
import gzip
import io
import json
import os
import random
import resource
import subprocess
import sys
import sysconfig
import textwrap
import time
import warnings
import weakref
import zlib
from dataclasses import dataclass, field
from typing import Callable, Optional

import pytest

import coder
import model_coder
from reader_paths import GeneralPathCoder
from streams import (CountingFile, Display, complete_records, decoder_recursion_message,
                     received_text, run_threads, stored, without_stack_figure)
from tarvo_engine import Document

try:
    import _testcapi
except ImportError:
    _testcapi = None

SANITIZED = bool(os.environ.get("CODER_SANITIZED"))
TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
MIB = 1 << 20

# The sanitizer build is several times slower and its allocator keeps freed
# memory in quarantine, so big inputs shrink there and RSS is not judged.
BOMB_TEXT_MIB = 20 if SANITIZED else 200
HUGE_ELEMENT_MIB = 5 if SANITIZED else 50
DEEP = 1_000_000


# --- inputs -----------------------------------------------------------------------


def display(i):
    return {"i": i, "name": f"record {i}", "tags": ["é", "€", "😀"], "v": i / 4}


# About 330 000 characters: several windows, so failures late in the stream
# come after records have been produced.
RECORDS = [display(i) for i in range(4000)]
PAYLOAD = "[" + ",".join(json.dumps(r, ensure_ascii=False) for r in RECORDS) + "]"
STORED = stored(PAYLOAD)
# Every seventh record has a bad member value, repaired to null.
DAMAGED_TEXT = "[" + ",".join(
    (json.dumps(r, ensure_ascii=False) if r["i"] % 7 else '{"i": %d, "bad": oops, "z": 1}' % r["i"])
    for r in RECORDS
) + "]"
DAMAGED_STORED = stored(DAMAGED_TEXT)
REPAIRED = [r if r["i"] % 7 else {"i": r["i"], "bad": None, "z": 1} for r in RECORDS]


def with_crc(data, crc):
    return data[:-8] + crc.to_bytes(4, "little") + data[-4:]


def with_size(data, size):
    return data[:-4] + size.to_bytes(4, "little")


def with_bad_block_type(data):
    # The first deflate block header right after the 10-byte member header:
    # final block, type 3 (reserved).
    return data[:10] + b"\xff" + data[11:]


def streamed_member(head, chunk, repeat, tail):
    """A gzip member of ``head + chunk * repeat + tail``, compressed piece by
    piece, so that the payload never exists in memory."""
    compressor = zlib.compressobj(9, zlib.DEFLATED, 31)
    parts = [compressor.compress(head)]
    parts.extend(compressor.compress(chunk) for _ in range(repeat))
    parts.append(compressor.compress(tail))
    parts.append(compressor.flush())
    return b"".join(parts)


# Small records, 10 000 to a megabyte of text.
BOMB_RECORDS = 10_000
_BOMB_CHUNK = ",".join(json.dumps({"i": i, "s": "abcdefghij" * 8}) for i in range(BOMB_RECORDS))


def _bomb_repeat(mib):
    return mib * MIB // (len(_BOMB_CHUNK) + 1)


def gzip_bomb(mib):
    """A stored stream of ``mib`` MiB of text in records of about 100 characters."""
    chunk = _BOMB_CHUNK.encode()
    return streamed_member(b"[" + chunk, b"," + chunk, _bomb_repeat(mib) - 1, b"]")


def bomb_records(mib):
    return _bomb_repeat(mib) * BOMB_RECORDS


def unterminated_element(size):
    """A stored stream ``[{"a": "`` followed by ``size`` x and nothing else."""
    return streamed_member(b'[{"a": "', b"x" * MIB, size // MIB, b"x" * (size % MIB))


def damage_hiding_an_element_end_before_a_bomb(mib):
    """A long first element whose backslash-quote outside a string would mislead
    a scan for its end, followed by ``mib`` MiB of small records."""
    element = b'{"s": "' + b"x" * 100_000 + b'", "t": a\\"b, "u": 1}'
    chunk = _BOMB_CHUNK.encode()
    return streamed_member(b"[" + element + b"," + chunk, b"," + chunk, _bomb_repeat(mib) - 1, b"]")


def deep_lists(depth):
    return '[{"a": ' + "[" * depth + "]" * depth + "}]"


def deep_objects(depth):
    return '[{"a": ' + '{"a": ' * depth + "1" + "}" * depth + "}]"


# What the interpreter's decoder says of nesting too deep, on the running
# interpreter (the text differs by version).
DEEP_ARRAY_MESSAGE = decoder_recursion_message("[" * DEEP)
DEEP_OBJECT_MESSAGE = decoder_recursion_message('{"a": ' * DEEP)
TOO_DEEP = DEEP_ARRAY_MESSAGE.split(" while ")[0]  # "maximum recursion depth exceeded", "Stack overflow"


# --- file objects ----------------------------------------------------------------


class ReadReturns:
    """A file whose ``read`` returns ``value`` (or raises it), and that seeks."""

    def __init__(self, value):
        self.value = value

    def read(self, size=-1):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value

    def seek(self, offset, whence=0):
        return offset


class ChunkedFile(CountingFile):
    """Hands out ``chunk`` bytes per read, whatever was asked for."""

    def __init__(self, data, chunk):
        super().__init__(data)
        self.chunk = chunk

    def _next_size(self, size):
        return self.chunk


class FailingRead(CountingFile):
    """Reads normally until ``fail_at`` bytes have been handed out, then raises."""

    def __init__(self, data, fail_at):
        super().__init__(data)
        self.fail_at = fail_at

    def read(self, size=-1):
        if self.position >= self.fail_at:
            raise OSError("device went away")
        return super().read(size)


class NoSeek:
    def read(self, size=-1):
        return b""


class FailingSeek(CountingFile):
    def seek(self, offset, whence=0):
        raise io.UnsupportedOperation("not seekable")


class Reentrant(CountingFile):
    """Its ``read`` asks the generator that reads it for the next value."""

    generator = None

    def read(self, size=-1):
        return next(self.generator)


class Collecting(CountingFile):
    """Runs the garbage collector at every eighth read; ``generator`` puts
    the generator reading it into a reference cycle with it."""

    generator = None

    def read(self, size=-1):
        if self.reads % 8 == 0:
            gc.collect()
        return super().read(size)


class FailingWriter:
    """Accepts writes until the ``fail_at``-th call, which raises."""

    def __init__(self, fail_at):
        self.fail_at = fail_at
        self.calls = 0
        self.data = bytearray()

    def write(self, data):
        self.calls += 1
        if self.calls == self.fail_at:
            raise OSError("no space left on device")
        self.data += data
        return len(data)


# --- documents -------------------------------------------------------------------


class RefusingDoc(Document):
    """``from_display`` refuses the record whose "i" is 3."""

    @classmethod
    def from_display(cls, **display_data):
        if display_data.get("i") == 3:
            raise LookupError("record 3 refused")
        return super().from_display(**display_data)


class CollectingDoc(Document):
    """Runs the garbage collector while every 500th document is built."""

    @classmethod
    def from_display(cls, **display_data):
        if display_data["i"] % 500 == 0:
            gc.collect()
        return super().from_display(**display_data)


class RefusingLog(list):
    def append(self, entry):
        raise MemoryError("log full")


def docs_then(bad, count=3):
    return [Display({"i": i}) for i in range(count)] + [Display(bad), Display({"i": 99})]


# Incompressible record texts, so that the gzip writer writes while encoding.
_rng = random.Random(7)
NOISY_DOCS = [Display({"i": i, "noise": _rng.randbytes(15000).hex()}) for i in range(8)]


def _writes_of_a_clean_encode():
    sink = FailingWriter(0)
    model_coder.Coder(Document).encode(NOISY_DOCS, sink)
    return sink.calls


# The gzip writer writes its header in six calls and its trailer in three.
WRITES = _writes_of_a_clean_encode()
FAILING_WRITES = {
    "header-start": 1, "header-end": 6, "first-body": 7, "middle": WRITES // 2 + 3,
    "trailer-start": WRITES - 2, "trailer-crc": WRITES - 1, "trailer-size": WRITES,
}


# --- the table -------------------------------------------------------------------


@dataclass(frozen=True)
class Hostile:
    method: str                     # parse_content, io_to_record, io_to_utf8 or encode
    make: Callable[[], object]      # the file object (for encode: a (docs, sink) pair)
    raises: Optional[type]          # the exact exception type, None for a clean end
    message: str = ""               # a fragment of its message
    produced: object = None         # what came before: a list, a Prefix, a count, Written
    doc_class: type = Document
    model: bool = True              # compare with the reference model
    rss_mib: Optional[float] = None  # peak RSS growth bound, checked in a fresh interpreter
    error_log: Optional[int] = None  # number of error-log entries (when not compared with the model)
    paths: tuple = ("fast", "general")
    prepare: Optional[Callable[[object], None]] = None  # applied to the new instance


@dataclass(frozen=True)
class Prefix:
    """The values are the first records of ``records``, at least ``at_least`` of them."""

    records: list = field(repr=False)
    at_least: int = 1


@dataclass(frozen=True)
class Received:
    """The values are the first records of ``records``: exactly those whose
    text ends in the text received before the input failed."""

    records: list = field(repr=False)


@dataclass(frozen=True)
class Written:
    """For encode rows: the payload handed to the writer before the failure."""

    payload: str


def _first(displays):
    return ",".join(json.dumps(d, ensure_ascii=False) for d in displays)


HOSTILE = {
    # gzip damage
    "not-gzip": Hostile(
        "parse_content", lambda: io.BytesIO(b"plain text, no gzip member"),
        gzip.BadGzipFile, "Not a gzipped file", []),
    "truncated-header": Hostile(
        "parse_content", lambda: io.BytesIO(STORED[:6]),
        EOFError, "Compressed file ended before the end-of-stream marker was reached", []),
    "truncated-member": Hostile(
        "parse_content", lambda: io.BytesIO(STORED[: len(STORED) // 2]),
        EOFError, "Compressed file ended before the end-of-stream marker was reached",
        Received(RECORDS)),
    "truncated-trailer": Hostile(
        "parse_content", lambda: io.BytesIO(STORED[:-3]),
        EOFError, "Compressed file ended before the end-of-stream marker was reached",
        Received(RECORDS)),
    "corrupt-crc": Hostile(
        "parse_content", lambda: io.BytesIO(with_crc(STORED, zlib.crc32(PAYLOAD.encode()) ^ 1)),
        gzip.BadGzipFile, "CRC check failed", Received(RECORDS)),
    "corrupt-size": Hostile(
        "parse_content", lambda: io.BytesIO(with_size(STORED, 12345)),
        gzip.BadGzipFile, "Incorrect length of data produced", Received(RECORDS)),
    "corrupt-deflate-block": Hostile(
        "parse_content", lambda: io.BytesIO(with_bad_block_type(STORED)),
        zlib.error, "invalid block type", []),
    "garbage-after-member": Hostile(
        "parse_content", lambda: io.BytesIO(STORED + b"junk"),
        gzip.BadGzipFile, "Not a gzipped file", Received(RECORDS)),
    # resources
    "gzip-bomb": Hostile(
        "parse_content", lambda: io.BytesIO(gzip_bomb(BOMB_TEXT_MIB)),
        None, produced=bomb_records(BOMB_TEXT_MIB), model=False, rss_mib=64, paths=("fast",)),
    "gzip-bomb-general-path": Hostile(
        "parse_content", lambda: io.BytesIO(gzip_bomb(20)),
        None, produced=bomb_records(20), model=False, rss_mib=64, paths=("general",)),
    "damage-hiding-an-element-end": Hostile(
        "parse_content", lambda: io.BytesIO(damage_hiding_an_element_end_before_a_bomb(BOMB_TEXT_MIB)),
        None, produced=1 + bomb_records(BOMB_TEXT_MIB), model=False, error_log=1, rss_mib=64),
    "unterminated-huge-element": Hostile(
        "parse_content", lambda: io.BytesIO(unterminated_element(HUGE_ELEMENT_MIB * MIB)),
        json.JSONDecodeError, "Expecting ',' delimiter: line 1 column 11 (char 10)", [],
        model=False, error_log=1, rss_mib=8 * HUGE_ELEMENT_MIB + 32),
    "unterminated-long-element": Hostile(
        "parse_content", lambda: io.BytesIO(unterminated_element(300_000)),
        json.JSONDecodeError, "Expecting ',' delimiter: line 1 column 11 (char 10)", []),
    "deep-lists": Hostile(
        "parse_content", lambda: io.BytesIO(stored(deep_lists(DEEP))),
        RecursionError, DEEP_ARRAY_MESSAGE, []),
    "deep-objects": Hostile(
        "parse_content", lambda: io.BytesIO(stored(deep_objects(DEEP))),
        RecursionError, DEEP_OBJECT_MESSAGE, []),
    "deep-lists-after-records": Hostile(
        "io_to_record", lambda: io.BytesIO((PAYLOAD[:-1] + "," + deep_lists(DEEP)[1:]).encode()),
        RecursionError, TOO_DEEP, RECORDS),
    "deep-lists-never-closed": Hostile(
        "io_to_record", lambda: io.BytesIO(b'[{"a": ' + b"[" * DEEP),
        RecursionError, TOO_DEEP, []),
    # text that is not UTF-8
    "invalid-utf8-at-start": Hostile(
        "parse_content", lambda: io.BytesIO(stored(b"[\xff" + PAYLOAD[1:].encode())),
        UnicodeDecodeError, "invalid start byte", []),
    "invalid-utf8-in-the-middle": Hostile(
        "parse_content",
        lambda: io.BytesIO(stored(PAYLOAD[:200_000].encode() + b"\xc3\x28" + PAYLOAD[200_000:].encode())),
        UnicodeDecodeError, "invalid continuation byte", Received(RECORDS)),
    "invalid-utf8-at-end": Hostile(
        "parse_content", lambda: io.BytesIO(stored(PAYLOAD.encode() + "😀".encode()[:3])),
        UnicodeDecodeError, "unexpected end of data", Received(RECORDS)),
    "invalid-utf8-block-reader": Hostile(
        "io_to_utf8", lambda: io.BytesIO(b"a" * 5000 + b"\xed\xa0\x80" + b"b" * 10),
        UnicodeDecodeError, "invalid continuation byte", ["a" * 4096]),
    # seek(1) lands inside a byte order mark: the text starts with its last two bytes
    "byte-order-mark": Hostile(
        "parse_content", lambda: io.BytesIO(stored("\ufeff" + PAYLOAD)),
        UnicodeDecodeError, "can't decode byte 0xbb in position 0: invalid start byte", []),
    "byte-order-mark-block-reader": Hostile(
        "io_to_utf8", lambda: io.BytesIO("\ufeff[]".encode()), None, produced=["\ufeff[]", None]),
    # file objects that misbehave
    **{
        f"{method}-read-returns-{name}": Hostile(
            method, lambda value=value: ReadReturns(value), TypeError, f"can't concat {kind} to bytes", [])
        for method in ("io_to_utf8", "io_to_record", "parse_content")
        for name, value, kind in [("str", "[]", "str"), ("none", None, "NoneType"), ("int", 4096, "int")]
    },
    **{
        f"{method}-read-raises": Hostile(
            method, lambda: ReadReturns(OSError("device went away")), OSError, "device went away", [])
        for method in ("io_to_utf8", "io_to_record", "parse_content")
    },
    "read-raises-part-way": Hostile(
        "parse_content", lambda: FailingRead(STORED, len(STORED) // 2),
        OSError, "device went away", Received(RECORDS)),
    "read-returns-more-than-asked": Hostile(
        "io_to_record", lambda: ChunkedFile(PAYLOAD.encode(), 10_000), None, produced=RECORDS),
    # The gzip reader takes the first bytes of its reads for the whole header.
    "read-returns-more-than-asked-stored": Hostile(
        "parse_content", lambda: ChunkedFile(STORED, 10_000), gzip.BadGzipFile, "Not a gzipped file", []),
    "read-returns-more-than-asked-block-reader": Hostile(
        "io_to_utf8", lambda: ChunkedFile(b"x" * 25_000, 10_000), None,
        produced=["x" * 10_000, "x" * 10_000, "x" * 5_000, None]),
    "read-re-enters-the-generator": Hostile(
        "io_to_record", lambda: Reentrant(b"[]"), ValueError, "generator already executing", []),
    "collector-runs-in-read": Hostile(
        "io_to_record", lambda: Collecting(DAMAGED_TEXT.encode()), None, produced=REPAIRED),
    "collector-runs-in-read-stored": Hostile(
        "parse_content", lambda: Collecting(DAMAGED_STORED), None, produced=REPAIRED, doc_class=CollectingDoc),
    "seek-missing": Hostile(
        "io_to_record", NoSeek, AttributeError, "'NoSeek' object has no attribute 'seek'", []),
    "seek-raises": Hostile(
        "io_to_record", lambda: FailingSeek(b"[]"), io.UnsupportedOperation, "not seekable", []),
    # an error log that cannot take the entry
    "error-log-not-a-list": Hostile(
        "io_to_record", lambda: io.BytesIO(DAMAGED_TEXT.encode()),
        AttributeError, "'NoneType' object has no attribute 'append'", [],
        prepare=lambda instance: setattr(instance, "error_log", None)),
    "error-log-refuses": Hostile(
        "io_to_record", lambda: io.BytesIO(DAMAGED_TEXT.encode()),
        MemoryError, "log full", [],
        prepare=lambda instance: setattr(instance, "error_log", RefusingLog())),
    # documents that misbehave
    "display-data-raises": Hostile(
        "encode", lambda: (docs_then(KeyError("no display data")), io.BytesIO()),
        KeyError, "no display data", Written("[" + _first({"i": i} for i in range(3)))),
    "display-data-unserialisable": Hostile(
        "encode", lambda: (docs_then({"s": {1, 2}}), io.BytesIO()),
        TypeError, "Object of type set is not JSON serializable",
        Written("[" + _first({"i": i} for i in range(3)))),
    "display-data-lone-surrogate": Hostile(
        "encode", lambda: (docs_then({"s": "a\ud800b"}), io.BytesIO()),
        UnicodeEncodeError, "surrogates not allowed", Written("[" + _first({"i": i} for i in range(3)))),
    "display-data-lone-surrogate-first": Hostile(
        "encode", lambda: (docs_then({"s": "\udfff"}, count=0), io.BytesIO()),
        UnicodeEncodeError, "surrogates not allowed", Written("")),
    "from-display-raises": Hostile(
        "parse_content", lambda: io.BytesIO(STORED),
        LookupError, "record 3 refused", RECORDS[:3], doc_class=RefusingDoc),
    # a file object whose write fails part-way: in the header, in the body, in the trailer
    **{
        f"write-raises-in-{where}": Hostile(
            "encode", lambda call=call: (NOISY_DOCS, FailingWriter(call)),
            OSError, "no space left on device", None)
        for where, call in FAILING_WRITES.items()
    },
}


# --- running a row ----------------------------------------------------------------

READERS = {"fast": coder.Coder, "general": GeneralPathCoder}


def reader_of(instance, method, arg):
    if method == "io_to_utf8":
        return type(instance).io_to_utf8(arg)
    return getattr(instance, method)(arg)


def plain(value):
    """Documents as their display data; anything else as it is."""
    return value.get_display_data(show_hidden=True) if isinstance(value, Document) else value


def run_row(coder_class, row, keep=True):
    """Runs a row; returns (values or their count, exception or None, instance, argument)."""
    instance = coder_class(row.doc_class)
    if row.prepare is not None:
        row.prepare(instance)
    arg = row.make()
    if row.method == "encode":
        docs, sink = arg
        try:
            return [instance.encode(docs, sink)], None, instance, arg
        except Exception as exc:
            return [], exc, instance, arg
    values = [] if keep else 0
    generator = reader_of(instance, row.method, arg)
    if isinstance(arg, (Reentrant, Collecting)):
        arg.generator = generator
    try:
        for value in generator:
            if keep:
                values.append(plain(value))
            else:
                values += 1
    except Exception as exc:
        return values, exc, instance, arg
    return values, None, instance, arg


def masked(data):
    """Written gzip bytes without the header's time stamp."""
    return bytes(data[:4] + data[8:])


def writer_state(instance, arg):
    """What an encode call left behind: its writer and what reached the file."""
    write_io = instance.write_io
    sink = arg[1]
    data = sink.getvalue() if isinstance(sink, io.BytesIO) else bytes(sink.data)
    calls = getattr(sink, "calls", None)
    return (None if write_io is None else write_io.closed), masked(data), calls


def flushed_payload(instance, sink):
    """The payload handed to a still open writer so far."""
    instance.write_io.flush()
    return zlib.decompressobj(31).decompress(sink.getvalue()).decode()


def describe(exc):
    if exc is None:
        return None
    args = tuple(without_stack_figure(a) if isinstance(a, str) else a for a in exc.args)
    described = (type(exc), without_stack_figure(str(exc)), args)
    if isinstance(exc, json.JSONDecodeError):
        described += (exc.msg, exc.pos, exc.lineno, exc.colno)
    return described


def check_produced(row, values):
    expected = row.produced
    if expected is None:
        return
    if isinstance(values, int):  # counted, not kept
        assert values == (expected if isinstance(expected, int) else len(expected))
    elif isinstance(expected, Received):
        text, _ = received_text(row.make())
        assert values == expected.records[: complete_records(text)]
    elif isinstance(expected, Prefix):
        assert len(values) >= expected.at_least
        assert values == expected.records[: len(values)]
    elif isinstance(expected, int):
        assert len(values) == expected
    elif isinstance(expected, Written):
        pass  # checked on the writer
    else:
        assert values == expected


def check_outcome(row, values, exc, instance, arg):
    if row.raises is None:
        assert exc is None, repr(exc)
    else:
        assert type(exc) is row.raises, repr(exc)
        assert row.message in without_stack_figure(str(exc))
    check_produced(row, values)
    if row.error_log is not None:
        assert len(instance.error_log) == row.error_log
    if isinstance(row.produced, Written):
        # The records before the failure stay handed to the still open writer.
        assert instance.write_io is not None and not instance.write_io.closed
        assert flushed_payload(instance, arg[1]) == row.produced.payload


@pytest.mark.parametrize(
    "name, path",
    [
        pytest.param(name, path, id=f"{name}-{path}")
        for name, row in HOSTILE.items()
        for path in (("fast",) if row.method == "encode" else row.paths)
    ],
)
def test_hostile(name, path):
    row = HOSTILE[name]
    if row.rss_mib is not None:
        report = measure_in_fresh_interpreter(name, path)
        assert report["raised"] == (row.raises.__name__ if row.raises else None), report
        assert row.message in without_stack_figure(report["message"])
        check_produced(row, report["count"])
        if row.error_log is not None:
            assert report["error_log"] == row.error_log
        if not SANITIZED:
            assert report["growth_mib"] < row.rss_mib, report
            # Nothing of it is kept once the generator and the failure are gone.
            assert report["left_mib"] < 32, report
        return
    values, exc, instance, arg = run_row(READERS[path], row)
    got = model_view(row, values, exc, instance, arg)
    try:
        check_outcome(row, values, exc, instance, arg)
    finally:
        close_what_encode_left(instance)
    if row.model:
        assert got == model_outcome(name)


def close_what_encode_left(instance):
    """Closes a writer that a failed encode left open while its file is still
    there. Dropped open, it is closed by the collector, possibly after its file,
    and 3.13 reports that failing close through the unraisable hook."""
    writer = instance.write_io
    if writer is not None and not writer.closed:
        try:
            writer.close()
        except Exception:  # the file refuses again: the writer is closed all the same
            pass


def model_view(row, values, exc, instance, arg):
    """What is compared with the model: values (by repr, so types count), the
    exception, the error log and, for encode, the writer and the written bytes."""
    view = (repr(values), describe(exc), repr(instance.error_log))
    if row.method == "encode":
        view += writer_state(instance, arg)
    return view


_model_outcomes = {}


def model_outcome(name):
    if name not in _model_outcomes:
        row = HOSTILE[name]
        values, exc, instance, arg = run_row(model_coder.Coder, row)
        _model_outcomes[name] = model_view(row, values, exc, instance, arg)
        close_what_encode_left(instance)
    return _model_outcomes[name]


# --- decoders and block readers of a subclass that misbehave --------------------------


def decoder_returning(make_result):
    class Decoder(json.JSONDecoder):
        def raw_decode(self, s, idx=0):
            return make_result(s)

    return Decoder()


def block_reader_returning(make_pieces):
    def io_to_utf8(cls, file_obj):
        file_obj.read(4096)
        return make_pieces()

    return classmethod(io_to_utf8)


class AddsItself:
    """A text piece that is no str but knows how to be appended to one."""

    def __radd__(self, other):
        return other + '{"r": 1}]'


class Piece(str):
    pass


class OwnDecodeError(json.JSONDecodeError):
    pass


def raise_own_decode_error(s):
    raise OwnDecodeError("own", s, 0)


OVERRIDES = {
    "decoder-end-negative": ("decoder", decoder_returning(lambda s: ({"x": 1}, -3))),
    "decoder-end-zero": ("decoder", decoder_returning(lambda s: ({"x": 1}, 0))),
    "decoder-end-past-the-text": ("decoder", decoder_returning(lambda s: ({"x": 1}, len(s) + 5))),
    "decoder-end-beyond-index-range": ("decoder", decoder_returning(lambda s: ({"x": 1}, 10**30))),
    "decoder-end-float": ("decoder", decoder_returning(lambda s: ({"x": 1}, 2.0))),
    "decoder-end-bool": ("decoder", decoder_returning(lambda s: ({"x": 1}, True))),
    "decoder-three-values": ("decoder", decoder_returning(lambda s: (1, 2, 3))),
    "decoder-no-pair": ("decoder", decoder_returning(lambda s: 5)),
    "decoder-list-pair": ("decoder", decoder_returning(lambda s: [{"x": 1}, 5])),
    "decoder-raises-decode-error-subclass": ("decoder", decoder_returning(raise_own_decode_error)),
    "block-reader-nothing": ("io_to_utf8", block_reader_returning(lambda: iter([]))),
    "block-reader-bytes": ("io_to_utf8", block_reader_returning(lambda: iter([b'{"a": 1}]']))),
    "block-reader-str-subclass": ("io_to_utf8", block_reader_returning(lambda: iter([Piece('{"a": 1}]'), None]))),
    "block-reader-appendable-object": ("io_to_utf8", block_reader_returning(lambda: iter([AddsItself(), None]))),
    "block-reader-int": ("io_to_utf8", block_reader_returning(lambda: 5)),
    "block-reader-list": ("io_to_utf8", block_reader_returning(lambda: ['{"a": 1}]'])),
    "block-reader-empty-str": ("io_to_utf8", block_reader_returning(lambda: iter([""]))),
}


@pytest.mark.parametrize("name", OVERRIDES)
def test_misbehaving_overrides(name):
    attribute, value = OVERRIDES[name]

    def outcome(base):
        subclass = type("Overriding", (base,), {attribute: value})
        instance = subclass(Document)
        values = []
        error = None
        try:
            for record in instance.io_to_record(io.BytesIO(b'[{"a": 1},{"c": bad, "d": 2}]')):
                values.append(record)
                if len(values) > 20:
                    break
        except Exception as exc:  # compared with the model's below
            error = exc
        return repr(values), describe(error), instance.error_log

    got, want = outcome(coder.Coder), outcome(model_coder.Coder)
    if name in OWN_MESSAGES:
        # A scan position that is no integer is refused at once, in the
        # extension's own words; the model only trips over it later.
        (got_values, got_error, got_log), (want_values, want_error, want_log) = got, want
        assert (got_values, got_error[0], got_log) == (want_values, want_error[0], want_log)
        assert got_error[1] == OWN_MESSAGES[name]
    else:
        assert got == want


# Overrides whose failure the extension reports with its own message.
OWN_MESSAGES = {"decoder-end-float": "'float' object cannot be interpreted as an integer"}


# --- memory, measured in a fresh interpreter ---------------------------------------


def current_rss_kib():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))


def measure(name, path):
    """Runs a row keeping no values; reports the peak RSS growth while it ran
    and the RSS left over once everything of it is dropped. A free-threaded
    interpreter's allocator keeps the pages a run freed for the next one: there
    what is left over is judged over later runs."""
    report = measure_once(name, path)
    if FREE_THREADED:
        # What the allocator keeps settles after the first run; a leak would
        # be left over by every run.
        report["left_mib"] = min(measure_once(name, path)["left_mib"] for _ in range(2))
    return report


def measure_once(name, path):
    row = HOSTILE[name]
    instance = READERS[path](row.doc_class)
    arg = row.make()
    gc.collect()
    base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    base_now = current_rss_kib()
    count = 0
    raised = message = None
    generator = reader_of(instance, row.method, arg)
    try:
        for _ in generator:
            count += 1
    except Exception as exc:
        raised, message = type(exc).__name__, str(exc)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    del generator
    gc.collect()
    return {
        "count": count,
        "raised": raised,
        "message": message or "",
        "error_log": len(instance.error_log),
        "growth_mib": (peak - base) / 1024,
        "left_mib": (current_rss_kib() - base_now) / 1024,
    }


def measure_in_fresh_interpreter(name, path):
    code = (
        "import json, sys\n"
        f"sys.path.insert(0, {TESTS_DIR!r})\n"
        "import test_hostile\n"
        f"print(json.dumps(test_hostile.measure({name!r}, {path!r})))\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.splitlines()[-1])


# --- generators closed, thrown into and dropped in every state ---------------------

TEXT = b'[{"a": 1},{"b": bad, "c": 2},{"d": 3}]'


def new_generator(coder_class, method):
    """A reading generator over a recording file, and its instance."""
    if method == "io_to_utf8":
        source = CountingFile(b"piece " * 2000)
        return coder_class.io_to_utf8(source), source, None
    instance = coder_class(Document)
    if method == "io_to_record":
        source = CountingFile(TEXT)
        return instance.io_to_record(source), source, instance
    source = CountingFile(stored(TEXT))
    return instance.parse_content(source), source, instance


# How many values to take to reach each state (None: until the end).
STATES = {"created": 0, "suspended": 1, "suspended-late": 3, "finished": None}

ACTIONS = {
    "close": lambda g: g.close(),
    "throw-instance": lambda g: g.throw(ValueError("thrown in")),
    "throw-class": lambda g: g.throw(ValueError),
    "throw-class-and-value": lambda g: g.throw(ValueError, "v"),
    "throw-with-traceback-none": lambda g: g.throw(ValueError, ValueError("v"), None),
    "throw-bad-traceback": lambda g: g.throw(ValueError, None, 5),
    "throw-not-an-exception": lambda g: g.throw(42),
    "throw-too-many-arguments": lambda g: g.throw(ValueError, None, None, None),
    "throw-generator-exit": lambda g: g.throw(GeneratorExit),
    "throw-keyboard-interrupt": lambda g: g.throw(KeyboardInterrupt()),
    # A StopIteration leaving a generator becomes a RuntimeError in every
    # state: it must not pass for the end of the iteration.
    "throw-stop-iteration": lambda g: g.throw(StopIteration("thrown in")),
    "throw-decode-error": lambda g: g.throw(json.JSONDecodeError("thrown", "", 0)),
    "throw-unicode-error": lambda g: g.throw(UnicodeDecodeError("utf-8", b"", 0, 1, "thrown")),
    "send-value": lambda g: g.send("value"),
}


def request(call):
    """One request on a generator, as comparable values."""
    try:
        return ("value", repr(plain(call())))
    except StopIteration as stop:
        return ("end", repr(stop.value))
    except BaseException as exc:  # KeyboardInterrupt and GeneratorExit are outcomes here
        return ("raised", type(exc), str(exc), repr(exc.__cause__))


def advance(generator, state):
    steps = []
    wanted = STATES[state]
    while wanted is None or len(steps) < wanted:
        steps.append(request(lambda: next(generator)))
        if steps[-1][0] != "value":
            break
    return steps


def lifecycle(coder_class, method, state, action):
    generator, source, instance = new_generator(coder_class, method)
    steps = advance(generator, state)
    reads = len(source.calls)
    steps.append(request(lambda: ACTIONS[action](generator)))
    steps.append(request(lambda: next(generator)))
    steps.append(request(lambda: next(generator)))
    return steps, source.calls[reads:], instance and instance.error_log


METHODS = ["io_to_utf8", "io_to_record", "parse_content"]


# The forms of throw() deprecated from 3.12 on warn here; test_throw_warns_as_the_host_does
# checks those warnings.
@pytest.mark.filterwarnings("ignore:the \\(type, exc, tb\\) signature:DeprecationWarning")
@pytest.mark.parametrize("path", ["fast", "general"])
@pytest.mark.parametrize("action", ACTIONS)
@pytest.mark.parametrize("state", STATES)
@pytest.mark.parametrize("method", METHODS)
def test_generator_requests_in_every_state(method, state, action, path):
    got = lifecycle(READERS[path], method, state, action)
    want = lifecycle(model_coder.Coder, method, state, action)
    assert got == want


def warned_requests(coder_class, state, action, warnings_filter):
    """The requests of ``lifecycle`` with the warnings they gave, under a filter."""
    generator, _, _ = new_generator(coder_class, "io_to_record")
    steps = advance(generator, state)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter(warnings_filter)
        steps.append(request(lambda: ACTIONS[action](generator)))
    steps.append(request(lambda: next(generator)))
    return steps, [(w.category, str(w.message), w.filename, w.lineno) for w in caught]


# The forms of throw() the interpreter warns about (from 3.12 on, the one with
# a separate value or traceback), and how a warning turned error leaves the
# generator: as a generator written in Python on this host does.
@pytest.mark.parametrize("warnings_filter", ["always", "error"])
@pytest.mark.parametrize("path", ["fast", "general"])
@pytest.mark.parametrize("action", [name for name in ACTIONS if name.startswith("throw")])
@pytest.mark.parametrize("state", ["created", "suspended", "finished"])
def test_throw_warns_as_the_host_does(state, action, path, warnings_filter):
    got = warned_requests(READERS[path], state, action, warnings_filter)
    assert got == warned_requests(model_coder.Coder, state, action, warnings_filter)


@pytest.mark.parametrize("cycle", [False, True], ids=["dropped", "in-a-cycle"])
@pytest.mark.parametrize("path", ["fast", "general"])
@pytest.mark.parametrize("state", STATES)
@pytest.mark.parametrize("method", METHODS)
def test_generator_dropped_in_every_state(method, state, path, cycle):
    def drop(coder_class):
        generator, source, instance = new_generator(coder_class, method)
        advance(generator, state)
        if cycle:
            source.generator = generator  # the file holds the generator that holds the file
        calls = source.calls
        reads = len(calls)
        watch = weakref.ref(source)
        generator_watch = weakref.ref(generator)
        del generator, source
        gc.collect()
        return watch() is None, generator_watch() is None, calls[reads:]

    got = drop(READERS[path])
    assert got == (True, True, [])  # both released, nothing read after the drop
    assert got == drop(model_coder.Coder)


@pytest.mark.parametrize("method", METHODS)
def test_generator_released_by_the_interpreter_at_exit(method, run_python):
    # Suspended generators still alive at shutdown, some of them in cycles.
    code = f"""
import gzip, io, sys
sys.path.insert(0, {TESTS_DIR!r})
from test_hostile import new_generator, READERS
kept = []
for coder_class in READERS.values():
    for n in range(3):
        generator, source, instance = new_generator(coder_class, {method!r})
        for _ in range(n):
            next(generator)
        source.generator = generator
        kept.append(generator)
print("ok")
"""
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"
    assert done.stderr == ""


# --- threads -----------------------------------------------------------------------


class YieldingFile(CountingFile):
    """Gives other threads a chance at every read."""

    def read(self, size=-1):
        time.sleep(0)
        return super().read(size)




def read_all(instance, data):
    return [plain(doc) for doc in instance.parse_content(YieldingFile(data))]


@pytest.fixture
def fast_switching():
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


@pytest.mark.parametrize("path", ["fast", "general"])
def test_two_threads_with_their_own_instances(path, fast_switching):
    model = model_coder.Coder(Document)
    want = read_all(model, DAMAGED_STORED)
    results = {}
    instances = {}

    def reader(key):
        instances[key] = READERS[path](Document)
        results[key] = read_all(instances[key], DAMAGED_STORED)

    run_threads(lambda: reader("a"), lambda: reader("b"), timeout=120)
    assert results["a"] == want and results["b"] == want
    assert instances["a"].error_log == model.error_log == instances["b"].error_log


@pytest.mark.parametrize("path", ["fast", "general"])
def test_two_threads_sharing_an_instance(path, fast_switching):
    shared = READERS[path](Document)
    results = {}

    def reader(key):
        results[key] = read_all(shared, DAMAGED_STORED)

    run_threads(lambda: reader("a"), lambda: reader("b"), timeout=120)
    repaired = sum(1 for r in RECORDS if r["i"] % 7 == 0)
    for key in "ab":
        assert [r["i"] for r in results[key]] == [r["i"] for r in RECORDS]
    assert len(shared.error_log) == 2 * repaired


def test_two_threads_encoding_with_their_own_instances(fast_switching):
    sinks = {}

    def writer(key):
        sinks[key] = io.BytesIO()
        coder.Coder(Document).encode([Document(**r) for r in RECORDS], sinks[key])

    run_threads(lambda: writer("a"), lambda: writer("b"), timeout=120)
    for key in "ab":
        assert json.loads(gzip.decompress(sinks[key].getvalue())) == RECORDS


class Pieces(list):
    """A writer keeping each written piece whole (one C call per write: a gzip
    writer shared by two threads would interleave inside its own state)."""

    write = list.append

    def close(self):
        pass


class SlowItems(dict):
    """Display data whose items run Python code in the middle of the C encoder,
    where the thread can lose the interpreter lock."""

    def items(self):
        time.sleep(0)
        return list(super().items())


class Shown:
    def __init__(self, display):
        self.display = display

    def get_display_data(self, show_hidden=False):
        return self.display


def test_two_threads_appending_to_one_instance(fast_switching):
    shared = coder.Coder(Shown)
    shared.write_io = pieces = Pieces()
    count = 2000
    displays = {
        "a": [SlowItems(t="a", i=i, nested=SlowItems(pad="é" * (i % 30))) for i in range(count)],
        "b": [{"t": "b", "i": i, "list": [i, str(i)] * 3} for i in range(count)],
    }

    def writer(key):
        for display in displays[key]:
            shared.append_content(Shown(display), None)

    run_threads(lambda: writer("a"), lambda: writer("b"), timeout=120)
    assert all(piece[:1] == b"," for piece in pieces)
    records = [json.loads(piece[1:]) for piece in pieces]
    for key in "ab":
        assert [r for r in records if r["t"] == key] == json.loads(json.dumps(displays[key]))
    assert len(records) == 2 * count


# --- the interpreter's exit and other interpreters -----------------------------------

# A daemon thread that is inside the module when the interpreter exits: the
# host ends it as it asks for the interpreter's lock, by unwinding its stack.
DAEMON_WORK = {
    "read": """
        text = ("[" + ",".join('{"i": %d}' % i for i in range(200000)) + "]").encode()
        def work():
            collections.deque(Coder(None).io_to_record(io.BytesIO(text)), 0)
    """,
    "read-repairing": """
        text = ("[" + ",".join('{"i": %d, "bad": oops, "z": 1}' % i for i in range(20000)) + "]").encode()
        def work():
            collections.deque(Coder(None).io_to_record(io.BytesIO(text)), 0)
    """,
    "parse-content": """
        data = gzip.compress(("[" + ",".join('{"i": %d}' % i for i in range(100000)) + "]").encode())
        def work():
            collections.deque(Coder(Document).parse_content(io.BytesIO(data)), 0)
    """,
    "write": """
        docs = [Document(i=i, s="x" * 20) for i in range(20000)]
        def work():
            Coder(None).encode(docs, io.BytesIO())
    """,
}


def asan_runtime_notes_removed(stderr):
    """Standard error without the sanitizer runtime's own CHECK about a stack
    frame it meets while the host ends a thread by unwinding it (a note of the
    runtime's bookkeeping, printed without stopping the process; a real finding
    stops it, which the exit status shows)."""
    if not SANITIZED:
        return stderr
    kept = [line for line in stderr.splitlines(keepends=True)
            if not line.startswith("AddressSanitizer: CHECK failed: asan_thread.cpp")
            and line.strip("=\n") != ""]
    return "".join(kept)


@pytest.mark.parametrize("work", DAEMON_WORK)
def test_a_daemon_thread_inside_the_module_at_exit_ends_quietly(run_python, work):
    code = "\n".join([
        "import collections, gzip, io, threading, time",
        "from coder import Coder",
        "from tarvo_engine import Document",
        textwrap.dedent(DAEMON_WORK[work]),
        "def forever():",
        "    while True:",
        "        work()",
        "threading.Thread(target=forever, daemon=True).start()",
        "time.sleep(0.5)",
    ])
    for _ in range(5):
        proc = run_python(code)
        assert (proc.returncode, asan_runtime_notes_removed(proc.stderr)) == (0, "")


@pytest.mark.skipif(_testcapi is None, reason="needs _testcapi")
@pytest.mark.parametrize("main_first", [True, False], ids=["main-first", "sub-interpreter-first"])
def test_a_second_interpreter_is_refused_and_the_main_one_unharmed(run_python, main_first):
    proc = run_python(textwrap.dedent(
        f"""
        import gzip, io, json, sys, _testcapi
        if {main_first}:
            import coder
        sub = '''if 1:
            try:
                import coder
            except ImportError as exc:
                print("ImportError:", exc)
            else:
                print("imported")
        '''
        for _ in range(3):
            sys.stdout.flush()
            assert _testcapi.run_in_subinterp(sub) == 0
        import coder, tarvo_engine
        sink = io.BytesIO()
        coder.Coder(None).encode([tarvo_engine.Document(a=[1, "é"])], sink)
        sink.seek(0)
        docs = list(coder.Coder(tarvo_engine.Document).parse_content(sink))
        print([d.get_display_data(show_hidden=True) for d in docs], json.dumps({{"k": [1]}}))
        """))
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[:3] == ["ImportError: coder cannot be imported in a sub-interpreter: its state is "
                         "shared by the whole process and belongs to the main interpreter"] * 3
    assert lines[3:] == ["[{'a': [1, 'é']}] {\"k\": [1]}"]


# --- a tight address-space limit ----------------------------------------------------

TIGHT_ADDRESS_SPACE = r"""
import gzip, io, json, resource, sys
import coder
from tarvo_engine import Document

operation, room = sys.argv[1], int(sys.argv[2])
records = [{"i": i, "tags": ["a", {"b": [i, 2.5]}]} for i in range(50)]
stored = gzip.compress(json.dumps(records).encode())
documents = [Document(**r) for r in records]
sink = io.BytesIO()

def address_space():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

resource.setrlimit(resource.RLIMIT_AS, (address_space() + room, resource.RLIM_INFINITY))
try:
    if operation == "encode":
        coder.Coder(Document).encode(documents, sink)
        text = "[" + ",".join(json.dumps(r) for r in records) + "]"
        result = gzip.decompress(sink.getvalue()) == text.encode()
    else:
        read = list(coder.Coder(Document).parse_content(io.BytesIO(stored)))
        result = read == documents
except Exception as exc:
    result = type(exc).__name__
print("outcome:", result)
"""


@pytest.mark.skipif(SANITIZED, reason="the sanitizer runtime reserves terabytes of address space")
@pytest.mark.parametrize("room_kib", [64, 128, 256, 384, 512, 1024])
@pytest.mark.parametrize("operation", ["parse_content", "encode"])
def test_a_tight_address_space_gives_errors_not_crashes(operation, room_kib):
    """The main thread's stack grows only as far as the address-space limit
    lets it: the first decode or encode under a limit that leaves little room
    must raise (MemoryError, or the error of the gzip module that runs short)
    or finish, as the interpreter's own readers do, never end the process."""
    done = subprocess.run(
        [sys.executable, "-c", TIGHT_ADDRESS_SPACE, operation, str(room_kib * 1024)],
        capture_output=True, text=True, timeout=60,
    )
    assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
    # True: all of it done right; else the name of the exception raised
    assert done.stdout.startswith("outcome: ") and done.stdout != "outcome: False\n", done.stdout
