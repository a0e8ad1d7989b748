"""Writing documents into the stored stream: encode and append_content."""

import collections
import contextlib
import ctypes
import enum
import gc
import gzip
import inspect
import io
import itertools
import json
import math
import operator
import signal
import sys
import textwrap
import threading
import time
import types

import pytest
import tarvo_engine

import coder
import model_coder
from coder import Coder
from conftest import RecordingDoc
from streams import changed, without_stack_figure


class Raw(tarvo_engine.Document):
    """A document whose display data is any given object."""

    def __init__(self, display):
        self.display = display
        self._runtime = {}

    def get_display_data(self, show_hidden=False):
        return self.display


class Boom(Exception):
    pass


def closed_writer_error():
    """The error a closed gzip writer gives for a write."""
    writer = gzip.GzipFile(mode="wb", fileobj=io.BytesIO())
    writer.close()
    with pytest.raises(ValueError) as excinfo:
        writer.write(b"]")
    return excinfo.value


def finish(instance):
    """Closes a writer that encode left open, so its payload can be read."""
    instance.write_io.close()


# ---------------------------------------------------------------------------
# The stored stream


# display data of the documents, and the record texts they have to give
EXAMPLES = [
    pytest.param([{"a": 1}], ['{"a": 1}'], id="one"),
    pytest.param([{"a": 1}, {"b": 2}], ['{"a": 1}', '{"b": 2}'], id="two"),
    pytest.param([{"a": 1}, {"b": "x"}], ['{"a": 1}', '{"b": "x"}'], id="two-str"),
    pytest.param([{"n": "é"}], ['{"n": "é"}'], id="latin"),
    pytest.param([{"e": "😀", "z": "中文"}], ['{"e": "😀", "z": "中文"}'], id="astral"),
    pytest.param([{}], ["{}"], id="empty-record"),
    pytest.param([{"z": 1, "a": 2, "m": 3}], ['{"z": 1, "a": 2, "m": 3}'], id="key-order"),
    pytest.param([{"k": [1, {"x": None, "y": True}], "f": 1.5, "s": False}],
                 ['{"k": [1, {"x": null, "y": true}], "f": 1.5, "s": false}'], id="nested"),
    pytest.param([{"n": math.nan, "i": math.inf, "m": -math.inf}],
                 ['{"n": NaN, "i": Infinity, "m": -Infinity}'], id="non-finite"),
    pytest.param([{"q": 'a"b\\c\n\r\t\x01\x7f\u2028'}],
                 ['{"q": "a\\"b\\\\c\\n\\r\\t\\u0001\x7f\u2028"}'], id="escapes"),
    pytest.param([{"line\nkey": "é\u00a0"}], ['{"line\\nkey": "é\u00a0"}'], id="key-escape"),
    pytest.param([{1: "int key", "2": [None]}], ['{"1": "int key", "2": [null]}'],
                 id="int-key"),
    pytest.param([[1, 2], "x", None, 3], ["[1, 2]", '"x"', "null", "3"], id="not-dicts"),
    pytest.param([{"big": "é" * 70000}, {"a": 1}], ['{"big": "' + "é" * 70000 + '"}', '{"a": 1}'],
                 id="large"),
    pytest.param([{"a": 1}] * 3, ['{"a": 1}'] * 3, id="repeated"),
]


@pytest.mark.parametrize("displays, records", EXAMPLES)
def test_encode_writes_the_records(displays, records, decompressed):
    text = "[" + ",".join(records) + "]"
    f = io.BytesIO()
    result = Coder(Raw).encode([Raw(d) for d in displays], f)
    assert decompressed(f) == text.encode("utf-8")
    assert result == len(text)
    assert type(result) is int


@pytest.mark.parametrize("displays, records", EXAMPLES)
def test_append_content_sizes(displays, records, decompressed):
    instance = Coder(Raw)
    f = io.BytesIO()
    sizes = [instance.append_content(Raw(d), f) for d in displays]
    assert sizes == [len(r) + 1 for r in records]
    assert all(type(size) is int for size in sizes)
    assert instance.encode([], io.BytesIO()) == 1
    assert decompressed(f) == ("[" + ",".join(records) + "]").encode("utf-8")


@pytest.mark.parametrize(
    "display, appended, total, payload",
    [
        ({"a": 1}, 9, 10, b'[{"a": 1}]'),
        ({"n": "é"}, 11, 12, b'[{"n": "\xc3\xa9"}]'),
        ({"e": "😀"}, 11, 12, b'[{"e": "\xf0\x9f\x98\x80"}]'),
    ],
)
def test_sizes_count_characters_not_bytes(Doc, decompressed, display, appended, total, payload):
    f = io.BytesIO()
    assert Coder(Doc).encode([Doc(**display)], f) == total
    assert decompressed(f) == payload
    instance = Coder(Doc)
    assert instance.append_content(Doc(**display), io.BytesIO()) == appended
    finish(instance)


def test_hidden_display_data_is_written(Doc, decompressed):
    f = io.BytesIO()
    Coder(Doc).encode([Doc(_hidden=1, shown=2)], f)
    assert json.loads(decompressed(f)) == [{"_hidden": 1, "shown": 2}]


def test_stream_reads_back_with_standard_tools(Doc):
    docs = [Doc(a=1, _b=[1, 2]), None, Doc(text="é\n😀", n=None), Doc(), Doc(deep={"x": [{}]})]
    f = io.BytesIO()
    Coder(Doc).encode(docs, f)
    assert json.loads(gzip.decompress(f.getvalue()).decode("utf-8")) == [
        d.get_display_data(show_hidden=True) for d in docs if d
    ]


def _reference_member(pieces, file_obj):
    writer = gzip.GzipFile(mode="wb", fileobj=file_obj)
    for piece in pieces:
        writer.write(piece)
    writer.close()


@pytest.mark.parametrize("named", [False, True], ids=["BytesIO", "named-file"])
def test_stream_is_one_default_gzip_member(Doc, tmp_path, named):
    docs = [Doc(a=1), Doc(b="é" * 3000)]
    pieces = [b'[{"a": 1}', (',{"b": "' + "é" * 3000 + '"}').encode(), b"]"]
    if named:
        (tmp_path / "ours").mkdir()
        (tmp_path / "reference").mkdir()
        with open(tmp_path / "ours" / "stream.bin", "wb") as f:
            Coder(Doc).encode(docs, f)
        with open(tmp_path / "reference" / "stream.bin", "wb") as f:
            _reference_member(pieces, f)
        ours = (tmp_path / "ours" / "stream.bin").read_bytes()
        reference = (tmp_path / "reference" / "stream.bin").read_bytes()
        assert b"stream.bin\x00" in ours[:40]
    else:
        f, g = io.BytesIO(), io.BytesIO()
        Coder(Doc).encode(docs, f)
        _reference_member(pieces, g)
        ours, reference = f.getvalue(), g.getvalue()
    # Everything but the time stamp (bytes 4 to 7) matches the gzip module's
    # defaults, and the member ends the output.
    assert ours[:4] + ours[8:] == reference[:4] + reference[8:]
    stamp = int.from_bytes(ours[4:8], "little")
    assert abs(stamp - time.time()) < 600


def test_member_starts_at_position_and_file_stays_open(Doc):
    f = io.BytesIO()
    f.write(b"HEAD")
    assert Coder(Doc).encode([Doc(a=1)], f) == 10
    assert not f.closed
    f.write(b"TAIL")
    data = f.getvalue()
    assert data[:4] == b"HEAD" and data[-4:] == b"TAIL"
    assert gzip.decompress(data[4:-4]) == b'[{"a": 1}]'
    f.close()


class WriteOnly:
    """A file-like object with nothing but ``write``; logs what is looked up."""

    def __init__(self):
        self.chunks = []
        self.looked_up = []

    def __getattribute__(self, name):
        if name not in ("chunks", "looked_up", "__class__", "__dict__"):
            object.__getattribute__(self, "looked_up").append(name)
        return object.__getattribute__(self, name)

    def write(self, data):
        self.chunks.append(bytes(data))
        return len(data)


def test_only_write_is_needed_and_nothing_is_closed(Doc):
    sink = WriteOnly()
    assert Coder(Doc).encode([Doc(a=1), Doc(b=2)], sink) == 19
    assert gzip.decompress(b"".join(sink.chunks)) == b'[{"a": 1},{"b": 2}]'
    assert "write" in sink.looked_up
    assert not {"close", "flush", "seek", "tell", "truncate"} & set(sink.looked_up)


# ---------------------------------------------------------------------------
# Which elements are written, and in what order things happen


@pytest.mark.parametrize(
    "doc_list",
    [
        pytest.param(lambda: [], id="empty-list"),
        pytest.param(lambda: (), id="empty-tuple"),
        pytest.param(lambda: [None], id="one-None"),
        pytest.param(lambda: [None, None, None], id="Nones"),
        pytest.param(lambda: iter([None, 0, "", False, [], {}]), id="false-values"),
        pytest.param(lambda: (None for _ in range(3)), id="generator"),
        pytest.param(lambda: {}, id="empty-dict"),
        pytest.param(lambda: "", id="empty-string"),
    ],
)
def test_nothing_to_write_writes_zero_bytes(doc_list):
    instance = Coder(None)
    sink = WriteOnly()
    result = instance.encode(doc_list(), sink)
    assert result == 0 and type(result) is int
    assert sink.chunks == [] and sink.looked_up == []
    assert instance.write_io is None


def test_false_elements_are_skipped_in_order(recording_doc, log, decompressed):
    d1, d2 = recording_doc("d1", a=1), recording_doc("d2", b=2)
    f = io.BytesIO()
    assert Coder(None).encode([None, d1, None, d2], f) == 19
    assert decompressed(f) == b'[{"a": 1},{"b": 2}]'
    assert [entry[:2] for entry in log] == [
        ("d1", "bool"), ("d2", "bool"),
        ("d1", "_runtime"), ("d1", "get_display_data"),
        ("d2", "_runtime"), ("d2", "get_display_data"),
    ]


def test_generator_is_consumed_before_any_document_is_written(recording_doc, log, decompressed):
    d1, d2 = recording_doc("d1", a=1), recording_doc("d2", b=2)

    def documents():
        for i, doc in enumerate([d1, None, d2]):
            log.append(("gen", i))
            yield doc
        log.append(("gen", "end"))

    f = io.BytesIO()
    assert Coder(None).encode(documents(), f) == 19
    assert decompressed(f) == b'[{"a": 1},{"b": 2}]'
    assert [entry[:2] for entry in log] == [
        ("gen", 0), ("d1", "bool"), ("gen", 1), ("gen", 2), ("d2", "bool"), ("gen", "end"),
        ("d1", "_runtime"), ("d1", "get_display_data"),
        ("d2", "_runtime"), ("d2", "get_display_data"),
    ]


def test_runtime_is_replaced_by_a_new_empty_dict(recording_doc, log):
    d1, d2 = recording_doc("d1", a=1), recording_doc("d2", b=2)
    old = {"kept": True}
    object.__setattr__(d1, "_runtime", old)
    Coder(None).encode([d1, d2, d1], io.BytesIO())
    assigned = [entry[2] for entry in log if entry[1] == "_runtime"]
    calls = [entry for entry in log if entry[1] == "get_display_data"]
    assert old == {"kept": True}
    assert len(assigned) == 3
    assert all(type(value) is dict and value == {} for value in assigned)
    assert len({id(value) for value in assigned}) == 3
    assert all(value is not old for value in assigned)
    # Each document is asked for its display data right after its assignment,
    # with show_hidden=True given by keyword and nothing else.
    for value, call in zip(assigned, calls):
        assert call[2] == () and call[3] == {"show_hidden": True}
        assert call[3]["show_hidden"] is True
        assert call[4] is value
    assert d1._runtime is assigned[2] and d2._runtime is assigned[1]


def test_incremental_stream_goes_to_the_first_file(Doc, decompressed):
    instance = Coder(Doc)
    f, g, h = io.BytesIO(), io.BytesIO(), io.BytesIO()
    assert instance.append_content(Doc(a=1), f) == 9
    writer = instance.write_io
    assert type(writer) is gzip.GzipFile and writer.fileobj is f
    assert instance.append_content(Doc(b=2), g) == 9
    assert instance.write_io is writer
    assert instance.encode([], h) == 1
    assert decompressed(f) == b'[{"a": 1},{"b": 2}]'
    assert g.getvalue() == b"" and h.getvalue() == b""
    # The closed writer stays on the instance; the caller's file stays open.
    assert instance.write_io is writer and writer.closed
    assert not f.closed


def test_incremental_then_encode_with_documents(Doc, decompressed):
    instance = Coder(Doc)
    f, g = io.BytesIO(), io.BytesIO()
    instance.append_content(Doc(a=1), f)
    assert instance.encode([Doc(b=2), None, Doc(c=3)], g) == 19
    assert decompressed(f) == b'[{"a": 1},{"b": 2},{"c": 3}]'
    assert g.getvalue() == b""


@pytest.mark.parametrize(
    "second",
    [
        pytest.param(lambda c, d, g: c.encode([d], g), id="encode-document"),
        pytest.param(lambda c, d, g: c.encode([None], g), id="encode-nothing"),
        pytest.param(lambda c, d, g: c.append_content(d, g), id="append_content"),
    ],
)
def test_used_instance_refuses_a_second_stream(recording_doc, log, second):
    instance = Coder(None)
    f = io.BytesIO()
    instance.encode([recording_doc("d1", a=1)], f)
    written = f.getvalue()
    log.clear()
    d2 = recording_doc("d2", b=2)
    g = io.BytesIO()
    with pytest.raises(ValueError) as excinfo:
        second(instance, d2, g)
    expected = closed_writer_error()
    assert type(excinfo.value) is type(expected)
    assert excinfo.value.args == expected.args
    assert g.getvalue() == b""
    assert f.getvalue() == written
    if log:
        # The document met before the refused write was still prepared.
        assert [entry[:2] for entry in log if entry[1] != "bool"] == [
            ("d2", "_runtime"), ("d2", "get_display_data")]
        assert d2._runtime == {} and d2._runtime is log[-1][4]


# ---------------------------------------------------------------------------
# Failures


def test_doc_list_not_iterable():
    with pytest.raises(TypeError) as expected:
        iter(5)
    instance = Coder(None)
    with pytest.raises(TypeError) as excinfo:
        instance.encode(5, io.BytesIO())
    assert str(excinfo.value) == str(expected.value)
    assert instance.write_io is None


class RaisingTruth:
    def __init__(self, exc):
        self.exc = exc

    def __bool__(self):
        raise self.exc


@pytest.mark.parametrize("where", ["iteration", "truth"])
def test_collecting_failure_writes_nothing(recording_doc, log, where):
    exc = Boom(where)
    d1 = recording_doc("d1", a=1)

    def documents():
        yield d1
        if where == "iteration":
            raise exc
        yield RaisingTruth(exc)
        yield recording_doc("d3", c=3)

    instance = Coder(None)
    sink = WriteOnly()
    with pytest.raises(Boom) as excinfo:
        instance.encode(documents(), sink)
    assert excinfo.value is exc
    assert log == [("d1", "bool")]
    assert sink.chunks == [] and sink.looked_up == []
    assert instance.write_io is None


class NoRuntime(tarvo_engine.Document):
    __slots__ = ()

    def __init__(self):
        pass

    def __setattr__(self, name, value):
        raise Boom("no " + name)


class RaisingDisplay(tarvo_engine.Document):
    def get_display_data(self, show_hidden=False):
        raise Boom("display")


class Bare:
    """True and accepts ``_runtime``, but has no display data."""


class FailingFile(io.BytesIO):
    """Raises from ``write`` once armed."""

    armed = False

    def write(self, data):
        if self.armed:
            raise Boom("write")
        return super().write(data)


class ArmingDoc(tarvo_engine.Document):
    """Arms the file when asked for its display data."""

    def __init__(self, target, **display):
        super().__init__(**display)
        self.target = target

    def get_display_data(self, show_hidden=False):
        self.target.armed = True
        return super().get_display_data(show_hidden)


def _reference_error(call):
    try:
        call()
    except Exception as exc:
        return exc
    raise AssertionError("reference call did not fail")


def _same_error(got, expected):
    assert type(got) is type(expected)
    assert got.args == expected.args


# The failing element (made for the file it is written to), the exception it
# has to give when its record would follow the separator ``sep``, and whether,
# as the first element, it fails after the writer has been stored.
BAD_ELEMENTS = [
    pytest.param(lambda f: RaisingDisplay(), lambda sep: Boom("display"), False,
                 id="get_display_data"),
    pytest.param(lambda f: NoRuntime(), lambda sep: Boom("no _runtime"), False,
                 id="runtime-assignment"),
    pytest.param(lambda f: 5, lambda sep: _reference_error(lambda: setattr(5, "_runtime", {})),
                 False, id="not-a-document"),
    pytest.param(lambda f: Bare(), lambda sep: _reference_error(lambda: Bare().get_display_data),
                 False, id="no-get_display_data"),
    pytest.param(lambda f: Raw({"s": {1, 2}}),
                 lambda sep: _reference_error(lambda: json.dumps({"s": {1, 2}},
                                                                 ensure_ascii=False)),
                 False, id="unserialisable"),
    pytest.param(lambda f: Raw({"s": "x\ud800y"}),
                 lambda sep: _reference_error(lambda: (sep + '{"s": "x\ud800y"}').encode()),
                 True, id="lone-surrogate"),
    # As the first element, the writer's own header write fails: no writer.
    pytest.param(lambda f: ArmingDoc(f, b=2), lambda sep: Boom("write"), False, id="write"),
]


def _encode_with_a_bad_second(coder_class, bad):
    """Encodes [d1, bad, d3] into a file whose writes fail once armed; returns the
    error, what the documents saw, the writer's state and the stored bytes after
    closing what encode left open (header time stamp blanked)."""
    log = []
    f = FailingFile()
    d1, d3 = RecordingDoc(log, "d1", a=1), RecordingDoc(log, "d3", c=3)
    instance = coder_class(None)
    with pytest.raises(Exception) as excinfo:
        instance.encode([d1, bad(f), d3], f)
    writer = instance.write_io
    state = (type(writer), writer.closed)
    armed, f.armed = f.armed, False
    if not writer.closed:
        finish(instance)
    stored = f.getvalue()
    return excinfo.value, armed, [entry[:2] for entry in log], state, stored[:4] + stored[8:]


@pytest.mark.parametrize("bad, error, stores_writer", BAD_ELEMENTS)
def test_failure_after_the_first_record(bad, error, stores_writer):
    got_error, *got = _encode_with_a_bad_second(Coder, bad)
    _same_error(got_error, error(","))
    # Which documents were prepared before the failure, and whether the writer
    # is still open, depend on when the host's gzip writer writes through (at
    # once up to 3.11; from its buffer later on): the model on this host shows it.
    model_error, *want = _encode_with_a_bad_second(model_coder.Coder, bad)
    _same_error(model_error, error(","))
    assert got == want
    armed, log, writer_state, _ = got
    if not armed:
        # The element itself failed: d3 was collected but never prepared, and
        # the writer is still open.
        assert ("d3", "_runtime") not in log
        assert writer_state == (gzip.GzipFile, False)


@pytest.mark.parametrize("bad, error, stores_writer", BAD_ELEMENTS)
def test_failure_on_the_first_record(bad, error, stores_writer):
    f = FailingFile()
    instance = Coder(None)
    with pytest.raises(Exception) as excinfo:
        instance.encode([bad(f), Raw({"b": 2})], f)
    _same_error(excinfo.value, error("["))
    if stores_writer:
        # The writer is stored before its first write; nothing went through it.
        assert type(instance.write_io) is gzip.GzipFile
        finish(instance)
        assert gzip.decompress(f.getvalue()) == b""
    else:
        assert instance.write_io is None
        assert f.getvalue() == b""
    # A writer whose making failed in its first write is left to the collector,
    # which closes it: with the file still open and writable, so that the close
    # succeeds (3.13 reports a failing one through the unraisable hook).
    del excinfo
    f.armed = False
    gc.collect()


def test_writer_creation_failure_leaves_no_writer(monkeypatch, Doc):
    exc = Boom("no writer")

    def GzipFile(**kwargs):
        raise exc

    monkeypatch.setattr(coder, "gzip", types.SimpleNamespace(GzipFile=GzipFile))
    instance = Coder(Doc)
    with pytest.raises(Boom) as excinfo:
        instance.append_content(Doc(a=1), io.BytesIO())
    assert excinfo.value is exc
    assert instance.write_io is None


@pytest.mark.parametrize("failing", ["write", "close"])
def test_failure_while_closing_the_stream(monkeypatch, failing):
    events = []

    class Writer:
        def write(self, data):
            events.append(("write", data))
            if failing == "write" and data == b"]":
                raise Boom(failing)

        def close(self):
            events.append(("close",))
            raise Boom(failing)

    monkeypatch.setattr(coder, "gzip", types.SimpleNamespace(GzipFile=lambda **kw: Writer()))
    with pytest.raises(Boom, match=failing):
        Coder(None).encode([Raw({"a": 1})], io.BytesIO())
    expected = [("write", b'[{"a": 1}'), ("write", b"]")]
    if failing == "close":
        expected.append(("close",))
    assert events == expected


# ---------------------------------------------------------------------------
# Module names and instance fields are looked up when used


class FakeWriter:
    def __init__(self, events, truth=True):
        self.events = events
        self.truth = truth

    def __bool__(self):
        return self.truth

    def write(self, data):
        self.events.append(("write", data))
        return "ignored"

    def close(self):
        self.events.append(("close",))
        return "ignored"


@pytest.mark.parametrize("truth", [True, False])
def test_gzip_writer_comes_from_module_gzip(monkeypatch, truth):
    events = []

    def GzipFile(*args, **kwargs):
        events.append(("GzipFile", args, kwargs))
        return FakeWriter(events, truth)

    monkeypatch.setattr(coder, "gzip", types.SimpleNamespace(GzipFile=GzipFile))
    instance = Coder(None)
    f, g = io.BytesIO(), io.BytesIO()
    assert instance.append_content(Raw({"a": 1}), f) == 9
    result = instance.encode([Raw({"b": 2})], g)
    # The writer is compared with None when appending but tested for truth
    # when closing: a false writer gets no "]" and is not closed.
    assert result == (10 if truth else 9)
    assert events == [
        ("GzipFile", (), {"mode": "wb", "fileobj": f}),
        ("write", b'[{"a": 1}'),
        ("write", b',{"b": 2}'),
    ] + ([("write", b"]"), ("close",)] if truth else [])
    assert events[0][2]["fileobj"] is f
    assert f.getvalue() == b"" and g.getvalue() == b""


def test_json_dumps_comes_from_module_json_at_each_call(monkeypatch):
    calls = []

    def namespace(tag):
        def dumps(*args, **kwargs):
            calls.append((tag, args, kwargs))
            return tag + str(len(calls))
        return types.SimpleNamespace(dumps=dumps)

    second = namespace("second")

    class Rebinding(Raw):
        def get_display_data(self, show_hidden=False):
            # dumps was looked up before this call: this document still uses
            # the first one, the next document the second.
            monkeypatch.setattr(coder, "json", second)
            return self.display

    monkeypatch.setattr(coder, "json", namespace("first"))
    display1, display2 = {"a": 1}, ["x"]
    f = io.BytesIO()
    assert Coder(None).encode([Rebinding(display1), Raw(display2)], f) == 16
    assert gzip.decompress(f.getvalue()) == b"[first1,second2]"
    assert calls == [("first", (display1,), {"ensure_ascii": False}),
                     ("second", (display2,), {"ensure_ascii": False})]
    assert calls[0][1][0] is display1 and calls[1][1][0] is display2


@pytest.mark.parametrize("name", ["json", "gzip"])
def test_deleted_module_name_falls_back_to_builtins(run_python, name):
    proc = run_python(
        textwrap.dedent(
            f"""
            import builtins, gzip, io, json, types
            import coder
            from tarvo_engine import Document
            doc = Document(a=1)
            old = doc._runtime
            del coder.{name}
            try:
                coder.Coder(None).encode([doc], io.BytesIO())
            except NameError as exc:
                print(repr(exc), doc._runtime is not old)
            builtins.{name} = {name}
            f = io.BytesIO()
            print(coder.Coder(None).encode([Document(b=2)], f), gzip.decompress(f.getvalue()))
            del builtins.{name}
            coder.{name} = {name}
            print(coder.Coder(None).encode([Document(c=3)], io.BytesIO()))
            """
        )
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        f"NameError(\"name '{name}' is not defined\") True",
        """10 b'[{"b": 2}]'""",
        "10",
    ]


def test_lookup_order_of_one_append(monkeypatch):
    trace = []

    class TracedWriter:
        def __getattribute__(self, name):
            trace.append(("writer." + name,))
            return object.__getattribute__(self, name)

        def write(self, data):
            trace.append(("write", data))

        def close(self):
            trace.append(("close",))

    class TracedNamespace:
        def __init__(self, **members):
            self.members = members

        def __getattr__(self, name):
            trace.append(("lookup", name))
            return self.members[name]

    def dumps(obj, **kwargs):
        trace.append(("dumps", obj, kwargs))
        return obj["text"]

    def GzipFile(**kwargs):
        trace.append(("GzipFile",))
        return TracedWriter()

    class TracedDoc(tarvo_engine.Document):
        def __getattribute__(self, name):
            if name == "get_display_data":
                trace.append(("lookup", name))
            return object.__getattribute__(self, name)

        def __setattr__(self, name, value):
            trace.append(("doc." + name,))
            object.__setattr__(self, name, value)

        def get_display_data(self, show_hidden=False):
            trace.append(("get_display_data",))
            return dict(self._display)

    class TracedCoder(Coder):
        def __getattribute__(self, name):
            if name == "write_io":
                trace.append(("get", name))
            return object.__getattribute__(self, name)

        def __setattr__(self, name, value):
            trace.append(("set", name))
            object.__setattr__(self, name, value)

    monkeypatch.setattr(coder, "json", TracedNamespace(dumps=dumps))
    monkeypatch.setattr(coder, "gzip", TracedNamespace(GzipFile=GzipFile))
    instance = TracedCoder(None)
    first, second, third = (TracedDoc(text=t) for t in ["A", "B", "\ud800"])
    trace.clear()

    def prepared(doc):
        return [
            ("doc._runtime",),
            ("lookup", "dumps"),
            ("lookup", "get_display_data"),
            ("get_display_data",),
            ("dumps", {"text": doc._display["text"]}, {"ensure_ascii": False}),
        ]

    assert instance.append_content(first, None) == 2
    assert trace == prepared(first) + [
        ("get", "write_io"),
        ("lookup", "GzipFile"),
        ("GzipFile",),
        ("set", "write_io"),
        ("get", "write_io"),
        ("writer.write",),
        ("write", b"[A"),
    ]
    trace.clear()
    assert instance.append_content(second, None) == 2
    assert trace == prepared(second) + [
        ("get", "write_io"),
        ("get", "write_io"),
        ("writer.write",),
        ("write", b",B"),
    ]
    trace.clear()
    # ``write`` is looked up before the text is encoded.
    with pytest.raises(UnicodeEncodeError):
        instance.append_content(third, None)
    assert trace == prepared(third) + [
        ("get", "write_io"),
        ("get", "write_io"),
        ("writer.write",),
    ]
    trace.clear()
    assert instance.encode([], None) == 1
    assert trace == [
        ("get", "write_io"),
        ("get", "write_io"),
        ("writer.write",),
        ("write", b"]"),
        ("get", "write_io"),
        ("writer.close",),
        ("close",),
    ]


def test_write_io_is_read_through_the_instance(Doc, decompressed):
    chunks = []

    class Tap:
        def __init__(self, writer):
            self.writer = writer

        def write(self, data):
            chunks.append(data)
            return self.writer.write(data)

        def close(self):
            chunks.append("close")
            return self.writer.close()

    class Tapped(Coder):
        @property
        def write_io(self):
            return vars(self)["_writer"]

        @write_io.setter
        def write_io(self, value):
            vars(self)["_writer"] = value if value is None else Tap(value)

    f = io.BytesIO()
    assert Tapped(Doc).encode([Doc(a=1), Doc(b=2)], f) == 19
    assert chunks == [b'[{"a": 1}', b',{"b": 2}', b"]", "close"]
    assert decompressed(f) == b'[{"a": 1},{"b": 2}]'


def test_subclass_append_content_is_used(Doc, decompressed):
    calls = []

    class Sub(Coder):
        def append_content(self, *args, **kwargs):
            calls.append((args, kwargs))
            return super().append_content(*args, **kwargs) + 100

    a, b = Doc(a=1), Doc(b=2)
    f = io.BytesIO()
    assert Sub(Doc).encode([a, None, b], f) == 219
    assert calls == [((a, f), {}), ((b, f), {})]
    assert calls[0][0][0] is a and calls[0][0][1] is f
    assert decompressed(f) == b'[{"a": 1},{"b": 2}]'


def test_append_content_is_looked_up_for_every_element(Doc):
    seen = []

    class Sub(Coder):
        def append_content(self, doc, file_obj):
            seen.append(("class", doc))
            self.append_content = lambda doc, file_obj: seen.append(("instance", doc)) or 7
            return 5

    assert Sub(Doc).encode([1, 2, 3], io.BytesIO()) == 19
    assert seen == [("class", 1), ("instance", 2), ("instance", 3)]


@pytest.mark.parametrize("sizes", [[1.5, 2.5], [[1], [2]], ["a"]], ids=["float", "list", "str"])
def test_sizes_are_added_with_in_place_addition(sizes):
    returned = iter(sizes)

    class Sub(Coder):
        def append_content(self, doc, file_obj):
            return next(returned)

    def reference():
        total = 0
        for size in sizes:
            total += size
        return total

    # No writer was made, so no "]" is counted.
    try:
        expected = reference()
    except TypeError as exc:
        with pytest.raises(TypeError) as excinfo:
            Sub(None).encode([object() for _ in sizes], io.BytesIO())
        assert str(excinfo.value) == str(exc)
    else:
        result = Sub(None).encode([object() for _ in sizes], io.BytesIO())
        assert result == expected and type(result) is type(expected)


# ---------------------------------------------------------------------------
# Interrupts


class Plain:
    """A document whose truth test and ``_runtime`` assignment run no bytecode;
    its display data is a fixed dictionary."""

    get_display_data = staticmethod(lambda show_hidden: {"i": 0})


@contextlib.contextmanager
def keyboard_interrupt_after(delay):
    """A SIGALRM handler raises KeyboardInterrupt once, ``delay`` seconds in
    (``None``: the block starts the timer itself).

    The timer is cancelled and the old handler restored on leaving, so the
    interrupt cannot land outside the block."""
    armed = [True]

    def handler(signum, frame):
        if armed[0]:
            armed[0] = False
            raise KeyboardInterrupt

    old = signal.signal(signal.SIGALRM, handler)
    # Garbage left by earlier tests could be collected meanwhile, and an
    # interrupt raised in one of its finalizers (a gzip reader's close, say)
    # would be reported as unraisable instead of reaching the code under test.
    gc.collect()
    if delay is not None:
        signal.setitimer(signal.ITIMER_REAL, delay)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        armed[0] = False
        signal.signal(signal.SIGALRM, old)


N_LONG = 10 ** 8  # takes seconds without interruption


def test_signal_interrupts_collecting():
    # The elements are produced and tested by C code only: no bytecode runs,
    # so only the encoder's own checks can run the handler.
    elements = itertools.repeat(None, N_LONG)
    start = time.perf_counter()
    with pytest.raises(KeyboardInterrupt):
        with keyboard_interrupt_after(0.02):
            Coder(None).encode(elements, io.BytesIO())
    assert time.perf_counter() - start < 2
    assert operator.length_hint(elements) > 0


class StartsTimer:
    """The first document: asked for its display data, it starts the timer, so
    that the interrupt comes while appending however long collecting took."""

    def __init__(self, delay):
        self.delay = delay

    def get_display_data(self, show_hidden):
        signal.setitimer(signal.ITIMER_REAL, self.delay)
        return {"i": 0}


@pytest.mark.parametrize(
    "make_docs, while_appending",
    [
        # Documents built by a generator: the interrupt comes while collecting.
        pytest.param(lambda: (tarvo_engine.Document(i=i) for i in range(10 ** 6)), False,
                     id="generator"),
        # A ready list whose first document starts the timer when it is
        # appended: the interrupt comes while appending, even on a busy machine.
        pytest.param(lambda: [StartsTimer(0.05)] + [Plain()] * (2 * 10 ** 5), True, id="list"),
    ],
)
def test_signal_interrupts_a_long_encode(make_docs, while_appending):
    docs = make_docs()
    instance = Coder(None)
    start = time.perf_counter()
    with pytest.raises(KeyboardInterrupt):
        with keyboard_interrupt_after(None if while_appending else 0.05):
            instance.encode(docs, io.BytesIO())
    assert time.perf_counter() - start < 2
    writer = instance.write_io
    if while_appending:
        assert type(writer) is gzip.GzipFile and not writer.closed
    if writer is not None:
        writer.close()


_set_async_exc = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.c_ulong, ctypes.py_object)(
    ("PyThreadState_SetAsyncExc", ctypes.pythonapi))


class Stop(Exception):
    pass


def _absorb_late_stop(body):
    """Runs ``body``; a Stop that arrives only after it is swallowed, so that a
    failing run does not leak an asynchronous exception into other tests."""
    try:
        body()
        for _ in range(100):
            time.sleep(0)
    except Stop:
        pass


def test_asynchronous_exception_is_raised_while_collecting():
    # The exception is set by C code called from the iterator; the next
    # elements are None and a document whose truth test runs no bytecode, so
    # only the encoder's own checks can raise it before the document is
    # appended.
    doc = Plain()
    doc._runtime = old = {}
    f = io.BytesIO()
    setter = itertools.filterfalse(
        None, itertools.starmap(_set_async_exc, [(threading.get_ident(), Stop)]))
    elements = itertools.chain(setter, [None, None, doc])

    def body():
        try:
            Coder(None).encode(elements, f)
        except Stop:
            pass

    _absorb_late_stop(body)
    assert doc._runtime is old, "the document was appended before the exception"
    assert f.getvalue() == b""


N_PENDING = 40  # more than the turns between the encoder's hand-overs to other threads


def test_pending_calls_run_at_every_element_collected(pending_call):
    # Each truth test queues a call (in C); no bytecode runs until the encoder
    # is done collecting, so only its own checks can run the calls on time:
    # each one before the next element is tested.
    elements = None
    queue, ran = pending_call(lambda: operator.length_hint(elements), operator.not_)

    class Queues(types.SimpleNamespace):
        __bool__ = staticmethod(queue)

    elements = iter([Queues(get_display_data=dict) for _ in range(N_PENDING)])
    Coder(None).encode(elements, io.BytesIO())
    # The last call runs at the first document appended.
    assert ran == list(range(N_PENDING - 2, -1, -1)) + [0]


def test_pending_calls_run_at_every_element_appended(pending_call):
    # Each record's text queues a call (the C encoder calls the display data's
    # items, a C function here) and the writer is C code: each call must run
    # before the next document is turned into text.
    sink = io.BytesIO()
    queue, ran = pending_call(lambda: None if sink.closed else sink.tell() // len(b",{}"), range)

    class Display(dict):
        items = staticmethod(queue)

    instance = Coder(None)
    instance.write_io = sink
    docs = [types.SimpleNamespace(get_display_data=Display) for _ in range(N_PENDING)]
    assert instance.encode(docs, io.BytesIO()) == 3 * N_PENDING + 1
    # The last call runs when Python code runs again, after the writer closed.
    assert ran == list(range(1, N_PENDING)) + [None]


def test_other_threads_run_during_a_long_encode():
    # The helper thread waits for a lock that the encoder's iterator releases
    # (in C), then stops the encoding thread with an asynchronous exception.
    # It can only do so if the encoder lets it take the interpreter lock.
    lock = threading.Lock()
    lock.acquire()
    main = threading.get_ident()

    def helper():
        with lock:
            _set_async_exc(main, Stop)

    thread = threading.Thread(target=helper)
    thread.start()
    rest = itertools.repeat(None, N_LONG // 2)
    elements = itertools.chain(
        itertools.filterfalse(None, itertools.starmap(lock.release, [()])), rest)

    def body():
        try:
            Coder(None).encode(elements, io.BytesIO())
        except Stop:
            pass
        thread.join()

    start = time.perf_counter()
    _absorb_late_stop(body)
    thread.join()
    assert operator.length_hint(rest) > 0, (
        "the helper thread ran only after encode had gone through every element "
        f"({time.perf_counter() - start:.2f} s)")


# ---------------------------------------------------------------------------
# The shortcut past json.dumps
#
# While coder.json is the standard module, records are encoded without calling
# json.dumps; the text (or the failure) must be what json.dumps(display_data,
# ensure_ascii=False) gives, whatever has been changed inside the json package.


class IntWithRepr(int):
    def __repr__(self):
        return "IntWithRepr!"


class FloatWithRepr(float):
    def __repr__(self):
        return "FloatWithRepr!"


class StrWithRepr(str):
    def __repr__(self):
        return "StrWithRepr!"

    def __str__(self):
        return "StrWithRepr!"


class Color(enum.Enum):
    RED = 1


class Level(enum.IntEnum):
    HIGH = 3


class Share(float, enum.Enum):
    HALF = 0.5


class OwnItems(dict):
    def items(self):
        return [("own", "items")]


class ClaimsStr:
    """Claims to be a str through __class__, as a proxy does."""

    @property
    def __class__(self):
        return str


def circular():
    data = {"list": []}
    data["list"].append(data)
    return data


def nested_lists(depth):
    data = []
    for _ in range(depth):
        data = [data]
    return data


TRICKY_VALUES = {
    "mixed": {"z": 1, "a": [1.5, None, True], "é": "ü\n😀"},
    "1e16": 1e16,
    "negative-zero": -0.0,
    "smallest": 5e-324,
    "nan-inf": [math.nan, math.inf, -math.inf],
    "past-digit-limit": 10 ** 5000,
    "int-subclass": {"i": IntWithRepr(7)},
    "float-subclass": [FloatWithRepr(2.5)],
    "str-subclass": StrWithRepr("text"),
    "str-subclass-key": {StrWithRepr("k"): StrWithRepr("v")},
    "enum": [Color.RED],
    "int-enum": {"level": Level.HIGH, Level.HIGH: 1},
    "float-enum": Share.HALF,
    "dict-own-items": OwnItems(a=1),
    "ordered-dict": collections.OrderedDict([("b", 1), ("a", 2)]),
    "tuple": (1, (2, "three")),
    "keys": {1: "int", 2.5: "float", True: "bool", None: "none"},
    "bad-key": {(1, 2): "tuple"},
    "bytes": {"b": b"x"},
    "top-level-str": "plain é",
    "claims-str": ClaimsStr(),
    "circular": circular(),
    "too-deep": nested_lists(100_000),
}


def at_depth(depth, action):
    """action(), called from ``depth`` frames further down the stack."""
    return at_depth(depth - 1, action) if depth else action()


def record_outcome(value, through_json_dumps, depth=0):
    """The record text append_content writes for ``value`` (or its failure),
    through the shortcut or through a call of json.dumps."""
    instance = Coder(None)
    instance.write_io = sink = io.BytesIO()
    doc = Raw(value)
    saved = coder.json
    if through_json_dumps:
        coder.json = types.SimpleNamespace(dumps=json.dumps)
    try:
        at_depth(depth, lambda: instance.append_content(doc, None))
    except Exception as exc:
        return type(exc), without_stack_figure(str(exc))
    finally:
        coder.json = saved
    return sink.getvalue().decode()


STANDARD_DUMPS_CODE = json.dumps.__code__


def json_dumps_ran(action):
    """Whether the standard json.dumps body ran during ``action()``."""
    ran = []

    def profile(frame, event, arg):
        if event == "call" and frame.f_code is STANDARD_DUMPS_CODE:
            ran.append(True)

    sys.setprofile(profile)
    try:
        action()
    finally:
        sys.setprofile(None)
    return bool(ran)


@contextlib.contextmanager
def changed_item(mapping, key, value):
    """mapping[key] = value for the block, then the same object again."""
    saved = mapping[key]
    mapping[key] = value
    try:
        yield
    finally:
        mapping[key] = saved


@contextlib.contextmanager
def added(obj, name, value):
    """A name the object does not have, for the block."""
    setattr(obj, name, value)
    try:
        yield
    finally:
        delattr(obj, name)


def dumps_always_says(obj, *, skipkeys=False, ensure_ascii=True, check_circular=True,
                      allow_nan=True, cls=None, indent=None, separators=None, default=None,
                      sort_keys=False, **kw):
    return "replaced " + repr(obj)


def init_sorting_keys(self, *, skipkeys=False, ensure_ascii=True, check_circular=True,
                      allow_nan=True, sort_keys=False, indent=None, separators=None,
                      default=None):
    self.skipkeys = skipkeys
    self.ensure_ascii = ensure_ascii
    self.check_circular = check_circular
    self.allow_nan = allow_nan
    self.sort_keys = True
    self.indent = indent
    if default is not None:
        self.default = default


class Opaque:
    """Has no attributes at all."""

    def __getattribute__(self, name):
        raise AttributeError(name)


class SortingEncoder(json.JSONEncoder):
    def __init__(self, **kwargs):
        super().__init__(**{**kwargs, "sort_keys": True})


JSON_CHANGES = [
    # (id, the change, whether json.dumps then writes another text for a value of the table)
    ("sort_keys-dict-replaced",
     lambda: changed(json.dumps, "__kwdefaults__", {**json.dumps.__kwdefaults__, "sort_keys": True}),
     True),
    ("allow_nan-in-place", lambda: changed_item(json.dumps.__kwdefaults__, "allow_nan", False), True),
    ("indent-in-place", lambda: changed_item(json.dumps.__kwdefaults__, "indent", 1), True),
    ("default-in-place", lambda: changed_item(json.dumps.__kwdefaults__, "default", repr), True),
    ("separators-in-place",
     lambda: changed_item(json.dumps.__kwdefaults__, "separators", (";", "=")), True),
    ("dumps-defaults", lambda: changed(json.dumps, "__defaults__", (None,)), False),
    ("dumps-code", lambda: changed(json.dumps, "__code__", dumps_always_says.__code__), True),
    ("init-code",
     lambda: changed(json.JSONEncoder.__init__, "__code__", init_sorting_keys.__code__), True),
    ("init-kwdefaults",
     lambda: changed_item(json.JSONEncoder.__init__.__kwdefaults__, "sort_keys", True), False),
    ("item-separator", lambda: changed(json.JSONEncoder, "item_separator", ";"), True),
    ("key-separator", lambda: changed(json.JSONEncoder, "key_separator", "="), True),
    ("encoder-default", lambda: changed(json.JSONEncoder, "default", lambda self, o: repr(o)), True),
    ("encoder-encode",
     lambda: changed(json.JSONEncoder, "encode", lambda self, o: "encode " + repr(o)), True),
    ("encoder-iterencode",
     lambda: changed(json.JSONEncoder, "iterencode", lambda self, o, _one_shot=False: ["it"]), True),
    ("instance-attribute-property",
     lambda: added(json.JSONEncoder, "sort_keys", property(lambda self: True, lambda self, v: None)),
     True),
    ("json-encoder-class", lambda: changed(json, "JSONEncoder", SortingEncoder), True),
    ("c-make-encoder", lambda: changed(json.encoder, "c_make_encoder", None), True),
    ("encode-basestring",
     lambda: changed(json.encoder, "encode_basestring", lambda s: '"' + s.upper() + '"'), True),
    ("infinity", lambda: changed(json.encoder, "INFINITY", "inf"), True),
    ("module-shadows-isinstance", lambda: added(json.encoder, "isinstance", lambda o, c: False),
     True),
    ("module-shadows-float", lambda: added(json.encoder, "float", Opaque()), True),
]


def assert_same_as_json_dumps():
    for name, value in TRICKY_VALUES.items():
        assert record_outcome(value, False) == record_outcome(value, True), name


def test_shortcut_writes_what_json_dumps_writes():
    # The shortcut is taken here, so the comparison is not json.dumps against itself.
    assert not json_dumps_ran(lambda: record_outcome({"a": 1}, False))
    assert_same_as_json_dumps()


@pytest.mark.parametrize("change, visible", [row[1:] for row in JSON_CHANGES],
                         ids=[row[0] for row in JSON_CHANGES])
def test_shortcut_follows_changes_inside_the_json_package(change, visible):
    standard = {name: record_outcome(value, True) for name, value in TRICKY_VALUES.items()}
    with change():
        assert_same_as_json_dumps()
        if visible:
            assert any(record_outcome(value, True) != standard[name]
                       for name, value in TRICKY_VALUES.items())
    # Undone, the change leaves the shortcut as it was.
    assert not json_dumps_ran(lambda: record_outcome({"a": 1}, False))
    assert record_outcome(TRICKY_VALUES["mixed"], False) == standard["mixed"]


def test_shortcut_is_taken_again_after_equal_defaults_are_put_back():
    kwdefaults = json.dumps.__kwdefaults__
    with changed(json.dumps, "__kwdefaults__", dict(kwdefaults)):
        assert not json_dumps_ran(lambda: record_outcome({"a": 1}, False))
    with changed_item(kwdefaults, "sort_keys", True):
        assert json_dumps_ran(lambda: record_outcome({"a": 1}, False))
    assert not json_dumps_ran(lambda: record_outcome({"a": 1}, False))


def test_nesting_fails_where_json_dumps_fails():
    # Data nested close to the recursion limit, encoded from stacks of all
    # depths close to it: json.dumps's own frames count against the limit too.
    room = sys.getrecursionlimit() - len(inspect.stack(0))
    for data_depth in (room - 40, room - 20):
        data = nested_lists(data_depth)
        for depth in range(max(room - data_depth - 40, 0), room - 5):
            assert (record_outcome(data, False, depth) ==
                    record_outcome(data, True, depth)), (data_depth, depth)
    # Small data from right at the limit: json.dumps's own Python frames are
    # what runs out there.
    for depth in range(room - 12, room):
        assert record_outcome([1], False, depth) == record_outcome([1], True, depth), depth


@pytest.mark.parametrize("Coder", [coder.Coder, model_coder.Coder], ids=["native", "model"])
def test_encode_on_an_object_that_is_not_a_coder(Coder):
    """The methods run on any object: a `self` without checkpoint_every writes
    without checkpoints, as the default None does."""

    class Plain:
        write_io = None
        append_content = Coder.append_content

    plain = Plain()
    docs = [tarvo_engine.Document(title="a", pages=1), tarvo_engine.Document(title="b", pages=2)]
    stored = io.BytesIO()
    written = Coder.encode(plain, docs, stored)
    text = gzip.decompress(stored.getvalue()).decode()
    assert written == len(text)
    assert json.loads(text) == [d.get_display_data(show_hidden=True) for d in docs]
    assert not hasattr(plain, "checkpoints")
