"""Seeded random texts aimed at the native decoder's shortcuts, on every reader path.

The native reader takes shortcuts where the interpreter would do the work:
strings made from the UTF-8 bytes, floats by fast conversions, a check of
long elements before anything is built, pieces taken from the reads as they
are.  A fault there is silent (a wrong float, a wrong character, a lost
error), so each case here is read by every reader path and by the
model, and must give the same steps (documents by ``repr``, so floats count
bit for bit and strings character for character), the same error-log entries
and the same exception; the documents must be the records ``json.loads``
makes of the same text (for a damaged text: the records intact before the
damage).

The texts are built by hand, so that escapes, character widths, number
spellings and positions are chosen, not left to ``json.dumps``:

- strings in runs of one character width (ASCII, U+0080..U+00FF,
  U+0100..U+07FF, three- and four-byte characters) and escapes (surrogate
  pairs, lone surrogates), at every offset from the sixteen-byte chunks and
  across the 4096-byte reads, also longer than the window;
- numbers: random doubles' reprs and their neighbours, integers and fractions
  around 2**53 and 10**15..10**17, 15 to 20 digits, long mantissas, exponents
  up to 400, subnormals, negative zeros; as member values and in arrays longer
  than the window;
- damage: control characters and bad escapes in strings, malformed numbers as
  member values and as items of long arrays, and streams cut at every kind of
  position (in the payload text, in the middle of a character, in the
  compressed data).
"""

import gzip
import io
import json
import math
import random
import struct

import pytest

import model_coder
from reader_paths import READER_CLASSES
from streams import ShortReadFile, complete_records, received_text, stored
from tarvo_engine import Document
from test_reader_differential import UTF8_EDGES_INVALID, drive

PATHS = [param.values[0] for param in READER_CLASSES]


# --- reading a text on every path -------------------------------------------------


def stream_outcome(coder_class, data):
    instance = coder_class(Document)
    steps = drive(instance.parse_content(io.BytesIO(data)))
    return steps, instance.error_log


def parser_outcome(coder_class, payload, sizes, result_type=bytes):
    source = ShortReadFile(payload, sizes, result_type)
    instance = coder_class(Document)
    steps = drive(instance.io_to_record(source))
    return steps, instance.error_log, source.calls


def assert_paths_agree(read):
    """``read(coder_class)`` for the model and every path; returns the model's
    outcome once every path has given exactly the same."""
    want = read(model_coder.Coder)
    for path in PATHS:
        got = read(path)
        assert got == want, path.__name__
        assert repr(got) == repr(want), path.__name__
    return want


def values(steps):
    return [step[1] for step in steps if step[0] == "value"]


def documents(records):
    return [Document(**record) for record in records]


def check_stream(text, intact=None, repaired=False):
    """The stored stream of the payload ``text`` on every path.  ``intact``:
    the records expected before the damage (all of ``json.loads(text)`` when
    None); with ``repaired``, more may follow them (a damaged record read with
    a repair, and the records after it)."""
    steps, log = assert_paths_agree(lambda cls: stream_outcome(cls, stored(text)))
    if intact is None:
        assert steps[-1] == ("end",) and log == []
        intact = json.loads(text)
    got = values(steps)
    if repaired and len(got) > len(intact):
        assert steps[-1] == ("end",) and log
        got = got[:len(intact)]
    assert repr(got) == repr(documents(intact))
    return steps, log


# --- strings ----------------------------------------------------------------------

_ASCII = [chr(c) for c in range(0x20, 0x7F) if chr(c) not in '"\\']
_THREE_BYTE_EDGES = [0x800, 0xFFF, 0x1000, 0xD7FF, 0xE000, 0xFEFF, 0xFFFD, 0xFFFF, 0x2028, 0x2029]
_FOUR_BYTE_EDGES = [0x10000, 0x1F600, 0x1D11E, 0x10FFFF]
_SIMPLE_ESCAPES = ['\\"', "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t"]


def _random_char(rng, width):
    if width == 1:
        return rng.choice(_ASCII)
    if width == "latin-1":
        return chr(rng.randint(0x80, 0xFF))
    if width == 2:
        return chr(rng.choice((rng.randint(0x100, 0x7FF), 0x100, 0x7FF, 0x3B1, 0x430)))
    if width == 3:
        if rng.random() < 0.2:
            return chr(rng.choice(_THREE_BYTE_EDGES))
        code = rng.randint(0x800, 0xFFFF - 0x800)
        return chr(code if code < 0xD800 else code + 0x800)
    if rng.random() < 0.2:
        return chr(rng.choice(_FOUR_BYTE_EDGES))
    return chr(rng.randint(0x10000, 0x10FFFF))


def _random_escape(rng):
    kind = rng.randrange(8)
    if kind < 3:
        return rng.choice(_SIMPLE_ESCAPES)
    if kind == 3:  # any character of the basic plane but a surrogate, either case of hex
        code = rng.choice((rng.randint(0, 0xFF), rng.randint(0x100, 0xD7FF), rng.randint(0xE000, 0xFFFF)))
        return ("\\u%04x" if rng.random() < 0.5 else "\\u%04X") % code
    if kind == 4:  # a surrogate pair
        return "\\u%04x\\u%04x" % (rng.randint(0xD800, 0xDBFF), rng.randint(0xDC00, 0xDFFF))
    if kind == 5:  # a lone high surrogate, at the end or before something else
        return "\\u%04x" % rng.randint(0xD800, 0xDBFF) + rng.choice(("", "a", "\\u0041", "é", "\\n"))
    if kind == 6:  # a lone low surrogate, or the two halves the wrong way round
        return rng.choice(("\\u%04x" % rng.randint(0xDC00, 0xDFFF), "\\udc00\\ud800"))
    return "\\u0000"


# Mixes of character widths: each string is made of runs of one width, so that
# whole sixteen-byte chunks hold one width and others change width inside.
_PROFILES = [
    (1, "latin-1"),
    (1, 2),
    ("latin-1", 2),
    (2,),
    (1, 2, 3),
    (3,),
    (1, "latin-1", 2, 3, 4),
    (1, 4),
]


def random_string_body(rng, length, escapes=0.0):
    """The text between the quotes of a JSON string of about ``length``
    characters (escapes written as they stand)."""
    widths = rng.choice(_PROFILES)
    parts = []
    size = 0
    while size < length:
        if rng.random() < escapes:
            parts.append(_random_escape(rng))
            size += 1
            continue
        width = rng.choice(widths)
        run = rng.choice((1, 2, 3, rng.randint(1, 40), rng.randint(16, 120)))
        parts.append("".join(_random_char(rng, width) for _ in range(min(run, length - size))))
        size += run
    return "".join(parts)


def random_string(rng, escapes=0.0):
    length = rng.choice((0, 1, rng.randint(1, 17), rng.randint(1, 80), rng.randint(40, 400)))
    # An ASCII head of any length puts the rest at every offset from the chunks.
    head = "".join(rng.choice(_ASCII) for _ in range(rng.randrange(20))) if rng.random() < 0.5 else ""
    return '"' + head + random_string_body(rng, length, escapes) + '"'


def string_record(rng, escapes):
    members = []
    for i in range(rng.randint(1, 8)):
        key = random_string(rng, escapes)
        members.append('"k%d%s": %s' % (i, key[1:-1], random_string(rng, escapes)))
    if rng.random() < 0.3:
        members.append('"list": [%s]' % ", ".join(random_string(rng, escapes) for _ in range(rng.randint(0, 6))))
    return "{" + ", ".join(members) + "}"


def string_stream(seed, escapes, n_records=60):
    rng = random.Random(f"strings/{seed}/{escapes}")
    return "[" + ",".join(string_record(rng, escapes) for _ in range(n_records)) + "]"


@pytest.mark.parametrize("escapes", [0.0, 0.05, 0.3])
@pytest.mark.parametrize("seed", range(6))
def test_random_strings(seed, escapes):
    check_stream(string_stream(seed, escapes))


@pytest.mark.parametrize("sizes, result_type", [((4095,), bytes), ((1, 4096), bytes), ((333, 1, 4095, 7, 2048), bytes),
                                                ((4096, 4093, 1), bytearray)],
                         ids=["4095", "1-4096", "mixed", "bytearray"])
@pytest.mark.parametrize("seed", range(2))
def test_random_strings_in_reads_ending_anywhere(seed, sizes, result_type):
    # Reads that end inside characters, and reads whose bytes are a piece by
    # themselves, side by side.
    text = string_stream(seed, 0.05, n_records=150)
    steps, log, _ = assert_paths_agree(lambda cls: parser_outcome(cls, text.encode(), sizes, result_type))
    assert steps[-1] == ("end",) and log == []
    assert repr(values(steps)) == repr(json.loads(text))


def straddling_texts():
    """A character of each width, and escapes, starting a few bytes before to
    just after the end of the second 4096-byte read (the reads start after
    the opening bracket)."""
    texts = {}
    for name, item in [("2-byte", "é"), ("2-byte-wide", "ѐ"), ("3-byte", "€"), ("4-byte", "😀"),
                       ("pair", "\\ud83d\\ude00"), ("lone", "\\udbff"), ("newline", "\\n"), ("quote", '\\"')]:
        tail = ("ßѐ€😀" * 8 + item) * 40
        for offset in range(-5, 3):
            head = '[{"pad": "%s"},{"s": "' % ("p" * 6000)
            pad = 1 + 2 * 4096 + offset - len(head.encode())
            head = head.replace("p" * 6000, "p" * (6000 + pad))
            texts[f"{name}-at{offset:+d}"] = head + item + tail + '"}]'
    return texts


STRADDLING = straddling_texts()


@pytest.mark.parametrize("name", STRADDLING)
def test_characters_straddling_reads(name):
    check_stream(STRADDLING[name])


@pytest.mark.parametrize("sequence", UTF8_EDGES_INVALID, ids=lambda sequence: sequence.hex())
def test_invalid_utf8_at_the_end_of_a_read(sequence):
    # A read that ends at each byte of a sequence that is no UTF-8, after
    # characters of every width: the same failure (the same bytes in it),
    # after the same reads, on every path.
    head = '[{"a": "é€😀"},{"s": "ßѐ€😀'.encode()
    payload = head + sequence + '"},{"z": 1}]'.encode()
    for k in range(len(sequence) + 1):
        first = len(head) + k - 1  # the reads start after the opening bracket
        steps, _, _ = assert_paths_agree(lambda cls: parser_outcome(cls, payload, (first, 4096)))
        assert steps[-2][1][0] is UnicodeDecodeError


@pytest.mark.parametrize("widths", _PROFILES, ids=lambda widths: "-".join(map(str, widths)))
def test_long_strings(widths):
    # Strings longer than the window, each in runs of one mix of widths.
    rng = random.Random(f"long/{widths}")

    def body(length):
        return "".join(_random_char(rng, rng.choice(widths)) * rng.randint(1, 64) for _ in range(length // 32))

    text = '[{"a": "é"},{"big": "%s", "n": 1.5, "then": "%s"},{"key%s": "%s"},{"z": ["%s"]}]' % (
        body(90_000), body(2000), body(100), body(75_000), random_string_body(rng, 20, 0.3))
    check_stream(text)


# --- numbers ----------------------------------------------------------------------


def _random_double(rng):
    while True:
        value = struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0]
        if math.isfinite(value):
            return value


def _digits(rng, n, first="123456789"):
    return rng.choice(first) + "".join(rng.choice("0123456789") for _ in range(n - 1)) if n else ""


def _sign(rng):
    return "-" if rng.random() < 0.3 else ""


def random_number(rng):
    """A valid JSON number text, of the kinds where conversions go wrong."""
    kind = rng.randrange(12)
    if kind == 0:  # a random double, its neighbours, and other spellings of it
        value = _random_double(rng)
        value = rng.choice((value, math.nextafter(value, math.inf), math.nextafter(value, -math.inf)))
        text = rng.choice((repr(value), "%.17g" % value, "%.16g" % value, "%.15g" % value, "%.20e" % value))
        return text.replace("inf", "1e400")
    if kind == 1:  # data as measured: a few decimals
        return repr(round(rng.uniform(-1e5, 1e5), rng.randint(0, 9)))
    if kind == 2:  # integers and x.0 around 2**53
        n = 2**53 + rng.randint(-4, 4)
        return _sign(rng) + str(n) + rng.choice(("", ".0", ".5", ".25", "e0", "0e-1", ".000"))
    if kind == 3:  # 10**15..10**17, with and without a fraction
        n = rng.randint(10**15 - 10, 10**17 + 10)
        return _sign(rng) + str(n) + rng.choice(("", "." + _digits(rng, rng.randint(1, 4), "0123456789")))
    if kind == 4:  # fractions of 14 to 21 digits, around the fast paths' limits
        total = rng.randint(14, 21)
        point = rng.randint(0, total - 1)
        int_part = _digits(rng, point) or "0"
        return _sign(rng) + int_part + "." + _digits(rng, total - point, "0123456789")
    if kind == 5:  # fractions of 0.xxx with leading zeros
        return _sign(rng) + "0." + "0" * rng.randint(0, 25) + _digits(rng, rng.randint(1, 19))
    if kind == 6:  # long mantissas
        mantissa = _digits(rng, rng.randint(20, 60))
        point = rng.randint(1, len(mantissa))
        text = mantissa[:point] + ("." + mantissa[point:] if point < len(mantissa) else "")
        return _sign(rng) + text + rng.choice(("", "e%d" % rng.randint(-400, 400)))
    if kind == 7:  # exponents from 0 to 400, every spelling
        mantissa = _digits(rng, rng.randint(1, 17))
        if rng.random() < 0.5 and len(mantissa) > 1:
            mantissa = mantissa[0] + "." + mantissa[1:]
        exponent = rng.choice((rng.randint(0, 25), rng.randint(0, 400), rng.randint(280, 330)))
        return "%s%s%s%s%0*d" % (_sign(rng), mantissa, rng.choice("eE"), rng.choice(("", "+", "-", "-")),
                                 rng.randint(1, 4), exponent)
    if kind == 8:  # subnormals and the smallest normals
        value = struct.unpack("<d", rng.getrandbits(52).to_bytes(8, "little"))[0]
        value = rng.choice((value, math.nextafter(2.2250738585072014e-308, rng.choice((0, 1)))))
        return _sign(rng) + rng.choice((repr(value), "%.17g" % value, "%.25e" % value))
    if kind == 9:  # integers of every length up to a few past the 64-bit range
        return _sign(rng) + _digits(rng, rng.randint(1, 24))
    if kind == 10:  # exactly halfway between two integers past 2**53
        n = rng.randrange(2**53, 2**54, 2) + rng.choice((0, 2**53))
        return str(n + 1) + rng.choice((".0", "e0", ".5", ".4999999", ".50000001"))
    return rng.choice(FIXED_NUMBERS)


FIXED_NUMBERS = [
    "0", "-0", "0.0", "-0.0", "0e0", "-0E-0", "0.000", "1e23", "8.41e21", "1e22", "1e-22", "1e-23",
    "9007199254740993", "9007199254740993.0", "-9007199254740993.0", "9007199254740992.0",
    "9007199254740991.5", "900719925474099.3", "90071992547409.93", "0.9007199254740993",
    "9007199254740993e-16", "1234567890123456789", "123456789012345678.9", "12345678901234567.89",
    "1.7976931348623157e308", "1.7976931348623159e308", "2.2250738585072011e-308", "5e-324",
    "2.4703282292062328e-324", "2.4703282292062327e-324", "1e-400", "-1e400", "0.1", "0.3",
    "1.0000000000000002", "4.35", "2.675", "1.1e-15", "123.456e-3", "1e0000000000000000000001",
]


def numbers_record(rng, count):
    items = [random_number(rng) for _ in range(count)]
    members = ['"n%d": %s' % (i, item) for i, item in enumerate(items[:4])]
    return '{%s, "a": [%s]}' % (", ".join(members), ", ".join(items[4:]))


@pytest.mark.parametrize("seed", range(8))
def test_random_numbers(seed):
    rng = random.Random(f"numbers/{seed}")
    check_stream("[" + ",".join(numbers_record(rng, rng.randint(4, 40)) for _ in range(100)) + "]")


@pytest.mark.parametrize("seed", range(3))
def test_long_arrays_of_numbers(seed):
    # Arrays longer than the window (17 reads of 4096 bytes): checked, number
    # after number, before the decoder converts them.
    rng = random.Random(f"long-numbers/{seed}")
    spacing = [", ", ",", " , ", ",\n"][seed % 4]
    items = [random_number(rng) for _ in range(7000)]
    nested = [rng.choice(('"é€%d"', "true", "null", "false", '{"k": %s}', "[%s]", "%s")) for _ in range(500)]
    mixed = [item % random_number(rng) if "%s" in item else (item % i if "%d" in item else item)
             for i, item in enumerate(nested)]
    text = '[{"a": 1},{"big": [%s], "mixed": [%s], "z": %s},{"after": [%s]}]' % (
        spacing.join(items), spacing.join(mixed), random_number(rng), ",".join(items[:50]))
    check_stream(text)


# --- damaged values -----------------------------------------------------------------

BAD_NUMBERS = ["01", "-01", "00", "00.5", "1.", "-1.", ".5", "-.5", "1e", "1e+", "1E-", "1.e5", "-", "+1",
               "1.5.5", "0x1F", "1e5.5", "--1", "1..2", "1_000", "1ee5", "-Inf", "1.5e", "0.", "2.e"]
BAD_STRINGS = ['"a\x01b"', '"\x00"', '"é\x1f€"', '"😀\n"', '"x\ty"', '"\\x"', '"\\u12"', '"\\u12g4"',
               '"é\\q"', '"\x7f\\ud800\x19"']
BAD_WORDS = ["undefined", "tru", "nul", "nulll", "falsey", "'q'", "NaNa", "é", "😀"]


def damaged_record(rng, bad):
    """A record with ``bad`` in place of one value: a member value at the top,
    a nested member value or an item of an array."""
    place = rng.randrange(3)
    before = ", ".join('"b%d": %s' % (i, random_number(rng)) for i in range(rng.randint(0, 3)))
    before += ", " if before else ""
    if place == 0:
        return '{%s"bad": %s, "z": %s}' % (before, bad, random_string(rng))
    if place == 1:
        return '{%s"o": {"s": %s, "bad": %s}, "z": 1}' % (before, random_string(rng), bad)
    return '{%s"a": [%s, %s, 2]}' % (before, random_number(rng), bad)


@pytest.mark.parametrize("bad", BAD_NUMBERS + BAD_STRINGS + BAD_WORDS)
def test_damaged_values(bad):
    # Repaired or raised, the same on every path, and every record before the
    # damaged one reaches the caller.
    rng = random.Random(f"damaged/{bad}")
    for _ in range(3):
        good = [string_record(rng, 0.1), numbers_record(rng, 10)]
        text = "[" + ",".join(good + [damaged_record(rng, bad), string_record(rng, 0.1)]) + "]"
        steps, _ = check_stream(text, intact=[json.loads(record) for record in good], repaired=True)
        assert len(values(steps)) in (2, 4)


@pytest.mark.parametrize("position", [0.02, 0.97])
@pytest.mark.parametrize("bad", ["01", "1.", ".5", "1e", "-", "1 2", "tru", "nulll", "[1", "}", ",,",
                                 '"a\x01b"', '"\\x"', '{"k": nope}', '{"k": 1.}', '{"k": , "j": 2}'])
def test_damage_in_long_arrays(bad, position):
    # The prefix check meets the damage in text taken later, or before; what
    # it decides must change nothing that is produced, raised or logged.
    rng = random.Random(f"long-damage/{bad}")
    items = [rng.choice((random_number(rng), '"é€"', "true", "null", "[1.5]")) for _ in range(6000)]
    items.insert(int(len(items) * position), bad)
    text = '[{"a": 1},{"big": [%s], "z": 1},{"c": 2}]' % ", ".join(items)
    steps, _ = check_stream(text, intact=[{"a": 1}], repaired=True)
    assert len(values(steps)) in (1, 3)


LONG_OBJECT_DAMAGE = ["", '"bad": nope', '"bad": 01', '"bad": 1.', '"bad": , "j": 2', '"k" 1', "k: 1",
                      '"k\x02": 1', '"k": "a\x01"', '"\\x": 1', '"k": 1,', '"k": 1 "j": 2', '"k": tru']


@pytest.mark.parametrize("damage", LONG_OBJECT_DAMAGE)
def test_long_objects(damage):
    # An object longer than the window: keys (with escapes and without),
    # values of every kind and the commas between them, taken whole by the
    # prefix check, and damage among them.
    rng = random.Random(f"long-object/{damage}")
    members = ['"m%d%s": %s' % (i, random_string(rng, 0.05)[1:-1],
                                rng.choice((random_number(rng), random_string(rng), "true", "null", "[]", "{}")))
               for i in range(1500)]
    if damage:
        members.insert(rng.randrange(len(members)), damage)
    text = '[{"a": 1},{%s},{"c": 2}]' % rng.choice((", ", ",", " , ", ",\n")).join(members)
    if damage:
        check_stream(text, intact=[{"a": 1}], repaired=True)
    else:
        check_stream(text)


@pytest.mark.parametrize("bad", ["01", "1.", "-", "1e", "tru", '"a\x01b"', '{"k": nope}', "1 2"])
def test_damage_at_read_boundaries_in_long_arrays(bad):
    # The damage starts a few bytes before to a few after the end of a read
    # taken for the long element, after a number (and spaces).
    rng = random.Random(f"long-boundary/{bad}")
    head = '[{"a": 1},{"big": ['
    items = []
    size = len(head)
    while size < 19 * 4096:
        items.append(random_number(rng))
        size += len(items[-1]) + 2
    for shift in range(-3, 3):
        text = head + ", ".join(items)
        boundary = 1 + 18 * 4096 + shift
        cut = text.rfind(", ", 0, boundary) + 2
        text = text[:cut] + " " * (boundary - cut) + bad + ", " + text[cut:] + '], "z": 1},{"c": 2}]'
        check_stream(text, intact=[{"a": 1}], repaired=True)


# --- cut streams --------------------------------------------------------------------


def _char_class(c):
    if c.isdigit():
        return "0"
    if c.isalpha() and c.isascii():
        return "a"
    return c if c.isascii() else "é"


def cut_points(text, rng, start):
    """Places to cut ``text`` after ``start``: one for each pair of classes of
    the characters on either side of the cut."""
    by_kind = {}
    for i in range(start + 1, len(text)):
        by_kind.setdefault((_char_class(text[i - 1]), _char_class(text[i])), []).append(i)
    return sorted(rng.choice(points) for points in by_kind.values())


def mixed_record(rng):
    parts = [string_record(rng, 0.2), numbers_record(rng, 8)]
    return parts[0][:-1] + ", " + parts[1][1:]


@pytest.mark.parametrize("seed", range(4))
def test_cut_streams(seed):
    rng = random.Random(f"cut/{seed}")
    records = [mixed_record(rng) for _ in range(5)]
    full = "[" + ",".join(records) + "]"
    last_start = len(full) - len(records[-1]) - 1
    for cut in cut_points(full, rng, last_start - 1):
        text = full[:cut]
        intact = json.loads(full)[:complete_records(text[1:])]
        check_stream(text, intact=intact)


def test_cut_long_elements():
    # A record longer than the window, cut at every kind of position in its
    # last part (a sample of them: each read takes the whole window).
    rng = random.Random("cut-long")
    items = [rng.choice((random_number(rng), random_string(rng, 0.2), "true", "null", '{"k": [1.5, "é"]}'))
             for _ in range(6000)]
    full = '[{"a": 1},{"big": [%s], "z": %s}]' % (", ".join(items), random_string(rng, 0.2))
    points = cut_points(full, rng, len(full) - 3000)
    for cut in rng.sample(points, 12):
        check_stream(full[:cut], intact=[{"a": 1}])


@pytest.mark.parametrize("seed", range(2))
def test_streams_cut_inside_characters(seed):
    # The stored text ends inside a character: a failure of its bytes, after
    # the records in the text read before it.
    rng = random.Random(f"cut-bytes/{seed}")
    records = [mixed_record(rng) for _ in range(30)]
    payload = ("[" + ",".join(records) + "]").encode()
    inside = [i for i in range(len(payload) - 6000, len(payload)) if payload[i] & 0xC0 == 0x80]
    for cut in sorted(rng.sample(inside, 12)):
        data = gzip.compress(payload[:cut], mtime=0)
        steps, _ = assert_paths_agree(lambda cls: stream_outcome(cls, data))
        assert steps[-2][1][0] is UnicodeDecodeError
        text, _ = received_text(io.BytesIO(data))
        intact = json.loads(payload)[:complete_records(text)]
        assert repr(values(steps)) == repr(documents(intact))


@pytest.mark.parametrize("seed", range(2))
def test_cut_compressed_streams(seed):
    # The compressed data ends early, in a stream with a record longer than
    # the window: the records in the text received before that all arrive.
    rng = random.Random(f"cut-gzip/{seed}")
    records = [mixed_record(rng) for _ in range(30)]
    records.insert(10, '{"long": [%s]}' % ", ".join(random_number(rng) for _ in range(8000)))
    full = "[" + ",".join(records) + "]"
    data = stored(full)
    for cut in sorted(rng.sample(range(20, len(data) - 8), 8)):
        text, failure = received_text(io.BytesIO(data[:cut]))
        steps, _ = assert_paths_agree(lambda cls: stream_outcome(cls, data[:cut]))
        assert steps[-2][0] == "raised" and failure is not None
        intact = json.loads(full)[:complete_records(text)]
        assert repr(values(steps)) == repr(documents(intact))
