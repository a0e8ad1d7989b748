"""Damaged stored streams: every record that is intact before the damage
reaches the caller, a damaged element is settled within its window, and what
goes wrong while a failure is handled keeps that failure as its context.

The expected counts are not taken from the model: ``streams.received_text``
runs a block reader over the gzip reader until the input fails, which is all
the text a record parser can ever be handed, and ``complete_records`` counts
the records whose text ends in it.  Every case runs over the four reader paths and
over the model.
"""

import gc
import gzip
import http.client
import io
import json
import lzma
import types
import weakref
import zlib

import pytest

import coder
import model_coder
from reader_paths import READER_CLASSES_AND_MODEL, GeneralPathCoder, PlainDecoder
from streams import CountingFile, complete_records, received_text, stored, with_trailer_field
from tarvo_engine import Document

@pytest.fixture(params=READER_CLASSES_AND_MODEL)
def reader_class(request):
    """The four reader paths and the model."""
    return request.param


def payload_of(records):
    return "[" + ",".join(json.dumps(r, ensure_ascii=False) for r in records) + "]"


# About 460 000 characters: many windows and many reads of the gzip reader.
RECORDS = [{"id": i, "title": f"record number {i}", "tags": ["a", "é"], "ok": True} for i in range(6000)]
PAYLOAD = payload_of(RECORDS)
STORED = stored(PAYLOAD)
# Every seventh record has a bad member value, which is repaired to null.
DAMAGED_PAYLOAD = "[" + ",".join(
    json.dumps(r, ensure_ascii=False) if r["id"] % 7 else '{"id": %d, "bad": oops, "z": 1}' % r["id"]
    for r in RECORDS
) + "]"


class FailingRead(io.BytesIO):
    """Reads normally until ``fail_at`` bytes have been handed out, then
    raises ``failure`` (the same object every time)."""

    def __init__(self, data, fail_at, failure):
        super().__init__(data)
        self.fail_at = fail_at
        self.failure = failure

    def read(self, size=-1):
        if self.tell() >= self.fail_at:
            raise self.failure
        return super().read(size)


def read_documents(reader_class, file_obj):
    """Reads documents until the end or a failure: (display data, failure, instance)."""
    instance = reader_class(Document)
    produced = []
    try:
        for document in instance.parse_content(file_obj):
            produced.append(document.get_display_data(show_hidden=True))
    except Exception as exc:  # noqa: BLE001 - compared below
        return produced, exc, instance
    return produced, None, instance


def bad_byte_near_end():
    data = bytearray(PAYLOAD.encode())
    data[-40] = 0xFF
    return stored(bytes(data))


# --- input failures are held until more text is needed -------------------------------

INPUT_FAILURES = {
    "cut-at-three-quarters": (lambda: STORED[: len(STORED) * 3 // 4], EOFError),
    "cut-in-the-trailer": (lambda: STORED[:-3], EOFError),
    "bad-checksum": (lambda: with_trailer_field(STORED, -8, zlib.crc32(PAYLOAD.encode()) ^ 1),
                     gzip.BadGzipFile),
    "bad-length": (lambda: with_trailer_field(STORED, -4, 12345), gzip.BadGzipFile),
    "bad-byte-near-the-end": (bad_byte_near_end, UnicodeDecodeError),
    "cut-inside-a-character": (lambda: stored(PAYLOAD.encode()[:-2] + "😀".encode()[:3]),
                               UnicodeDecodeError),
    "garbage-after-the-member": (lambda: STORED + b"junk", gzip.BadGzipFile),
}


@pytest.mark.parametrize("name", INPUT_FAILURES)
def test_every_record_received_before_an_input_failure_is_produced(reader_class, name):
    make, failure_class = INPUT_FAILURES[name]
    text, failure = received_text(io.BytesIO(make()))
    assert type(failure) is failure_class
    produced, exc, instance = read_documents(reader_class, io.BytesIO(make()))
    assert type(exc) is failure_class and str(exc) == str(failure)
    assert produced == RECORDS[: complete_records(text)]
    assert instance.error_log == []


# Whatever Exception the input raises is an input failure: an HTTP body cut
# short, a decompressor's own error, a caller's reader complaining.
READ_FAILURES = [
    OSError("device went away"),
    http.client.IncompleteRead(b"partial", 4096),
    lzma.LZMAError("Corrupt input data"),
    ValueError("the reader's own complaint"),
    LookupError("no such block"),
]


@pytest.mark.parametrize("failure", READ_FAILURES, ids=lambda failure: type(failure).__name__)
def test_a_failing_read_is_raised_as_the_same_object_after_the_records_before_it(
        reader_class, failure):
    args = failure.args
    file_obj = FailingRead(STORED, len(STORED) // 2, failure)
    text, _ = received_text(FailingRead(STORED, len(STORED) // 2, failure))
    produced, exc, _ = read_documents(reader_class, file_obj)
    assert exc is failure
    assert exc.args == args and exc.__context__ is None
    assert produced == RECORDS[: complete_records(text)]


def test_a_corrupt_lzma_stream_keeps_the_records_before_the_damage(reader_class):
    data = bytearray(lzma.compress(PAYLOAD.encode()))
    data[len(data) * 3 // 4] ^= 0xFF
    received = b""
    reader = lzma.LZMAFile(io.BytesIO(bytes(data)))
    with pytest.raises(lzma.LZMAError):
        while block := reader.read(4096):
            received += block
    text = received[1:].decode(errors="ignore")
    instance = reader_class(Document)
    produced = []
    with pytest.raises(lzma.LZMAError):
        for record in instance.io_to_record(lzma.LZMAFile(io.BytesIO(bytes(data)))):
            produced.append(record)
    assert produced == RECORDS[: complete_records(text)] and len(produced) > 1000


@pytest.mark.parametrize("failure", [KeyboardInterrupt(), MemoryError("no memory"), SystemExit(3)],
                         ids=type)
def test_failures_that_are_not_input_failures_are_raised_at_once(reader_class, failure):
    file_obj = FailingRead(STORED, len(STORED) // 2, failure)
    text, _ = received_text(FailingRead(STORED, len(STORED) // 2, OSError()))
    instance = reader_class(Document)
    produced = []
    with pytest.raises(BaseException) as excinfo:
        for document in instance.parse_content(file_obj):
            produced.append(document)
    assert excinfo.value is failure
    # The window still held complete records: they were not produced.
    assert len(produced) < complete_records(text)


def test_bad_values_in_the_held_text_are_repaired(reader_class):
    data = stored(DAMAGED_PAYLOAD)[: len(stored(DAMAGED_PAYLOAD)) * 3 // 4]
    text, _ = received_text(io.BytesIO(data))
    produced, exc, instance = read_documents(reader_class, io.BytesIO(data))
    assert type(exc) is EOFError
    count = complete_records(text.replace("oops", "null"))
    assert [r["id"] for r in produced] == list(range(count))
    assert [entry["no"] for entry in instance.error_log] == [i + 1 for i in range(count) if i % 7 == 0]


def test_a_decode_failure_in_the_held_text_comes_before_the_input_failure(reader_class):
    broken = PAYLOAD.replace('{"id": 5000,', '{"id": 5000 ', 1)  # a missing comma
    data = stored(broken)[:-3]
    produced, exc, _ = read_documents(reader_class, io.BytesIO(data))
    assert type(exc) is json.JSONDecodeError and exc.msg == "Expecting ',' delimiter"
    assert produced == RECORDS[:5000]


@pytest.mark.parametrize("action", ["close", "throw"])
def test_a_held_failure_is_dropped_by_close_and_throw(reader_class, action):
    generator = reader_class(Document).parse_content(io.BytesIO(STORED[:-3]))
    next(generator)
    if action == "close":
        generator.close()
    else:
        with pytest.raises(LookupError):
            generator.throw(LookupError("stop"))
    with pytest.raises(StopIteration):
        next(generator)


def test_a_held_failure_in_a_cycle_with_its_generator_is_collected(reader_class):
    # The failure reaches the generator that holds it: only the garbage
    # collector can free the two, and only if it sees the held failure.
    failure = OSError("device went away")
    file_obj = FailingRead(PAYLOAD.encode(), 5000, failure)
    generator = reader_class(Document).io_to_record(file_obj)
    next(generator)  # two pieces buffered, the failure met on the third read and held
    failure.generator = generator
    alive = weakref.ref(file_obj)
    del generator, file_obj, failure
    # (3.15 frees such a cycle of a Python generator one collection after it
    # finalizes the generator: a few collections, never an unbounded wait)
    for _ in range(3):
        gc.collect()
        if alive() is None:
            break
    assert alive() is None


# --- a damaged element is settled within its window ---------------------------------

SMALL_RECORDS = ",".join(json.dumps({"i": i}) for i in range(50_000))  # about 500 000 characters

DAMAGED_ELEMENTS = {
    # kind: (second element, error-log entries, failure raised (or None), records produced)
    "backslash-quote-outside-a-string": (
        '{"a": a\\"b, "c": 1}', [(2, "Expecting value: line 1 column 7 (char 6)", 'a"b, ')], None, 3),
    "unterminated-string": (
        '{"a": "abc}', [], "Expecting ',' delimiter", 1),
    "single-quoted-value-holding-a-quote": (
        "{\"a\": 'x\"y', \"c\": 1}", [(2, "Expecting value: line 1 column 7 (char 6)", "'x")],
        "Expecting ',' delimiter", 1),
}


@pytest.mark.parametrize("kind", DAMAGED_ELEMENTS)
def test_a_damaged_element_is_settled_within_the_first_window(reader_class, kind):
    element, entries, failure, produced_count = DAMAGED_ELEMENTS[kind]
    source = CountingFile(stored('[{"k": 1},' + element + "," + SMALL_RECORDS + "]"))
    instance = reader_class(Document)
    records = instance.io_to_record(gzip.GzipFile(fileobj=source))
    produced = [next(records)]
    assert produced == [{"k": 1}]
    reads_for_the_first_window = source.reads
    outcome = None
    try:
        while len(produced) < 3:
            produced.append(next(records))
    except json.JSONDecodeError as exc:
        outcome = exc.msg
    assert (len(produced), outcome) == (produced_count, failure)
    assert source.reads == reads_for_the_first_window
    assert [(e["no"], e["info_1"], e["info_2"]) for e in instance.error_log] == entries
    for entry in instance.error_log:
        # The context holds the buffered text from its start: the first record too.
        assert entry["info_4"].startswith('{"k": 1},' + element[: element.index(":") + 2])


def pieces_until_first_record(reader_class, text):
    source = CountingFile(text.encode())
    instance = reader_class(Document)
    first = next(instance.io_to_record(source))
    return first, source.reads, instance


# --- a bad last value: no double quote follows it ------------------------------------

BIG_GAP = " " * 100_000  # more than a window of text between the bad value and the end

BAD_LAST_VALUES = {
    # kind: (text, records, bad segments logged, failure raised (or None))
    "last-element": ('[{"t": "a", "p": 1},{"title": "b", "pages": undefined}]',
                     [{"t": "a", "p": 1}, {"title": "b", "pages": None}], ["undefined}]"], None),
    "last-of-two-members": ('[{"k": 1},{"a": 1, "b": tru}]',
                            [{"k": 1}, {"a": 1, "b": None}], ["tru}]"], None),
    "no-closing-bracket": ('[{"k": 1},{"a": undefined}', [{"k": 1}, {"a": None}], ["undefined}"], None),
    "a-window-of-spaces-before-the-end": (
        '[{"k": 1},{"a": undefined}' + BIG_GAP + "]", [{"k": 1}, {"a": None}],
        ["undefined}" + BIG_GAP + "]"], None),
    "cut-after-the-bad-value": ('[{"k": 1},{"a": undefined', [{"k": 1}], ["undefined"],
                                "Expecting ',' delimiter"),
    "control-character-after-it": ('[{"k": 1},{"a": x1\n}]', [{"k": 1}], [],
                                   "Invalid control character at"),
    "bad-escape-after-it": ('[{"k": 1},{"a": x\\q}]', [{"k": 1}], [], "Invalid \\escape"),
}


@pytest.mark.parametrize("kind", BAD_LAST_VALUES)
def test_a_bad_last_value_is_repaired_up_to_the_end_of_the_text(reader_class, kind):
    text, records, segments, failure = BAD_LAST_VALUES[kind]
    instance = reader_class(Document)
    produced = []
    outcome = None
    try:
        for record in instance.io_to_record(io.BytesIO(text.encode())):
            produced.append(record)
    except json.JSONDecodeError as exc:
        outcome = exc.msg
        assert exc.pos >= 0
    assert (produced, outcome) == (records, failure)
    assert [entry["info_2"] for entry in instance.error_log] == segments
    for entry in instance.error_log:
        assert entry["no"] == 2 and entry["info_1"].startswith("Expecting value")
        # The context: the buffered text up to the bad value, the segment, and
        # the trimmed characters behind the null.
        segment = entry["info_2"]
        trimmed = segment[len(segment.rstrip(",]}{ ")):]
        assert entry["info_4"].endswith(segment + trimmed[:64])


def test_a_bad_last_value_waits_for_the_end_and_yields_to_a_held_input_failure(reader_class):
    # More than a window of spaces after the bad value: the repair needs the
    # end of the input, and the input fails first.
    failure = OSError("device went away")
    text = ('[{"k": 1},{"a": undefined}' + BIG_GAP + "]").encode()
    instance = reader_class(Document)
    records = instance.io_to_record(FailingRead(text, 90_000, failure))
    assert next(records) == {"k": 1}
    with pytest.raises(OSError) as excinfo:
        next(records)
    assert excinfo.value is failure
    assert instance.error_log == []


# --- taking more text for an element ------------------------------------------------


@pytest.mark.parametrize("length", [60_000, 66_000], ids=["end-seen-by-a-refill", "end-seen-taking-more"])
def test_the_context_of_an_entry_holds_the_produced_records_however_the_end_was_seen(
        reader_class, length):
    instance = reader_class(Document)
    records = instance.io_to_record(io.BytesIO(('[{"a": 1},{"s": "' + "z" * length).encode()))
    assert next(records) == {"a": 1}
    with pytest.raises(json.JSONDecodeError) as excinfo:
        next(records)
    assert excinfo.value.msg == "Expecting ',' delimiter"
    [entry] = instance.error_log
    assert entry["info_1"] == "Unterminated string starting at: line 1 column 7 (char 6)"
    assert entry["info_4"].startswith('{"a": 1},{"s": "zzz')


def test_damage_after_a_long_string_is_met_with_one_piece_per_failed_decode(reader_class):
    # The string is cut by the first window (17 pieces): one decode fails on
    # it, one piece more completes it, and the next decode meets the bad value.
    # The backslash-quote would mislead a scan for the element's end.
    element = '{"s": "' + "z" * 70_000 + '", "k": a\\"b, "c": 1}'
    source = CountingFile(('[{"a": 1},' + element + "," + SMALL_RECORDS[:300_000] + "]").encode())
    instance = reader_class(Document)
    records = instance.io_to_record(source)
    assert next(records) == {"a": 1}
    assert next(records) == {"s": "z" * 70_000, "k": None, "c": 1}
    assert source.reads == 18
    assert [entry["info_2"] for entry in instance.error_log] == ['a"b, ']


def test_damage_that_hides_a_long_elements_end_costs_at_most_twice_its_text(reader_class):
    # The scan for the element's end loses track at the backslash-quote and
    # would read on to the end of the input.
    long_value = "x" * 100_000
    element = '{"s": "' + long_value + '", "t": a\\"b, "u": 1}'
    first, reads, instance = pieces_until_first_record(
        reader_class, "[" + element + "," + SMALL_RECORDS * 4 + "]")
    assert first == {"s": long_value, "t": None, "u": 1}
    assert reads * 4096 <= 2 * len(element) + 4 * 4096
    assert len(instance.error_log) == 1


LONG_VALUES = {
    "string": lambda size: "é" * size,
    "escaped-string": lambda size: "\\\"é\n" * (size // 4),
    "numbers": lambda size: list(range(size // 7)),
    "records": lambda size: [{"k": i, "v": [1.5, None, True, "x"]} for i in range(size // 40)],
    "nested": lambda size: [[[i, -i, 1e-3]] for i in range(size // 20)],
}


@pytest.mark.parametrize("size", [200_000, 1_000_000])
@pytest.mark.parametrize("shape", LONG_VALUES)
def test_a_long_element_is_decoded_in_linear_time(size, shape):
    decoded = []

    class CountingDecoder(PlainDecoder):
        def raw_decode(self, s, idx=0):
            decoded.append(len(s))
            return super().raw_decode(s, idx)

    class Counting(GeneralPathCoder):
        decoder = CountingDecoder()

    value = LONG_VALUES[shape](size)
    element = json.dumps({"v": value})
    first, _, _ = pieces_until_first_record(Counting, "[" + element + ",{}]")
    assert first == {"v": value}
    # A decode attempt is made on the first window and once the element can
    # be complete, not for every piece in between: all of them together hand
    # the decoder no more than about three times the element.
    assert sum(decoded) <= 3 * len(element) + 2 * 4096


# --- what fails while a decode failure is handled keeps it as its context -------------


def json_without_decode_error(module):
    module.json = types.SimpleNamespace(JSONDecoder=json.JSONDecoder, dumps=json.dumps)


def failing_scanstring(module):
    def scanstring(*args):
        raise ValueError("scanstring failed")

    module.scanstring = scanstring


class RefusingLog(list):
    def append(self, entry):
        raise MemoryError("log full")


HANDLING_FAILURES = {
    "json-without-JSONDecodeError": (json_without_decode_error, None, AttributeError),
    "scanstring-fails": (failing_scanstring, None, ValueError),
    "error-log-missing": (None, lambda instance: delattr(instance, "error_log"), AttributeError),
    "error-log-append-fails": (None, lambda instance: setattr(instance, "error_log", RefusingLog()),
                               MemoryError),
}


@pytest.mark.parametrize("name", HANDLING_FAILURES)
def test_failures_while_a_decode_failure_is_handled_keep_it_as_context(
        reader_class, name, monkeypatch):
    patch_module, prepare, failure_class = HANDLING_FAILURES[name]
    module = model_coder if reader_class is model_coder.Coder else coder
    if patch_module is not None:
        monkeypatch.setattr(module, "json", module.json)
        monkeypatch.setattr(module, "scanstring", module.scanstring)
        patch_module(module)
    instance = reader_class(Document)
    if prepare is not None:
        prepare(instance)
    with pytest.raises(failure_class) as excinfo:
        list(instance.io_to_record(io.BytesIO(b'[{"a": 1},{"b": bad, "c": 2}]')))
    context = excinfo.value.__context__
    assert type(context) is json.JSONDecodeError
    assert str(context) == "Expecting value: line 1 column 7 (char 6)"
