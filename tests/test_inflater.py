"""The tools' raw deflate decompressor (`_coder_tools.Inflater`): entered at the
end of any deflate block with the window before it, it gives exactly the text
that follows; where it overlaps zlib's decompressors it behaves like them."""

import json
import random
import threading
import zlib

import pytest

_coder_tools = pytest.importorskip("_coder_tools")
Inflater = _coder_tools.Inflater


def _text(seed, n):
    rng = random.Random(seed)
    records = [{"n": i, "w": rng.choice(["alpha", "beta", "é"]) * rng.randrange(1, 40),
                "x": rng.random(), "b": rng.randbytes(rng.randrange(0, 30)).hex()}
               for i in range(n)]
    return json.dumps(records, ensure_ascii=False).encode()


def _deflate(text, level, flush_every=None):
    """Raw deflate of text; with flush_every, a sync flush (an empty stored
    block) after every so many bytes, as a writer's flushes leave them."""
    c = zlib.compressobj(level, zlib.DEFLATED, -15)
    step = flush_every or len(text) or 1
    out = []
    for at in range(0, len(text), step):
        out.append(c.compress(text[at:at + step]))
        if flush_every:
            out.append(c.flush(zlib.Z_SYNC_FLUSH))
    out.append(c.flush())
    return b"".join(out)


def _block_ends(data, piece=4096):
    """Inflates data block by block, fed a piece at a time: the text, and each
    place a block ends before the last one as (bit offset, text offset)."""
    inflater = Inflater()
    ends, text, consumed, at = [], [], 0, 0
    pending = b""
    while not inflater.eof:
        if not pending:
            pending = data[at:at + piece]
            at += len(pending)
            if not pending:
                break
        out = inflater.decompress(pending, to_block_end=True)
        consumed += len(pending) - len(inflater.unconsumed_tail)
        pending = inflater.unconsumed_tail
        text.append(out)
        if inflater.block_end and not inflater.last_block:
            ends.append((consumed * 8 - inflater.pending_bits, sum(map(len, text))))
    return b"".join(text), ends


def _enter(data, text, bit, at):
    byte, shift = divmod(bit, 8)
    window = text[max(0, at - 32768):at]
    if shift:
        return Inflater(window, 8 - shift, data[byte] >> shift), data[byte + 1:]
    return Inflater(window), data[byte:]


@pytest.mark.parametrize("level, flush_every", [
    (0, None), (1, None), (6, None), (9, None), (6, 50_000), (9, 7_777),
])
def test_entered_at_every_block_end_gives_the_rest_of_the_text(level, flush_every):
    text = _text(level, 6000)
    data = _deflate(text, level, flush_every)
    whole, ends = _block_ends(data)
    assert whole == text
    assert len(ends) >= 3
    for bit, at in ends:
        inflater, rest = _enter(data, text, bit, at)
        assert inflater.decompress(rest) == text[at:]
        assert inflater.eof and inflater.unused_data == b""


def test_a_wrong_window_does_not_give_the_text():
    text = _text(1, 6000)
    data = _deflate(text, 9)
    _, ends = _block_ends(data)
    bit, at = ends[len(ends) // 2]
    byte, shift = divmod(bit, 8)
    wrong = Inflater(b"x" * 32768, 8 - shift, data[byte] >> shift) if shift else Inflater(b"x" * 32768)
    try:
        got = wrong.decompress(data[byte + (1 if shift else 0):])
    except zlib.error:
        return
    assert got != text[at:]


def _decompressors():
    return zlib.decompressobj(-15), Inflater()


@pytest.mark.parametrize("piece, max_length", [(1, 0), (100, 7), (4096, 1000), (1 << 20, 0)])
def test_fed_in_pieces_like_zlib(piece, max_length):
    text = _text(2, 3000)
    data = _deflate(text, 6) + b"after the stream"
    outs = []
    for d in _decompressors():
        got, at, pending = [], 0, b""
        while not d.eof:
            if not pending:
                pending = data[at:at + piece]
                at += len(pending)
            got.append(d.decompress(pending, max_length))
            pending = d.unconsumed_tail
        got.append(d.decompress(data[at:]))  # after the end: unused_data grows
        outs.append((b"".join(got), d.unused_data, d.unconsumed_tail))
    assert outs[0] == outs[1]
    assert outs[1][0] == text and outs[1][1].endswith(b"after the stream")


@pytest.mark.parametrize("damage", [
    lambda d: b"\x07" + d[1:],          # a reserved block type
    lambda d: d[:200] + b"\xff" * 64 + d[264:],
    lambda d: d[: len(d) // 2],         # cut: no error, no end
])
def test_damaged_data_fails_as_zlib_does(damage):
    data = damage(_deflate(_text(3, 2000), 6))
    results = []
    for d in _decompressors():
        try:
            results.append(("text", d.decompress(data), d.eof))
        except zlib.error as exc:
            results.append(("error", str(exc)))
    assert results[0] == results[1]


@pytest.mark.parametrize("args, message", [
    ((b"", 17, 0), "prime_bits must be 0 to 16"),
    ((b"", -1, 0), "prime_bits must be 0 to 16"),
    ((b"", 3, 8), "prime_bits must be 0 to 16"),
    ((b"x" * 32769,), "at most 32 KiB"),
])
def test_bad_starting_states_are_refused(args, message):
    with pytest.raises(ValueError, match=message):
        Inflater(*args)


def test_arguments_and_an_uninitialized_object():
    with pytest.raises(TypeError):
        Inflater().decompress("text")
    with pytest.raises(ValueError, match="max_length must be non-negative"):
        Inflater().decompress(b"", -1)
    bare = Inflater.__new__(Inflater)
    with pytest.raises(ValueError, match="not initialized"):
        bare.decompress(b"")
    assert bare.unconsumed_tail == b"" and not bare.eof


def test_one_object_used_by_many_threads_stays_whole():
    text = _text(4, 20000)
    data = _deflate(text, 6)
    inflater = Inflater()
    pieces = [data[at:at + 997] for at in range(0, len(data), 997)]
    got, failures = [], []
    order = threading.Lock()

    def feed():
        try:
            while True:
                with order:
                    if not pieces:
                        return
                    piece = pieces.pop(0)
                    got.append(inflater.decompress(piece))
                inflater.unconsumed_tail, inflater.eof, inflater.block_end  # unlocked reads
        except Exception as exc:  # pragma: no cover - reported below
            failures.append(exc)

    threads = [threading.Thread(target=feed) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures and b"".join(got) == text and inflater.eof
