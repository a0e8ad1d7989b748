"""The search for a deflate block after damaged compressed data
(coder_stream.reenter): the native ``_coder_tools.find_block_header`` against
its Python twin ``next_header``, and ``find_block`` against the search as it was
written in Python, candidate by candidate, on crafted, random, truncated and
damaged compressed data."""

import random
import zlib

import _coder_tools
import pytest

from coder_stream import reenter

native = _coder_tools.find_block_header


def all_headers(find, data, bit=0):
    found = []
    while (bit := find(data, bit)) is not None:
        found.append(bit)
        bit += 1
    return found


def reference_find_block(data, start, failed_at, final, check=reenter.CHECK_PAST):
    """The search as it was before the header scan moved to native code."""
    upto = failed_at + check
    from_bytes = int.from_bytes
    for byte in range(start, max(len(data) - 4, 0)):
        v0 = from_bytes(data[byte:byte + 16], "little")
        for k in range(8):
            v = v0 >> k
            btype = (v >> 1) & 3
            if btype == 2:
                if (v >> 3) & 31 > 29 or (v >> 8) & 31 > 29:
                    continue
            elif btype != 0:
                continue
            bit = byte * 8 + k
            if reenter._header_ok(data, bit) and reenter._inflates(
                    data, bit, upto, final or upto >= len(data), check):
                return bit
    return None


def put_bits(value, width, at, size):
    """``size`` bytes holding ``value`` (``width`` bits) from bit ``at`` on."""
    return ((value & ((1 << width) - 1)) << at).to_bytes(size, "little")


def dynamic_header(lengths, hlit=0, hdist=0):
    """A dynamic block header: BFINAL 0, BTYPE 2, counts, code-length code."""
    v = 2 << 1 | hlit << 3 | hdist << 8 | (len(lengths) - 4) << 13
    for i, n in enumerate(lengths):
        v |= n << (17 + 3 * i)
    return v, 17 + 3 * len(lengths)


COMPLETE = [2, 2, 2, 2]  # four codes of two bits: complete
STORED_AT_0 = bytes([0, 5, 0, 0xFA, 0xFF])  # a stored block of 5 bytes, its header at bit 0


def text_of(n, seed=3):
    rng = random.Random(seed)
    words = ["alpha", "beta", "Zürich", "数据", '"q"', "1234", "{", "}", ","]
    return ", ".join(rng.choice(words) for _ in range(n)).encode()


def compressed(text, level=6):
    z = zlib.compressobj(level, zlib.DEFLATED, -15)
    return z.compress(text) + z.flush()


CRAFTED = {
    "empty": b"",
    "four bytes": b"\xff" * 4,
    "five zero bytes": b"\0" * 5,  # a stored header, but LEN 0
    "stored block at bit 0": STORED_AT_0,
    "stored block, lengths one byte short": STORED_AT_0[:4],
    "stored block, NLEN wrong": bytes([0, 5, 0, 0xFB, 0xFF]),
    **{f"stored block at bit {k}": put_bits(0, 3, k, 1) + bytes([5, 0, 0xFA, 0xFF, 0])
       for k in range(1, 6)},
    **{f"dynamic header at bit {k}": put_bits(dynamic_header(COMPLETE)[0], 29, k, 16)
       for k in range(8)},
    "dynamic header, incomplete code": put_bits(dynamic_header([2, 2, 2, 0])[0], 29, 0, 16),
    "dynamic header, over-full code": put_bits(dynamic_header([1, 1, 1, 0])[0], 29, 0, 16),
    "dynamic header, HLIT 30": put_bits(dynamic_header(COMPLETE, hlit=30)[0], 29, 0, 16),
    "dynamic header, HDIST 30": put_bits(dynamic_header(COMPLETE, hdist=30)[0], 29, 0, 16),
    "dynamic header, HDIST 29": put_bits(dynamic_header(COMPLETE, hdist=29)[0], 29, 0, 16),
    "19 code lengths": put_bits(dynamic_header([3] * 8 + [0] * 11)[0], 17 + 57, 5, 16),
    # the code lengths run past the end: the missing bits read as zero
    "dynamic header cut by the end": put_bits(dynamic_header([1, 1] + [0] * 17)[0], 74, 3, 6),
    "dynamic header in the last five bytes": b"\x55" * 11 + put_bits(
        dynamic_header(COMPLETE)[0], 29, 7, 5),
    "fixed block (never taken)": put_bits(1 << 1, 3, 0, 8),
    "all ones": b"\xff" * 40,
    "deflate data": compressed(text_of(3000)),
    "deflate data, stored": compressed(text_of(300), level=0),
    "deflate data, truncated": compressed(text_of(3000))[:777],
}


@pytest.mark.parametrize("name", list(CRAFTED))
def test_native_header_search_finds_the_python_one_candidates(name):
    data = CRAFTED[name]
    expected = all_headers(reenter.next_header, data)
    assert all_headers(native, data) == expected
    for bit in range(0, len(data) * 8 + 16, 3):  # every start, also past the end
        assert native(data, bit) == reenter.next_header(data, bit), bit


def test_crafted_headers_are_found_where_they_stand():
    assert native(STORED_AT_0, 0) == 0
    assert native(STORED_AT_0[:4], 0) is None
    assert native(b"\0" * 5, 0) is None
    for k in range(8):
        assert native(CRAFTED[f"dynamic header at bit {k}"], 0) == k
    assert native(CRAFTED["dynamic header, HDIST 29"], 0) == 0
    for name in ("incomplete code", "over-full code", "HLIT 30", "HDIST 30"):
        assert native(CRAFTED[f"dynamic header, {name}"], 0) != 0, name
    assert native(CRAFTED["dynamic header cut by the end"], 0) == 3
    # (the first byte of the last four is past what is searched)
    assert native(CRAFTED["dynamic header in the last five bytes"], 11 * 8) == 11 * 8 + 7
    assert native(b"\x55" * 11 + CRAFTED["dynamic header in the last five bytes"][11:15],
                  11 * 8) is None


@pytest.mark.parametrize("seed", range(40))
def test_native_header_search_on_random_and_cut_data(seed):
    rng = random.Random(seed)
    size = rng.choice([rng.randrange(0, 40), rng.randrange(40, 600), 4096])
    data = rng.randbytes(size)
    if seed % 4 == 0:
        data = compressed(text_of(rng.randrange(50, 3000), seed))[:size or None]
    assert all_headers(native, data) == all_headers(reenter.next_header, data)
    for _ in range(20):
        bit = rng.randrange(len(data) * 8 + 24)
        assert native(data, bit) == reenter.next_header(data, bit), bit
    # bytes-like objects give the same
    assert all_headers(native, bytearray(data)) == all_headers(native, memoryview(data))


def damaged(seed):
    rng = random.Random(seed)
    data = bytearray(compressed(text_of(40000, seed)))
    at = rng.randrange(len(data) // 4, len(data) * 3 // 4)
    data[at] ^= 1 << rng.randrange(8)
    return bytes(data), at, rng


@pytest.mark.parametrize("seed", range(12))
def test_find_block_chooses_what_the_python_search_chose(seed, monkeypatch):
    data, at, rng = damaged(seed)
    cases = [(max(at - 8192, 0), at - max(at - 8192, 0)), (at, 0), (0, at),
             (len(data) - 64, 10), (len(data) - 5, 0), (len(data), 0)]
    for start, failed_at in cases:
        for final in (False, True):
            for check in (reenter.CHECK_PAST, reenter.CHECK_GARBAGE):
                window = data[:start + failed_at + rng.randrange(1, 70000)]
                args = (window, min(start, len(window)), failed_at, final, check)
                expected = reference_find_block(*args)
                assert reenter.find_block(*args) == expected, args[1:]
    # the Python twin, which the search uses without the natives, chooses the same
    monkeypatch.setattr(reenter, "_find_block_header", reenter.next_header)
    args = (data, max(at - 8192, 0), 8192, False, reenter.CHECK_PAST)
    assert reenter.find_block(*args) == reference_find_block(*args)


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((), TypeError, "expected 2 arguments, got 0"),
        ((b"x" * 10,), TypeError, "expected 2 arguments, got 1"),
        ((b"x" * 10, 0, 0), TypeError, "expected 2 arguments, got 3"),
        (("text", 0), TypeError, "bytes-like object is required"),
        ((None, 0), TypeError, "bytes-like object is required"),
        ((b"x" * 10, 1.0), TypeError, "bit must be an int, not float"),
        ((b"x" * 10, "0"), TypeError, "bit must be an int, not str"),
        ((b"x" * 10, -1), ValueError, "bit must not be negative"),
        ((b"x" * 10, 1 << 80), OverflowError, "too large"),
    ],
)
def test_native_header_search_refuses_bad_arguments(args, error, message):
    with pytest.raises(error, match=message):
        native(*args)


def test_the_search_scans_natively():
    assert native.__name__ == "find_block_header"
    assert native.__module__ == "_coder_tools"
    assert reenter._find_block_header is native
    with pytest.raises(TypeError):
        native(b"x" * 10, bit=0)
