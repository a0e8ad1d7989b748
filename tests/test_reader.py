"""Behaviour of the reading methods beyond their values: the generator
objects, what throwing into them and closing them does, re-entrance, garbage
collection, the block reader's reads, laziness, the keyword arguments built
from records, overrides and rebinding, signals, threads and memory.

Tests that involve the record parser run over every reader path
(``reader_paths``): the extension's native shortcuts must not show.
"""

import collections.abc
import gc
import gzip
import inspect
import io
import json
import operator
import os
import random
import signal
import subprocess
import sys
import textwrap
import threading
import time
import types
import weakref
from collections.abc import Mapping

import pytest

import coder
import model_coder
from reader_paths import OwnDecoderCoder, recording_gzip
from streams import BLOCK_READER_LAYOUTS, CountingFile, ShortReadFile, stored
from tarvo_engine import Document


def records_text(count, pad=90):
    return "[" + ",".join(json.dumps({"i": i, "pad": "p" * pad}) for i in range(count)) + "]"


# About 300 000 characters (several windows) that gzip cannot shrink much, so
# that the gzip reader reads its file a part at a time.
_rng = random.Random(5)
BIG_RECORDS = [{"i": i, "pad": "".join(_rng.choices("abcdefghijklmnop", k=90))} for i in range(3000)]
BIG_TEXT = "[" + ",".join(json.dumps(record) for record in BIG_RECORDS) + "]"
BIG_STORED = stored(BIG_TEXT)
SMALL_TEXT = '[{"a": 1},{"b": 2},{"c": 3}]'
SMALL_STORED = stored(SMALL_TEXT)


def start(method, reader_class, source):
    """A generator of ``method`` on ``source`` (raw text for the block reader and
    the record parser, a stored stream for parse_content)."""
    instance = reader_class(Document)
    return getattr(instance, method)(source)


METHOD_INPUTS = {
    "io_to_utf8": (b"a" * 5000, ["a" * 4096, "a" * 904, None]),
    "io_to_record": (SMALL_TEXT.encode(), [{"a": 1}, {"b": 2}, {"c": 3}]),
    "parse_content": (SMALL_STORED, [Document(a=1), Document(b=2), Document(c=3)]),
}
METHODS = list(METHOD_INPUTS)


class TrackedBytes(io.BytesIO):
    """A BytesIO that counts its reads."""

    def __init__(self, data):
        super().__init__(data)
        self.reads = 0

    def read(self, size=-1):
        self.reads += 1
        return super().read(size)


# --- the generator objects ---------------------------------------------------------


@pytest.mark.parametrize("method", METHODS)
def test_generator_objects(reader_class, method):
    source = CountingFile(METHOD_INPUTS[method][0])
    gen = start(method, reader_class, source)
    assert gen.__name__ == method
    assert gen.__qualname__ == "Coder." + method
    assert isinstance(gen, collections.abc.Generator)
    assert iter(gen) is gen
    assert source.calls == []  # calling only creates the generator


@pytest.mark.parametrize("method", METHODS)
def test_sent_values_are_ignored(reader_class, method):
    data, expected = METHOD_INPUTS[method]
    source = CountingFile(data)
    gen = start(method, reader_class, source)
    got = [gen.send(None)] + [gen.send(value) for value in ("x", 0)]
    with pytest.raises(StopIteration):
        gen.send(object())
    plain = CountingFile(data)
    assert got == expected == list(start(method, reader_class, plain))
    assert source.calls == plain.calls


def python_generator():
    yield 1


@pytest.mark.parametrize("method", METHODS)
def test_send_to_a_just_started_generator(reader_class, method):
    with pytest.raises(TypeError) as native:
        python_generator().send(1)
    data, expected = METHOD_INPUTS[method]
    source = CountingFile(data)
    gen = start(method, reader_class, source)
    with pytest.raises(TypeError) as excinfo:
        gen.send("value")
    assert str(excinfo.value) == str(native.value)
    assert source.calls == []
    assert list(gen) == expected  # still unstarted, not finished


# --- throwing in ------------------------------------------------------------------


def test_decode_error_thrown_into_the_block_reader_is_dropped():
    source = CountingFile(b"a" * 5000)
    reader = coder.Coder.io_to_utf8(source)
    assert next(reader) == "a" * 4096
    # The buffer still holds the piece's bytes: the next piece begins with them.
    assert reader.throw(UnicodeDecodeError("utf-8", b"", 0, 1, "thrown")) == "a" * 5000
    assert list(reader) == [None]
    assert source.reads == 3


def test_decode_error_thrown_into_the_waiting_block_reader_after_none_propagates():
    reader = coder.Coder.io_to_utf8(CountingFile(b""))
    assert next(reader) is None
    thrown = UnicodeDecodeError("utf-8", b"", 0, 1, "thrown")
    with pytest.raises(UnicodeDecodeError) as excinfo:
        reader.throw(thrown)
    assert excinfo.value is thrown
    assert list(reader) == []


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("thrown", [KeyError("thrown"), RuntimeError("thrown"), GeneratorExit()])
def test_other_exceptions_thrown_in_propagate_and_finish(reader_class, method, thrown):
    data, expected = METHOD_INPUTS[method]
    source = CountingFile(data)
    gen = start(method, reader_class, source)
    assert next(gen) == expected[0]
    calls = list(source.calls)
    with pytest.raises(type(thrown)) as excinfo:
        gen.throw(thrown)
    assert excinfo.value is thrown
    assert list(gen) == []
    assert source.calls == calls


def test_decode_error_thrown_into_parse_content_propagates(reader_class):
    source = CountingFile(SMALL_STORED)
    gen = reader_class(Document).parse_content(source)
    next(gen)
    thrown = json.JSONDecodeError("thrown", "", 0)
    with pytest.raises(json.JSONDecodeError) as excinfo:
        gen.throw(thrown)
    assert excinfo.value is thrown
    assert list(gen) == []


REPAIR_TEXT = '[{"a": 1, "b": 2},{"c": 3},{"d": 4},{"e": 5}]'


def test_decode_error_thrown_into_the_record_parser_is_a_decode_failure(reader_class):
    instance = reader_class(Document)
    parser = instance.io_to_record(io.BytesIO(REPAIR_TEXT.encode()))
    assert next(parser) == {"a": 1, "b": 2}
    # The scan position is 17, at {"c": 3}.  A failure at a new position is
    # only remembered: decoding goes on.
    assert parser.throw(json.JSONDecodeError("first", "", -11)) == {"c": 3}
    assert instance.error_log == []
    # The same position again (now 26 - 20 = 6, right after "a":) is repaired:
    # the value up to the next double quote becomes null and is logged.
    second = json.JSONDecodeError("second", "", -20)
    assert parser.throw(second) == 3  # the scan position now lies 3 characters earlier in the text
    assert instance.error_log == [
        {
            "no": 1,  # the requests were throws: no element was acknowledged
            "info_1": str(second),
            "info_2": "1, ",
            "info_3": "null",
            "info_4": '{"a": 1, , "b": 2},{"c": 3},{"d": 4},{"e": 5}]',
        }
    ]


def test_decode_error_thrown_in_without_a_colon_before_it_is_raised_again(reader_class):
    instance = reader_class(Document)
    parser = instance.io_to_record(io.BytesIO(b'[{"a": 1},{"b": 2},{"c": 3}]'))
    assert next(parser) == {"a": 1}
    assert parser.throw(json.JSONDecodeError("ignored", "", 0)) == {"b": 2}
    thrown = json.JSONDecodeError("thrown", "", -9)  # back at 9, where it was remembered
    with pytest.raises(json.JSONDecodeError) as excinfo:
        parser.throw(thrown)
    assert excinfo.value is thrown
    assert list(parser) == [] and instance.error_log == []


# --- closing ------------------------------------------------------------------------


def advance(gen, state):
    if state == "waiting":
        next(gen)
    elif state == "finished":
        list(gen)
    elif state == "failed":
        with pytest.raises(Exception):
            list(gen)


@pytest.mark.parametrize("state", ["created", "waiting", "finished", "failed"])
@pytest.mark.parametrize("method", METHODS)
def test_close_in_every_state(reader_class, method, state):
    data = METHOD_INPUTS[method][0]
    if state == "failed":
        data = b"[\xff" if method != "parse_content" else b"not gzip"
    source = CountingFile(data)
    gen = start(method, reader_class, source)
    advance(gen, state)
    calls = list(source.calls)
    assert gen.close() is None
    assert gen.close() is None
    assert list(gen) == []
    assert source.calls == calls


def python_generator_in(state):
    """A Python generator in the given state: the host's own answers."""

    def body():
        yield 1
        if state == "failed":
            raise ValueError
        yield 2

    gen = body()
    advance(gen, state)
    return gen


class InspectingFile(CountingFile):
    """A file whose reads ask inspect about the generator reading it."""

    gen = None
    seen = None

    def read(self, size=-1):
        self.seen = inspect.getgeneratorstate(self.gen)
        return super().read(size)


@pytest.mark.parametrize("state", ["created", "waiting", "finished", "failed", "closed"])
@pytest.mark.parametrize("method", METHODS)
def test_inspect_reads_the_generator_state(reader_class, method, state):
    data = METHOD_INPUTS[method][0]
    if state == "failed":
        data = b"[\xff" if method != "parse_content" else b"not gzip"
    source = InspectingFile(data)
    source.gen = gen = start(method, reader_class, source)
    if state == "closed":
        next(gen)
        gen.close()
    else:
        advance(gen, state)
    reference = python_generator_in("finished" if state == "closed" else state)
    assert inspect.getgeneratorstate(gen) == inspect.getgeneratorstate(reference)
    assert hasattr(gen, "gi_state") == hasattr(reference, "gi_state")  # from 3.15 on
    assert getattr(gen, "gi_state", None) == getattr(reference, "gi_state", None)
    assert (gen.gi_frame is None) == (reference.gi_frame is None)
    assert gen.gi_suspended == reference.gi_suspended
    if state != "created":
        assert source.seen == inspect.GEN_RUNNING
    with pytest.raises(TypeError, match="is not a Python generator"):
        inspect.getgeneratorlocals(gen)


def test_closing_parse_content_leaves_the_file_open(reader_class):
    source = TrackedBytes(BIG_STORED)
    docs = reader_class(Document).parse_content(source)
    next(docs)
    docs.close()
    del docs
    gc.collect()
    assert not source.closed


# --- re-entrance --------------------------------------------------------------------


class ReenteringFile(CountingFile):
    """A file whose reads ask the generator reading it for its next value."""

    gen = None

    def read(self, size=-1):
        self.running = self.gen.gi_running
        next(self.gen)
        return super().read(size)


def python_reader(file_obj):
    yield file_obj.read(1)


@pytest.mark.parametrize("method", METHODS)
def test_reentrance_is_refused(reader_class, method):
    reference = ReenteringFile(b"x")
    reference.gen = python_reader(reference)
    with pytest.raises(ValueError) as native:
        next(reference.gen)

    source = ReenteringFile(METHOD_INPUTS[method][0])
    source.gen = gen = start(method, reader_class, source)
    with pytest.raises(ValueError) as excinfo:
        next(gen)
    assert str(excinfo.value) == str(native.value) == "generator already executing"
    assert source.running is True
    assert gen.gi_running is False
    assert list(gen) == []


# --- garbage collection -------------------------------------------------------------


@pytest.mark.parametrize("state", ["created", "waiting"])
@pytest.mark.parametrize("method", ["io_to_record", "parse_content"])
def test_generator_in_a_cycle_with_its_instance_is_collected(reader_class, method, state):
    instance = reader_class(Document)
    data = BIG_TEXT.encode() if method == "io_to_record" else BIG_STORED
    instance.gen = getattr(instance, method)(io.BytesIO(data))
    if state == "waiting":
        next(instance.gen)
    alive = weakref.ref(instance)
    del instance
    gc.collect()
    assert alive() is None


@pytest.mark.parametrize("state", ["created", "waiting"])
def test_block_reader_in_a_cycle_with_its_file_is_collected(state):
    source = CountingFile(b"a" * 5000)
    source.gen = coder.Coder.io_to_utf8(source)
    if state == "waiting":
        next(source.gen)
    alive = weakref.ref(source)
    del source
    gc.collect()
    assert alive() is None


# --- the block reader's reads -------------------------------------------------------

A = b"a"


@pytest.mark.parametrize("data, pieces, reads_for_first", BLOCK_READER_LAYOUTS)
@pytest.mark.parametrize("result_type", [bytes, bytearray, memoryview])
def test_block_reader_reads(data, pieces, reads_for_first, result_type):
    source = CountingFile(data, result_type)
    reader = coder.Coder.io_to_utf8(source)
    first = next(reader)
    assert source.reads == reads_for_first
    assert [first] + list(reader) == pieces + [None]  # None once, then the end
    assert source.reads == reads_for_first + len(pieces)
    assert set(source.calls) == {("read", 4096)}
    assert all(type(piece) is str for piece in pieces)


def test_block_reader_on_an_exhausted_input_gives_none():
    source = CountingFile(A * 10)
    source.read(10)
    reader = coder.Coder.io_to_utf8(source)
    assert next(reader) is None
    with pytest.raises(StopIteration):
        next(reader)


def test_block_reader_never_splits_a_piece_at_a_character():
    text = "aé€😀" * 5000
    source = ShortReadFile(text.encode(), [1, 2, 3, 4095])
    pieces = list(coder.Coder.io_to_utf8(source))
    assert pieces[-1] is None and "".join(pieces[:-1]) == text
    assert "\ufffd" not in "".join(pieces[:-1])


class NoRead:
    pass


@pytest.mark.parametrize(
    "convert", [bytes.decode, lambda chunk: None, list], ids=["text-mode-read", "none-read", "list-read"]
)
def test_block_reader_read_result_that_is_not_bytes_like(convert):
    raw = b""
    with pytest.raises(TypeError) as native:
        raw += convert(b"abc")
    reader = coder.Coder.io_to_utf8(CountingFile(b"abc", convert))
    with pytest.raises(TypeError) as excinfo:
        next(reader)
    assert str(excinfo.value) == str(native.value)
    assert list(reader) == []


def test_block_reader_without_read_fails_at_the_first_request():
    reader = coder.Coder.io_to_utf8(NoRead())
    with pytest.raises(AttributeError):
        next(reader)
    assert list(reader) == []


# --- laziness and the first window ---------------------------------------------------


def test_first_record_costs_one_window_of_17_pieces(reader_class):
    source = CountingFile(BIG_TEXT.encode())
    parser = reader_class(Document).io_to_record(source)
    assert next(parser) == BIG_RECORDS[0]
    assert source.calls == [("seek", 1, 0)] + [("read", 4096)] * 17
    parser.close()
    assert source.reads == 17


def test_early_break_reads_nothing_more_and_leaves_the_file_open(reader_class, monkeypatch):
    log = []
    monkeypatch.setattr(coder, "gzip", recording_gzip(log))
    source = TrackedBytes(BIG_STORED)
    docs = reader_class(Document).parse_content(source)
    assert log == []
    for doc in docs:
        assert doc == Document(**BIG_RECORDS[0])
        break
    assert log == [("GzipFile", (), {"fileobj": source}), ("seek", 1, 0)] + [("read", 4096)] * 17
    reads, position = source.reads, source.tell()
    assert position < len(BIG_STORED)
    del docs
    gc.collect()
    assert (source.reads, source.tell()) == (reads, position)
    assert len(log) == 19  # nothing more asked of the gzip reader either
    assert not source.closed


class FalseFile:
    """A false object that logs every attribute looked up on it."""

    def __init__(self):
        object.__setattr__(self, "log", [])

    def __bool__(self):
        self.log.append("bool")
        return False

    def __getattribute__(self, name):
        if name not in ("log", "__class__"):
            object.__getattribute__(self, "log").append(name)
        return object.__getattribute__(self, name)


@pytest.mark.parametrize(
    "make_file",
    [lambda: None, lambda: False, lambda: 0, lambda: b"", lambda: [], FalseFile],
    ids=["None", "False", "0", "empty-bytes", "empty-list", "false-object"],
)
def test_false_file_object_gives_nothing(reader_class, make_file, monkeypatch):
    log = []
    monkeypatch.setattr(coder, "gzip", recording_gzip(log))
    file_obj = make_file()
    assert list(reader_class(Document).parse_content(file_obj)) == []
    assert log == []
    if isinstance(file_obj, FalseFile):
        assert file_obj.log == ["bool"]


def _closed_file():
    source = io.BytesIO(SMALL_STORED)
    source.close()
    return source


@pytest.mark.parametrize(
    "make_file, error",
    [
        (lambda: io.BytesIO(b"not a gzip stream"), gzip.BadGzipFile),
        (lambda: io.BytesIO(SMALL_STORED[:-20]), EOFError),
        (NoRead, AttributeError),
        (_closed_file, ValueError),
    ],
    ids=["not-gzip", "truncated", "no-read", "closed"],
)
def test_gzip_reader_is_made_at_the_first_request(reader_class, make_file, error, monkeypatch):
    log = []
    monkeypatch.setattr(coder, "gzip", recording_gzip(log))
    docs = reader_class(Document).parse_content(make_file())
    assert log == []
    with pytest.raises(error):
        next(docs)
    assert log[0][0] == "GzipFile"
    assert list(docs) == []


# --- documents from records ----------------------------------------------------------


class First(Document):
    pass


class Second(Document):
    pass


def test_doc_class_is_read_for_every_record(reader_class):
    instance = reader_class(First)
    docs = instance.parse_content(io.BytesIO(SMALL_STORED))
    assert type(next(docs)) is First
    instance.doc_class = Second
    assert next(docs) == Second(b=2)
    instance.doc_class = types.SimpleNamespace(from_display=lambda **kw: ("plain", kw))
    assert next(docs) == ("plain", {"c": 3})


def _tagged(tag):
    return classmethod(lambda cls, **kw: (tag, cls.__name__, kw))


def _replace_reader_class(instance, doc_class):
    other = type("Other", (Document,), {})
    instance.__class__ = type("Sub", (type(instance),), {"doc_class": property(lambda self: other)})


def _property_on_reader_base(instance, doc_class):
    other = type("ViaBase", (Document,), {})
    type(instance).__bases__[0].doc_class = property(lambda self: other)


# (name, doc_class factory, change(instance, doc_class)): each change, made
# after the first document, must be seen by the next one.
CHANGES_BETWEEN_RECORDS = [
    ("class", lambda: type("Plain", (Document,), {}),
     lambda instance, cls: setattr(cls, "from_display", _tagged("class"))),
    ("base", lambda: type("Leaf", (type("Base", (Document,), {}),), {}),
     lambda instance, cls: setattr(cls.__bases__[0], "from_display", _tagged("base"))),
    ("deleted", lambda: type("Own", (Document,), {"from_display": _tagged("own")}),
     lambda instance, cls: delattr(cls, "from_display")),
    ("classmethod-reinitialised", lambda: type("Own", (Document,), {"from_display": _tagged("own")}),
     lambda instance, cls: vars(cls)["from_display"].__init__(lambda c, **kw: ("again", kw))),
    ("metaclass-property", lambda: type("Meta", (type,), {})("Metered", (Document,), {}),
     lambda instance, cls: setattr(type(cls), "from_display",
                                   property(lambda c: lambda **kw: ("meta", kw)))),
    ("instance-doc_class", lambda: type("Plain", (Document,), {}),
     lambda instance, cls: setattr(instance, "doc_class", type("Next", (Document,), {}))),
    ("instance-class", lambda: type("Plain", (Document,), {}), _replace_reader_class),
    ("instance-dict-replaced", lambda: type("Plain", (Document,), {}),
     lambda instance, cls: setattr(instance, "__dict__",
                                   {**vars(instance), "doc_class": type("Replaced", (Document,), {})})),
    ("property-on-the-reader's-base", lambda: type("Plain", (Document,), {}), _property_on_reader_base),
]


@pytest.mark.parametrize("make_class, change", [row[1:] for row in CHANGES_BETWEEN_RECORDS],
                         ids=[row[0] for row in CHANGES_BETWEEN_RECORDS])
def test_from_display_is_looked_up_for_every_record(reader_class, make_class, change):
    doc_class = make_class()
    # A reader class of its own, with a base of its own, for the changes to them.
    instance = type("Reader", (type("ReaderBase", (reader_class,), {}),), {})(doc_class)
    data = stored("[" + ",".join(json.dumps({"n": n}) for n in range(4)) + "]")
    docs = instance.parse_content(io.BytesIO(data))
    before = doc_class.from_display
    assert next(docs) == before(n=0)
    change(instance, doc_class)
    for n in (1, 2):  # the first answer after the change, then the same again
        expected = instance.doc_class.from_display(n=n)
        assert expected != before(n=n)
        got = next(docs)
        assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize("element", ["[1]", "5", '"s"', "null", "true", "1.5", "[]"])
def test_record_that_is_not_a_mapping(reader_class, element):
    with pytest.raises(TypeError) as native:
        Document.from_display(**json.loads(element))
    docs = reader_class(Document).parse_content(io.BytesIO(stored('[{"a": 1},' + element + "]")))
    assert next(docs) == Document(a=1)
    with pytest.raises(TypeError) as excinfo:
        next(docs)
    assert str(excinfo.value) == str(native.value)
    assert "must be a mapping, not " + type(json.loads(element)).__name__ in str(excinfo.value)
    assert list(docs) == []


class KeysFails:
    """Not a mapping: its ``keys`` raises AttributeError once, or always."""

    def __init__(self, times):
        self.times = times

    @property
    def keys(self):
        if self.times:
            self.times -= 1
            raise AttributeError("no keys yet")
        return lambda: ["k"]

    def __getitem__(self, key):
        return 1


class LookupFails:
    """Asking for ``keys`` fails otherwise the second time."""

    def __init__(self):
        self.asked = 0

    def __getattr__(self, name):
        self.asked += 1
        if self.asked == 1:
            raise AttributeError(name)
        raise LookupError("asked again")


@pytest.mark.parametrize("make", [
    lambda: KeysFails(times=1),
    lambda: KeysFails(times=10),
    LookupFails,
    lambda: types.SimpleNamespace(a=1),
    lambda: ValueError("x"),
], ids=["keys-missing-once", "keys-missing", "second-lookup-fails", "other-module-type", "builtin-type"])
def test_record_without_keys_fails_as_the_host_call_does(reader_class, make):
    """Whatever the host's ``f(**record)`` raises for a record without a usable
    ``keys`` (its type, message and context), the reader raises too."""
    with pytest.raises(Exception) as native:
        Document.from_display(**make())
    docs = with_records(reader_class, [make()])(Document).parse_content(io.BytesIO(b"x"))
    with pytest.raises(Exception) as excinfo:
        next(docs)
    assert type(excinfo.value) is type(native.value)
    assert str(excinfo.value) == str(native.value)
    context = excinfo.value.__context__
    native_context = native.value.__context__
    assert type(context) is type(native_context) and str(context) == str(native_context)


class RecordingMapping(Mapping):
    def __init__(self, items, log):
        self._items = dict(items)
        self.log = log

    def keys(self):
        self.log.append("keys")
        return list(self._items)

    def __getitem__(self, key):
        self.log.append(("getitem", key))
        return self._items[key]

    def __iter__(self):
        self.log.append("iter")
        return iter(self._items)

    def __len__(self):
        self.log.append("len")
        return len(self._items)


class RecordingDict(dict):
    log = None

    def keys(self):
        self.log.append("keys")
        return list(super().keys())

    def __getitem__(self, key):
        self.log.append(("getitem", key))
        return super().__getitem__(key)


class DuplicateKeys(Mapping):
    def keys(self):
        return ["a", "b", "a"]

    def __getitem__(self, key):
        return 1

    def __iter__(self):
        return iter(["a", "b"])

    def __len__(self):
        return 2


def with_records(reader_class, values):
    class FixedRecords(reader_class):
        def io_to_record(self, file_obj):
            yield from values

    return FixedRecords


def keyword_taker(received):
    def from_display(**kwargs):
        received.append(kwargs)
        return len(received)

    return types.SimpleNamespace(from_display=from_display)


def test_mapping_record_is_read_through_keys(reader_class):
    log, received = [], []
    mapping = RecordingMapping({"b": 2, "a": 1, "c": 3}, log)
    docs = with_records(reader_class, [mapping])(keyword_taker(received)).parse_content(io.BytesIO(b"x"))
    assert list(docs) == [1]
    assert log == ["keys", ("getitem", "b"), ("getitem", "a"), ("getitem", "c")]
    assert received == [{"b": 2, "a": 1, "c": 3}] and list(received[0]) == ["b", "a", "c"]


def test_dict_subclass_record_goes_through_the_mapping_path(reader_class):
    log, received = [], []
    record = RecordingDict(x=1, y=2)
    record.log = log
    docs = with_records(reader_class, [record])(keyword_taker(received)).parse_content(io.BytesIO(b"x"))
    assert list(docs) == [1]
    assert log == ["keys", ("getitem", "x"), ("getitem", "y")]
    assert type(received[0]) is dict and received[0] == {"x": 1, "y": 2}


def test_exact_dict_record_is_handed_over_as_it_is(reader_class):
    received = []
    record = {"x": 1}
    docs = with_records(reader_class, [record])(keyword_taker(received)).parse_content(io.BytesIO(b"x"))
    assert list(docs) == [1] and received == [record]


def test_mapping_with_a_repeated_key(reader_class):
    with pytest.raises(TypeError) as native:
        Document.from_display(**DuplicateKeys())
    docs = with_records(reader_class, [{"ok": 1}, DuplicateKeys()])(Document).parse_content(io.BytesIO(b"x"))
    assert next(docs) == Document(ok=1)
    with pytest.raises(TypeError) as excinfo:
        next(docs)
    assert str(excinfo.value) == str(native.value)
    assert "got multiple values for keyword argument 'a'" in str(excinfo.value)


class Refuses:
    """A module value that cannot be compared."""

    def __ne__(self, other):
        raise LookupError("no comparison")


class BuiltinsName(str):
    """Equal to "builtins", but not the interned text itself."""


class NoModule:
    """A callable with a qualified name and no __module__ at all."""

    __qualname__ = "NoModule.from_display"

    def __call__(self, **kwargs):
        return kwargs

    def __getattribute__(self, name):
        if name == "__module__":
            raise AttributeError(name)
        return object.__getattribute__(self, name)


def described(module):
    def from_display(**kwargs):
        return kwargs

    from_display.__qualname__ = "Q.from_display"
    from_display.__module__ = module
    return from_display


@pytest.mark.parametrize(
    "from_display",
    [
        described(None),
        described("builtins"),
        described(BuiltinsName("builtins")),
        described(BuiltinsName("elsewhere")),
        described(7),
        described(Refuses()),
        NoModule(),
    ],
    ids=["none", "builtins", "str-subclass-builtins", "str-subclass", "int", "refuses", "absent"],
)
@pytest.mark.parametrize("bad_record", [5, DuplicateKeys()], ids=["not-a-mapping", "repeated-key"])
@pytest.mark.parametrize("coder_class", [coder.Coder, model_coder.Coder], ids=["extension", "model"])
def test_callable_description_in_bad_record_messages(coder_class, from_display, bad_record):
    with pytest.raises(Exception) as native:
        from_display(**bad_record)
    records = with_records(coder_class, [bad_record])
    docs = records(types.SimpleNamespace(from_display=from_display)).parse_content(io.BytesIO(b"x"))
    with pytest.raises(Exception) as excinfo:
        next(docs)
    assert type(excinfo.value) is type(native.value)
    assert str(excinfo.value) == str(native.value)


def test_mapping_records_from_the_decoder(reader_class):
    log = []

    class MappingCoder(reader_class):
        decoder = json.JSONDecoder(object_pairs_hook=lambda pairs: RecordingMapping(pairs, log))

    docs = list(MappingCoder(Document).parse_content(io.BytesIO(stored('[{"b": 1, "a": {"c": 2}}]'))))
    assert log == ["keys", ("getitem", "b"), ("getitem", "a")]
    display = docs[0].get_display_data()
    assert list(display) == ["b", "a"] and display["b"] == 1
    assert type(display["a"]) is RecordingMapping


# --- overrides and rebinding --------------------------------------------------------


class RecordingDecoder:
    def __init__(self, calls):
        self.calls = calls
        self._decoder = json.JSONDecoder()

    def raw_decode(self, s, idx):
        self.calls.append((s, idx))
        return self._decoder.raw_decode(s, idx)


UNDEFINED_TEXT = '[{"a": undefined, "b": 1},{"c": 2}]'
UNDEFINED_ATTEMPTS = [
    ('{"a": undefined, "b": 1},{"c": 2}]', 0),
    ('{"a": undefined, "b": 1},{"c": 2}]', 0),
    ('{"a": null, "b": 1},{"c": 2}]', 0),
    ('{"c": 2}]', 0),
]


@pytest.mark.parametrize("where", ["subclass", "instance", "class"])
def test_decoder_override_is_used(reader_class, where, monkeypatch):
    calls = []
    decoder = RecordingDecoder(calls)
    if where == "subclass":
        instance = type("Sub", (reader_class,), {"decoder": decoder})(Document)
    elif where == "instance":
        instance = reader_class(Document)
        instance.decoder = decoder
    else:
        monkeypatch.setattr(coder.Coder, "decoder", decoder)
        instance = reader_class(Document)
    assert list(instance.io_to_record(io.BytesIO(UNDEFINED_TEXT.encode()))) == [{"a": None, "b": 1}, {"c": 2}]
    if where == "class" and reader_class is not coder.Coder and "decoder" in vars(reader_class):
        assert calls == []  # a subclass's own decoder comes first
    else:
        assert calls == UNDEFINED_ATTEMPTS


@pytest.mark.parametrize("where", ["instance", "class", "base"])
def test_decoder_is_looked_up_for_every_element(reader_class, where):
    base = type("ReaderBase", (reader_class,), {})
    instance = type("Reader", (base,), {})(Document)
    owner = {"instance": instance, "class": type(instance), "base": base}[where]
    data = stored("[" + ",".join(json.dumps({"n": n}) for n in range(5)) + "]")
    docs = instance.parse_content(io.BytesIO(data))
    assert next(docs) == Document(n=0)
    calls = []
    owner.decoder = RecordingDecoder(calls)
    assert [next(docs), next(docs)] == [Document(n=1), Document(n=2)]
    assert len(calls) == 2
    delattr(owner, "decoder")  # the class's default decoder again
    assert list(docs) == [Document(n=3), Document(n=4)]
    assert len(calls) == 2


def test_decoder_with_its_own_options_is_used(reader_class):
    from decimal import Decimal

    class DecimalCoder(reader_class):
        decoder = json.JSONDecoder(parse_float=Decimal, parse_int=str)

    got = list(DecimalCoder(Document).io_to_record(io.BytesIO(b'[{"f": 1.10, "i": 7}]')))
    assert got == [{"f": Decimal("1.10"), "i": "7"}]


class ScriptedPieces:
    """Block readers that hand out scripted pieces and log what they are given."""

    def __init__(self, pieces):
        self.pieces = list(pieces)
        self.files = []

    def __call__(self, file_obj):
        self.files.append(file_obj)
        yield self.pieces.pop(0) if self.pieces else None


@pytest.mark.parametrize("where", ["subclass", "instance"])
def test_block_reader_override_is_used(reader_class, where):
    pieces = ScriptedPieces(['{"a": 1},', '{"b": "', 'x"}]'])
    if where == "subclass":
        instance = type("Sub", (reader_class,), {"io_to_utf8": staticmethod(pieces)})(Document)
    else:
        instance = reader_class(Document)
        instance.io_to_utf8 = pieces
    source = CountingFile(b"")
    assert list(instance.io_to_record(source)) == [{"a": 1}, {"b": "x"}]
    assert pieces.files == [source] * 4  # three pieces, then None
    assert source.calls == [("seek", 1, 0)]


def test_block_reader_override_gets_the_gzip_reader(reader_class):
    pieces = ScriptedPieces(['{"a": 1}]'])
    sub = type("Sub", (reader_class,), {"io_to_utf8": staticmethod(pieces)})
    assert list(sub(Document).parse_content(io.BytesIO(SMALL_STORED))) == [Document(a=1)]
    assert [type(f) for f in pieces.files] == [gzip.GzipFile, gzip.GzipFile]


def test_block_reader_override_handing_out_non_text(reader_class):
    with pytest.raises(TypeError) as native:
        "" + b'{"a": 1}]'
    sub = type("Sub", (reader_class,), {"io_to_utf8": staticmethod(ScriptedPieces([b'{"a": 1}]']))})
    with pytest.raises(TypeError) as excinfo:
        list(sub(Document).io_to_record(io.BytesIO()))
    assert str(excinfo.value) == str(native.value)


def test_record_parser_override_is_used(reader_class):
    seen = []

    class Sub(reader_class):
        def io_to_record(self, file_obj):
            seen.append(type(file_obj))
            yield {"x": 1}

    assert list(Sub(Document).parse_content(io.BytesIO(b"unused"))) == [Document(x=1)]
    assert seen == [gzip.GzipFile]


def test_rebinding_json_takes_effect_at_the_next_failure(reader_class, monkeypatch):
    instance = reader_class(Document)
    text = '[{"a": bad, "b": 1},{"c": bad, "d": 2},{"e": 3}]'
    parser = instance.io_to_record(io.BytesIO(text.encode()))
    assert next(parser) == {"a": None, "b": 1}
    # Decode failures are recognised by the module's json.JSONDecodeError as it is now.
    monkeypatch.setattr(coder, "json", types.SimpleNamespace(JSONDecodeError=KeyError))
    with pytest.raises(json.JSONDecodeError) as excinfo:
        next(parser)
    assert str(excinfo.value) == "Expecting value: line 1 column 7 (char 6)"
    assert len(instance.error_log) == 1


def test_rebinding_json_to_a_base_class_still_repairs(reader_class, monkeypatch):
    monkeypatch.setattr(coder, "json", types.SimpleNamespace(JSONDecodeError=ValueError))
    instance = reader_class(Document)
    assert list(instance.io_to_record(io.BytesIO(UNDEFINED_TEXT.encode()))) == [{"a": None, "b": 1}, {"c": 2}]
    assert len(instance.error_log) == 1


def test_rebinding_gzip_takes_effect_at_the_first_request(reader_class, monkeypatch):
    docs = reader_class(Document).parse_content(io.BytesIO(SMALL_TEXT.encode()))
    made = []

    def plain_reader(fileobj):
        made.append(fileobj)
        return fileobj  # the "stored stream" is plain text here

    monkeypatch.setattr(coder, "gzip", types.SimpleNamespace(GzipFile=plain_reader))
    assert list(docs) == [Document(a=1), Document(b=2), Document(c=3)]
    assert len(made) == 1


def test_rebinding_scanstring_takes_effect_at_the_next_repair(reader_class, monkeypatch):
    calls = []
    real = coder.scanstring

    def scanstring(*args):
        calls.append(args)
        return real(*args)

    instance = reader_class(Document)
    text = '[{"a": bad, "b": 1},{"c": worse, "d": 2}]'
    parser = instance.io_to_record(io.BytesIO(text.encode()))
    assert next(parser) == {"a": None, "b": 1}
    monkeypatch.setattr(coder, "scanstring", scanstring)
    assert next(parser) == {"c": None, "d": 2}
    assert calls == [('worse, "d": 2}]', 0, True)]
    assert [entry["info_2"] for entry in instance.error_log] == ["bad, ", "worse, "]


# --- signals ------------------------------------------------------------------------


@pytest.fixture
def alarm():
    """Yields ``arm(delay)``, which arms a one-shot SIGALRM whose handler raises
    KeyboardInterrupt and returns when it is due, and the list of the times at
    which the handler ran.  The previous handler is restored afterwards."""
    fired = []

    def handler(signum, frame):
        fired.append(time.monotonic())
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, handler)

    def arm(delay):
        gc.collect()  # no finalizer of earlier garbage may take the interrupt
        signal.setitimer(signal.ITIMER_REAL, delay)
        return time.monotonic() + delay

    try:
        yield arm, fired
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


@pytest.fixture(scope="module")
def long_inputs():
    """Whitespace between the brackets: the parser steps over it within one
    request, for seconds.  Over a BytesIO no Python code runs meanwhile; the
    stored form goes through the gzip reader."""
    spaces = b"[" + b" " * (256 << 20) + b"]"
    return {
        "io_to_record": spaces,
        "parse_content": gzip.compress(spaces[: 64 << 20] + b"]", compresslevel=1),
    }


@pytest.mark.parametrize("method", ["io_to_record", "parse_content"])
def test_keyboard_interrupt_from_a_signal_handler(reader_class, alarm, long_inputs, method):
    arm, fired = alarm
    gen = getattr(reader_class(Document), method)(io.BytesIO(long_inputs[method]))
    due = arm(0.05)
    with pytest.raises(KeyboardInterrupt):
        next(gen)
    caught = time.monotonic()
    assert len(fired) == 1
    assert fired[0] - due < 0.25, "the handler waited for the request to end"
    assert caught - fired[0] < 0.25
    assert list(gen) == []


def test_pending_calls_run_before_every_record(reader_class, pending_call):
    # from_display is C code that queues a call, and the documents are
    # collected by C code: each call must run before the next record is read.
    count = 40
    collected = []
    queue, ran = pending_call(lambda: len(collected), operator.not_)
    source = io.BytesIO(stored("[" + ",".join(["{}"] * count) + "]"))
    docs = reader_class(types.SimpleNamespace(from_display=queue)).parse_content(source)
    collections.deque(map(collected.append, docs), maxlen=0)
    assert collected == [True] * count
    assert ran == list(range(1, count + 1))


# --- threads ------------------------------------------------------------------------


def test_two_threads_decode_at_once(reader_class):
    texts = [
        records_text(2500, pad=20),
        "[" + ",".join(json.dumps({"t": "é" * (i % 50), "n": -i}, ensure_ascii=False) for i in range(4000)) + "]",
    ]
    expected = [[Document(**r) for r in json.loads(text)] for text in texts]
    results = [None, None]
    barrier = threading.Barrier(2)

    def work(k):
        instance = reader_class(Document)
        barrier.wait()
        results[k] = list(instance.parse_content(io.BytesIO(stored(texts[k]))))

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        threads = [threading.Thread(target=work, args=(k,)) for k in range(2)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(60)
    finally:
        sys.setswitchinterval(interval)
    assert results == expected


# --- memory -------------------------------------------------------------------------

MEMORY_PROBE = textwrap.dedent(
    """
    import resource, sys
    sys.path[:0] = {paths!r}
    import coder
    from reader_paths import GeneralPathCoder
    from tarvo_engine import Document

    cls = coder.Coder if sys.argv[2] == "fast" else GeneralPathCoder
    with open(sys.argv[1], "rb") as source:
        docs = cls(Document).parse_content(source)
        first = next(docs)
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        count = 1
        for last in docs:
            count += 1
        after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(count, last.get_display_data()["i"], before, after)
    """
)


@pytest.fixture(scope="module")
def big_stored_file(tmp_path_factory):
    """About 200 MB of records (1 KiB each) as a stored stream on disk."""
    path = tmp_path_factory.mktemp("memory") / "big.gz"
    count = 200 * 1024
    pad = "m" * 1000
    with gzip.open(path, "wb", compresslevel=1) as out:
        out.write(b"[")
        for first in range(0, count, 1024):
            batch = ",".join(json.dumps({"i": i, "pad": pad}) for i in range(first, min(first + 1024, count)))
            out.write(((first and "," or "") + batch).encode())
        out.write(b"]")
    return path, count


@pytest.mark.parametrize("path_name", ["fast", "general"])
def test_memory_stays_flat_over_a_200_mb_stream(big_stored_file, path_name):
    path, count = big_stored_file
    code = MEMORY_PROBE.format(paths=[os.path.dirname(os.path.abspath(__file__))])
    proc = subprocess.run(
        [sys.executable, "-c", code, str(path), path_name], capture_output=True, text=True, timeout=300
    )
    assert proc.returncode == 0, proc.stderr
    got_count, last_i, before, after = map(int, proc.stdout.split())
    assert (got_count, last_i) == (count, count - 1)
    assert after - before < 64 * 1024, f"peak memory grew by {(after - before) // 1024} MiB"


@pytest.mark.parametrize(
    "text, expected",
    [
        ("[1." + "0" * 70_000 + "1, 2]", [1.0, 2]),
        ("[2." + "5" * 140_000 + "e-3]", [0.0025555555555555557]),
        ('[{"a": 1},0.' + "0" * 100_000 + "7,{}]", [{"a": 1}, 0.0, {}]),
    ],
    ids=["float-longer-than-window", "float-with-exponent", "float-between-records"],
)
def test_numbers_longer_than_the_window_read_whole(reader_class, text, expected):
    # A number that reaches the end of the buffered text may go on in the next
    # piece: it is read whole, never split into several values.
    values = list(reader_class(Document).io_to_record(io.BytesIO(text.encode())))
    assert values == expected


def test_a_decoder_claiming_more_than_the_text_for_a_bare_value_ends():
    # The element is a bare value reported to end past the buffered text, but
    # the text itself shows where it ends: nothing is read again, no loop.
    class Claiming(json.JSONDecoder):
        def raw_decode(self, s, idx=0):
            return 1, len(s) + 5

    def read(base):
        reader = type("Reader", (base,), {"decoder": Claiming()})
        return list(reader(Document).io_to_record(io.BytesIO(b'[1,{"a": 2}]')))

    assert read(coder.Coder) == read(model_coder.Coder) == [1]


# --- nesting at the edge of the recursion budget -----------------------------------
#
# The interpreter's decoder spends one level of the C recursion budget per
# nested array or object. The native decoder decodes nesting itself only as deep
# as the interpreter's decoder would at the same point (and hands deeper nesting
# over), so at the edge of the budget every depth gives what the interpreter's
# decoder gives. The budget differs by version (the recursion limit up to 3.11, a
# budget of C levels fixed at build time from 3.12 on): the edge is found on the
# running host.


def _below_c_levels(levels, call):
    """Runs ``call`` below ``levels`` calls that each enter the evaluation loop
    from C, spending the C recursion budget on every version."""
    if levels == 0:
        return call()
    return operator.call(_below_c_levels, levels - 1, call)


def _deep_read(reader_class, levels, text):
    def read():
        return list(reader_class(Document).io_to_record(io.BytesIO(text.encode())))

    try:
        return _below_c_levels(levels, read)
    except RecursionError:
        return RecursionError
    except json.JSONDecodeError as exc:
        return str(exc)


def _levels_to_refusal(reader_class, text):
    """The fewest levels below which reading ``text`` ends in RecursionError."""
    low, high = 0, 1
    while _deep_read(reader_class, high, text) is not RecursionError:
        low, high = high, high * 2
    while high - low > 1:
        middle = (low + high) // 2
        if _deep_read(reader_class, middle, text) is RecursionError:
            high = middle
        else:
            low = middle
    return high


@pytest.fixture
def python_frames_unbounded():
    # From 3.12 on, Python frames have a budget of their own (the recursion
    # limit): lift it, so that the C budget is what runs out. Up to 3.11 the
    # recursion limit is the one budget, and stays as it is.
    limit = sys.getrecursionlimit()
    if sys.version_info >= (3, 12):
        sys.setrecursionlimit(100_000)
    yield
    sys.setrecursionlimit(limit)


NESTING_SHAPES = {
    "complete": lambda depth: "[" + "[" * depth + "]" * depth + "]",
    # After a long element, the end of a nested element not yet in the buffered
    # text tells that its decoding can only fail, unless it nests too deep.
    "longer-than-the-window": lambda depth: (
        '[{"big": "' + "x" * 100_000 + '"},' + "[" * depth + '"' + "y" * 100_000 + '"' + "]" * depth + "]"
    ),
    # The same, with the nested element broken where it nests deepest: the
    # decoder makes its error there.
    "broken-and-longer-than-the-window": lambda depth: (
        '[{"big": "' + "x" * 100_000 + '"},' + "[" * depth + "1 2" + " " * 100_000 + "]" * depth + "]"
    ),
    "objects-broken-and-longer-than-the-window": lambda depth: (
        '[{"big": "' + "x" * 100_000 + '"},' + '{"k": ' * depth + '"v" ' + " " * 100_000 + "}" * depth + "]"
    ),
}


@pytest.mark.parametrize("shape", NESTING_SHAPES)
def test_nesting_at_the_edge_of_the_recursion_budget(shape, python_frames_unbounded):
    make = NESTING_SHAPES[shape]
    edge = _levels_to_refusal(OwnDecoderCoder, make(100))
    seen = set()
    for levels in range(edge - 2, edge + 1):
        for depth in range(97, 104):
            text = make(depth)
            want = _deep_read(OwnDecoderCoder, levels, text)
            assert _deep_read(coder.Coder, levels, text) == want, (levels, depth)
            seen.add(want is RecursionError)
    assert seen == {True, False}  # both sides of the edge were read
