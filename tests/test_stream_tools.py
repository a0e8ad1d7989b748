"""Tests of the coder-stream tool (tools/coder_stream): what check finds and
where, what salvage recovers, and the numbers stats and cat give.

Expected results are worked out here independently of the tool: the text a cut
stream can still give is inflated with zlib directly, and record boundaries
come from the records' own JSON text."""

import gzip
import io
import json
import os
import random
import stat
import subprocess
import sys
import threading
import zlib

import pytest
from tarvo_engine import Document

import coder_stream
import coder_stream.files
from coder import Coder
from coder_stream import cli
from coder_stream.stats import KeyCounter
from tool_streams import encode, flip, make_records, run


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
    if expected:
        salvaged = dst.read_bytes()
        assert gzip.decompress(salvaged) == payload(expected)  # records byte for byte
        assert parse(salvaged) == expected
    else:
        assert not dst.exists()  # no records: nothing passes for a salvaged stream


# -- each kind of damage is named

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
    assert run(capsys, "salvage", src, src)[0] == 4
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


@pytest.mark.parametrize("command", ["check", "salvage", "stats", "cat", "merge", "pack"])
def test_help_has_an_example(capsys, command):
    with pytest.raises(SystemExit) as exit_info:
        cli.main([command, "--help"])
    assert exit_info.value.code == 0
    assert f"coder-stream {command} " in capsys.readouterr().out


# -- writing the output: the user's files come to no harm

def listing(folder):
    return sorted(p.name for p in folder.iterdir())


def test_salvage_leaves_an_existing_file_alone_without_force(capsys, tmp_path):
    src, dst = tmp_path / "in.gz", tmp_path / "out.gz"
    src.write_bytes(SMALL_BLOB)
    dst.write_bytes(b"precious")
    status, out, err = run(capsys, "salvage", src, dst)
    assert status == 4 and "already exists; --force replaces it" in err
    assert dst.read_bytes() == b"precious" and listing(tmp_path) == ["in.gz", "out.gz"]
    assert run(capsys, "salvage", "--force", src, dst)[0] == 0
    assert parse(dst.read_bytes()) == SMALL


def test_salvage_through_a_link_keeps_the_link(capsys, tmp_path):
    src, real, link = tmp_path / "in.gz", tmp_path / "data" / "real.gz", tmp_path / "link.gz"
    src.write_bytes(SMALL_BLOB)
    real.parent.mkdir()
    link.symlink_to(real)  # dangling: the stream goes to where it points
    assert run(capsys, "salvage", src, link)[0] == 0
    assert link.is_symlink() and parse(real.read_bytes()) == SMALL
    assert listing(real.parent) == ["real.gz"]  # the temporary file was beside the target


def test_salvage_header_names_the_output(capsys, tmp_path):
    src, dst = tmp_path / "in.gz", tmp_path / "fixed.gz"
    src.write_bytes(SMALL_BLOB)
    run(capsys, "salvage", src, dst)
    blob = dst.read_bytes()
    assert blob[3] & 8 and blob[10:blob.index(b"\0", 10)] == b"fixed"  # (gzip drops ".gz")


def device(folder, name):
    """A device node of our own when we are root (a tool that replaced the
    device would replace only this copy), else the system's, which only root
    could replace."""
    if os.geteuid() != 0:
        return f"/dev/{name}"
    path = folder / name
    os.mknod(path, 0o666 | stat.S_IFCHR, os.stat(f"/dev/{name}").st_rdev)
    return str(path)


def test_salvage_into_a_device_writes_to_it(capsys, tmp_path):
    src, folder = tmp_path / "in.gz", tmp_path / "dev"
    src.write_bytes(SMALL_BLOB)
    folder.mkdir()
    null = device(folder, "null")
    assert run(capsys, "salvage", src, null)[0] == 0
    assert stat.S_ISCHR(os.stat(null).st_mode)


def test_salvage_into_a_fifo_writes_to_it(capsys, tmp_path):
    src, fifo = tmp_path / "in.gz", tmp_path / "pipe"
    src.write_bytes(SMALL_BLOB)
    os.mkfifo(fifo)
    got = []
    reader = threading.Thread(target=lambda: got.append(open(fifo, "rb").read()), daemon=True)
    reader.start()
    status = run(capsys, "salvage", src, fifo)[0]
    reader.join(10)
    assert status == 0 and stat.S_ISFIFO(os.stat(fifo).st_mode)
    assert parse(got[0]) == SMALL


@pytest.mark.parametrize("name,target,message", [
    ("disk full", "{dev}", "No space left on device"),
    ("missing directory", "{tmp}/no/such/dir/out.gz", "No such file or directory"),
    ("a directory", "{tmp}", "is a directory"),
])
def test_salvage_output_failure_is_one_line(capsys, tmp_path, name, target, message):
    src, folder = tmp_path / "in.gz", tmp_path / "dev"
    src.write_bytes(LARGE_BLOB)
    folder.mkdir()
    full = device(folder, "full") if name == "disk full" else None
    target = target.format(tmp=tmp_path, dev=full)
    status, out, err = run(capsys, "salvage", src, target)
    assert status == 4
    assert message in err and len(err.strip().splitlines()) == 1 and "Traceback" not in err
    assert listing(tmp_path) == ["dev", "in.gz"]  # nothing half-written left behind
    if full is not None:
        assert stat.S_ISCHR(os.stat(full).st_mode)


@pytest.mark.skipif(os.geteuid() == 0, reason="root may write anywhere")
def test_salvage_without_permission(capsys, tmp_path):
    src, folder = tmp_path / "in.gz", tmp_path / "locked"
    src.write_bytes(SMALL_BLOB)
    folder.mkdir(mode=0o500)
    status, _, err = run(capsys, "salvage", src, folder / "out.gz")
    assert status == 4 and "Permission denied" in err


def test_salvage_into_a_closed_pipe(tmp_path):
    src = tmp_path / "in.gz"
    src.write_bytes(encode(make_records(20000, seed=6)))
    command = [sys.executable, "-c", "import sys; from coder_stream.cli import main; "
               "sys.exit(main(sys.argv[1:]))", "salvage", str(src), "-"]
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    proc.stdout.read(10)
    proc.stdout.close()
    err = proc.stderr.read().decode()
    assert proc.wait(60) == 4
    assert "went away" in err and "Traceback" not in err


def test_salvage_json_reports_errors_as_json(capsys, tmp_path):
    src = tmp_path / "in.gz"
    src.write_bytes(SMALL_BLOB)
    status, out, _ = run(capsys, "salvage", "--json", src, tmp_path / "no" / "out.gz")
    assert status == 4 and json.loads(out)["exit"] == 4


# -- exit statuses of their own

def test_usage_errors_and_internal_failures_have_statuses_of_their_own(capsys, tmp_path,
                                                                       monkeypatch):
    path = tmp_path / "s.gz"
    path.write_bytes(SMALL_BLOB)
    for argv in (["check"], ["frobnicate"], ["cat", "--head", "-1", path],
                 ["stats", "--top", "-1", path], ["cat", "--range", "5-2", path]):
        with pytest.raises(SystemExit) as exit_info:
            cli.main([str(a) for a in argv])
        assert exit_info.value.code == 64
    from coder_stream import check
    monkeypatch.setattr(check, "print_findings", lambda *a, **k: 1 / 0)
    status, _, err = run(capsys, "check", path)
    assert status == 70 and "internal error (ZeroDivisionError" in err


def test_version(capsys):
    with pytest.raises(SystemExit) as exit_info:
        cli.main(["--version"])
    assert exit_info.value.code == 0
    assert capsys.readouterr().out.strip() == f"coder-stream {coder_stream.__version__}"


def test_progress_shows_after_a_second_of_work(capsys, tmp_path, monkeypatch):
    path = tmp_path / "s.gz"
    path.write_bytes(LARGE_BLOB)
    clock = iter(range(0, 10**6, 2))  # two seconds per look at the clock
    monkeypatch.setattr(coder_stream.files.time, "monotonic", lambda: next(clock))
    monkeypatch.setitem(sys.modules, "tqdm", None)  # the plain lines
    status, _, err = run(capsys, "--progress", "check", path)
    assert status == 0 and "MB read" in err and " s" in err
    status, _, err = run(capsys, "--no-progress", "check", path)
    assert err == ""


# -- lone surrogates: reported, left out, never a crash

SURROGATE_TEXT = b'[{"a": 1},{"b": "\\ud800"},{"c": "\\ud83d\\ude42"},{"d": "x\\\\ud800"},{"e": 2}]'


def test_lone_surrogate(capsys, tmp_path):
    src, dst = tmp_path / "in.gz", tmp_path / "out.gz"
    src.write_bytes(with_payload(SURROGATE_TEXT))
    kept = [{"a": 1}, {"c": "🙂"}, {"d": "x\\ud800"}, {"e": 2}]
    status, report, kinds = check_json(capsys, src)
    assert (status, kinds, report["records"]) == (2, ["surrogate"], 4)
    assert report["damage"]["record"] == 2
    assert report["damage"]["uncompressed_offset"] == SURROGATE_TEXT.index(b"\\ud800")
    status, out, err = run(capsys, "cat", src)
    assert status == 2 and [json.loads(line) for line in out.splitlines()] == kept
    assert "record 2" in err
    assert run(capsys, "stats", src)[0] == 2
    assert run(capsys, "salvage", src, dst)[0] == 2
    assert parse(dst.read_bytes()) == kept


# -- messages that say what happened

NAMED_BLOB = SMALL_BLOB[:3] + b"\x08" + SMALL_BLOB[4:10] + b"records.json\0" + SMALL_BLOB[10:]


@pytest.mark.parametrize("name,blob,words", [
    ("JSON Lines", with_payload(b'{"a": 1}\n{"b": 2}\n'), "looks like JSON Lines"),
    ("trailing comma", with_payload(b'[{"a": 1},{"b": 2},]'), "trailing comma"),
    ("text ends inside a record", with_payload(payload(SMALL)[:-30]),
     f"the text ends inside record {len(SMALL)}"),
    ("plain JSON", payload(SMALL), "it is JSON text, not gzip"),
    ("cut at 1", SMALL_BLOB[:1], "inside the gzip header"),
    ("cut at 5", SMALL_BLOB[:5], "inside the gzip header"),
    ("cut at 16", NAMED_BLOB[:16], "inside the gzip header"),
    ("empty file", b"", "an empty file"),
    ("whitespace around the array", with_payload(b' [ {"a": 1} , {"b": 2} ] '),
     "the text starts with whitespace, not '['"),
])
def test_messages_say_what_happened(capsys, tmp_path, name, blob, words):
    path = tmp_path / "s.gz"
    path.write_bytes(blob)
    status, out, _ = run(capsys, "check", path)
    assert words in out
    if name == "text ends inside a record":
        assert "repairs: 0" in out  # no repair listed for the record that is lost


@pytest.mark.parametrize("index", range(12, len(SMALL_BLOB) - 8, 7))
def test_damaged_data_offset_lies_in_the_file(capsys, tmp_path, index):
    path = tmp_path / "s.gz"
    path.write_bytes(flip(SMALL_BLOB, index, 0xA5))
    _, report, _ = check_json(capsys, path)
    for d in [report["damage"], *report["more_damage"]]:
        if d and d["compressed_offset"] is not None:
            assert d["compressed_offset"] <= len(SMALL_BLOB)


@pytest.mark.parametrize("name,blob,status", [
    ("plain JSON", payload(SMALL), 2),
    ("cut in the header", SMALL_BLOB[:5], 2),
    ("empty file", b"", 0),
    ("JSON Lines", with_payload(b'{"a": 1}\n{"b": 2}\n'), 2),
])
def test_salvage_writes_nothing_when_nothing_is_recovered(capsys, tmp_path, name, blob, status):
    src, dst = tmp_path / "in.gz", tmp_path / "out.gz"
    src.write_bytes(blob)
    got, out, _ = run(capsys, "salvage", src, dst)
    assert got == status and "out.gz: not written" in out
    assert not dst.exists()


def test_bad_checksum_is_not_passed_on_as_clean(capsys, tmp_path):
    src, dst = tmp_path / "in.gz", tmp_path / "out.gz"
    src.write_bytes(flip(SMALL_BLOB, -8))
    status, out, _ = run(capsys, "salvage", src, dst)
    assert status == 2 and "--accept-bad-checksum" in out and not dst.exists()
    status, out, _ = run(capsys, "salvage", "--accept-bad-checksum", src, dst)
    assert status == 2 and "values unverified" in out and "every value read may be wrong" in out
    assert parse(dst.read_bytes()) == SMALL


# -- salvage goes on past damage in the text

MANY = make_records(300, seed=8)
MANY_TEXT = payload(MANY)
MANY_SPANS = list(zip([end - len(json.dumps(r, ensure_ascii=False).encode())
                       for r, end in zip(MANY, record_ends(MANY))], record_ends(MANY)))


def salvage_and_check(capsys, tmp_path, text):
    src, dst = tmp_path / "in.gz", tmp_path / "out.gz"
    src.write_bytes(with_payload(text))
    status, out, _ = run(capsys, "salvage", "--json", src, dst)
    report = json.loads(out)
    _, checked, kinds = check_json(capsys, src)
    recovered = parse(dst.read_bytes()) if dst.exists() else []
    assert checked["records"] == report["records"] == len(recovered)  # check and salvage agree
    return status, recovered, kinds, checked


def damage_positions(count, seed):
    rng = random.Random(seed)
    return sorted(rng.sample(range(1, len(MANY_TEXT) - 1), count))


@pytest.mark.parametrize("at", damage_positions(30, 9))
def test_salvage_past_a_bad_byte(capsys, tmp_path, at):
    text = MANY_TEXT[:at] + b"\xff" + MANY_TEXT[at:]
    lost = [i for i, (start, end) in enumerate(MANY_SPANS) if start < at < end]
    expected = [r for i, r in enumerate(MANY) if i not in lost]
    status, recovered, kinds, _ = salvage_and_check(capsys, tmp_path, text)
    assert status == 2 and "utf8" in kinds
    assert recovered == expected


@pytest.mark.parametrize("at", damage_positions(30, 10))
def test_salvage_past_a_truncated_record(capsys, tmp_path, at):
    k = next(i for i, (start, end) in enumerate(MANY_SPANS) if at < end)
    start, end = MANY_SPANS[k]
    if k == len(MANY) - 1:
        pytest.skip("the last record: nothing follows it")
    at = max(at, start + 1)
    while MANY_TEXT[at] & 0xC0 == 0x80:
        at += 1  # (not inside a character)
    text = MANY_TEXT[:at] + MANY_TEXT[end:]  # record k loses its tail, the next one follows
    status, recovered, kinds, checked = salvage_and_check(capsys, tmp_path, text)
    assert status == 2 and kinds == ["structure"]
    if checked["damage"]["uncompressed_offset"] == at + 1:
        # The cut record ended after a value of it: its reading fails at the
        # next record's brace (after the comma that separates records), which
        # a brace put in place of the space of ', "key"' in the cut record
        # would look the same as: the next record is left out too.
        assert recovered == MANY[:k] + MANY[k + 2:]
        assert checked["damage"]["resumed_at"] == MANY_SPANS[k + 2][0] - (end - at)
    else:
        assert recovered == MANY[:k] + MANY[k + 1:]
        assert checked["damage"]["resumed_at"] == MANY_SPANS[k + 1][0] - (end - at)



def test_salvage_past_several_damages(capsys, tmp_path):
    text = bytearray(MANY_TEXT)
    hit = [20, 21, 150, 299]
    for k in sorted(hit, reverse=True):
        start, end = MANY_SPANS[k]
        text[start + 5:start + 6] = b"\xc3("  # not UTF-8
    status, recovered, kinds, checked = salvage_and_check(capsys, tmp_path, bytes(text))
    assert recovered == [r for i, r in enumerate(MANY) if i not in hit]
    assert kinds == ["utf8"] * 3  # records 20 and 21 make one stretch, 299 is the last
    assert all(d["skipped"] for d in [checked["damage"], *checked["more_damage"]][:2])


def test_garbage_in_the_middle_costs_only_the_records_it_touches(capsys, tmp_path):
    start, _ = MANY_SPANS[100]
    _, end = MANY_SPANS[104]
    text = MANY_TEXT[:start + 3] + b'}}]] x"{"{[' + MANY_TEXT[end - 4:]
    status, recovered, kinds, _ = salvage_and_check(capsys, tmp_path, text)
    assert recovered == MANY[:100] + MANY[105:]


# -- a stricter clean

@pytest.mark.parametrize("name,blob,flagged", [
    ("clean", SMALL_BLOB, False),
    ("missing comma", with_payload(b'[{"a": 1}{"b": 2}]'), True),
    ("NaN", with_payload(b'[{"a": NaN}]'), True),
    ("Infinity", with_payload(b'[{"a": -Infinity}]'), True),
    ("lone surrogate", with_payload(b'[{"a": "\\udc00"}]'), True),
    ("reserved flag bits", SMALL_BLOB[:3] + bytes([SMALL_BLOB[3] | 0x20]) + SMALL_BLOB[4:], True),
])
def test_check_strict(capsys, tmp_path, name, blob, flagged):
    path = tmp_path / "s.gz"
    path.write_bytes(blob)
    status, out, _ = run(capsys, "check", "--strict", "--json", path)
    assert (status == 2) == flagged
    if name in ("missing comma", "NaN", "Infinity", "reserved flag bits"):
        assert run(capsys, "check", path)[0] == 0  # what the coder reads without a word


def test_cat_strict_json(capsys, tmp_path):
    path = tmp_path / "s.gz"
    path.write_bytes(with_payload(b'[{"a": 1},{"b": NaN},{"c": 3}]'))
    status, out, err = run(capsys, "cat", path)
    assert status == 0 and "NaN" in out
    status, out, err = run(capsys, "cat", "--strict-json", path)
    assert status == 4 and out == '{"a": 1}\n' and "record 2 holds NaN" in err


# -- check over many files, cat selection

def test_check_recursive_summary_and_quiet(capsys, tmp_path):
    (tmp_path / "a" / "b").mkdir(parents=True)
    (tmp_path / "a" / "good.gz").write_bytes(SMALL_BLOB)
    (tmp_path / "a" / "b" / "cut.gz").write_bytes(SMALL_BLOB[:100])
    (tmp_path / "fixed.gz").write_bytes(REPAIRED)
    status, out, _ = run(capsys, "check", "-r", tmp_path)
    assert status == 2 and out.splitlines()[-1] == "1 clean, 1 repaired, 1 damaged"
    assert run(capsys, "check", "-r", "-q", tmp_path) == (2, "", "")
    status, _, err = run(capsys, "check", tmp_path)
    assert status == 3 and "is a directory" in err


@pytest.mark.parametrize("argv,numbers", [
    (["--skip", "100"], range(101, 121)),
    (["--skip", "10", "--head", "5"], range(11, 16)),
    (["--range", "7-9"], range(7, 10)),
    (["--range", "118-"], range(118, 121)),
    (["--range", "-2"], range(1, 3)),
    (["--range", "5", "--skip", "3"], range(5, 6)),
])
def test_cat_selection(capsys, tmp_path, argv, numbers):
    path = tmp_path / "s.gz"
    path.write_bytes(LARGE_BLOB)
    status, out, _ = run(capsys, "cat", "-n", "-H", *argv, path)
    rows = [line.split("\t", 2) for line in out.splitlines()]
    assert status == 0
    assert [int(n) for _, n, _ in rows] == list(numbers)
    assert all(name == str(path) for name, _, _ in rows)
    assert [json.loads(text) for _, _, text in rows] == [LARGE[n - 1] for n in numbers]


@pytest.mark.parametrize("command", ["check", "stats", "salvage"])
def test_memory_does_not_grow_with_the_records(capsys, tmp_path, command):
    # Reading holds nothing per record: ten times the records, the same peak
    # (what the scan allocates, as tracemalloc counts it; both streams hold
    # more text than the 1 MiB the reader keeps to read on past damage, and it
    # keeps up to 520 KiB of compressed data too).
    import tracemalloc

    def peak(count):
        path = tmp_path / f"s{count}.gz"
        path.write_bytes(gzip.compress(payload([{"i": i, "t": "x" * 100} for i in range(count)])))
        argv = [command, path] + ([tmp_path / f"out{count}.gz"] if command == "salvage" else [])
        tracemalloc.start()
        try:
            assert run(capsys, *argv)[0] == 0
            return tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()

    small, large = peak(12_000), peak(120_000)
    assert large - small < 1 << 20, (small, large)


# -- pack and merge

@pytest.mark.parametrize("name,text,status", [
    ("JSON Lines", b"".join(json.dumps(r, ensure_ascii=False).encode() + b"\n" for r in LARGE), 0),
    ("JSON array", b"  \n" + json.dumps(LARGE, ensure_ascii=False, indent=1).encode(), 0),
    ("empty", b"", 0),
    ("JSON array, then whitespace", json.dumps(LARGE).encode() + b" \n\t" * 30_000, 0),
])
def test_pack(capsys, tmp_path, name, text, status):
    src, dst = tmp_path / "in.json", tmp_path / "out.gz"
    src.write_bytes(text)
    assert run(capsys, "pack", src, dst)[0] == status
    if text:
        assert gzip.decompress(dst.read_bytes()) == payload(LARGE)
        assert run(capsys, "check", dst)[0] == 0


@pytest.mark.parametrize("text,words", [
    (b'{"a": 1}\n[1]\n', "line 2 is an array"),
    (b'[{"a": 1}, 5]', "element 2 is a number"),
    (b'"x"', "neither JSON Lines nor a JSON array"),
])
def test_pack_refuses_what_is_not_records(capsys, tmp_path, text, words):
    src, dst = tmp_path / "in.json", tmp_path / "out.gz"
    src.write_bytes(text)
    status, _, err = run(capsys, "pack", src, dst)
    assert status == 2 and words in err and not dst.exists()


def test_merge_streams_and_members(capsys, tmp_path):
    one, two, out = tmp_path / "one.gz", tmp_path / "two.gz", tmp_path / "out.gz"
    one.write_bytes(SMALL_BLOB + encode(LARGE[:3]))  # two members
    two.write_bytes(encode(LARGE[3:10]))
    status, text, _ = run(capsys, "merge", one, two, out)
    assert status == 2  # the second member is noted as such
    assert parse(out.read_bytes()) == SMALL + LARGE[:10]
    status, text, _ = run(capsys, "salvage", one, tmp_path / "first.gz")
    assert "merge reads it" in text
    assert parse((tmp_path / "first.gz").read_bytes()) == SMALL


def test_a_bad_byte_just_after_a_resync_point_is_not_dropped(capsys, tmp_path):
    # A bad byte inside a string of the record after the next one: dropped
    # from the text, that record would decode, with a value it never had.
    text = bytearray(MANY_TEXT)
    for k in (22, 20):
        start, _ = MANY_SPANS[k]
        at = text.index(b'"title": "', start) + len(b'"title": "')
        text[at:at] = b"\xff"
    status, recovered, kinds, _ = salvage_and_check(capsys, tmp_path, bytes(text))
    assert recovered == [r for i, r in enumerate(MANY) if i not in (20, 22)]
    assert kinds == ["utf8", "utf8"]


# -- salvage never writes a record that was not in the file
#
# Streams are damaged at many places, the way a user's files are; whatever
# salvage writes, cat prints and check counts must be original records, in
# their order, each once.

NESTED = [{"id": i, "title": f"Report{i}", "meta": {"k": i}, "tags": ["q3", "fin"][: i % 3]}
          for i in range(400)]
NESTED_TEXT = payload(NESTED)
NESTED_BLOB = encode(NESTED)
NESTED_SPANS = list(zip([end - len(json.dumps(r, ensure_ascii=False).encode())
                         for r, end in zip(NESTED, record_ends(NESTED))], record_ends(NESTED)))


def original_order(records, repaired=(), originals=NESTED):
    """The places of ``records`` among ``originals``; fails on a record that
    is not an original one, or one repeated or out of order.  Records with
    repaired values (their numbers, from 1, in ``repaired``) are what the
    coder's reading gives for them, reported as repairs: left aside."""
    where = {json.dumps(r, sort_keys=True): i for i, r in enumerate(originals)}
    places = []
    for number, r in enumerate(records, 1):
        if number in repaired:
            continue
        key = json.dumps(r, sort_keys=True)
        assert key in where, f"a record that was not in the file: {r}"
        places.append(where[key])
    assert places == sorted(set(places)), "records repeated or out of order"
    return places


def text_damage():
    rng = random.Random(23)
    cases = []
    picked = sorted(rng.sample(range(1, len(NESTED) - 1), 25))
    for k in picked:  # the record's closing brace deleted (it ends with its nested object)
        start, end = NESTED_SPANS[k]
        cases.append((f"closing brace of record {k}", NESTED_TEXT[:end - 1] + NESTED_TEXT[end:]))
    for k in picked[:10]:  # the text ends right after a record's nested object
        start, end = NESTED_SPANS[k]
        inner_end = NESTED_TEXT.index(b"}", NESTED_TEXT.index(b'"meta": {', start)) + 1
        cases.append((f"ends after the nested object of record {k}", NESTED_TEXT[:inner_end]))
    edits = [(b"}", b""), (b"{", b""), (b",", b""), (b'"', b""), (b":", b""), (b" ", b""),
             (b" ", b"{"), (b" ", b"}"), (b",", b"{"), (b"}", b"{"), (b'"', b"{"), (b",", b"}"),
             (b"", b"{"), (b"", b"}"), (b"", b","), (b"", b'"'), (b"", b"["), (b"]", b"")]
    for n, (old, new) in enumerate(edits * 4):  # one-byte structural edits
        k = rng.randrange(1, len(NESTED) - 1)
        start, end = NESTED_SPANS[k]
        places = [i for i in range(start - 1, end + 1)
                  if NESTED_TEXT[i:i + len(old)] == old] if old else list(range(start, end))
        at = rng.choice(places)
        text = NESTED_TEXT[:at] + new + NESTED_TEXT[at + len(old):]
        try:
            json.loads(text)
            continue  # still the text of records (inside a string): nothing to find
        except ValueError:
            pass
        cases.append((f"{old!r} -> {new!r} at {at}", text))
    return cases


def compressed_damage(count=80):
    rng = random.Random(24)
    cases = []
    while len(cases) < count:
        at = rng.randrange(12, len(NESTED_BLOB) - 8)
        blob = flip(NESTED_BLOB, at, 1 << rng.randrange(8))
        cases.append((f"bit flip at file byte {at}", blob))
    return cases


# (cat prints records as they are read, as zcat does: text inflated before
# damaged compressed data is found is printed; only the exit status and the
# report tell.  Text damage is found where it is.)
DAMAGED_STREAMS = ([(name, with_payload(text), True) for name, text in text_damage()]
                   + [(name, blob, False) for name, blob in compressed_damage()])


@pytest.mark.parametrize("name,blob,printed_too", DAMAGED_STREAMS,
                         ids=[c[0] for c in DAMAGED_STREAMS])
def test_salvage_writes_only_original_records(capsys, tmp_path, name, blob, printed_too):
    src, dst = tmp_path / "in.gz", tmp_path / "out.gz"
    src.write_bytes(blob)
    status, out, _ = run(capsys, "salvage", "--json", src, dst)
    report = json.loads(out)
    repaired = {entry["record"] for entry in report["repairs"]}
    salvaged = parse(dst.read_bytes()) if dst.exists() else []
    original_order(salvaged, repaired)
    _, checked, _ = check_json(capsys, src)
    if dst.exists():
        assert checked["records"] == len(salvaged)
        assert run(capsys, "check", dst)[0] == 0  # (repaired values are written as read)
    if printed_too:
        status, printed, _ = run(capsys, "cat", src)
        original_order([json.loads(line) for line in printed.splitlines()], repaired)


def test_a_deleted_closing_brace_costs_its_record_and_reports_the_stretch(capsys, tmp_path):
    text = (b'[{"id": 1, "meta": {"k": 1}},{"id": 2, "meta": {"k": 2},{"id": 3, "meta": {"k": 3}},'
            b'{"id": 4, "meta": {"k": 4}},{"id": 5, "meta": {"k": 5}}]')
    src, dst = tmp_path / "in.gz", tmp_path / "out.gz"
    src.write_bytes(with_payload(text))
    status, out, _ = run(capsys, "salvage", src, dst)
    kept = parse(dst.read_bytes())
    assert {"k": 2} not in kept and kept[0] == {"id": 1, "meta": {"k": 1}}
    assert kept[-2:] == [{"id": 4, "meta": {"k": 4}}, {"id": 5, "meta": {"k": 5}}]
    assert "text bytes skipped" in out


def test_a_flipped_compressed_bit_writes_nothing_unverified(capsys, tmp_path):
    # Inflating fails after the flip: text before the failure cannot be
    # checked against the trailer, text after it has an unknown history.
    failing = []
    for name, blob in compressed_damage():
        try:
            zlib.decompressobj(-15).decompress(blob[10:])  # (no name in the header)
        except zlib.error:
            failing.append(blob)
    assert failing
    src, dst = tmp_path / "in.gz", tmp_path / "out.gz"
    src.write_bytes(failing[0])
    status, out, _ = run(capsys, "salvage", src, dst)
    assert status == 2 and not dst.exists() and "--accept-bad-checksum" in out
    status, out, _ = run(capsys, "salvage", "--accept-bad-checksum", src, dst)
    _, checked, kinds = check_json(capsys, src)
    assert "deflate" in kinds
    # (check counts no record of a member it cannot prove: salvage writes
    # none without the option; with it, those read before the damage)
    assert checked["records"] == 0 and checked["proof"] == "not verified: nothing written"
    assert 0 < len(parse(dst.read_bytes())) <= checked["unverified_records"]


# -- what check -r meets in a tree

@pytest.mark.skipif(os.geteuid() == 0, reason="root reads any directory")
def test_check_reports_an_unreadable_directory(capsys, tmp_path):
    locked = tmp_path / "locked"
    locked.mkdir()
    (locked / "a.gz").write_bytes(SMALL_BLOB)
    locked.chmod(0)
    try:
        for target in (tmp_path, locked):
            status, _, err = run(capsys, "check", "-r", target)
            assert status == 3 and "locked: directory cannot be read" in err
    finally:
        locked.chmod(0o755)


def test_check_notes_what_it_does_not_read_and_never_blocks_on_a_fifo(tmp_path):
    (tmp_path / "empty").mkdir()
    (tmp_path / "real").mkdir()
    (tmp_path / "real" / "a.gz").write_bytes(SMALL_BLOB)
    (tmp_path / "link").symlink_to(tmp_path / "real")
    os.mkfifo(tmp_path / "pipe")
    (tmp_path / "z.gz").write_bytes(SMALL_BLOB[:100])  # after the FIFO: still checked
    proc = subprocess.run([sys.executable, "-m", "coder_stream.cli", "check", "-r", str(tmp_path)],
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 2
    assert "empty: an empty directory" in proc.stderr
    assert "link: a link to a directory: not followed" in proc.stderr
    assert "pipe: not a regular file" in proc.stderr
    assert "z.gz: damaged" in proc.stdout and "a.gz: clean" in proc.stdout


# -- the status of what was read survives the output

CUT_BLOB = SMALL_BLOB[:200]


@pytest.mark.parametrize("argv,status", [
    (["check"], 2), (["stats"], 2), (["cat"], 2), (["check", "--json"], 2),
])
def test_status_survives_a_closed_output_pipe(tmp_path, argv, status):
    path = tmp_path / "cut.gz"
    path.write_bytes(CUT_BLOB)
    proc = subprocess.run(f"{sys.executable} -m coder_stream.cli {' '.join(argv)} {path} | true; "
                          "exit ${PIPESTATUS[0]}", shell=True, executable="/bin/bash",
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == status, proc.stderr
    assert "Traceback" not in proc.stderr


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="no /dev/full")
@pytest.mark.parametrize("command", ["check", "stats", "cat"])
def test_a_full_output_is_status_4_in_one_line(tmp_path, command):
    path = tmp_path / "s.gz"
    path.write_bytes(SMALL_BLOB)
    with open("/dev/full", "w") as full:
        proc = subprocess.run([sys.executable, "-m", "coder_stream.cli", command, str(path)],
                              stdout=full, stderr=subprocess.PIPE, text=True, timeout=60)
    assert proc.returncode == 4
    assert "Traceback" not in proc.stderr and len(proc.stderr.splitlines()) == 1


# -- merge: members after a cut, inputs that cannot be verified

def test_merge_finds_a_member_after_a_cut_one(capsys, tmp_path):
    src, dst = tmp_path / "in.gz", tmp_path / "out.gz"
    cut = encode(LARGE[:5])[:-40]
    src.write_bytes(cut + encode(SMALL))
    status, out, _ = run(capsys, "merge", src, dst)
    assert status == 2
    kept = parse(dst.read_bytes())
    assert kept[-len(SMALL):] == SMALL and kept[:-len(SMALL)] == LARGE[:len(kept) - len(SMALL)]


def test_merge_writes_the_good_inputs_beside_one_that_is_not_verified(capsys, tmp_path):
    good, bad, dst = tmp_path / "good.gz", tmp_path / "bad.gz", tmp_path / "out.gz"
    good.write_bytes(SMALL_BLOB)
    bad.write_bytes(flip(encode(LARGE[:5]), -8))  # bad checksum
    status, out, _ = run(capsys, "merge", good, bad, dst)
    assert status == 2 and parse(dst.read_bytes()) == SMALL
    assert "left out" in out


@pytest.mark.parametrize("members, bad", [
    (3, 1),  # a bad byte in the second member
    (3, 2),  # ... in the third
    (2, 1),
])
def test_merge_places_a_later_member_damage_in_the_file(capsys, tmp_path, members, bad):
    # Text bytes count on from the members before (as the texts are read one
    # after another), file bytes from the start of the file.
    texts = [payload(make_records(30, seed=20 + m)) for m in range(members)]
    at = texts[bad].index(b'"id": 12,') + len(b'"id": 12')
    texts[bad] = texts[bad][:at] + b"\xff" + texts[bad][at + 1:]
    blobs = [gzip.compress(t) for t in texts]
    src, dst = tmp_path / "in.gz", tmp_path / "out.gz"
    src.write_bytes(b"".join(blobs))
    status, out, _ = run(capsys, "merge", "--json", src, dst)
    reports = [json.loads(line) for line in out.splitlines()[:members]]
    damage = reports[bad]["damage"]
    assert damage["kind"] == "utf8"
    assert damage["uncompressed_offset"] == sum(map(len, texts[:bad])) + at
    assert damage["lost_from"] <= damage["uncompressed_offset"] < damage["resumed_at"]
    start = sum(map(len, blobs[:bad]))
    assert start <= damage["compressed_offset"] <= start + len(blobs[bad])
    # the second member noted after the first stays where it was
    first = reports[0]["damage"]
    assert first["kind"] == "second-member" and first["compressed_offset"] == len(blobs[0])
    assert first["uncompressed_offset"] == len(texts[0])


def test_merge_names_an_input_that_cannot_be_opened(capsys, tmp_path):
    good, dst = tmp_path / "good.gz", tmp_path / "out.gz"
    good.write_bytes(SMALL_BLOB)
    status, _, err = run(capsys, "merge", good, tmp_path / "missing.gz", dst)
    assert status == 3 and "missing.gz: could not be opened" in err
    assert parse(dst.read_bytes()) == SMALL


# -- pack: what is not records stops it, with a word

@pytest.mark.parametrize("text,words", [
    (b'[{"a": 1}] x', "text after the array"),
    # a ']' in the text after the array does not hide it
    (b'[{"a": 1}] x]', "text after the array (b'x]')"),
    (b'[{"a": 1}]]', "text after the array (b']')"),
    (b'[{"a": "]"}] ]', "text after the array (b']')"),
    (b'[{"a": "\xe6\x95\xb0"}, {"b": [1, "]"]}]\n{"c": 1}]', "text after the array (b'{\"c\": 1}]')"),
    (b'[ ] x]', "text after the array (b'x]')"),
    (b'[{"a": 1},] x]', "text after the array (b'x]')"),
    (b'[{"a": "' + b"y" * 200_000 + b'"}]' + b" " * 70_000 + b"x]", "text after the array (b'x]')"),
    (b'[{"a": undefined}]', "not JSON"),
    (b'{"a": undefined}\n', "not JSON"),
    (b'{"a": "\\ud800"}\n', "lone surrogate"),
    (b'[{"a": "\\ud800"}]', "lone surrogate"),
])
def test_pack_stops_at_what_is_not_records(capsys, tmp_path, text, words):
    src, dst = tmp_path / "in.json", tmp_path / "out.gz"
    src.write_bytes(text)
    status, _, err = run(capsys, "pack", src, dst)
    assert status == 2 and words in err and not dst.exists()
    assert "Traceback" not in err


def reference_states(text):
    """(inside a string, after a backslash there, depth) before each byte."""
    states, in_string, escaped, depth = [], False, False, 0
    for c in text:
        states.append((in_string, escaped, depth))
        if in_string:
            if escaped:
                escaped = False
            elif c == 0x5C:
                escaped = True
            elif c == 0x22:
                in_string = False
        elif c == 0x22:
            in_string = True
        elif c in b"[{":
            depth += 1
        elif c in b"]}":
            depth -= 1
    states.append((in_string, escaped, depth))
    return states


@pytest.mark.parametrize("seed", range(30))
def test_pack_follows_the_json_structure_across_pieces(seed):
    # The structure pack follows to find where the array ends, piece by piece,
    # against a byte-by-byte reading: strings holding brackets, quotes and
    # backslashes, pieces cut anywhere (also right after a backslash).
    from coder_stream.writing import _Structure
    rng = random.Random(seed)
    tricky = ["]", "[", "}", "{", '"', "\\", '\\"', '"]', "\\\\", "x", "数", " "]

    def value(level):
        k = rng.randrange(6 if level < 4 else 3)
        if k == 0:
            return "".join(rng.choice(tricky) for _ in range(rng.randrange(12)))
        if k == 1:
            return rng.randrange(-50, 50)
        if k == 2:
            return None
        if k == 3:
            return [value(level + 1) for _ in range(rng.randrange(4))]
        return {str(i) + rng.choice(tricky): value(level + 1)
                for i in range(rng.randrange(4))}

    records = [{"k" + rng.choice(tricky): value(1)} for _ in range(rng.randrange(1, 6))]
    array = json.dumps(records, ensure_ascii=False).encode()
    text = array + rng.choice([b"", b" ", b' x]', b'"]', b'\\"] {[', b"]]"])
    cuts = sorted({0, len(text), *(rng.randrange(len(text) + 1) for _ in range(rng.randrange(30)))})
    cuts += [c + 1 for c in cuts if c < len(text) and text[c:c + 1] == b"\\"]
    cuts = sorted(set(cuts))
    expected = reference_states(text)
    structure = _Structure()
    end = None
    for a, b in zip(cuts, cuts[1:]):
        piece = text[a:b]
        if a < len(array):  # (past the array's end the text need not be JSON)
            assert structure.state() == expected[a], (text, a)
        if end is None and (at := _Structure.closing_at(piece, structure.state())) is not None:
            end = a + at
        structure.feed(piece)
    assert end == len(array) - 1


def test_pack_skips_a_byte_order_mark_and_reports_as_json(capsys, tmp_path):
    src, dst = tmp_path / "in.json", tmp_path / "out.gz"
    src.write_bytes(b"\xef\xbb\xbf" + b'{"a": 1}\n{"b": 2}\n')
    status, out, _ = run(capsys, "pack", "--json", src, dst)
    assert status == 0 and json.loads(out)["records"] == 2
    assert parse(dst.read_bytes()) == [{"a": 1}, {"b": 2}]


def test_pack_reads_a_long_line_in_linear_time_and_refuses_one_over_the_limit(
        capsys, tmp_path, monkeypatch):
    from coder_stream import writing
    monkeypatch.setattr(writing, "LINE_LIMIT", 1 << 20)
    src, dst = tmp_path / "in.json", tmp_path / "out.gz"
    ok = json.dumps({"body": "x" * ((1 << 20) - 100)}).encode()
    src.write_bytes(ok + b"\n")
    assert run(capsys, "pack", src, dst)[0] == 0
    src.write_bytes(ok + b"\n" + json.dumps({"body": "x" * (2 << 20)}).encode() + b"\n")
    status, _, err = run(capsys, "pack", "--force", src, dst)
    assert status == 2 and "longer than 1 MiB" in err


# -- the user's files: modes, signals

@pytest.mark.parametrize("umask,existing,mode", [(0o022, None, 0o644), (0o077, None, 0o600),
                                                 (0o022, 0o664, 0o664)])
def test_output_mode_follows_the_umask_or_the_replaced_file(capsys, tmp_path, umask, existing,
                                                            mode):
    src, dst = tmp_path / "in.gz", tmp_path / "out.gz"
    src.write_bytes(SMALL_BLOB)
    if existing is not None:
        dst.write_bytes(b"old")
        dst.chmod(existing)
    old = os.umask(umask)
    try:
        assert run(capsys, "salvage", "--force", src, dst)[0] == 0
    finally:
        os.umask(old)
    assert stat.S_IMODE(dst.stat().st_mode) == mode


def test_sigterm_during_salvage_leaves_nothing_behind(tmp_path):
    import signal
    import time
    src, dst = tmp_path / "in.gz", tmp_path / "out.gz"
    src.write_bytes(encode(make_records(60000, seed=11)))
    proc = subprocess.Popen([sys.executable, "-m", "coder_stream.cli", "salvage", str(src),
                             str(dst)], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 30
    while not any(p.name.endswith(".part") for p in tmp_path.iterdir()):
        assert time.monotonic() < deadline and proc.poll() is None
        time.sleep(0.01)
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(60) == 143
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.gz"]


# -- numbers in reports

@pytest.mark.parametrize("text,words", [
    (b'[{"a": 1},{"b": NaN},{"c": 3}]', ["record 2 holds NaN"]),
    (b'[{"a": 1},{"b": 2},3,{"c": 3},4]', ["element 3 is a number", "element 5 is a number"]),
])
def test_strict_and_structure_reports_number_records_by_their_place(capsys, tmp_path, text, words):
    path = tmp_path / "s.gz"
    path.write_bytes(with_payload(text))
    status, out, _ = run(capsys, "check", "--strict", path)
    assert status == 2
    for w in words:
        assert out.count(w) == 1, out


def test_reserved_gzip_flags_are_named_as_such(capsys, tmp_path):
    path = tmp_path / "s.gz"
    path.write_bytes(SMALL_BLOB[:3] + bytes([SMALL_BLOB[3] | 0x20]) + SMALL_BLOB[4:])
    status, report, kinds = check_json(capsys, path) if False else (None, None, None)
    status, out, _ = run(capsys, "check", "--strict", path)
    assert status == 2 and "gzip header that other readers reject" in out
    assert "JSON that other readers reject" not in out


def test_cat_says_when_the_selection_holds_no_record(capsys, tmp_path):
    path = tmp_path / "s.gz"
    path.write_bytes(LARGE_BLOB)
    status, out, err = run(capsys, "cat", "--head", "2", "--range", "10-12", path)
    assert status == 64 and out == "" and "holds no record" in err


def test_reported_repairs_are_not_kept_with_their_text():
    """An error-log entry holds the text before its bad value (up to its whole
    record): the tool reports entries without that text and keeps none of it,
    so that repairs in long records do not pile up."""
    from coder_stream.scan import StreamScan

    text = "[" + ",".join('{"n": %d, "big": "%s", "bad": oops}' % (i, "x" * 50_000)
                          for i in range(30)) + "]"
    scan = StreamScan(io.BytesIO(gzip.compress(text.encode(), mtime=0)))
    kept = [sum("info_4" in e for e in scan.coder.error_log) for _ in scan]
    repairs = scan.finish().repairs
    assert kept == [0] * 30
    assert [(e["no"], "info_4" in e) for e in repairs] == [(i, False) for i in range(1, 31)]


# -- proven or left out: records come only from text a checksum proves, or
# from before a clean cut; every report says per member which

from coder_ranges.proof import CUT_NOTE, Proof  # noqa: E402

PROOF_WORDS = {p.value for p in Proof}


def proven_flips(count, seed):
    rng = random.Random(seed)
    cases = []
    for _ in range(count):
        at = rng.randrange(12, len(NESTED_BLOB) - 8)
        cases.append((at, 1 << rng.randrange(8)))
    return cases


def inflates_whole(blob):
    try:
        gzip.decompress(blob)
    except (OSError, EOFError, zlib.error):
        return False
    return True


@pytest.mark.parametrize("at,mask", proven_flips(120, 5))
def test_a_flipped_bit_leaves_its_member_unproven_and_check_counts_what_salvage_writes(
        capsys, tmp_path, at, mask):
    # Whatever a flipped bit leads to (structure, bad bytes, a cut, garbage
    # inflated past damaged data), a member whose trailer does not prove it
    # gives out nothing, and check counts exactly what salvage writes.
    blob = flip(NESTED_BLOB, at, mask)
    src, dst = tmp_path / "in.gz", tmp_path / "out.gz"
    src.write_bytes(blob)
    _, checked, kinds = check_json(capsys, src)
    status, out, _ = run(capsys, "salvage", "--json", src, dst)
    written = parse(dst.read_bytes()) if dst.exists() else []
    assert checked["records"] == json.loads(out)["records_written"] == len(written)
    if inflates_whole(blob):
        assert checked["proof"] == Proof.CHECKSUM.value
        original_order(written, {e["record"] for e in checked["repairs"]})
    else:
        assert checked["proof"] == Proof.NONE.value and checked["proof_reason"]
        assert status == 2 and not dst.exists()
        assert set(kinds) & {"crc", "length", "deflate"} or "cut" in kinds and len(kinds) > 1


def two_members(cut_at):
    first, second = encode(NESTED[:120]), encode(NESTED[200:230])
    return first[:cut_at] + second


@pytest.mark.parametrize("cut_at", range(150, len(encode(NESTED[:120])) - 8, 97))
def test_merge_of_a_cut_member_and_a_whole_one_writes_only_originals(capsys, tmp_path, cut_at):
    # The cut member's data runs on into the next member's bytes: what that
    # inflates to is garbage, and garbage that ends as a cut is no clean cut.
    src, dst = tmp_path / "in.gz", tmp_path / "out.gz"
    src.write_bytes(two_members(cut_at))
    _, out, _ = run(capsys, "merge", "--json", src, dst)
    reports = [json.loads(line) for line in out.splitlines()]
    written = parse(dst.read_bytes())
    original_order(written)
    assert written[-30:] == NESTED[200:230] and reports[-1]["proof"] == Proof.CHECKSUM.value
    first = reports[0]
    assert first["proof"] in (Proof.CUT.value, Proof.NONE.value)
    assert first["records_written"] == len(written) - 30
    _, checked, _ = check_json(capsys, src)
    assert checked["records"] == first["records_written"]


def test_a_cut_after_other_damage_is_not_a_clean_cut(capsys, tmp_path):
    text = bytearray(NESTED_TEXT[:NESTED_SPANS[300][0]])
    start, end = NESTED_SPANS[100]
    text[end - 1:end] = b""  # record 100 loses its closing brace: reading goes on after it
    blob = with_payload(bytes(text))
    src, dst = tmp_path / "in.gz", tmp_path / "out.gz"
    src.write_bytes(blob[:len(blob) - 8 - 40])
    status, out, _ = run(capsys, "check", src)
    assert status == 2 and "  records: 0 (" in out and f"  proof: {Proof.NONE.value} (" in out
    status, out, _ = run(capsys, "salvage", src, dst)
    assert status == 2 and not dst.exists() and "the file is cut, and its text shows other damage" \
        in out
    status, out, _ = run(capsys, "salvage", "--accept-bad-checksum", src, dst)
    assert parse(dst.read_bytes()) == NESTED[:100] and "written with --accept-bad-checksum" in out


@pytest.mark.parametrize("name,blob,proof", [
    ("clean", NESTED_BLOB, Proof.CHECKSUM),
    ("cut", NESTED_BLOB[:len(NESTED_BLOB) // 2], Proof.CUT),
    ("bad checksum", flip(NESTED_BLOB, -8), Proof.NONE),
    ("bad length", flip(NESTED_BLOB, -4), Proof.NONE),
    ("bad byte in the text", with_payload(NESTED_TEXT.replace(b"Report7", b"Rep\xffrt7", 1)),
     Proof.CHECKSUM),
], ids=lambda v: v if isinstance(v, str) else "")
def test_every_report_says_how_each_member_is_proven(capsys, tmp_path, name, blob, proof):
    src, dst = tmp_path / "in.gz", tmp_path / "out.gz"
    src.write_bytes(blob)
    line = f"  proof: {proof.value}"
    for argv in (["check"], ["stats"], ["salvage", "--force", src, dst], ["merge", "--force", src, dst]):
        _, out, _ = run(capsys, *argv, *([] if len(argv) > 1 else [src]))
        assert line in out, argv
        _, out, _ = run(capsys, *argv, "--json", *([] if len(argv) > 1 else [src]))
        assert json.loads(out.splitlines()[0])["proof"] == proof.value, argv
    status, printed, err = run(capsys, "cat", src)
    assert (proof.value in err) == (proof is not Proof.CHECKSUM)
    if proof is Proof.CUT:
        _, out, _ = run(capsys, "check", src)
        assert f"({CUT_NOTE})" in out
        assert len(printed.splitlines()) == check_json(capsys, src)[1]["records"]


def test_an_empty_record_made_where_the_parse_failed_is_not_taken(capsys, tmp_path):
    # '}}}' -> '}{}' at the end of a record: '{}' then stands before ',{' of
    # the next record, at the byte the parse failed at (the damage itself).
    records = [{"id": i, "o": {"deep": {"k": i}}} for i in range(60)]
    text = payload(records)
    at = text.index(b'{"id": 41,') - 3
    assert text[at - 1:at + 3] == b"}}},"
    text = text[:at] + b"{" + text[at + 1:]
    src, dst = tmp_path / "in.gz", tmp_path / "out.gz"
    src.write_bytes(with_payload(text))
    _, out, _ = run(capsys, "salvage", src, dst)
    written = parse(dst.read_bytes())
    assert {} not in written
    original_order(written, originals=records)
    assert len(written) == 59 and check_json(capsys, src)[1]["records"] == 59


# A record nested a hundred thousand levels deep: more than the decoder follows on
# any interpreter (3.11 stops at its recursion limit, 3.12 and 3.13 at their C budget,
# 3.14 on at the stack).
DEEP_TEXT = (b'[{"a": 1},' + b'{"x": ' * 100_000 + b"1" + b"}" * 100_000 + b',{"b": 2}]')


@pytest.mark.parametrize("command", ["check", "stats", "cat", "salvage", "merge", "pack"])
def test_a_record_nested_too_deeply_is_damage_of_its_file(capsys, tmp_path, command):
    src, dst = tmp_path / "deep.gz", tmp_path / "out.gz"
    src.write_bytes(DEEP_TEXT if command == "pack" else with_payload(DEEP_TEXT))
    argv = [src, dst] if command in ("salvage", "merge", "pack") else [src]
    status, out, err = run(capsys, command, *argv)
    assert status == 2 and "Traceback" not in err
    assert "nested too deeply" in out + err
    if command in ("salvage", "merge"):
        assert parse(dst.read_bytes()) == [{"a": 1}]
    if command == "pack":
        assert not dst.exists()


def test_check_r_goes_on_after_a_record_nested_too_deeply(capsys, tmp_path):
    (tmp_path / "a.gz").write_bytes(with_payload(DEEP_TEXT))
    (tmp_path / "b.gz").write_bytes(SMALL_BLOB)
    status, out, _ = run(capsys, "check", "-r", tmp_path)
    assert status == 2 and "b.gz: clean" in out and "1 clean, 0 repaired, 1 damaged" in out


def test_reading_past_runs_of_braces_decodes_once_per_stretch(monkeypatch):
    # 400 braces, '}', a bad byte, again and again: no place but one a
    # stretch holds can start a record; deciding must not take a decode of
    # the text looked at for every brace.
    from coder_stream.resync import Resync
    from coder_stream.scan import StreamScan

    calls = []
    decide = Resync.record_starts
    monkeypatch.setattr(Resync, "record_starts",
                        staticmethod(lambda *a, **k: calls.append(1) or decide(*a, **k)))
    stretches = 200
    text = b'[{"a": 1},' + (b"{" * 400 + b"}" + b"\xff") * stretches + b"]"
    scan = StreamScan(io.BytesIO(with_payload(text)))
    assert len(list(scan)) <= 1 + stretches  # ('{}' cut by a bad byte is a record)
    assert scan.finish().damage
    assert len(calls) <= 4 * stretches


def test_reading_past_bad_byte_after_bad_byte_keeps_no_chain_of_failures():
    # Each bad byte's failure is made while the one before is handled: if it
    # is chained to it, every exception raised later (many are, inside the
    # standard library) walks the whole chain, and each kept failure keeps
    # the text it was decoding.  The time then grows with the square of the
    # bad bytes.
    from coder_stream.scan import StreamScan

    text = b"[" + b",".join([b'{"a": 1}\xff'] * 300) + b"]"
    scan = StreamScan(io.BytesIO(with_payload(text)))
    longest = 0
    for _ in scan:
        failure, length = scan.reader.failure, 0
        while failure is not None:
            length += 1
            failure = failure.__context__
        longest = max(longest, length)
    assert len(scan.finish().damage) == 300
    assert longest <= 2


def _header_with(flags: int, rest: bytes) -> bytes:
    return b"\x1f\x8b\x08" + bytes([flags]) + b"\0\0\0\0\0\xff" + rest


# Headers with each optional field, as (header, deflate data follows at).
FULL_HEADERS = [
    pytest.param(_header_with(0, b""), id="plain"),
    pytest.param(_header_with(4, b"\x03\x00abc"), id="extra"),
    pytest.param(_header_with(4 | 8 | 16, b"\x00\x00name\0comment\0"), id="extra-name-comment"),
    pytest.param(_header_with(8 | 2, b"n\0\x12\x34"), id="name-hcrc"),
]


@pytest.mark.parametrize("header", FULL_HEADERS)
def test_the_scan_and_the_range_reader_find_the_same_header(header):
    """The tools' reader and the ranges' reader take the gzip header alike:
    the same length when it is whole, and a cut anywhere inside it is a cut
    (after its first 10 bytes; before them the ranges' reader says it is not
    gzip)."""
    import coder_ranges.gzip_member as gm
    from coder_stream.reader import MemberReader

    body = zlib.compressobj(6, zlib.DEFLATED, -15)
    data = body.compress(b"[]") + body.flush()
    blob = header + data + struct_trailer(b"[]")
    assert gm.header_length(io.BytesIO(blob)) == len(header)
    reader = MemberReader(io.BytesIO(blob))
    assert reader.read() == b"[]" and reader.trailer_matched and not reader.damage
    for cut in range(1, len(header)):
        with pytest.raises(gm.StreamError, match="ends inside" if cut >= 10 else "not a gzip"):
            gm.header_length(io.BytesIO(header[:cut]))
        reader = MemberReader(io.BytesIO(header[:cut]))
        with pytest.raises(EOFError):
            reader.read()
        assert reader.header_cut and [d.kind for d in reader.damage] == ["cut"], cut


def struct_trailer(text: bytes) -> bytes:
    return (zlib.crc32(text) & 0xFFFFFFFF).to_bytes(4, "little") + len(text).to_bytes(4, "little")


def test_the_text_read_again_past_damage_is_kept_where_it_stands():
    """After damage the record parser reads '[', the text already taken from
    the record start on, then the rest of the member: each piece is kept in
    the reader's history at its place in the member's text (the '[' is not
    in it), `handed` says where the next byte stands, and what is left of the
    text taken can be taken back whole."""
    from coder_stream.reader import MemberReader
    from coder_stream.resync import chain as _chain

    text = b'[{"a": 1},{"b": 2},{"c": 3}]'
    reader = MemberReader(io.BytesIO(gzip.compress(text)))
    assert reader.read(19) == text[:19]
    reader.forget()  # (as the scan does when it reads on from a record start)
    chain = _chain(text[10:19], 10, reader)
    handed = [chain.handed]
    for size in (1, 4, 100, 100):
        chain.read(size)
        handed.append(chain.handed)
    assert handed == [9, 10, 14, 19, len(text)]
    assert reader.history_from(10) == text[10:] and reader.history_from(9) is None

    reader = MemberReader(io.BytesIO(gzip.compress(text)))
    assert reader.read(19) == text[:19]
    chain = _chain(text[10:19], 10, reader)
    assert chain.seek(1) == 1 and chain.read(2) == b'{"'
    assert chain.unread_prefix() == text[12:19] and chain.handed == 19
    assert chain.read(100) == text[19:]
