"""Tests of the coder-stream tool (tools/coder_stream): what check finds and
where, what salvage recovers, and the numbers stats and cat give.

Expected results are worked out here independently of the tool: the text a cut
stream can still give is inflated with zlib directly, and record boundaries
come from the records' own JSON text."""

import gzip
import io
import json
import random
import sys
import zlib

import pytest
from tarvo_engine import Document

from coder import Coder
from coder_stream import cli
from coder_stream.cli import KeyCounter

WORDS = ["alpha", "Zürich", "θάλασσα", "数据", "quote\"d", "back\\slash", "tab\there", "🙂", "]", "},{"]


def make_records(n, seed=1, big_every=0):
    rng = random.Random(seed)
    records = []
    for i in range(n):
        record = {
            "id": i,
            "title": " ".join(rng.choice(WORDS) for _ in range(rng.randrange(1, 6))),
            "score": rng.uniform(-1e3, 1e3),
            "tags": [rng.choice(WORDS) for _ in range(rng.randrange(3))],
            "meta": {"n": rng.randrange(10**12), "ok": rng.random() < 0.5, "none": None},
        }
        if big_every and i % big_every == big_every - 1:
            record["body"] = "".join(rng.choice(WORDS) for _ in range(9000))
        records.append(record)
    return records


def encode(records):
    out = io.BytesIO()
    Coder(Document).encode([Document(**r) for r in records], out)
    return out.getvalue()


def record_ends(records):
    """Byte offset in the payload just past each record's text."""
    ends, at = [], 1
    for r in records:
        at += len(json.dumps(r, ensure_ascii=False).encode())
        ends.append(at)
        at += 1
    return ends


def inflatable(blob, k):
    """All text that the first k bytes of a gzip member inflate to."""
    return zlib.decompressobj(31).decompress(blob[:k])


def payload(records):
    return ("[" + ",".join(json.dumps(r, ensure_ascii=False) for r in records) + "]").encode()


def parse(blob):
    return [d.get_display_data(show_hidden=True)
            for d in Coder(Document).parse_content(io.BytesIO(blob))]


def run(capsys, *argv):
    status = cli.main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return status, out, err


def check_json(capsys, path):
    status, out, _ = run(capsys, "check", "--json", path)
    report = json.loads(out)
    assert report["exit"] == status
    kinds = [d["kind"] for d in [report["damage"], *report["more_damage"]] if d]
    return status, report, kinds


SMALL = make_records(8, seed=3)
SMALL_BLOB = encode(SMALL)
# Records of ~100 KB every 25th one: window refills, long elements and
# characters split across reads all happen.
LARGE = make_records(120, seed=4, big_every=25)
LARGE_BLOB = encode(LARGE)


# -- cut streams: salvage recovers exactly what the cut left, check places it

def cut_positions():
    # (No bytes at all is what encoding no documents writes: not a cut.)
    small = [("small", k) for k in range(1, len(SMALL_BLOB))]
    rng = random.Random(7)
    large = [("large", k) for k in sorted(rng.sample(range(len(LARGE_BLOB)), 40))]
    return small + large + [("large", 10), ("large", len(LARGE_BLOB) - 1)]


@pytest.fixture(scope="module")
def cut_dir(tmp_path_factory):
    return tmp_path_factory.mktemp("cuts")


@pytest.mark.parametrize("which,k", cut_positions())
def test_cut_stream_salvage_and_check(capsys, cut_dir, which, k):
    records, blob = (SMALL, SMALL_BLOB) if which == "small" else (LARGE, LARGE_BLOB)
    expected = [r for r, end in zip(records, record_ends(records))
                if end <= len(inflatable(blob, k))]
    src, dst = cut_dir / f"{which}-{k}.gz", cut_dir / f"{which}-{k}.out.gz"
    src.write_bytes(blob[:k])

    status, report, kinds = check_json(capsys, src)
    assert status == 2
    assert report["damage"]["kind"] == "cut"
    assert report["damage"]["compressed_offset"] <= k
    assert report["records"] == len(expected)

    assert run(capsys, "salvage", src, dst)[0] == 2
    salvaged = dst.read_bytes()
    if expected:
        assert gzip.decompress(salvaged) == payload(expected)  # records byte for byte
    else:
        assert salvaged == b""  # what encoding no documents writes
    assert parse(salvaged) == expected


# -- each kind of damage is named

def flip(blob, index, mask=0x01):
    out = bytearray(blob)
    out[index] ^= mask
    return bytes(out)


def with_payload(text):
    return gzip.compress(text, mtime=0)


REPAIRED = with_payload(b'[{"a": 1},{"b": undefined, "c": 2},{"d": 3}]')
BAD_UTF8 = payload(SMALL[:3]).replace(b"alpha", b"al\xffpha", 1)

DAMAGE_CASES = [
    # name, file bytes, kind, compressed offset, uncompressed offset
    ("crc", flip(SMALL_BLOB, -8), "crc", len(SMALL_BLOB) - 8, None),
    ("length", flip(SMALL_BLOB, -4), "length", len(SMALL_BLOB) - 4, None),
    ("trailing garbage", SMALL_BLOB + b"not gzip", "trailing-garbage", len(SMALL_BLOB), None),
    ("zero padding", SMALL_BLOB + b"\0" * 8, "trailing-garbage", len(SMALL_BLOB), None),
    ("second member", SMALL_BLOB + SMALL_BLOB, "second-member", len(SMALL_BLOB), None),
    ("not UTF-8", with_payload(BAD_UTF8), "utf8", None, BAD_UTF8.index(b"\xff")),
    ("truncated character", with_payload(payload(SMALL[:2])[:-1] + "é".encode()[:1]), "utf8",
     None, len(payload(SMALL[:2])) - 1),
    ("not gzip", b"[{\"a\": 1}]", "header", 0, None),
    ("bad method", SMALL_BLOB[:2] + b"\x07" + SMALL_BLOB[3:], "header", 0, None),
]


@pytest.mark.parametrize("name,blob,kind,compressed,uncompressed", DAMAGE_CASES,
                         ids=[c[0] for c in DAMAGE_CASES])
def test_damage_is_named_and_placed(capsys, tmp_path, name, blob, kind, compressed, uncompressed):
    path = tmp_path / "stream.gz"
    path.write_bytes(blob)
    status, report, kinds = check_json(capsys, path)
    assert status == 2
    assert report["damage"]["kind"] == kind
    if compressed is not None:
        assert report["damage"]["compressed_offset"] == compressed
    if uncompressed is not None:
        assert report["damage"]["uncompressed_offset"] == uncompressed


@pytest.mark.parametrize("position", [0.2, 0.4, 0.5, 0.6, 0.8])
def test_flipped_compressed_byte(capsys, tmp_path, position):
    index = 10 + int((len(LARGE_BLOB) - 18) * position)
    path = tmp_path / "stream.gz"
    path.write_bytes(flip(LARGE_BLOB, index, 0x10))
    status, report, kinds = check_json(capsys, path)
    assert status == 2
    # Damaged compressed data either fails to inflate or inflates to text
    # whose checksum does not match; whatever else it leads to is listed too.
    assert {"deflate", "crc"} & set(kinds)
    assert report["records"] <= len(LARGE)


# A stored stream's text is '[' records ']' and nothing else: what the record
# parser stops reading at is checked all the same.
LONG = json.dumps({"body": "x" * 200_000})
STRUCTURE_CASES = [
    ("text after the array", b'[{"a": 1}]{"b": 2}]'),
    ("text after the array, far", b'[{"a": 1}]' + b" " * 100_000 + b'{"b": 2}]'),
    ("text after a long last record", f'[{LONG}]{{"b": 2}}]'.encode()),
    ("second array", b'[{"a": 1}][{"a": 1}]'),
    ("no closing bracket", b'[{"a": 1}'),
    ("no closing bracket, empty", b"["),
    ("no opening bracket", b'{"a": 1}]'),
    ("empty text", b""),
    ("element that is not a record", b'[{"a": 1},[1, 2]]'),
    ("bad separator", b'[{"a": 1};{"b": 2}]'),
    ("bad key", b'[{"a": 1},{"b" 1}]'),
    ("text after the array, after a repair", b'[{"a": 1},{"b": undefined}]{"c": 1}]'),
    ("trailing comma", b'[{"a": 1},{"b": 2},]'),
]


@pytest.mark.parametrize("name,text", STRUCTURE_CASES, ids=[c[0] for c in STRUCTURE_CASES])
def test_structure_damage(capsys, tmp_path, name, text):
    path = tmp_path / "stream.gz"
    path.write_bytes(with_payload(text))
    status, report, kinds = check_json(capsys, path)
    assert status == 2
    assert report["damage"]["kind"] == "structure"


def long_last_record_text(total):
    """A payload of ``total`` bytes whose last record is over 64 KiB long."""
    head = b'[{"a": 1},{"body": "'
    return head + b"x" * (total - len(head) - 3) + b'"}]'


# The parser reads 4096-byte pieces after the leading '['; offsets around a
# piece ending right after the last record's closing brace.
BOUNDARY_SIZES = [20 * 4096 + 2 + d for d in (-2, -1, 0, 1, 2, 1023, 1024, 1025, 1026)]


@pytest.mark.parametrize("total", BOUNDARY_SIZES)
@pytest.mark.parametrize("after,status", [(b"", 0), (b'{"b": 2}]', 2), (b" " * 3000 + b"[]", 2)])
def test_long_last_record_end(capsys, tmp_path, total, after, status):
    text = long_last_record_text(total) + after
    path = tmp_path / "stream.gz"
    path.write_bytes(with_payload(text))
    got, report, kinds = check_json(capsys, path)
    assert (got, report["records"]) == (status, 2)
    assert kinds == ([] if status == 0 else ["structure"])


BAD_KEY = b'{"b" 1}'  # the decoder fails at the "1"


@pytest.mark.parametrize("name,text,records", [
    # far into the stream, after many window refills and long records
    ("far in", payload(LARGE[:60])[:-1] + b"," + BAD_KEY + b"]", 60),
    # the repair changed the window's text before the failure
    ("after a repair", b'[{"a": undefined, "z": 1},' + BAD_KEY + b"]", 1),
    ("after other characters", '[{"a": "Zürich θάλασσα 🙂"},'.encode() + BAD_KEY + b"]", 1),
])
def test_decode_failure_is_placed_in_the_text(capsys, tmp_path, name, text, records):
    path = tmp_path / "stream.gz"
    path.write_bytes(with_payload(text))
    status, report, _ = check_json(capsys, path)
    assert (status, report["records"]) == (2, records)
    assert report["damage"]["uncompressed_offset"] == text.index(BAD_KEY) + len(b'{"b" ')
    assert report["damage"]["after_record"] == records


@pytest.mark.parametrize("name,blob,status,records,repairs", [
    ("clean", SMALL_BLOB, 0, len(SMALL), 0),
    ("clean, long records", LARGE_BLOB, 0, len(LARGE), 0),
    ("clean, long last record", encode(LARGE[:25]), 0, 25, 0),
    ("no documents", b"", 0, 0, 0),
    ("empty array", with_payload(b"[]"), 0, 0, 0),
    ("repaired", REPAIRED, 1, 3, 1),
    ("repaired near the end of a long stream",
     with_payload(payload(SMALL * 200)[:-1] + b',{"b": undefined},{"c": 1}]'), 1, 1602, 1),
], ids=lambda v: v if isinstance(v, str) else "")
def test_whole_streams(capsys, tmp_path, name, blob, status, records, repairs):
    path = tmp_path / "stream.gz"
    path.write_bytes(blob)
    got, report, kinds = check_json(capsys, path)
    assert (got, report["records"], len(report["repairs"]), kinds) == (status, records, repairs, [])


def test_worst_status_over_files_and_unopenable(capsys, tmp_path):
    good, cut = tmp_path / "good.gz", tmp_path / "cut.gz"
    good.write_bytes(SMALL_BLOB)
    cut.write_bytes(SMALL_BLOB[:100])
    assert run(capsys, "check", good, cut)[0] == 2
    status, _, err = run(capsys, "check", good, tmp_path / "missing.gz", cut)
    assert status == 3 and "missing.gz: could not be opened" in err


def test_check_reads_standard_input(capsys, monkeypatch):
    monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO(SMALL_BLOB[:150])))
    status, report, _ = check_json(capsys, "-")
    assert status == 2 and report["damage"]["kind"] == "cut"


# -- salvage

@pytest.mark.parametrize("name,blob,expected", [
    ("clean", LARGE_BLOB, LARGE),
    ("repaired", REPAIRED, [{"a": 1}, {"b": None, "c": 2}, {"d": 3}]),
    ("trailing garbage", SMALL_BLOB + b"garbage", SMALL),
    ("bad checksum", flip(SMALL_BLOB, -8), SMALL),
])
def test_salvage_writes_a_whole_stream(capsys, tmp_path, name, blob, expected):
    src, dst = tmp_path / "in.gz", tmp_path / "out.gz"
    src.write_bytes(blob)
    run(capsys, "salvage", src, dst)
    assert parse(dst.read_bytes()) == expected
    assert run(capsys, "check", dst)[0] == 0
    if name == "clean":
        assert gzip.decompress(dst.read_bytes()) == gzip.decompress(blob)


def test_salvage_keeps_records_before_a_bad_byte(capsys, tmp_path):
    src, dst = tmp_path / "in.gz", tmp_path / "out.gz"
    src.write_bytes(with_payload(BAD_UTF8))
    status, out, _ = run(capsys, "salvage", src, dst)
    assert status == 2 and "2 record(s) recovered" in out
    assert parse(dst.read_bytes()) == SMALL[:2]


def test_salvage_refuses_to_overwrite_its_input(capsys, tmp_path):
    src = tmp_path / "in.gz"
    src.write_bytes(SMALL_BLOB)
    assert run(capsys, "salvage", src, src)[0] == 3
    assert src.read_bytes() == SMALL_BLOB


# -- stats and cat

def test_stats(capsys, tmp_path):
    records = SMALL + [{"extra": "ü", "id": -1}]
    blob = encode(records)
    path = tmp_path / "s.gz"
    path.write_bytes(blob)
    status, out, _ = run(capsys, "stats", "--json", path)
    stats = json.loads(out)["stats"]
    text = gzip.decompress(blob)
    sizes = [len(json.dumps(r, ensure_ascii=False).encode()) for r in records]
    assert status == 0
    assert stats["records"] == len(records)
    assert (stats["text_bytes"], stats["text_chars"]) == (len(text), len(text.decode()))
    assert stats["compressed_bytes"] == len(blob)
    assert stats["record_bytes"] == {"min": min(sizes), "max": max(sizes),
                                     "mean": sum(sizes) / len(sizes)}
    assert stats["top_keys"][0] == {"key": "id", "records": len(records)}
    assert {"key": "extra", "records": 1} in stats["top_keys"]


def test_key_counter_keeps_frequent_keys_in_bounded_memory():
    counter = KeyCounter(capacity=8)
    for i in range(1000):
        counter.add(["id", "title", f"unique-{i}"])
    assert len(counter.counts) <= 8
    assert [k for k, _ in counter.top(2)] == ["id", "title"]
    assert not counter.exact


def test_cat_writes_json_lines(capsys, tmp_path):
    path = tmp_path / "s.gz"
    path.write_bytes(LARGE_BLOB)
    status, out, _ = run(capsys, "cat", path)
    assert status == 0
    assert [json.loads(line) for line in out.splitlines()] == LARGE
    assert out.splitlines()[0] == json.dumps(LARGE[0], ensure_ascii=False)


def test_cat_head_stops_reading(capsys, monkeypatch):
    big = encode(make_records(20000, seed=5))

    class Source(io.BytesIO):
        taken = 0

        def read(self, n=-1):
            data = super().read(n)
            Source.taken += len(data)
            return data

    monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(Source(big)))
    status, out, _ = run(capsys, "cat", "--head", "3", "-")
    assert status == 0
    assert [json.loads(line) for line in out.splitlines()] == make_records(3, seed=5)
    assert Source.taken < len(big) // 4


def test_cat_reports_damage_after_the_records(capsys, tmp_path):
    path = tmp_path / "s.gz"
    path.write_bytes(LARGE_BLOB[: len(LARGE_BLOB) // 2])
    status, out, err = run(capsys, "cat", path)
    assert status == 2 and "cut short" in err
    assert [json.loads(line) for line in out.splitlines()] == LARGE[: len(out.splitlines())]


@pytest.mark.parametrize("command", ["check", "salvage", "stats", "cat"])
def test_help_has_an_example(capsys, command):
    with pytest.raises(SystemExit) as exit_info:
        cli.main([command, "--help"])
    assert exit_info.value.code == 0
    assert f"coder-stream {command} " in capsys.readouterr().out
