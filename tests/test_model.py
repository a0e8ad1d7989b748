"""Checks of the reference model (model_coder) against the documented behaviour.

The model is the oracle for the extension's differential tests, so these tests
pin it to the documented examples: constructor messages, the stored stream the
encoder writes, the block reader's byte layouts, the record parser's repairs,
errors and window, and the decoding entry's keyword-argument handling.
"""

import io
import json
import random
import types
from collections.abc import Mapping

import pytest

import model_coder
from model_coder import Coder
from streams import (
    BLOCK_READER_LAYOUTS,
    DAMAGE_KINDS,
    CountingFile,
    ShortReadFile,
    random_stream_text,
    stored,
)
from tarvo_engine import Document

# Characters buffered before the first decode for ASCII text: 17 pieces.
WINDOW = 17 * 4096


def same_json(a, b):
    """Equality that also holds for NaN values."""
    return json.dumps(a) == json.dumps(b)


def parse_text(text, coder=None):
    """Run the record parser over a payload text; return records, log, error."""
    coder = coder or Coder(Document)
    records = []
    try:
        for record in coder.io_to_record(io.BytesIO(text.encode())):
            records.append(record)
    except Exception as exc:  # the outcome is compared by the caller
        return records, coder.error_log, exc
    return records, coder.error_log, None


def round_trip(display_list):
    coder = Coder(Document)
    sink = io.BytesIO()
    coder.encode([Document(**d) for d in display_list], sink)
    sink.seek(0)
    reader = Coder(Document)
    docs = list(reader.parse_content(sink))
    return [doc.get_display_data(show_hidden=True) for doc in docs], reader.error_log


# --- construction -------------------------------------------------------------


class Sub(Coder):
    pass


class SubZip(Coder):
    supported_encodes = ["gzip", "zip"]


class SubBadDefault(Coder):
    default_encode = "zip"


@pytest.mark.parametrize(
    "cls, args, kwargs",
    [
        (Coder, (), {}),
        (Coder, ("", ""), {}),
        (Coder, (None, None), {}),
        (Coder, (False, 0), {}),
        (Coder, ("gzip", "record"), {}),
        (Coder, (), {"data_format": "record"}),
        (SubZip, ("zip",), {}),
    ],
)
def test_constructor_accepts(cls, args, kwargs):
    coder = cls(Document, *args, **kwargs)
    assert list(vars(coder)) == ["doc_class", "data_encode", "data_format", "write_io", "error_log"]
    assert coder.data_encode in ("gzip", "zip")
    assert coder.data_format == "record"
    assert coder.write_io is None and coder.error_log == []


@pytest.mark.parametrize(
    "cls, args, kwargs, message",
    [
        (Coder, ("zip",), {}, "Encode zip is not supported by Coder"),
        (Coder, (), {"data_format": "text"}, "Format text is not supported by Coder"),
        (Coder, ("zip", "text"), {}, "Encode zip is not supported by Coder"),
        (Coder, (1,), {}, "Encode 1 is not supported by Coder"),
        (Sub, ("zip",), {}, "Encode zip is not supported by Sub"),
        (SubBadDefault, (), {}, "Encode zip is not supported by SubBadDefault"),
    ],
)
def test_constructor_rejects(cls, args, kwargs, message):
    with pytest.raises(TypeError) as excinfo:
        cls(Document, *args, **kwargs)
    assert str(excinfo.value) == message


def test_class_surface():
    assert model_coder.__doc__ is None
    assert Coder.__doc__ == (
        "Default data coder\n\n    Using display data:\n        * gzip compressed\n"
        "        * record format (list of dictionary)\n    "
    )
    assert Coder.encode.__annotations__ == {"doc_list": model_coder.List[Document], "return": int}
    assert Coder.__init__.__defaults__ == (None, None)
    assert Coder.io_to_utf8.__doc__.endswith("file_obj: python file-like object\n        ")
    assert Coder.io_to_record.__doc__ == (
        "A very special json parser as each segment is in the form of list of dictionary\n        "
    )
    a, b = Coder(None), Coder(None)
    assert a.error_log is not b.error_log and a.decoder is b.decoder


# --- encoder ------------------------------------------------------------------


@pytest.mark.parametrize(
    "display_list, payload, total",
    [
        ([{"a": 1}], '[{"a": 1}]', 10),
        ([{"a": 1}, {"b": 2}], '[{"a": 1},{"b": 2}]', 19),
        ([{"n": "é"}], '[{"n": "é"}]', 12),
        ([{"x": [1.5, None, True]}, {"y": float("nan")}], '[{"x": [1.5, null, true]},{"y": NaN}]', 37),
    ],
)
def test_encoder_payload_and_size(display_list, payload, total):
    sink = io.BytesIO()
    coder = Coder(Document)
    docs = [None] + [Document(**d) for d in display_list] + [None]
    assert coder.encode(docs, sink) == total
    assert model_coder.gzip.decompress(sink.getvalue()) == payload.encode()
    assert sink.closed is False


def test_encoder_empty_list_writes_nothing():
    sink = io.BytesIO()
    coder = Coder(Document)
    assert coder.encode([None, None], sink) == 0
    assert sink.getvalue() == b"" and coder.write_io is None


def test_encoder_incremental_and_closed_writer():
    f, g, h = io.BytesIO(), io.BytesIO(), io.BytesIO()
    coder = Coder(Document)
    assert coder.append_content(Document(a=1), f) == 9
    assert coder.append_content(Document(b="x"), g) == 11
    assert coder.encode([], h) == 1
    assert model_coder.gzip.decompress(f.getvalue()) == b'[{"a": 1},{"b": "x"}]'
    assert g.getvalue() == b"" and h.getvalue() == b""
    late = io.BytesIO()
    with pytest.raises(ValueError):
        coder.encode([Document(c=1)], late)
    assert late.getvalue() == b""


# --- block reader -------------------------------------------------------------

A = b"a"


@pytest.mark.parametrize("data, pieces, reads_for_first", BLOCK_READER_LAYOUTS)
@pytest.mark.parametrize("result_type", [bytes, bytearray])
def test_block_reader_layouts(data, pieces, reads_for_first, result_type):
    source = CountingFile(data, result_type)
    reader = Coder.io_to_utf8(source)
    assert source.calls == []
    first = next(reader)
    assert source.reads == reads_for_first
    assert [first] + list(reader) == pieces + [None]
    # One read per piece, plus the one that finds the input exhausted.
    assert source.reads == reads_for_first + len(pieces)
    assert set(source.calls) == {("read", 4096)}


def test_block_reader_joins_short_reads_inside_characters():
    text = "aé€😀" * 3
    source = ShortReadFile(text.encode(), [1, 2, 3])
    pieces = list(Coder(None).io_to_utf8(source))
    assert pieces[-1] is None
    assert "".join(pieces[:-1]) == text


@pytest.mark.parametrize(
    "data, good_pieces, reason, reads",
    [
        pytest.param(b"ab\xffcd", [], "invalid start byte", 1, id="invalid-byte"),
        pytest.param(b"\xe2\x28\xa1", [], "invalid continuation byte", 1, id="bad-continuation"),
        pytest.param(b"ab\xe2\x82", [], "unexpected end of data", 2, id="cut-at-end"),
        pytest.param(A * 4096 + b"\xff" + A * 5000, ["a" * 4096], "invalid start byte", 2, id="invalid-later"),
        pytest.param(A * 4095 + b"\xf0\x9f\x98", [], "unexpected end of data", 3, id="cut-after-split"),
    ],
)
def test_block_reader_raises_on_undecodable_input(data, good_pieces, reason, reads):
    source = CountingFile(data)
    reader = Coder.io_to_utf8(source)
    got = []
    with pytest.raises(UnicodeDecodeError) as excinfo:
        for piece in reader:
            got.append(piece)
    assert got == good_pieces
    assert excinfo.value.reason == reason
    assert source.reads == reads


def test_block_reader_close_after_piece_reads_nothing():
    source = CountingFile(A * 5000)
    reader = Coder.io_to_utf8(source)
    next(reader)
    reader.close()
    assert source.reads == 1


def test_block_reader_keeps_buffer_when_decode_error_is_thrown_in():
    source = CountingFile(A * 5000)
    reader = Coder.io_to_utf8(source)
    assert next(reader) == "a" * 4096
    thrown = UnicodeDecodeError("utf-8", b"", 0, 1, "thrown")
    assert reader.throw(thrown) == "a" * 5000
    assert list(reader) == [None]


@pytest.mark.parametrize("after_none", [False, True])
def test_block_reader_other_thrown_exceptions_end_it(after_none):
    reader = Coder.io_to_utf8(CountingFile(b"" if after_none else A * 10))
    assert next(reader) == (None if after_none else "a" * 10)
    thrown = UnicodeDecodeError("utf-8", b"", 0, 1, "x") if after_none else KeyError("x")
    with pytest.raises(type(thrown)):
        reader.throw(thrown)
    assert list(reader) == []


# --- record parser: documented texts --------------------------------------------


def entry(no, info_1, info_2, info_4):
    return {"no": no, "info_1": info_1, "info_2": info_2, "info_3": "null", "info_4": info_4}


EXPECT_VALUE_0 = (json.JSONDecodeError, "Expecting value: line 1 column 1 (char 0)")
EXPECT_VALUE_6 = "Expecting value: line 1 column 7 (char 6)"

PARSER_CASES = [
    # clean layouts
    ("", [], [], None),
    ("[", [], [], None),
    ("[]", [], [], None),
    ("[1,2,3]", [1, 2, 3], [], None),
    ('[{"a": 1},{"b": 2}]', [{"a": 1}, {"b": 2}], [], None),
    ('[{"a": 1},{"b": 2}', [{"a": 1}, {"b": 2}], [], None),
    ('[{"a": 1}, {"b": 2}]', [{"a": 1}, {"b": 2}], [], None),
    ('[{"a": 1},\n{"b": 2}]', [{"a": 1}, {"b": 2}], [], None),
    ('[ {"a": 1}\n]', [{"a": 1}], [], None),
    ('[\r\n {"a": 1} \r]', [{"a": 1}], [], None),
    ('[{"a": 1}] trailing {', [{"a": 1}], [], None),
    # structural damage is raised
    ('[{"a": 1} ,{"b": 2}]', [{"a": 1}], [], EXPECT_VALUE_0),
    ('[{"a": 1},\t{"b": 2}]', [{"a": 1}], [], EXPECT_VALUE_0),
    ('[{"a": 1},x]', [{"a": 1}], [], EXPECT_VALUE_0),
    ("[\t{}]", [], [], EXPECT_VALUE_0),
    ("[x]", [], [], EXPECT_VALUE_0),
    ("[,{}]", [], [], EXPECT_VALUE_0),
    ('[{"a": 1},', [{"a": 1}], [], EXPECT_VALUE_0),
    ('[{"a": 1}, ', [{"a": 1}], [], EXPECT_VALUE_0),
    ('[{"a": "x\ty"}]', [], [], (json.JSONDecodeError, "Invalid control character at: line 1 column 9 (char 8)")),
    ('[{"a" 1}]', [], [], (json.JSONDecodeError, "Expecting ':' delimiter: line 1 column 6 (char 5)")),
    # repaired member values
    (
        '[{"a": undefined, "b": 1}]',
        [{"a": None, "b": 1}],
        [entry(1, EXPECT_VALUE_6, "undefined, ", '{"a": undefined, , "b": 1}]')],
        None,
    ),
    (
        '[{"a":\tundefined, "b": 1}]',
        [{"a": None, "b": 1}],
        [entry(1, EXPECT_VALUE_6, "undefined, ", '{"a":\tundefined, , "b": 1}]')],
        None,
    ),
    (
        '[{"a":\n undefined, "b": 1}]',
        [{"a": None, "b": 1}],
        [entry(1, "Expecting value: line 2 column 2 (char 7)", "undefined, ", '{"a":\n undefined, , "b": 1}]')],
        None,
    ),
    (
        '[{"a": undefined, "b": 1}',
        [{"a": None, "b": 1}],
        [entry(1, EXPECT_VALUE_6, "undefined, ", '{"a": undefined, , "b": 1}')],
        None,
    ),
    (
        '[{"a": bad}, {"c": 3}]',
        [{"a": None}, {"c": 3}],
        [entry(1, EXPECT_VALUE_6, "bad}, {", '{"a": bad}, {}, {"c": 3}]')],
        None,
    ),
    (
        '[{"a": , "b": 1}]',
        [{"a": None, "b": 1}],
        [entry(1, EXPECT_VALUE_6, ", ", '{"a": , , "b": 1}]')],
        None,
    ),
    (
        '[{"a": , "b": 1},{}]',
        [{"a": None, "b": 1}, {}],
        [entry(1, EXPECT_VALUE_6, ", ", '{"a": , , "b": 1},{}]')],
        None,
    ),
    (
        '[{"a": yes, "b": no, "c": 1}]',
        [{"a": None, "b": None, "c": 1}],
        [
            entry(1, EXPECT_VALUE_6, "yes, ", '{"a": yes, , "b": no, "c": 1}]'),
            entry(1, "Expecting value: line 1 column 18 (char 17)", "no, ", '{"a": null, "b": no, , "c": 1}]'),
        ],
        None,
    ),
    (
        '[{"x": 1},{"a": oops, "b": 2}]',
        [{"x": 1}, {"a": None, "b": 2}],
        [entry(2, EXPECT_VALUE_6, "oops, ", '{"x": 1},{"a": oops, , "b": 2}]')],
        None,
    ),
    (
        '[{"a": it\\"s, "b": 1}]',
        [{"a": None, "b": 1}],
        [entry(1, EXPECT_VALUE_6, 'it"s, ', '{"a": it"s, , "b": 1}]')],
        None,
    ),
    (
        '[{"o": {"p": nope}, "q": 1}]',
        [{"o": {"p": None}, "q": 1}],
        [entry(1, "Expecting value: line 1 column 13 (char 12)", "nope}, ", '{"o": {"p": nope}, }, "q": 1}]')],
        None,
    ),
    # a bad last value: no double quote follows, the segment runs to the end
    (
        '[{"k": [1, 2]}, {"m": x1}]',
        [{"k": [1, 2]}, {"m": None}],
        [entry(2, EXPECT_VALUE_6, "x1}]", '{"k": [1, 2]}, {"m": x1}]}]')],
        None,
    ),
    (
        '[{"t": "a", "p": 1},{"title": "b", "pages": undefined}]',
        [{"t": "a", "p": 1}, {"title": "b", "pages": None}],
        [entry(2, "Expecting value: line 1 column 25 (char 24)", "undefined}]",
               '{"t": "a", "p": 1},{"title": "b", "pages": undefined}]}]')],
        None,
    ),
    # repairs that end in an error
    (
        '[{"k": 1},{"a": undefined',
        [{"k": 1}],
        [entry(2, EXPECT_VALUE_6, "undefined", '{"k": 1},{"a": undefined')],
        (json.JSONDecodeError, "Expecting ',' delimiter: line 1 column 11 (char 10)"),
    ),
    # a bad last value whose scan fails otherwise is not repaired
    (
        '[{"k": 1},{"a": x1\n}]',
        [{"k": 1}],
        [],
        (json.JSONDecodeError, "Invalid control character at: line 1 column 3 (char 2)"),
    ),
    (
        '[{"k": 1},{"a": x\\q}]',
        [{"k": 1}],
        [],
        (json.JSONDecodeError, "Invalid \\escape: line 1 column 2 (char 1)"),
    ),
    (
        '[{"a": "abc}]',
        [],
        [entry(1, "Unterminated string starting at: line 1 column 7 (char 6)", "", '{"a": "abc}]')],
        (json.JSONDecodeError, "Expecting ',' delimiter: line 1 column 11 (char 10)"),
    ),
]


@pytest.mark.parametrize("text, records, entries, error", PARSER_CASES, ids=[c[0] or "empty" for c in PARSER_CASES])
def test_record_parser_documented_texts(text, records, entries, error):
    got, log, exc = parse_text(text)
    assert got == records
    assert log == entries
    if error is None:
        assert exc is None
    else:
        assert type(exc) is error[0] and str(exc) == error[1]


class CountingDecoder:
    def __init__(self):
        self.calls = []
        self._decoder = json.JSONDecoder()

    def raw_decode(self, s, idx):
        self.calls.append((s, idx))
        return self._decoder.raw_decode(s, idx)


@pytest.mark.parametrize(
    "text, attempts",
    [
        ('[{"a": undefined, "b": 1}]', 3),  # two sightings, then the repaired text
        ('[{"a": 1},x]', 2),  # failure right at the resumed position: repaired at once
        ('[{"a": 1} ,{}]', 3),  # failure one step past the resumed position: seen twice
        # An element longer than the window: one failed attempt, then its text is
        # taken up to its end and the failure counts as unseen (seen twice more).
        ('[{"a": 1},{"bbbb": bad, "c": "' + "x" * 100_000 + '"}]', 5),
    ],
)
def test_record_parser_decode_attempts(text, attempts):
    coder = Coder(Document)
    coder.decoder = CountingDecoder()
    parse_text(text, coder)
    assert len(coder.decoder.calls) == attempts
    assert all(idx == 0 for _, idx in coder.decoder.calls)


def test_record_parser_log_accumulates_over_parses():
    coder = Coder(Document)
    parse_text('[{"a": x, "b": 1}]', coder)
    parse_text('[{"a": y, "b": 1}]', coder)
    assert [e["info_2"] for e in coder.error_log] == ["x, ", "y, "]


# --- record parser: the consumer ------------------------------------------------


def test_record_parser_json_error_thrown_in_is_a_failure_at_its_own_position():
    coder = Coder(Document)
    parser = coder.io_to_record(io.BytesIO(b'[{"a": 1},{"b": 2}]'))
    assert next(parser) == {"a": 1}
    assert parser.throw(json.JSONDecodeError("thrown", "", 0)) == {"b": 2}
    assert list(parser) == [] and coder.error_log == []


def test_record_parser_other_exception_thrown_in_propagates():
    parser = Coder(Document).io_to_record(io.BytesIO(b'[{"a": 1},{"b": 2}]'))
    next(parser)
    with pytest.raises(KeyError):
        parser.throw(KeyError("x"))


def test_record_parser_first_record_costs_one_window():
    text = "[" + ",".join(json.dumps({"i": i, "pad": "p" * 90}) for i in range(3000)) + "]"
    source = CountingFile(text.encode())
    parser = Coder(Document).io_to_record(source)
    assert source.calls == []
    assert next(parser) == {"i": 0, "pad": "p" * 90}
    assert source.calls[0] == ("seek", 1, 0)
    assert source.reads == 17
    parser.close()
    assert source.reads == 17


class ScriptedPieces(Coder):
    """A coder whose block readers hand out scripted pieces (or raise)."""

    def __init__(self, script):
        super().__init__(Document)
        self.script = list(script)

    def io_to_utf8(self, file_obj):
        item = self.script.pop(0)
        if isinstance(item, BaseException):
            raise item
        yield item


LONG = '{"a": "' + "x" * 70000 + '"}'


@pytest.mark.parametrize(
    "script",
    [
        pytest.param(["BOOM"], id="refill"),
        pytest.param([LONG[:-10], "BOOM"], id="element-cut-by-window"),
        pytest.param([LONG, "BOOM"], id="element-ends-at-window-end"),
    ],
)
def test_record_parser_piece_errors_are_never_repaired(script):
    boom = json.JSONDecodeError("boom", '{"a": 1}', 6)
    coder = ScriptedPieces([boom if item == "BOOM" else item for item in script])
    with pytest.raises(json.JSONDecodeError) as excinfo:
        list(coder.io_to_record(io.BytesIO()))
    assert excinfo.value is boom
    assert coder.error_log == []


# --- record parser: long elements and the window edge ----------------------------


@pytest.mark.parametrize("size", [100_000, 1_000_000])
@pytest.mark.parametrize("alphabet", ["x", "é€😀", '\\"]}[{,'])
def test_round_trip_of_records_longer_than_the_window(size, alphabet):
    big = (alphabet * (size // len(alphabet) + 1))[:size]
    display = [{"before": 1}, {"big": big, "after": [1, 2]}, {"last": "z"}]
    records, log = round_trip(display)
    assert records == display
    assert log == []


def filler_records(chars):
    """Valid records, ", "-separated, of at least ``chars`` characters in all."""
    record = json.dumps({"fill": "f" * 990})
    return ",".join([record] * (chars // len(record) + 1))


@pytest.mark.parametrize(
    "first, message",
    [
        ('{"a": [1, 2}', "Expecting ',' delimiter: line 1 column 12 (char 11)"),
        ('{"a": 1 "b": 2}', "Expecting ',' delimiter: line 1 column 9 (char 8)"),
        ("[1, 2 3]", "Expecting ',' delimiter: line 1 column 7 (char 6)"),
        ("tru", "Expecting value: line 1 column 1 (char 0)"),
    ],
)
def test_failure_inside_the_window_is_raised_without_reading_on(first, message):
    source = CountingFile(("[" + first + "," + filler_records(300_000) + "]").encode())
    coder = Coder(Document)
    with pytest.raises(json.JSONDecodeError) as excinfo:
        next(coder.io_to_record(source))
    assert str(excinfo.value) == message
    assert source.reads == 17
    assert coder.error_log == []


@pytest.mark.parametrize(
    "first",
    [
        json.dumps({"k": "v" * 100_000}),
        json.dumps(["v" * 50_000, {"w": "]}[{" * 15_000}]),
        json.dumps('s\\"' * 30_000),
    ],
    ids=["object", "array", "string"],
)
def test_long_element_is_read_up_to_its_end_only(first):
    assert len(first) % 4096, "the element must not end at a piece end"
    source = CountingFile(("[" + first + "," + filler_records(500_000) + "]").encode())
    coder = Coder(Document)
    assert next(coder.io_to_record(source)) == json.loads(first)
    assert source.reads == -(-len(first) // 4096)  # up to the piece holding its end
    assert coder.error_log == []


def test_bad_value_early_in_an_element_longer_than_the_window():
    long_value = "x" * 100_000
    text = '[{"a": bad, "b": "' + long_value + '"},{"c": 1}]'
    records, log, exc = parse_text(text)
    assert exc is None
    assert records == [{"a": None, "b": long_value}, {"c": 1}]
    assert log == [entry(1, EXPECT_VALUE_6, "bad, ", '{"a": bad, , "b": "' + "x" * 56)]


@pytest.mark.parametrize("shift", range(-4, 5))
@pytest.mark.parametrize("tail", ["]", ',{"g": 1}]', ',{"g": 1}', ",", ""])
def test_element_ending_around_the_window_end(shift, tail):
    first = {"f": "x" * (WINDOW + shift - 9)}  # its text ends at WINDOW + shift
    text = "[" + json.dumps(first) + tail
    records, log, exc = parse_text(text)
    assert records == [first] + ([{"g": 1}] if "g" in tail else [])
    assert log == []
    if tail == ",":
        assert type(exc) is json.JSONDecodeError
    else:
        assert exc is None


@pytest.mark.parametrize("record_len", [40, 4095, 4097, 65535, 65536, 65537, 69631, 69633])
@pytest.mark.parametrize("fill", ["x", "é"])
def test_records_straddling_window_edges(record_len, fill):
    # Records of equal text length, covering three windows and more.
    count = 3 * WINDOW // record_len + 2
    records = [{"v": fill * (record_len - 9 - len(str(i))), "i": i} for i in range(count)]
    text = "[" + ",".join(json.dumps(r, ensure_ascii=False) for r in records) + "]"
    got, log, exc = parse_text(text)
    assert exc is None and log == []
    assert got == records


@pytest.mark.parametrize("seed", range(4))
def test_round_trip_of_random_streams(seed):
    rng = random.Random(seed)
    text = random_stream_text(rng, 400)
    expected = json.loads(text)
    coder = Coder(Document)
    docs = list(coder.parse_content(CountingFile(stored(text))))
    assert same_json([d.get_display_data(show_hidden=True) for d in docs], expected)
    # Uneven reads give pieces that end anywhere, also inside characters.
    records = list(coder.io_to_record(ShortReadFile(text.encode(), [1, 7, 4096, 333, 4095])))
    assert same_json(records, expected)
    assert coder.error_log == []


@pytest.mark.parametrize("seed", range(40))
def test_damaged_streams_end_in_records_or_decode_errors(seed):
    rng = random.Random(seed)
    text = random_stream_text(rng, 30, damage=DAMAGE_KINDS, rate=0.4)
    records, log, exc = parse_text(text)
    assert exc is None or type(exc) is json.JSONDecodeError, repr(exc)
    assert all(e["info_3"] == "null" and e["no"] >= 1 for e in log)


def test_random_text_without_damage_is_what_the_encoder_writes():
    text = random_stream_text(random.Random(7), 25)
    records = json.loads(text)
    sink = io.BytesIO()
    Coder(Document).encode([Document(**r) for r in records], sink)
    assert model_coder.gzip.decompress(sink.getvalue()) == text.encode()


# --- decoding entry --------------------------------------------------------------


@pytest.mark.parametrize("file_obj", [None, False, 0, b"", []])
def test_parse_content_of_false_object_is_empty(file_obj):
    assert list(Coder(Document).parse_content(file_obj)) == []


class RecordsCoder(Coder):
    """A coder whose record parser hands out fixed values."""

    def __init__(self, doc_class, values):
        super().__init__(doc_class)
        self.values = values

    def io_to_record(self, file_obj):
        yield from self.values


class DupKeys(Mapping):
    def keys(self):
        return ["a", "a"]

    def __getitem__(self, key):
        return 1

    def __iter__(self):
        return iter(self.keys())

    def __len__(self):
        return 2


def module_level_function(**kwargs):
    return kwargs


class NoQualname:
    def __call__(self, **kwargs):
        return kwargs

    def __getattribute__(self, name):
        if name == "__qualname__":
            raise AttributeError(name)
        return object.__getattribute__(self, name)

    def __str__(self):
        return "<no qualname>"


def _moduleless(**kwargs):
    return kwargs


_moduleless.__module__ = None

CALLABLES = [
    Document.from_display,
    module_level_function,
    lambda **kwargs: kwargs,
    dict,
    NoQualname(),
    _moduleless,
]


@pytest.mark.parametrize("func", CALLABLES)
@pytest.mark.parametrize("bad_record", [[1], 5, DupKeys()], ids=["list", "int", "dup-keys"])
def test_parse_content_bad_record_messages_match_the_interpreter(func, bad_record):
    with pytest.raises(TypeError) as native:
        func(**bad_record)
    doc_class = types.SimpleNamespace(from_display=func)
    coder = RecordsCoder(doc_class, [{"ok": 1}, bad_record])
    docs = coder.parse_content(io.BytesIO(b"unused"))
    assert next(docs) == func(ok=1)
    with pytest.raises(TypeError) as model:
        next(docs)
    assert str(model.value) == str(native.value)


class RecordingMapping(Mapping):
    def __init__(self, items):
        self._items = dict(items)
        self.log = []

    def keys(self):
        self.log.append("keys")
        return list(self._items)

    def __getitem__(self, key):
        self.log.append(key)
        return self._items[key]

    def __iter__(self):
        return iter(self._items)

    def __len__(self):
        return len(self._items)


class RecordingDict(dict):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.log = []

    def keys(self):
        self.log.append("keys")
        return super().keys()


def test_parse_content_reads_mappings_through_keys():
    mapping = RecordingMapping({"b": 2, "a": 1})
    sub = RecordingDict(x=1)
    received = []
    doc_class = types.SimpleNamespace(from_display=lambda **kw: received.append(kw) or len(received))
    coder = RecordsCoder(doc_class, [mapping, sub])
    assert list(coder.parse_content(io.BytesIO(b"unused"))) == [1, 2]
    assert mapping.log == ["keys", "b", "a"]
    assert sub.log == ["keys"]
    assert received == [{"b": 2, "a": 1}, {"x": 1}]
    assert list(received[0]) == ["b", "a"]


def test_parse_content_reads_doc_class_anew_for_every_record():
    first = types.SimpleNamespace(from_display=lambda **kw: ("first", kw))
    second = types.SimpleNamespace(from_display=lambda **kw: ("second", kw))
    coder = RecordsCoder(first, [{"a": 1}, {"b": 2}])
    docs = coder.parse_content(io.BytesIO(b"unused"))
    assert next(docs) == ("first", {"a": 1})
    coder.doc_class = second
    assert next(docs) == ("second", {"b": 2})


def test_parse_content_is_lazy_over_a_stored_stream():
    rng = random.Random(1)
    display = [{"i": i, "pad": "".join(rng.choices("abcdefgh", k=200))} for i in range(2000)]
    sink = io.BytesIO()
    Coder(Document).encode([Document(**d) for d in display], sink)
    source = CountingFile(sink.getvalue())
    docs = Coder(Document).parse_content(source)
    assert source.calls == []
    assert next(docs) == Document(**display[0])
    read_so_far = source.position
    docs.close()
    assert source.position == read_so_far < len(sink.getvalue())
