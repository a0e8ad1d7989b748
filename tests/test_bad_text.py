"""Reading past text that is not UTF-8 every few bytes (what inflating damaged
compressed data can run on into): the native ``_coder_tools.skip_bad_text``
against its Python twin, the twin's bad bytes against the interpreter's
decoder, and the scan with the walk against the scan reading bad byte after
bad byte, on streams whose compressed data was damaged so."""

import json
import random
import zlib

import _coder_tools
import pytest

from coder_stream import bad_text, cli, reader
from coder_stream.bad_text import Walk, skip_bad_text_python
from tool_streams import encode, make_records, run

native = _coder_tools.skip_bad_text


def stretches_by_the_decoder(data, at):
    """The bad bytes from ``at`` on as the strict decoder reports them, read
    on after each one as the reader does: [(start, end, reason)]."""
    found = []
    while at < len(data):
        try:
            data[at:].decode("utf-8")
            break
        except UnicodeDecodeError as exc:
            if exc.reason == "unexpected end of data":
                break
            found.append((at + exc.start, at + exc.end, exc.reason))
            at += exc.end
    return found


PIECES = [b"a", b" ", b"{", b"}", b",", b"]", b'"', b"\\", b"u", b'"k": 1', b"\xff", b"\x80",
          b"\xc3", b"\xc3\xa9", b"\xe2\x82", b"\xe2\x82\xac", b"\xed\xa0\x80", b"\xe0\x80",
          b"\xf0\x9f\x99\x82", b"\xf0\x90", b"\xf4\x90\x80\x80", b"\0", b"\n", b'{"id": 1}',
          b"},{", b'{"a": {"b": "}"}}']


def random_text(rng, size):
    return b"".join(rng.choice(PIECES) for _ in range(size))


CRAFTED = {
    "empty": b"",
    "no bad byte": b'{"a": 1},{"b": 2}',
    "bad bytes only": b"\xff\x80\xfe",
    "a record between bad bytes": b'x\xff{"a": 1}\xffy',
    "a record, a comma": b'x\xff{"a": 1},\xffy',
    "a record, a comma, a brace": b'x\xff{"a": 1},{\xffy',
    "an inner object": b'x\xff{"a": 1}, "b": 2\xffy',
    "a brace in a string": b'\xff{"a": "}"},{"b\xff',
    "an escape": b'\xff{"a": "\\u00e9"}\xff',
    "a bracket": b'\xff{"a": 1}]\xff',
    "a NUL": b'\xffab\0cd\xff{"a": 1}\xff',
    "a long object": b"\xff{" + b'"k": 1, ' * 700 + b'"z": 0},\xff',
    "truncated characters": b"\xe2\x82x\xf0\x9f\x99y\xed\xa0\x80z\xe0\x80w\xc3",
    "valid characters near the end": b"ab\xffcd\xc3\xa9",
}


@pytest.mark.parametrize("name", list(CRAFTED))
def test_native_walk_is_the_python_one(name):
    data = CRAFTED[name]
    for at in range(len(data) + 1):
        for first_dull in (False, True):
            args = (data, at, first_dull)
            walked = native(*args)
            assert type(walked) is Walk
            assert walked == skip_bad_text_python(*args), args[1:]


@pytest.mark.parametrize("seed", range(60))
def test_native_walk_on_random_text(seed):
    rng = random.Random(seed)
    data = random_text(rng, rng.choice([5, 40, 400, 3000]))
    for _ in range(30):
        args = (data, rng.randrange(len(data) + 1), rng.random() < 0.3)
        assert native(*args) == skip_bad_text_python(*args), args[1:]
    assert native(bytearray(data), 0, False) == native(memoryview(data), 0, False)


@pytest.mark.parametrize("seed", range(40))
def test_the_walk_passes_what_the_decoder_rejects(seed):
    """Each stretch passed ends where the decoder finds bad bytes, with its
    reason, the characters counted are those the decoder gives, and the last
    two bytes that are not whitespace are those of the text passed."""
    rng = random.Random(seed)
    data = random_text(rng, 600).replace(b"{", b"(").replace(b"\\", b"/").replace(b"\0", b".")
    bad = stretches_by_the_decoder(data, 0)
    walk = native(data, 0, False)
    count, chars, at, last, prev = walk.passed, walk.chars, walk.at, walk.last, walk.prev
    assert walk.stop_end == -1  # (no '{': nothing to look at)
    # (bad bytes in the last four bytes may wait for text after them)
    assert len(bad) - 4 <= count <= len(bad)
    passed = bad[:count]
    if count:
        assert (walk.bad, at) == passed[-1][:2]
        assert walk.reason == {"invalid start byte": 1, "invalid continuation byte": 2}[passed[-1][2]]
    text, ends = b"", 0
    for s, e, _ in passed:
        text += data[ends:s]
        ends = e
    assert chars == len(text.decode("utf-8"))
    kept = [i for i in range(at) if data[i] not in b" \t\n\r" and (data[i] & 0xC0) != 0x80
            and not any(s <= i < e for s, e, _ in passed)]
    assert (prev, last) == tuple(([-1, -1] + kept)[-2:])


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((), TypeError, "expected 3 arguments, got 0"),
        ((b"x", 0), TypeError, "expected 3 arguments, got 2"),
        ((b"x", 0, False, False), TypeError, "expected 3 arguments, got 4"),
        (("text", 0, False), TypeError, "bytes-like object is required"),
        ((b"x", 0.0, False), TypeError, "at must be an int, not float"),
        ((b"x", -1, False), ValueError, "at must lie in data"),
        ((b"x", 2, False), ValueError, "at must lie in data"),
        ((b"x", 1 << 80, False), OverflowError, "too large"),
    ],
)
def test_native_walk_refuses_bad_arguments(args, error, message):
    with pytest.raises(error, match=message):
        native(*args)


def test_the_tools_walk_natively():
    assert native.__name__ == "skip_bad_text"
    assert native.__module__ == "_coder_tools"
    assert bad_text.skip_bad_text is native


# -- the scan with the walk and without it

def mixed_records(n, seed):
    rng = random.Random(seed)
    letters = "abcdefghij θάλασσα Zürich 数据库 🙂"
    words = ["}", "{", "},{", "]"]
    return [{"id": i, "score": rng.uniform(-1e3, 1e3), "tags": rng.sample(words, 2),
             "meta": {"lang": rng.choice(["de", "fr"]), "rank": rng.randrange(100)},
             "title": "".join(rng.choice(letters) for _ in range(rng.randrange(10, 60)))}
            for i in range(n)]


# Repetitive text (the records again and again), as real and generated
# streams have: a flipped bit then often inflates on without error into
# garbage up to the member's end.
BLOB = encode(mixed_records(3000, seed=7))


def inflated(data):
    """The text the member's deflate data inflates to, up to an error."""
    start = 10 if not data[3] & 8 else data.index(b"\0", 10) + 1
    inflater = zlib.decompressobj(-15)
    out = []
    for i in range(start, len(data), 4096):
        try:
            out.append(inflater.decompress(data[i:i + 4096]))
        except zlib.error:
            break
    return b"".join(out)


def flips(count, seed, kept):
    """Blobs with one flipped bit each (placed by ``seed``) that ``kept`` takes."""
    rng = random.Random(seed)
    found = []
    while len(found) < count:
        data = bytearray(BLOB)
        at = rng.randrange(200, len(data) - 200)
        data[at] ^= 1 << rng.randrange(8)
        if kept(bytes(data)):
            found.append(bytes(data))
    return found


def runs_on_into_garbage(data):
    """Inflating runs on into text with many bad bytes."""
    return inflated(data).decode("utf-8", "replace").count("\ufffd") > 200


def zlib_fails(data):
    """zlib fails, later or at once (the tool reads on at a later block when
    it finds one)."""
    try:
        zlib.decompressobj(-15).decompress(data[10:])
    except zlib.error:
        return True
    return False


def garbage_flips(count, seed):
    return flips(count, seed, runs_on_into_garbage)


def inflate_error_flips(count, seed):
    return flips(count, seed, zlib_fails)


def reports(capsys, tmp_path, blob):
    path = tmp_path / "in.gz"
    path.write_bytes(blob)
    out = {}
    for argv in (["check", "--json", path], ["check", "--json", "--strict", path],
                 ["stats", "--json", path],
                 ["salvage", "--json", "--accept-bad-checksum", path, tmp_path / "out.gz"]):
        status, text, _ = run(capsys, *argv)
        out[argv[0] + str(len(argv))] = (status, text)
    salvaged = tmp_path / "out.gz"
    out["salvaged"] = zlib.decompress(salvaged.read_bytes(), 31) if salvaged.exists() else None
    if salvaged.exists():
        salvaged.unlink()
    return out


FLIPS = {**{f"garbage {i}": ("garbage", i) for i in range(12)},
         **{f"inflate error {i}": ("inflate", i) for i in range(6)},
         # re-entered at a later block, then text with NUL bytes and bad bytes
         "re-entered, bad bytes before NUL bytes": ("nested", (1928, 4))}


@pytest.mark.parametrize("name", list(FLIPS))
def test_the_walk_changes_no_report(capsys, tmp_path, monkeypatch, name):
    """check, check --strict, stats and salvage report the same, and salvage writes the
    same, with the native walk, with its Python twin and reading bad byte
    after bad byte (the walk taken out)."""
    kind, index = FLIPS[name]
    if kind == "garbage":
        blob = garbage_flips(12, seed=5)[index]
    elif kind == "nested":
        data = bytearray(encode(make_records(4000, seed=5)))
        data[index[0]] ^= 1 << index[1]
        blob = bytes(data)
    else:
        blob = inflate_error_flips(6, seed=3)[index]
    walked = reports(capsys, tmp_path, blob)
    report = json.loads(walked["check4"][1])
    if kind == "garbage":
        assert sum(d["inside"] for d in [report["damage"], *report["more_damage"]]) > 16
    monkeypatch.setattr(bad_text, "skip_bad_text", skip_bad_text_python)
    assert reports(capsys, tmp_path, blob) == walked
    monkeypatch.setattr(reader.MemberReader, "skip_bad_text", lambda self, may_hold: 0)
    assert reports(capsys, tmp_path, blob) == walked


def test_the_walk_goes_past_most_bad_bytes(capsys, tmp_path, monkeypatch):
    passed = []
    walk = reader.MemberReader.skip_bad_text
    monkeypatch.setattr(reader.MemberReader, "skip_bad_text",
                        lambda self, may_hold: passed.append(walk(self, may_hold)) or passed[-1])
    path = tmp_path / "in.gz"
    path.write_bytes(garbage_flips(1, seed=5)[0])
    assert cli.main(["check", "--json", str(path)]) == 2
    report = json.loads(capsys.readouterr().out)
    inside = sum(d["inside"] for d in [report["damage"], *report["more_damage"]])
    assert inside > 100 and sum(passed) > inside * 0.9
