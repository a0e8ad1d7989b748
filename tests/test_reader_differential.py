"""The extension's reader against the reference model, call for call.

Every case runs the same input through ``model_coder.Coder`` and through the
extension, once per reader path (``reader_paths``), and requires the same
outcome: the same values in the same order (compared with ``==`` and by
``repr``, so int/float/NaN types and key order count), the same error-log
entries, the same exception (type, message and arguments) at the same
request, and the same calls on the file objects.
"""

import functools
import gzip
import io
import json
import random
from dataclasses import dataclass

import pytest

import coder
import model_coder
from reader_paths import recording_gzip
from streams import (DAMAGE_KINDS, CountingFile, ShortReadFile, changed, random_record, random_stream_text,
                     stored)
from tarvo_engine import Document

# Characters buffered before the first decode for ASCII text: 17 pieces.
WINDOW = 17 * 4096


# --- running a generator and describing what happened -----------------------------


def describe_error(exc):
    """Everything a caller can see of an exception, as comparable values."""
    described = (type(exc), str(exc), exc.args)
    if isinstance(exc, json.JSONDecodeError):
        described += (exc.msg, exc.doc, exc.pos, exc.lineno, exc.colno)
    return described


def drive(gen, script=()):
    """Runs ``script`` on ``gen``, then asks for values until it stops.

    Actions: "next", "close", ("send", value), ("throw", make_exception).
    Returns one step per request: ("value", v), ("closed", result),
    ("raised", description) or ("end",).  A generator that raised is asked
    once more, to show that it has finished.
    """
    steps = []

    def attempt(action):
        try:
            if action == "next":
                value = next(gen)
            elif action == "close":
                steps.append(("closed", gen.close()))
                return True
            elif action[0] == "send":
                value = gen.send(action[1])
            else:
                value = gen.throw(action[1]())
        except StopIteration:
            steps.append(("end",))
            return False
        except Exception as exc:
            steps.append(("raised", describe_error(exc)))
            return False
        steps.append(("value", value))
        return True

    for action in script:
        attempt(action)
    while attempt("next"):
        pass
    if steps[-1][0] == "raised":
        attempt("next")
    return steps


@dataclass
class Outcome:
    steps: list
    log: list
    calls: object

    @functools.cached_property
    def reprs(self):
        return repr(self.steps), repr(self.log)


def assert_same(got, want):
    assert got.steps == want.steps
    assert got.log == want.log
    assert got.reprs == want.reprs
    assert got.calls == want.calls


def make_file(data, sizes=None):
    return CountingFile(data) if sizes is None else ShortReadFile(data, sizes)


def parser_outcome(coder_class, data, sizes=None, script=()):
    source = make_file(data, sizes)
    instance = coder_class(Document)
    steps = drive(instance.io_to_record(source), script)
    return Outcome(steps, instance.error_log, source.calls)


@functools.lru_cache(maxsize=None)
def model_parser_outcome(data, sizes=None, script=()):
    return parser_outcome(model_coder.Coder, data, sizes, script)


def check_parser(reader_class, data, sizes=None, script=()):
    if isinstance(data, str):
        data = data.encode()
    sizes = None if sizes is None else tuple(sizes)
    want = model_parser_outcome(data, sizes, tuple(script))
    got = parser_outcome(reader_class, data, sizes, script)
    assert_same(got, want)
    return got


def content_outcome(coder_class, module, data, recording, script=()):
    source = CountingFile(data)
    gzip_calls = []
    module_gzip = recording_gzip(gzip_calls) if recording else gzip
    with changed(module, "gzip", module_gzip):
        instance = coder_class(Document)
        steps = drive(instance.parse_content(source), script)
    for i, call in enumerate(gzip_calls):
        if call[0] == "GzipFile":
            assert call[2]["fileobj"] is source
            gzip_calls[i] = (call[0], call[1], sorted(call[2]))
    return Outcome(steps, instance.error_log, (source.calls, gzip_calls))


@functools.lru_cache(maxsize=None)
def model_content_outcome(data, recording, script=()):
    return content_outcome(model_coder.Coder, model_coder, data, recording, script)


def check_content(reader_class, data, recording=True, script=()):
    want = model_content_outcome(data, recording, tuple(script))
    got = content_outcome(reader_class, coder, data, recording, script)
    assert_same(got, want)
    return got


# Read sizes of a ShortReadFile; None reads full blocks.
READ_SIZES = {
    "full": None,
    "1": (1,),
    "2-3": (2, 3),
    "4095": (4095,),
    "1-4096": (1, 4096),
    "mixed": (333, 1, 4095, 7, 2048),
}


# --- the record parser over short texts -------------------------------------------

EXAMPLE_TEXTS = [
    # clean layouts and the end of the input
    "",
    "[",
    "[]",
    "[1,2,3]",
    '[{"a": 1},{"b": 2}]',
    '[{"a": 1},{"b": 2}',
    '[{"a": 1}, {"b": 2}]',
    '[{"a": 1},\n{"b": 2}]',
    '[ {"a": 1}\n]',
    '[\r\n {"a": 1} \r]',
    "[" + " " * 40 + "]",
    '[{"a": 1}] trailing {',
    '[{"a": 1}]]]',
    '[]{"a"',
    # values of every JSON kind, and what the decoder makes of them
    '["s", 1.5, -0.0, 1e400, -1e400, NaN, Infinity, -Infinity, true, false, null, [], {}]',
    '[12345678901234567890123, 1E5, 1e-7, 0.1, -0, 5e-324]',
    '[{"n": NaN, "i": [Infinity, NaN]}]',
    '[{"dup": 1, "dup": 2, "b": 3, "a": 4}]',
    r'[{"e": "\ud83d\ude00 \u00e9 \n \" \\ \/ \b\f\r\t", "lone": "\ud800"}]',
    '[{"é": "中文", "😀": ["𝄞"]}]',
    '[{"a": "\u2028\u2029"}]',
    # structural damage is raised
    '[{"a": 1} ,{"b": 2}]',
    '[{"a": 1},\t{"b": 2}]',
    '[{"a": 1},x]',
    '[{"a": 1}:x, "b": 2]',
    '[{"a": "x\ty"}]',
    '[{"a" 1}]',
    '[{a: 1}]',
    '[{"a": 01, "b": 1}]',
    '[{"a": [1, 2}]',
    '[{"k": [1, 2]}, {"m": x1}]',
    '[{"t": "a", "p": 1},{"title": "b", "pages": undefined}]',
    '[{"k": 1},{"a": undefined',
    '[{"k": 1},{"a": undefined}' + " " * 100_000 + "]",
    '[{"k": 1},{"a": x1\n}]',
    '[{"k": 1},{"a": x\\q}]',
    '[{"a": "abc}]',
    '[{"a": "abc\n"}, {"b": "c"}]',
    '["\\x"]',
    # repaired member values
    '[{"a": undefined, "b": 1}]',
    '[{"a": bad}, {"c": 3}]',
    '[{"a": , "b": 1}]',
    '[{"a": , "b": 1},{}]',
    '[{"a": yes, "b": no, "c": 1}]',
    '[{"a":\tundefined, "b": 1}]',
    '[{"a":\n undefined, "b": 1}]',
    '[{"o": {"p": nope}, "q": 1}]',
    '[{"a": [1, {"b": undefined}], "c": 2}]',
    '[{"a": it\\"s, "b": 1}]',
    '[{"a": bad\\u0041, "b": 1}]',
    '[{"a": bad\\q, "b": 1}]',
    "[{\"a\": 'single', \"b\": 1}]",
    '[{"a": -, "b": 1}]',
    '[{"a": 0x1F, "b": 1}]',
    '[{"a": tru, "b": 1}]',
    '[{"a": NaNa, "b": 1}]',
    '[{"x": 1},{"a": oops, "b": 2}]',
    '[{"a": bad, "b": 1}, {"c": worse, "d": 2}, {"e": 3}]',
    '[{"a": undefined},{"b": 1}]',
    '[{"a": undefined}, {"b": {"c": x}}, {"d": 1}]',
    # a shortened text whose last element ends at its end, without a closing bracket
    '[{"a": undefined, "b": 1}',
    '[{"x": 1},{"a": yes, "b": 2}',
    '[{"a": undefined, "b": 1},{"c": 2}',
    '[{"a": , "b": 1}',
    # failures with nothing but whitespace before them
    "[\t{}]",
    "[x]",
    "[,{}]",
    "[ ,{}]",
    "[:]",
    "[:1]",
    '[{"a": 1},',
    '[{"a": 1}, ',
    '[{"a": 1},\n',
    '[{"a": 1} ',
    '[{"a": 1}\t',
    "[ ",
    "[\r\n",
    "[\ufeff{}]",
    # the first byte is skipped by position, whatever it is
    '{"a": 1},{"b": 2}]',
    'x{"a": 1}]',
    '\ufeff[{"a": 1}]',
    'é{"a": 1}]',
]


@pytest.mark.parametrize("sizes", ["full", "1", "2-3"])
@pytest.mark.parametrize("text", EXAMPLE_TEXTS)
def test_example_texts(reader_class, text, sizes):
    check_parser(reader_class, text, READ_SIZES[sizes])


@pytest.mark.parametrize("text", EXAMPLE_TEXTS)
def test_example_texts_from_bytes_io(reader_class, text):
    # A file object of the interpreter's own, whose reads run no Python code.
    data = text.encode()
    instance = reader_class(Document)
    got = drive(instance.io_to_record(io.BytesIO(data)))
    model = model_coder.Coder(Document)
    want = drive(model.io_to_record(io.BytesIO(data)))
    assert got == want and repr(got) == repr(want)
    assert instance.error_log == model.error_log


# --- invalid UTF-8 ------------------------------------------------------------------

A = b"a"
BIG_RECORDS = ",".join(json.dumps({"i": i, "pad": "p" * 90}) for i in range(1500)).encode()

INVALID_UTF8 = {
    "start": b"[\xff{}]",
    "start-of-element": b'[{"a": 1},\xff{}]',
    "inside-string": b'[{"a": "x\xffy"},{"b": 2}]',
    "after-closing-bracket": b'[{"a": 1}]\xff',
    "lone-continuation": b'[{"a": "\x80"}]',
    "bad-continuation": b'[{"a": "\xe2\x28\xa1"}]',
    "overlong": b'[{"a": "\xc0\xaf"}]',
    "surrogate": b'[{"a": "\xed\xa0\x80"}]',
    "above-max": b'[{"a": "\xf4\x90\x80\x80"}]',
    "five-byte-lead": b'[{"a": "\xf8\x88\x80\x80\x80"}]',
    "cut-then-invalid": b'[{"a": "\xe2\x82\xff"}]',
    "cut-2-byte-at-end": b'[{"a": 1}' + "é".encode()[:1],
    "cut-3-byte-at-end": b'[{"a": 1},"' + "€".encode()[:2],
    "cut-4-byte-at-end": b'[{"a": 1}]' + "😀".encode()[:3],
    "cut-at-block-end": b"[" + A * 4094 + "é".encode()[:1],
    "cut-after-split": b"[" + A * 4094 + "😀".encode()[:3],
    "invalid-at-block-start": b"[" + A * 4095 + b"\xff" + A * 10,
    "invalid-after-first-window": b"[" + BIG_RECORDS + b"\xff,{}]",
    "invalid-at-end-of-big-stream": b"[" + BIG_RECORDS + b"]\xff",
    "cut-at-end-of-big-stream": b"[" + BIG_RECORDS + b"," + "😀".encode()[:2],
}


@pytest.mark.parametrize("sizes", ["full", "1-4096", "4095", "mixed"])
@pytest.mark.parametrize("name", INVALID_UTF8)
def test_invalid_utf8(reader_class, name, sizes):
    got = check_parser(reader_class, INVALID_UTF8[name], READ_SIZES[sizes])
    assert got.steps[-2][0] == "raised"
    # The text read before the bad byte is read first: where it is no JSON
    # (a run of letters), its own failure comes first.
    junk_first = name in ("cut-at-block-end", "cut-after-split", "invalid-at-block-start")
    expected = (UnicodeDecodeError, json.JSONDecodeError) if junk_first else (UnicodeDecodeError,)
    assert got.steps[-2][1][0] in expected


@pytest.mark.parametrize("name", INVALID_UTF8)
def test_invalid_utf8_in_stored_streams(reader_class, name):
    check_content(reader_class, stored(INVALID_UTF8[name]))


# --- the block reader alone ---------------------------------------------------------

BLOCK_INPUTS = {
    "empty": b"",
    "one-block": A * 4096,
    "two-blocks": A * 5000,
    "split-2-byte": A * 4095 + "é".encode() + A * 100,
    "split-3-byte": A * 4095 + "€".encode() + A * 4094,
    "three-byte-chars": "€".encode() * 4096,
    "four-byte-chars": "😀".encode() * 3000,
    "bom": "\ufeffabc".encode(),
    "mixed": "aé€😀".encode() * 3000,
    **{"invalid-" + name: data for name, data in INVALID_UTF8.items() if len(data) < 10_000},
}


@pytest.mark.parametrize("result_type", [bytes, bytearray, memoryview])
@pytest.mark.parametrize("sizes", ["full", "1", "1-4096", "4095", "mixed"])
@pytest.mark.parametrize("name", BLOCK_INPUTS)
def test_block_reader(name, sizes, result_type):
    def run(coder_class):
        source = ShortReadFile(BLOCK_INPUTS[name], READ_SIZES[sizes] or (4096,), result_type)
        return drive(coder_class.io_to_utf8(source)), source.calls

    assert run(coder.Coder) == run(model_coder.Coder)


# Byte sequences at the edges of UTF-8: valid characters of every length at
# the ends of their ranges, and the invalid sequences of every kind.
UTF8_EDGES_VALID = [chr(c).encode() for c in (0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFFFF,
                                              0x10000, 0x10FFFF)] + [b"\x00", b"~"]
UTF8_EDGES_INVALID = [
    b"\x80", b"\xbf", b"\xc0\x80", b"\xc1\xbf", b"\xe0\x80\x80", b"\xe0\x9f\xbf", b"\xed\xa0\x80",
    b"\xed\xbf\xbf", b"\xf0\x80\x80\x80", b"\xf0\x8f\xbf\xbf", b"\xf4\x90\x80\x80",
    b"\xf5\x80\x80\x80", b"\xf8\x88\x80\x80\x80", b"\xfe", b"\xff", b"\xc2", b"\xe2\x82",
    b"\xf0\x9f\x98", b"\xc2\xc2\xa9", b"\xe2\x28\xa1", b"\xc3\xa9\xa9",
]


def random_utf8_input(rng):
    parts = []
    for _ in range(rng.randint(1, 40)):
        pick = rng.random()
        if pick < 0.3:
            parts.append(b"a" * rng.randint(1, 40))
        elif pick < 0.8:
            parts.append(rng.choice(UTF8_EDGES_VALID))
        else:
            parts.append(chr(rng.randint(0x80, 0x10FFFF)).encode("utf-8", "surrogatepass"))
    if rng.random() < 0.7:
        parts.insert(rng.randint(0, len(parts)), rng.choice(UTF8_EDGES_INVALID))
    data = b"".join(parts)
    return data[: rng.randint(1, len(data))] if rng.random() < 0.2 else data


@pytest.mark.parametrize("seed", range(20))
def test_block_reader_random_utf8(seed):
    # Valid and invalid sequences at every offset from the 16-byte blocks the
    # validation reads at once.
    rng = random.Random(seed)
    for _ in range(150):
        data = random_utf8_input(rng)

        def run(coder_class):
            source = ShortReadFile(data, (4096,), bytes)
            return drive(coder_class.io_to_utf8(source)), source.calls

        assert run(coder.Coder) == run(model_coder.Coder), data


# A read ends inside a sequence of every kind, valid or not, after valid text
# or after an invalid byte earlier in the same block: the block waits for
# the next read only where the decoder says that the data ended too soon.
SPLIT_SEQUENCES = [e for e in UTF8_EDGES_VALID + UTF8_EDGES_INVALID if len(e) > 1] + [
    b"\xc2\xa9", b"\xe0\xa0\x80", b"\xed\x9f\xbf", b"\xf0\x90\x80\x80", b"\xf4\x8f\xbf\xbf",
    b"\xf5\x80", b"\xc0\x80\x80",
]


@pytest.mark.parametrize("before", [b"", b"\xff", "é".encode()[:1]], ids=["valid", "invalid", "cut"])
@pytest.mark.parametrize("sequence", SPLIT_SEQUENCES, ids=lambda e: e.hex())
def test_block_reader_sequences_split_by_reads(sequence, before):
    for cut in range(1, len(sequence)):
        data = before + A * (4096 - cut - len(before)) + sequence + A * 10

        def run(coder_class):
            source = ShortReadFile(data, (4096,), bytes)
            return drive(coder_class.io_to_utf8(source)), source.calls

        assert run(coder.Coder) == run(model_coder.Coder), (data[4090:4110], cut)


@pytest.mark.parametrize(
    "script",
    [
        ("next", ("send", "ignored"), ("send", None)),
        ("next", ("throw", lambda: UnicodeDecodeError("utf-8", b"", 0, 1, "thrown"))),
        ("next", ("throw", lambda: UnicodeDecodeError("utf-8", b"", 0, 1, "thrown")), "next"),
        ("next", "next", ("throw", lambda: UnicodeDecodeError("utf-8", b"", 0, 1, "thrown"))),
        ("next", ("throw", lambda: KeyError("thrown"))),
        ("next", "close", "next"),
        (("throw", lambda: UnicodeDecodeError("utf-8", b"", 0, 1, "thrown")),),
        ("close",),
    ],
    ids=["send", "throw-decode-error", "throw-decode-error-twice", "throw-decode-error-late",
         "throw-other", "close", "throw-before-start", "close-before-start"],
)
@pytest.mark.parametrize("name", ["empty", "two-blocks", "split-3-byte", "mixed"])
def test_block_reader_driven(name, script):
    def run(coder_class):
        source = CountingFile(BLOCK_INPUTS[name])
        return drive(coder_class.io_to_utf8(source), script), source.calls

    assert run(coder.Coder) == run(model_coder.Coder)


# --- random streams ----------------------------------------------------------------

DAMAGE_SETS = {
    "clean": (),
    **{kind: (kind,) for kind in sorted(DAMAGE_KINDS)},
    "all": tuple(sorted(DAMAGE_KINDS)),
}


@functools.lru_cache(maxsize=None)
def random_text(damage, seed, n_records=None, rate=0.3):
    rng = random.Random(f"{damage}/{seed}")
    n = rng.randint(1, 30) if n_records is None else n_records
    return random_stream_text(rng, n, damage=DAMAGE_SETS[damage], rate=rate)


@pytest.mark.parametrize("seed", range(30))
@pytest.mark.parametrize("damage", DAMAGE_SETS)
def test_random_streams(reader_class, damage, seed):
    sizes = list(READ_SIZES.values())[seed % len(READ_SIZES)]
    check_parser(reader_class, random_text(damage, seed), sizes)


@pytest.mark.parametrize("sizes", ["full", "mixed"])
@pytest.mark.parametrize("seed", range(2))
@pytest.mark.parametrize("damage", ["clean", "all"])
def test_random_streams_over_several_windows(reader_class, damage, seed, sizes):
    # About 300 000 characters: the scan crosses the window edge many times.
    check_parser(reader_class, random_text(damage, seed, n_records=1800, rate=0.05), READ_SIZES[sizes])


@pytest.mark.parametrize("seed", range(8))
@pytest.mark.parametrize("damage", DAMAGE_SETS)
def test_random_stored_streams(reader_class, damage, seed):
    data = stored(random_text(damage, seed, n_records=40))
    check_content(reader_class, data, recording=seed % 2 == 0)


# --- elements longer than the window ------------------------------------------------


def big_string(size, alphabet):
    return (alphabet * (size // len(alphabet) + 1))[:size]


BIG_LAYOUTS = {
    "middle": lambda big: '[{"before": 1},{"big": "%s", "after": [1, 2]},{"last": "z"}]' % big,
    "only": lambda big: '[{"big": "%s"}]' % big,
    "string-element": lambda big: '["%s",{"a": 1}]' % big,
    "array-element": lambda big: "[[%s],{}]" % ",".join('"%s"' % big[i:i + 50] for i in range(0, len(big), 50)),
    "bad-value-before": lambda big: '[{"bad": nope, "big": "%s"},{"c": 1}]' % big,
    "bad-value-after": lambda big: '[{"big": "%s", "bad": nope, "z": 1},{"c": 1}]' % big,
    "missing-value-after": lambda big: '[{"big": "%s", "bad": , "z": 1}]' % big,
    "broken-after": lambda big: '[{"big": "%s" "z": 1},{"c": 1}]' % big,
    "cut-off": lambda big: '[{"a": 1},{"big": "%s' % big,
    "cut-off-after": lambda big: '[{"a": 1},{"big": "%s", "z": ' % big,
    "no-closing-bracket": lambda big: '[{"a": 1},{"big": "%s"}' % big,
    "whitespace-around": lambda big: '[ \n{"big": "%s"}\r\n, {"c": 1} ]' % big,
}


@pytest.mark.parametrize(
    "alphabet, sizes",
    [
        ("x", "full"),
        ("é€😀", "full"),
        ("é€😀", "4095"),
        ("é€😀", "mixed"),
        ('\\"]}[{,', "full"),
        ('\\"]}[{,', "mixed"),
        ("\\u00e9", "full"),
    ],
)
@pytest.mark.parametrize("layout", BIG_LAYOUTS)
def test_big_elements(reader_class, layout, alphabet, sizes):
    check_parser(reader_class, BIG_LAYOUTS[layout](big_string(100_000, alphabet)), READ_SIZES[sizes])


@pytest.mark.parametrize(
    "layout, alphabet",
    [("middle", "é€😀"), ("bad-value-after", "x"), ("cut-off", "é€😀"), ("string-element", '\\"]}[{,')],
)
def test_very_big_elements(reader_class, layout, alphabet):
    check_parser(reader_class, BIG_LAYOUTS[layout](big_string(1_000_000, alphabet)))


def nested_rows(n, damage_at=None, damage="nope"):
    """A long element of nested arrays and objects, commas at every depth;
    ``damage`` in place of one value from row ``damage_at`` on."""
    rows = []
    for i in range(n):
        value = damage if damage_at is not None and i == damage_at else i
        rows.append('[%d, 2.5e-3, "é€%d", {"k": [%s, {"d": [true, null]}], "z": "x"}]' % (i, i, value))
    return '{"id": 1, "rows": [%s], "end": "é"}' % ", ".join(rows)


# Elements of 200 000 to 800 000 characters: more text is taken for them in
# doublings of the window, and each time the element is checked again, going
# on where the check before stopped; damage that the check meets only in text
# taken later has to give the same failure, repair or request for more.
LONG_NESTED = {
    "complete": lambda: "[%s,{\"c\": 1}]" % nested_rows(4000),
    "many-windows": lambda: "[%s]" % nested_rows(14000),
    "bad-value-late": lambda: "[%s,{\"c\": 1}]" % nested_rows(4000, damage_at=3500),
    "bad-value-early": lambda: "[%s,{\"c\": 1}]" % nested_rows(4000, damage_at=1200),
    "missing-value-late": lambda: "[%s]" % nested_rows(4000, damage_at=3000, damage=""),
    "hidden-end": lambda: "[%s,{\"c\": 1}]" % nested_rows(4000, damage_at=2500, damage='"a\\"b"'),
    "unbalanced": lambda: "[%s,{\"c\": 1}]" % nested_rows(4000, damage_at=2000, damage="[1"),
    "cut-off": lambda: "[%s" % nested_rows(4000)[:-9000],
    "cut-off-in-a-string": lambda: "[%s" % nested_rows(4000)[:-9100] + '"abc',
}


@pytest.mark.parametrize("sizes", ["full", "mixed"])
@pytest.mark.parametrize("layout", LONG_NESTED)
def test_long_nested_elements(reader_class, layout, sizes):
    check_parser(reader_class, LONG_NESTED[layout](), READ_SIZES[sizes])


def long_array(n, item="%d"):
    return "[" + ", ".join(item % i for i in range(n)) + "]"


# Arrays keep their items until they end (after those of the arrays around them)
# and then become lists: long ones, nested ones, arrays beside arrays in objects,
# failures in the middle of one; objects with many members and repeated keys.
COLLECTIONS = {
    "long-array": lambda: '[{"a": %s, "b": 1}, {"c": 2}]' % long_array(10_000),
    "long-array-of-strings": lambda: '[{"a": %s}]' % long_array(6000, '"é%d"'),
    "long-array-element": lambda: "[%s, {}]" % long_array(9000),
    "arrays-of-every-length": lambda: '[{"a": [%s]}]' % ", ".join(long_array(i) for i in range(0, 300, 7)),
    "nested-arrays": lambda: '[{"a": [[1, [2, []], 3], [], [[[4]]], %s, [5]]}, [[], [1]]]' % long_array(5000),
    "arrays-in-objects-in-arrays": lambda: (
        '[{"a": [1, {"b": [2, 3], "c": [4, [5, 6], {"d": []}]}, 7], "e": [8], "f": [[9], {"g": [10]}]}]'),
    "long-arrays-one-after-another": lambda: "[%s]" % ", ".join(
        '{"a": %s, "b": [%s]}' % (long_array(5000 + i), long_array(i)) for i in range(3)),
    "bad-value-in-long-array": lambda: '[{"a": %s, "b": 1}]' % long_array(10_000).replace(" 5000,", " nope,"),
    "broken-long-array": lambda: '[{"a": %s, "b": 1}]' % long_array(10_000).replace(" 5000,", " 5000 5001,"),
    "bad-value-deep-in-arrays": lambda: '[{"a": [[1, 2], [3, %s, [4, nope]]], "b": 1}]' % long_array(3000),
    "bad-value-after-long-array": lambda: '[{"a": %s, "b": nope, "c": [1]}, {"d": 2}]' % long_array(10_000),
    "cut-off-in-long-array": lambda: '[{"a": %s' % long_array(10_000)[:-20_000],
    "repeated-keys-in-large-object": lambda: "[{%s}, {}]" % ", ".join(
        '"k%d": %d' % (i % 700, i) for i in range(5000)),
    "repeated-keys-with-arrays": lambda: '[{"a": [1], "b": %s, "a": [2, [3]], "b": {"b": 1, "b": [4]}}]' % (
        long_array(5000)),
    "many-distinct-keys": lambda: "[{%s}]" % ", ".join('"key-%d-é": [%d]' % (i, i) for i in range(3000)),
}


@pytest.mark.parametrize("sizes", ["full", "mixed"])
@pytest.mark.parametrize("layout", COLLECTIONS)
def test_arrays_and_objects(reader_class, layout, sizes):
    check_parser(reader_class, COLLECTIONS[layout](), READ_SIZES[sizes])


@pytest.mark.parametrize(
    "text",
    [
        "[" + "1" * 4300 + "]",
        "[" + "1" * 4301 + "]",
        "[1." + "0" * 70_000 + "1, 2]",
        "[" + "[" * 5000 + "]" * 5000 + "]",
        "[" + "[" * 100_000 + "]" * 100_000 + "]",
        '[{"a": ' + "[" * 40_000 + "]" * 40_000 + ', "b": bad, "c": 1}]',
    ],
    ids=["int-4300-digits", "int-4301-digits", "float-longer-than-window", "deep-5000",
         "deep-100000", "deep-then-bad-value"],
)
def test_extreme_values(reader_class, text):
    check_parser(reader_class, text)


TAILS = ["]", ',{"g": 1}]', ", {\"g\": 1}", ",", "", " ]", "\n,{}]", " ,{}]"]


@pytest.mark.parametrize("tail", TAILS)
@pytest.mark.parametrize("shift", [-4097, -4096, -4095, -2, -1, 0, 1, 2, 3, 4095, 4096, 4097])
def test_element_ending_at_the_window_edge(reader_class, shift, tail):
    first = json.dumps({"f": "x" * (WINDOW + shift - 9)})  # ends at WINDOW + shift
    check_parser(reader_class, "[" + first + tail)


@pytest.mark.parametrize("fill", ["x", "é", "😀"])
@pytest.mark.parametrize("offset", [-3, -2, -1, 0, 1, 2, 3, 100, 4096])
def test_element_straddling_the_window_edge(reader_class, offset, fill):
    # The second element starts just before the first window ends and runs past it.
    head = json.dumps({"h": "h" * (WINDOW - 20 + offset - 10)})
    second = json.dumps({"s": fill * 3000, "t": [1, 2]}, ensure_ascii=False)
    check_parser(reader_class, "[" + head + "," + second + ',{"z": 0}]', READ_SIZES["mixed"])


@pytest.mark.parametrize("offset", [-12, -8, -7, -6, -5, -1, 0, 1, 5, 9])
@pytest.mark.parametrize("value", ["nope", "", "'q'"])
def test_bad_value_at_the_window_edge(reader_class, offset, value):
    # A bad value of a long element lands around the end of the first window.
    pad = "x" * (WINDOW + offset - 20)
    text = '[{"pad": "' + pad + '", "bad": ' + value + ', "z": 1},{"c": 2}]'
    check_parser(reader_class, text)


@pytest.mark.parametrize("record_len", [40, 4095, 4097, 65535, 65536, 65537, 69631, 69633])
@pytest.mark.parametrize("fill", ["x", "é"])
def test_records_straddling_window_edges(reader_class, record_len, fill):
    count = 3 * WINDOW // record_len + 2
    records = [{"v": fill * (record_len - 9 - len(str(i))), "i": i} for i in range(count)]
    check_parser(reader_class, "[" + ",".join(json.dumps(r, ensure_ascii=False) for r in records) + "]")


# --- requests other than next() ------------------------------------------------------


def thrown_decode_error(pos):
    return lambda: json.JSONDecodeError("thrown", "", pos)


def thrown_with_pos(pos):
    """A decode failure whose ``pos`` is set after it was made (its
    constructor only takes an int)."""

    def make():
        exc = json.JSONDecodeError("thrown", "", 0)
        exc.pos = pos
        return exc

    return make


class OwnDecodeError(json.JSONDecodeError):
    pass


PARSER_SCRIPTS = {
    "send": ("next", ("send", "ignored"), ("send", 0), ("send", None)),
    "throw-at-scan-position": ("next", ("throw", thrown_decode_error(0))),
    "throw-twice-at-scan-position": ("next", ("throw", thrown_decode_error(0)), ("throw", thrown_decode_error(0))),
    "throw-at-buffer-start": ("next", ("throw", thrown_decode_error(-17))),
    "throw-after-a-colon-twice": ("next", ("throw", thrown_decode_error(-11)), ("throw", thrown_decode_error(-20))),
    "throw-at-remembered-position": ("next", "next", ("throw", thrown_decode_error(-9))),
    "throw-far-ahead": ("next", ("throw", thrown_decode_error(1000))),
    # a pos that is no int within the machine's range is added as the interpreter adds it
    "throw-float-pos": ("next", ("throw", thrown_with_pos(1.5))),
    "throw-float-at-scan-position": ("next", ("throw", thrown_with_pos(0.0))),
    "throw-float-at-the-next-failure": ("next", ("throw", thrown_with_pos(7.0))),
    "throw-huge-pos": ("next", ("throw", thrown_with_pos(2**70))),
    "throw-huge-pos-twice": ("next", ("throw", thrown_with_pos(2**70)), ("throw", thrown_with_pos(2**70))),
    "throw-huge-negative-pos": ("next", ("throw", thrown_with_pos(-2**70))),
    "throw-bool-pos": ("next", ("throw", thrown_with_pos(True))),
    "throw-subclass": ("next", ("throw", lambda: OwnDecodeError("own", "doc", 0))),
    "throw-after-last": ("next", "next", "next", "next", ("throw", thrown_decode_error(0))),
    "throw-other": ("next", ("throw", lambda: KeyError("thrown"))),
    "throw-unicode-error": ("next", ("throw", lambda: UnicodeDecodeError("utf-8", b"", 0, 1, "thrown"))),
    "throw-before-start": (("throw", thrown_decode_error(0)),),
    "close-waiting": ("next", "close"),
    "close-before-start": ("close",),
    "close-after-end": ("next", "next", "next", "next", "next", "close"),
}


@pytest.mark.parametrize("script", PARSER_SCRIPTS)
@pytest.mark.parametrize(
    "text",
    [
        '[{"a": 1, "b": 2},{"c": 3},{"d": 4},{"e": 5}]',
        '[{"a": 1, "b": 2}, {"c": bad, "x": 1},{"d": 4},\n{"e": 5}',
    ],
    ids=["clean", "damaged"],
)
def test_parser_requests(reader_class, text, script):
    check_parser(reader_class, text, script=PARSER_SCRIPTS[script])


def test_parser_requests_across_the_window(reader_class):
    text = "[" + BIG_RECORDS.decode() + "]"
    for script in PARSER_SCRIPTS.values():
        check_parser(reader_class, text, script=script)


# --- whole stored streams ---------------------------------------------------------


def encoded(display_list):
    sink = io.BytesIO()
    coder.Coder(Document).encode([Document(**d) for d in display_list], sink)
    return sink.getvalue()


@pytest.mark.parametrize("recording", [True, False], ids=["recording-reader", "gzip-reader"])
@pytest.mark.parametrize("seed", range(6))
def test_round_trips(reader_class, seed, recording):
    rng = random.Random(seed)
    display = [random_record(rng) for _ in range(rng.choice([0, 1, 5, 300, 1200]))]
    data = encoded(display)
    got = check_content(reader_class, data, recording)
    # repr, not ==: the NaN values written are not the ones read back.
    assert repr([step[1] for step in got.steps[:-1]]) == repr([Document(**d) for d in display])


@pytest.mark.parametrize("size", [70_000, 1_000_000])
def test_round_trip_of_big_records(reader_class, size):
    data = encoded([{"a": 1}, {"big": big_string(size, "é\"x\\"), "n": [1.5, None]}, {"z": True}])
    check_content(reader_class, data)


STORED_DAMAGE = {
    "empty-file": b"",
    "not-gzip": b"not a gzip stream at all",
    "truncated-header": stored('[{"a": 1}]')[:5],
    "truncated-body": stored('[{"a": 1},{"b": 2}]')[:-12],
    "truncated-trailer": stored('[{"a": 1},{"b": 2}]')[:-3],
    "bad-crc": stored('[{"a": 1}]')[:-8] + b"\0\0\0\0" + stored('[{"a": 1}]')[-4:],
    "two-members": stored('[{"a": 1},') + stored('{"b": 2}]'),
    "trailing-garbage": stored('[{"a": 1}]') + b"garbage",
    "trailing-zeros": stored('[{"a": 1}]') + b"\0" * 10,
    "empty-payload": stored(""),
    "bracket-only": stored("["),
    "list-record": stored('[{"a": 1},[1]]'),
    "number-record": stored('[{"a": 1},5]'),
    "damaged-records": stored('[{"a": bad, "b": 1},{"c": , "d": 2},{"e": x1}]'),
    "truncated-big": stored("[" + BIG_RECORDS.decode() + "]")[:-2000],
}


@pytest.mark.parametrize("name", STORED_DAMAGE)
def test_damaged_stored_streams(reader_class, name):
    check_content(reader_class, STORED_DAMAGE[name])


@pytest.mark.parametrize(
    "script",
    [
        ("next", ("send", "ignored")),
        ("next", "close"),
        ("close",),
        ("next", ("throw", thrown_decode_error(0))),
        (("throw", lambda: KeyError("thrown")),),
    ],
    ids=["send", "close-waiting", "close-before-start", "throw-decode-error", "throw-before-start"],
)
def test_stored_stream_requests(reader_class, script):
    check_content(reader_class, stored("[" + BIG_RECORDS.decode() + "]"), script=script)


# After one element longer than the window, the reader looks for the end of
# each following element before decoding it: what it finds there must not
# change what is produced or raised.
LONG_FILLER = '{"pad": "%s"}' % ("p" * 80_000)
FOLLOWING_LONG = {
    "plain": '{"s": "%s"}' % ("q" * 90_000),
    "long-int": '{"n": %s, "s": "%s"}' % ("7" * 5000, "q" * 90_000),
    "long-int-at-the-window-edge": '{"s": "%s", "n": %s}' % ("q" * 65_000, "7" * 5000),
    "deep": '{"d": %s1%s, "s": "%s"}' % ("[" * 250, "]" * 250, "q" * 90_000),
    "constants": '{"c": [NaN, Infinity, -Infinity], "s": "%s"}' % ("q" * 90_000),
    "bad-value": '{"s": "%s", "bad": nope, "z": 1}' % ("q" * 90_000),
    "broken": '{"s": "%s" "z": 1}' % ("q" * 90_000),
    "long-string-element": '"%s"' % ("q" * 90_000),
    "long-array": "[%s]" % ",".join(["1.5"] * 30_000),
    "cut-off": '{"s": "%s' % ("q" * 90_000),
    "escapes": '{"s": "%s"}' % (("q" * 3000 + '\\"\\\\\\u00e9\\n') * 30),
    "bad-escape-far-in": '{"s": "%s\\x%s", "z": 1}' % ("q" * 70_000, "q" * 20_000),
    "control-character-far-in": '{"s": "%s\n%s", "z": 1}' % ("q" * 70_000, "q" * 20_000),
    "long-fractions": "[%s]" % ",".join(["-12.%se-1%s" % ("3" * 300, "0" * 300)] * 150),
}


@pytest.mark.parametrize("name", FOLLOWING_LONG)
def test_elements_after_a_long_element(reader_class, name):
    element = FOLLOWING_LONG[name]
    tail = "" if name == "cut-off" else ',{"last": 1}]'
    check_parser(reader_class, "[" + LONG_FILLER + "," + element + tail)


# Long elements made mostly of numbers: the check of a long element takes a
# number that ends inside the buffered text whole, and the numbers of an array
# one after another; damage met far in, and text cut inside a number by the
# end of a piece or of the stream, must give what reading byte by byte gives.
NUMBER_FORMS = ["-96.16182132051188", "0", "17", "-0.5E-3", "3.25e+10", "1e5", "-7", "0.0",
                "123456789012345678901234567890", "2.5E7", "-0", "8.125e-300"]


def number_run(n, shift, damage_at=None, damage=""):
    items = [NUMBER_FORMS[i % len(NUMBER_FORMS)] for i in range(n)]
    if damage_at is not None:
        items[damage_at] = damage
    return '{"pad": "%s", "samples": [%s], "end": [1, 2.5]}' % ("p" * shift, ", ".join(items))


NUMBER_DAMAGE = {
    "clean": None,
    "leading-zero": "01",
    "bare-point": "1.",
    "point-then-exponent": "1.e5",
    "bare-exponent": "1e",
    "exponent-sign-only": "1e+",
    "bare-minus": "-",
    "two-minuses": "--1",
    "two-points": "1.5.3",
    "two-exponents": "1e5e2",
    "plus-sign": "+1",
    "point-first": ".5",
    "minus-infinity": "-Infinity",
    "nan": "NaN",
    "missing": "",
    "space-inside": "1 2",
    "letter-after": "12x",
    "comma-then-bracket": "1,]",
    "int-641-digits": "7" * 641,
    "int-5000-digits": "7" * 5000,
    "long-exponent": "1.5e" + "0" * 700 + "1",
}


@pytest.mark.parametrize("shift", [0, 3, 7])
@pytest.mark.parametrize("sizes", ["full", "mixed"])
@pytest.mark.parametrize("damage", NUMBER_DAMAGE)
def test_long_runs_of_numbers(reader_class, damage, sizes, shift):
    damage_at = None if NUMBER_DAMAGE[damage] is None else 6500
    element = number_run(9000, shift, damage_at, NUMBER_DAMAGE[damage] or "")
    check_parser(reader_class, "[" + element + ',{"last": 1}]', READ_SIZES[sizes])


# The stream ends inside a number of a long run: after each kind of character
# a number has.
NUMBER_CUTS = ["-", "-1", "12", "0", "1.", "1.5", "1.5e", "1.5E-", "1.5e+1", "1e", "7" * 700]


@pytest.mark.parametrize("sizes", ["full", "mixed"])
@pytest.mark.parametrize("cut", NUMBER_CUTS)
def test_long_runs_of_numbers_cut_off(reader_class, cut, sizes):
    element = number_run(9000, 0)[: -len('], "end": [1, 2.5]}')]
    check_parser(reader_class, '[{"a": 1},' + element + ", " + cut, READ_SIZES[sizes])


# Strings holding characters above 0x7F are made by the extension itself: a
# str of the right kind (Latin-1 or two bytes a character; four-byte
# characters are the interpreter's to decode), with runs of ASCII of every
# length around the sixteen bytes taken at once before and after a character
# of each length.
STRING_CHARS = ["\x80", "é", "\xff", "Ā", "ω", "\u07ff", "\u0800", "€", "\ud7ff", "\ue000", "\uffff",
                "\U00010000", "😀", "\U0010ffff"]
STRING_VALUES = [
    "a" * before + c + "b" * after
    for c in STRING_CHARS for before in (0, 1, 15, 16, 17, 31) for after in (0, 1, 14, 16)
] + ["é" * 40 + "€", "é" * 40, "ÿ" * 17 + "Ā", "€😀é" * 7, "\x7f\x80" * 9]


@pytest.mark.parametrize("as_key", [False, True], ids=["values", "keys"])
def test_strings_of_every_kind(reader_class, as_key):
    items = [{v: 1} if as_key else {"s": v} for v in STRING_VALUES]
    check_parser(reader_class, json.dumps(items, ensure_ascii=False))


# Text handed out as str by a block reader of one's own may hold lone
# surrogates: they come back as they were, in strings of both kinds.
@pytest.mark.parametrize(
    "text",
    ['[{"a": "x\ud800y"},{"b": "\udfff' + "é" * 20 + '"}]',
     '[{"c": "' + "€" * 17 + '\udc00"},{"d": "\ud83d\ude00\ud800"}]'],
    ids=["lone", "after-two-byte-characters"],
)
def test_lone_surrogates_from_an_own_block_reader(text):
    def run(coder_class):
        # A fresh reader is asked for each piece: one piece, then the end.
        left = [text]

        def pieces(file_obj):
            yield left.pop() if left else None

        instance = type("Sub", (coder_class,), {"io_to_utf8": staticmethod(pieces)})(Document)
        return drive(instance.io_to_record(io.BytesIO(b""))), instance.error_log

    got, want = run(coder.Coder), run(model_coder.Coder)
    assert got == want and repr(got) == repr(want)


# Long elements made of small objects: the check of a long element takes a
# key, a string without escapes and true, false or null whole where they end
# inside the buffered text; one member of one object, far in, is replaced.
def object_run(n, shift, damage_at=None, member=None):
    items = ['{"k": %d, "v": "alpha", "ok": %s, "n": null}' % (i, "true" if i % 2 else "false")
             for i in range(n)]
    if damage_at is not None:
        items[damage_at] = items[damage_at].replace('"v": "alpha"', member)
    return '{"pad": "%s", "items": [%s]}' % ("p" * shift, ", ".join(items))


MEMBER_DAMAGE = {
    "clean": None,
    "escaped-string": '"v": "al\\"p\\\\ha"',
    "escaped-key": '"v\\u0041": "alpha"',
    "bad-escape": '"v": "al\\qpha"',
    "control-character": '"v": "al\tpha"',
    "literal-cut-short": '"v": tru',
    "literal-run-on": '"v": truex',
    "literal-misspelt": '"v": nul1',
    "missing-colon": '"v" "alpha"',
    "key-not-a-string": 'v: "alpha"',
    "empty-key-and-value": '"": ""',
    "two-commas": '"v": "alpha",',
}


@pytest.mark.parametrize("shift", [0, 5])
@pytest.mark.parametrize("sizes", ["full", "mixed"])
@pytest.mark.parametrize("damage", MEMBER_DAMAGE)
def test_long_runs_of_objects(reader_class, damage, sizes, shift):
    damage_at = None if MEMBER_DAMAGE[damage] is None else 1800
    element = object_run(2200, shift, damage_at, MEMBER_DAMAGE[damage])
    check_parser(reader_class, "[" + element + ',{"last": 1}]', READ_SIZES[sizes])


# A long element is built as its pieces arrive, each decode going on from the
# last comma the one before it passed. A token of each kind, clean or damaged,
# is put where the end of a read cuts it at every offset, far past the first
# window: a number cut in its fraction or exponent, escapes, a bad value that
# is repaired, a repeated key, containers without commas, nesting and an
# integer beyond what the prefix check reads.
BOUNDARY_TOKENS = {
    "number": "-12.5e+10",
    "escape": '"\\u00e9\\n"',
    "surrogate-pair": '"\\ud83d\\ude00"',
    "bad-escape": '"\\u00zz"',
    "bad-value": "undefined",
    "repeated-key": '{"d": [1, 2], "d": [3]}',
    "no-commas": "[[[{\"x\": [7]}]]]",
    "literal": "true",
    "deep": "[" * 110 + "]" * 110,
    "long-integer": "7" * 700,
}


def long_element_with(token, cut):
    """A stream whose long element holds `token` as the value of a member,
    with the end of the 21st 4096-byte read `cut` characters into it."""
    head = '[{"items": ['
    boundary = 1 + 21 * 4096  # the reads begin after the opening bracket
    filler = []
    size = len(head)
    while size < boundary - 200:
        item = '{"i": %d}, ' % len(filler)
        filler.append(item)
        size += len(item)
    opening = '{"p": "'
    closing = '"}, {"f": '
    pad = boundary - cut - size - len(opening) - len(closing)
    text = head + "".join(filler) + opening + "p" * pad + closing
    assert len(text) + cut == boundary
    return text + token + '}, {"i": 0}], "end": 1},{"last": 1}]'


@pytest.mark.parametrize("sizes", ["full", "mixed"])
@pytest.mark.parametrize("token", BOUNDARY_TOKENS)
def test_tokens_cut_by_the_reads_of_a_long_element(reader_class, token, sizes):
    text = BOUNDARY_TOKENS[token]
    for cut in range(min(len(text), 16) + 1):
        check_parser(reader_class, long_element_with(text, cut), READ_SIZES[sizes])
