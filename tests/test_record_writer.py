"""The record text written natively, against json.dumps(..., ensure_ascii=False)
called the long way: the same bytes, the same sizes, the same failures, over
generated values (a seeded generator, so that a failure repeats)."""
import inspect
import io
import json
import math
import random
import struct
import sys
import types

import pytest

import coder
from coder import Coder
from test_encoder import Raw


def at_depth(depth, action):
    """action(), called from ``depth`` frames further down the stack."""
    return at_depth(depth - 1, action) if depth else action()


def outcome(value, through_json_dumps, depth=0):
    """What append_content writes for ``value`` and returns (or its failure),
    taking the shortcut or calling json.dumps."""
    instance = Coder(None)
    instance.write_io = sink = io.BytesIO()
    saved = coder.json
    if through_json_dumps:
        coder.json = types.SimpleNamespace(dumps=json.dumps)
    try:
        size = at_depth(depth, lambda: instance.append_content(Raw(value), None))
    except Exception as exc:
        return type(exc), str(exc)
    finally:
        coder.json = saved
    return sink.getvalue(), size


def assert_same(value, depth=0):
    written = outcome(value, False, depth)
    assert written == outcome(value, True, depth)
    return written


# ---------------------------------------------------------------------------
# Generated values

PLANES = [
    (0x00, 0x7F),  # ASCII, every control character and escape among them
    (0x80, 0xFF),  # the rest of Latin-1
    (0x100, 0x7FF),  # two UTF-8 bytes
    (0x800, 0xD7FF),  # three
    (0xE000, 0xFFFF),
    (0x10000, 0x1FFFF),  # four, plane 1
    (0x20000, 0x10FFFF),  # the planes above
]
ESCAPED = '"\\\n\r\t\b\f\x00\x1f\x7f\u2028'


def random_str(rng, surrogates=False):
    n = rng.choice([0, 1, 2, 5, 20, 100])
    low, high = rng.choice(PLANES)
    chars = []
    for _ in range(n):
        pick = rng.random()
        if pick < 0.15:
            chars.append(rng.choice(ESCAPED))
        elif pick < 0.3:
            chars.append(chr(rng.randrange(0x80)))
        else:
            chars.append(chr(rng.randint(low, high)))
    if surrogates:
        chars.insert(rng.randint(0, len(chars)), chr(rng.randint(0xD800, 0xDFFF)))
    return "".join(chars)


def random_float(rng):
    pick = rng.random()
    if pick < 0.4:  # any bit pattern: subnormals, NaNs with payloads, infinities
        return struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0]
    if pick < 0.7:  # short decimals, where the shortest digits matter most
        return round(rng.uniform(-1e6, 1e6), rng.randint(0, 8))
    # around the powers of ten where repr switches between its two forms
    x = 10.0 ** rng.randint(-20, 22) * rng.choice([1, -1])
    return math.nextafter(x, rng.choice([0, math.inf])) if rng.random() < 0.5 else x


def random_int(rng):
    bits = rng.choice([1, 8, 31, 32, 63, 64, 65, 128, 1000, 10000])
    return rng.getrandbits(bits) * rng.choice([1, -1])


def random_value(rng, depth=0):
    pick = rng.random()
    if depth < 4 and pick < 0.25:
        return {random_str(rng): random_value(rng, depth + 1) for _ in range(rng.randint(0, 5))}
    if depth < 4 and pick < 0.4:
        return [random_value(rng, depth + 1) for _ in range(rng.randint(0, 5))]
    return rng.choice([random_str, random_float, random_int, lambda rng: rng.choice(
        [None, True, False])])(rng)


FLOATS = [0.0, -0.0, 1e16, 1e15, 9999999999999998.0, 1e-7, 1e-4, 1e-5, 0.0001, 0.1, 1 / 3,
          5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, 123456789012345680.0,
          1.5, -2.5e-10, math.inf, -math.inf, math.nan, 2.0 ** 53, 2.0 ** 63]
INTS = [0, -1, 2 ** 63 - 1, -2 ** 63, 2 ** 63, -2 ** 63 - 1, 2 ** 64, 10 ** 4299, -10 ** 4299]


@pytest.mark.parametrize("seed", range(40))
def test_generated_records(seed):
    rng = random.Random(seed)
    record = {random_str(rng): random_value(rng) for _ in range(rng.randint(0, 12))}
    data, size = assert_same(record)
    text = json.dumps(record, ensure_ascii=False)
    assert data == ("," + text).encode() and size == len(text) + 1


@pytest.mark.parametrize("seed", range(10))
def test_floats_by_repr(seed):
    rng = random.Random(seed)
    floats = FLOATS + [random_float(rng) for _ in range(5000)]
    data, _ = assert_same({"f": floats})
    assert data == ("," + json.dumps({"f": floats})).encode()


def test_every_character_of_every_plane():
    # Every code point below 0x800 and a stride through the rest, surrogates aside.
    chars = [chr(c) for c in range(0x800)]
    chars += [chr(c) for c in range(0x800, 0x110000, 97) if not 0xD800 <= c <= 0xDFFF]
    data, size = assert_same({"".join(chars[:300]): chars, "all": "".join(chars)})
    assert size == len(json.dumps({"".join(chars[:300]): chars, "all": "".join(chars)},
                                  ensure_ascii=False)) + 1


@pytest.mark.parametrize("seed", range(10))
def test_surrogates_fail_the_same_way(seed):
    # json.dumps passes a lone surrogate through; the UTF-8 encoding refuses it.
    rng = random.Random(seed)
    bad = random_str(rng, surrogates=True)
    for record in ({"k": bad}, {bad: 1}, {"a": [1.5, {"b": bad}]}, bad):
        failure = assert_same(record)
        assert failure[0] is UnicodeEncodeError


@pytest.mark.parametrize("value", INTS + [-v for v in INTS], ids=repr)
def test_ints(value):
    assert_same({"i": value, "l": [value]})


@pytest.mark.parametrize("limit", [640, 1000])
def test_int_digit_limit(limit):
    saved = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(limit)
    try:
        for value in (10 ** (limit - 1), 10 ** limit, -10 ** limit):
            assert_same({"i": [1, value]})
        assert outcome({"i": 10 ** limit}, False)[0] is ValueError
    finally:
        sys.set_int_max_str_digits(saved)


def nested(depth, leaf):
    for i in range(depth):
        leaf = [leaf] if i % 2 else {"k": leaf}
    return leaf


@pytest.mark.parametrize("limit", [150, 400, 700])
def test_nesting_to_the_recursion_limit(limit):
    # Close to the limit, from every depth of the caller's stack nearby: the
    # native writer stops where it would have no room and the standard encoder
    # then gives its text or its RecursionError.
    saved = sys.getrecursionlimit()
    sys.setrecursionlimit(limit)
    try:
        room = limit - len(inspect.stack(0))
        for data_depth in (room - 60, room - 40):
            data = nested(data_depth, "leaf")
            outcomes = {type(assert_same(data, depth)[0]) for depth in range(room - data_depth)}
            if sys.version_info < (3, 12):
                # One budget for Python frames and the encoder's nesting:
                # written from some depths, failing from others.
                assert outcomes == {bytes, type}
    finally:
        sys.setrecursionlimit(saved)


def test_cycle_is_left_to_the_standard_encoder():
    data = {"a": [1]}
    data["a"].append(data)
    assert assert_same(data) == (ValueError, "Circular reference detected")


class Key(str):
    pass


@pytest.mark.parametrize("record", [
    {1: "int key"}, {Key("k"): 1}, {"t": (1, 2)}, {"b": True, "n": 1.0, "i": 1},
    {"s": Key("v")}, [{"x": {}}], "top", 1.5, None, {"set": {1}},
], ids=repr)
def test_what_the_writer_leaves_to_the_standard_encoder(record):
    assert_same(record)


def test_records_in_a_stream(tmp_path):
    # Many records through one writer: the kept buffer and the kept C encoder
    # (a failure in between makes a new one) leave nothing behind.
    rng = random.Random(7)
    records = [{"n": i, "v": random_value(rng)} for i in range(300)]
    records[100] = {"bad": {1}}
    instance = Coder(Raw)
    out = io.BytesIO()
    with pytest.raises(TypeError):
        instance.encode([Raw(r) for r in records], out)
    instance = Coder(Raw)
    out = io.BytesIO()
    records[100] = {"large": "é" * 3_000_000}
    total = instance.encode([Raw(r) for r in records], out)
    import gzip
    text = gzip.decompress(out.getvalue()).decode()
    expected = "[" + ",".join(json.dumps(r, ensure_ascii=False) for r in records) + "]"
    assert text == expected and total == len(expected)
