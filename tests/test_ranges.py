"""Streams read by parts: checkpoints in the writer, the sidecar index, range
reads against the whole stream's read, damage confined to its range, and the
Dask reader."""

import gzip
import importlib
import io
import json
import random
import shutil
import subprocess
import zlib

import pytest

import coder
import coder_ranges as cr
from reader_paths import READER_CLASSES
from streams import random_record_texts
from tarvo_engine import Document


class Doc(Document):
    pass


def checkpointed(record_texts, every):
    """The stored stream of these record texts with checkpoints where the writer
    puts them (a full flush before the separator of the first record past every
    `every` characters), and the writer's (record, text offset) list."""
    out = io.BytesIO()
    writer = gzip.GzipFile(fileobj=out, mode="wb", mtime=0)
    since = 0
    checkpoints = []
    for i, text in enumerate(record_texts):
        if i and since >= every:
            writer.flush(zlib.Z_FULL_FLUSH)
            checkpoints.append((i, writer.tell()))
            since = 0
        writer.write((("," if i else "[") + text).encode())
        since += len(text) + 1
    writer.write(b"]")
    writer.close()
    return out.getvalue(), checkpoints


def readable_texts(seed, n, damage, rate=0.3):
    """Random record texts, damaged only in ways the reader repairs: each damaged
    record reads when a record follows it, and the last one is not damaged."""
    rng = random.Random(seed)
    texts = []
    while len(texts) < n - 1:
        (text,) = random_record_texts(rng, 1, damage, rate)
        try:
            list(coder.Coder(Doc).io_to_record(io.BytesIO(f'[{text},{{"z": 0}}]'.encode())))
        except ValueError:
            continue
        texts.append(text)
    return texts + random_record_texts(rng, 1)


def read_whole(cls, data):
    reader = cls(Doc)
    return list(reader.parse_content(io.BytesIO(data))), reader.error_log


def read_parts(cls, data, parts):
    documents, log = [], []
    for part in parts:
        reader = cls(Doc)
        documents += reader.parse_range(io.BytesIO(data), part)
        log += reader.error_log
    return documents, log


def range_parts(index):
    return [cr.Part(None, index, (k, k + 1), *index.range_records(k))
            for k in range(len(index.checkpoints))]


# -- the writer ---------------------------------------------------------------------


def test_writer_checkpoints_leave_the_text_as_it_is():
    rng = random.Random(5)
    docs = [Doc(n=i, text="é" * rng.randrange(0, 400)) for i in range(300)]
    plain, marked = io.BytesIO(), io.BytesIO()
    assert coder.Coder(Doc).encode(docs, plain) == (size := coder.Coder(Doc).encode(docs, io.BytesIO()))
    writer = coder.Coder(Doc)
    writer.checkpoint_every = 3000
    assert writer.encode(docs, marked) == size
    assert gzip.decompress(marked.getvalue()) == gzip.decompress(plain.getvalue())
    texts = [json.dumps(d.get_display_data(show_hidden=True), ensure_ascii=False) for d in docs]
    expected, checkpoints = checkpointed(texts, 3000)
    assert writer.checkpoints == checkpoints and len(checkpoints) > 10
    # the same compressed bytes as the flushes above give (the header's time aside)
    assert marked.getvalue()[10:] == expected[10:]
    assert not hasattr(coder.Coder(Doc), "checkpoints") and coder.Coder.checkpoint_every is None


@pytest.mark.parametrize("every, error", [
    ("4096", TypeError), (True, TypeError), (4.0, TypeError), (0, ValueError), (-1, ValueError),
])
def test_a_bad_checkpoint_setting_writes_nothing(every, error):
    writer = coder.Coder(Doc)
    writer.checkpoint_every = every
    out = io.BytesIO()
    with pytest.raises(error, match="checkpoint_every"):
        writer.encode([Doc(a=1)], out)
    assert out.getvalue() == b"" and writer.write_io is None


def test_a_stream_begun_by_append_content_gets_no_checkpoints():
    writer = coder.Coder(Doc)
    writer.checkpoint_every = 1
    out = io.BytesIO()
    writer.append_content(Doc(a=0), out)
    writer.encode([Doc(a=i) for i in range(1, 5)], out)
    assert not hasattr(writer, "checkpoints")
    assert json.loads(gzip.decompress(out.getvalue())) == [{"a": i} for i in range(5)]


def _decompressors():
    yield pytest.param(gzip.decompress, id="gzip")
    for module, name in (("zlib_ng.gzip_ng", "zlib-ng"), ("isal.igzip", "isal")):
        try:
            yield pytest.param(importlib.import_module(module).decompress, id=name)
        except ImportError:
            yield pytest.param(None, id=name, marks=pytest.mark.skip(f"{name} not installed"))


@pytest.mark.parametrize("decompress", list(_decompressors()))
def test_checkpointed_streams_read_everywhere(decompress, tmp_path):
    writer = coder.Coder(Doc)
    writer.checkpoint_every = 500
    out = io.BytesIO()
    writer.encode([Doc(i=i, s="x" * i) for i in range(200)], out)
    assert json.loads(decompress(out.getvalue())) == [{"i": i, "s": "x" * i} for i in range(200)]
    if decompress is gzip.decompress and shutil.which("gzip"):
        path = tmp_path / "s.gz"
        path.write_bytes(out.getvalue())
        subprocess.run(["gzip", "-t", str(path)], check=True)


@pytest.mark.parametrize("gzip_module", ["zlib_ng.gzip_ng", "isal.igzip"])
def test_writer_checkpoints_through_other_gzip_modules(gzip_module, monkeypatch):
    module = pytest.importorskip(gzip_module)
    monkeypatch.setattr(coder, "gzip", module)
    writer = coder.Coder(Doc)
    writer.checkpoint_every = 700
    out = io.BytesIO()
    docs = [Doc(i=i, s="y" * (i % 50)) for i in range(400)]
    writer.encode(docs, out)
    monkeypatch.undo()
    data = out.getvalue()
    index = cr.build_index(io.BytesIO(data), writer.checkpoints)
    assert len(index.checkpoints) == len(writer.checkpoints) + 1 and index.records == 400
    assert read_parts(coder.Coder, data, range_parts(index))[0] == docs


# -- ranges against the whole stream ---------------------------------------------------

CASES = [
    pytest.param((), 2000, 600, id="clean"),
    pytest.param({"bare_word", "missing_value"}, 2500, 600, id="repairs"),
    pytest.param({"bare_word", "missing_value"}, 150, 250, id="ranges-shorter-than-the-window"),
    pytest.param({"bare_word"}, 70000, 1500, id="ranges-longer-than-the-window"),
]


@pytest.mark.parametrize("damage, every, n", CASES)
@pytest.mark.parametrize("cls", READER_CLASSES)
def test_ranges_joined_are_the_whole_read(cls, damage, every, n):
    texts = readable_texts(f"{sorted(damage)}{every}", n, damage)
    data, checkpoints = checkpointed(texts, every)
    index = cr.build_index(io.BytesIO(data), checkpoints)
    assert index == cr.build_index(io.BytesIO(data))  # found without the writer's list
    assert index.records == n and len(index.checkpoints) == len(checkpoints) + 1

    documents, log = read_whole(cls, data)
    joined, joined_log = read_parts(cls, data, range_parts(index))
    assert joined == documents
    assert len(joined_log) == len(log) == len(documents and log)
    text = gzip.decompress(data).decode()
    for whole, part in zip(log, joined_log):
        assert {k: part[k] for k in ("no", "info_1", "info_2", "info_3")} == {
            k: whole[k] for k in ("no", "info_1", "info_2", "info_3")}
        # The part's window holds nothing before its range: its info_4 is the
        # whole read's, without text before the range's first record.
        assert whole["info_4"].endswith(part["info_4"])
        if part["info_4"] != whole["info_4"]:
            k = index.range_of_record(part["no"] - 1)
            start = len(text.encode()[:index.checkpoints[k].text_offset + 1].decode())
            assert text[start] == part["info_4"][0] == "{"

    # records by number: any stretch, entering at the checkpoint before it
    for start, stop in [(0, n), (0, 1), (n - 1, n), (n // 3, n // 3), (n // 5, 4 * n // 5)]:
        reader = cls(Doc)
        got = list(cr.read_records(reader, io.BytesIO(data), start, stop, index))
        assert got == documents[start:stop]
        expected = [e for e in log if start < e["no"] <= stop]
        assert [dict(e, info_4=None) for e in reader.error_log] == [
            dict(e, info_4=None) for e in expected]
        assert all(w["info_4"].endswith(p["info_4"]) for w, p in zip(expected, reader.error_log))


def _benchmark_records(name, count):
    import pathlib
    import sys

    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "benchmarks"))
    import bench

    make = {"mixed": bench.mixed_record, "small": bench.small_record,
            "large": bench.large_record}[name]
    rng = random.Random(name)
    return [json.dumps(make(rng, i), ensure_ascii=False) for i in range(count)]


@pytest.mark.parametrize("name, count, every", [
    ("mixed", 3000, 50_000), ("small", 6000, 20_000), ("large", 5, 100_000)])
def test_the_benchmark_data_sets_read_alike_by_parts(name, count, every):
    data, checkpoints = checkpointed(_benchmark_records(name, count), every)
    index = cr.build_index(io.BytesIO(data), checkpoints)
    assert len(index.checkpoints) > 3
    assert read_parts(coder.Coder, data, range_parts(index)) == read_whole(coder.Coder, data)


def test_a_part_of_several_ranges_and_the_whole_stream_as_one_part():
    texts = readable_texts(3, 300, {"bare_word"})
    data, checkpoints = checkpointed(texts, 1000)
    index = cr.build_index(io.BytesIO(data), checkpoints)
    documents, log = read_whole(coder.Coder, data)
    wide = cr.Part(None, index, (1, len(index.checkpoints) - 1), index.checkpoints[1].record,
                   index.checkpoints[-1].record)
    whole = cr.Part(None, None)
    assert read_parts(coder.Coder, data, [whole]) == (documents, log)
    got, _ = read_parts(coder.Coder, data, [wide])
    assert got == documents[wide.start:wide.stop]


def test_the_window_stays_within_what_the_parts_verified(monkeypatch):
    """Reads of a part are cut where the whole stream's blocks end, and a part's
    own ranges are verified before their text is read."""
    texts = random_record_texts(random.Random(9), 500)
    data, checkpoints = checkpointed(texts, 5000)
    index = cr.build_index(io.BytesIO(data), checkpoints)
    for k in range(len(index.checkpoints)):
        text = cr.RangeText(io.BytesIO(data), index, k, k + 1)
        base = index.checkpoints[k].text_offset
        position = text.seek(1)
        while block := text.read(4096):
            position += len(block)
            assert (base + position - 1) % 4096 == 0 or base + position == index.text_size


# -- damage ------------------------------------------------------------------------------


def _flip(data, offset):
    damaged = bytearray(data)
    damaged[offset] ^= 0x20
    return bytes(damaged)


def test_compressed_damage_costs_only_its_range(tmp_path):
    texts = random_record_texts(random.Random(11), 2000)
    data, checkpoints = checkpointed(texts, 8000)
    index = cr.build_index(io.BytesIO(data), checkpoints)
    documents, _ = read_whole(coder.Coder, data)
    k = len(index.checkpoints) // 2
    start, end = index.checkpoints[k].offset, index.checkpoints[k + 1].offset
    damaged = _flip(data, (start + end) // 2)
    parts = range_parts(index)
    with pytest.raises(cr.RangeDamaged, match=f"range {k} of {len(parts)}"):
        read_parts(coder.Coder, damaged, [parts[k]])
    first, stop = index.range_records(k)
    kept = read_parts(coder.Coder, damaged, parts[:k] + parts[k + 1:])[0]
    assert kept == documents[:first] + documents[stop:]

    # the Dask reader: raise, or log the range and go on
    path = tmp_path / "damaged.gz"
    path.write_bytes(damaged)
    cr.write_index(index, cr.index_path(str(path)))
    dask = pytest.importorskip("dask")
    with dask.config.set(scheduler="sync"):
        with pytest.raises(cr.PartFailed, match=f"range {k} of"):
            cr.read_bag(str(path), Doc).compute()
        bag, entries = cr.read_bag(str(path), Doc, on_damage="log", with_error_log=True)
        got, log = dask.compute(bag, entries)
    assert got == kept
    assert [e["part"] for e in log] == [parts[k].describe().replace("the stream", str(path))]
    assert "does not match its checksum" in log[0]["error"]


def _stream(n=400, every=1000, seed=1):
    return checkpointed(random_record_texts(random.Random(seed), n), every)


def _stale_cases():
    data, checkpoints = _stream()
    index = cr.build_index(io.BytesIO(data), checkpoints).to_bytes()
    other, _ = _stream(seed=2)
    longer, _ = _stream(n=600, seed=3)
    yield pytest.param(other, index, "describes a", id="another-stream")
    yield pytest.param(data + b"\0", index, "this one has", id="grown")
    # the same size, another trailer, and none of its ranges is the indexed one
    yield pytest.param(longer[:len(data)], index, "another stream .*none of its ranges",
                       id="rewritten")
    named = data[:3] + bytes([8]) + data[4:10] + b"s\0" + data[10:-2]  # a file name in the header
    yield pytest.param(named, index, "gzip header differs", id="header-differs")
    yield pytest.param(data, index[:-3], "cut short", id="index-cut")
    yield pytest.param(data, b"NOTANIDX" + index[8:], "not a coder index", id="magic")
    yield pytest.param(data, index[:8] + b"\x02" + index[9:], "index version 2", id="version")
    yield pytest.param(data, index[:70] + bytes([index[70] ^ 1]) + index[71:], "damaged",
                       id="flipped-entry")


@pytest.mark.parametrize("data, index_bytes, message", list(_stale_cases()))
def test_an_index_of_another_stream_is_refused(tmp_path, data, index_bytes, message):
    path = tmp_path / "s.gz"
    path.write_bytes(data)
    (tmp_path / "s.gz.idx").write_bytes(index_bytes)
    with pytest.raises(cr.IndexMismatch, match=message):
        cr.plan(str(path))


@pytest.mark.parametrize("call, error, message", [
    (lambda data, index: cr.read_records(coder.Coder(Doc), io.BytesIO(data), 0, index.records + 1,
                                         index), ValueError, "not in the stream"),
    (lambda data, index: cr.read_records(coder.Coder(Doc), _Unseekable(data), 0, 1, index),
     cr.StreamError, "seekable"),
    (lambda data, index: cr.plan("/nonexistent/stream.gz"), FileNotFoundError, "nonexistent"),
    (lambda data, index: cr.build_index(io.BytesIO(data[:-100])), cr.StreamError, "ends"),
    (lambda data, index: cr.build_index(io.BytesIO(data + data)), cr.StreamError, "after the gzip"),
    (lambda data, index: cr.build_index(io.BytesIO(data), [(5, 123)]), cr.StreamError,
     "no checkpoint in the stream"),
    (lambda data, index: list(coder.Coder(Doc).parse_range(
        io.BytesIO(data), cr.Part(None, index, (1, 2), 0))), ValueError, "lies before"),
])
def test_bad_requests_are_named(call, error, message):
    data, checkpoints = _stream()
    index = cr.build_index(io.BytesIO(data), checkpoints)
    with pytest.raises(error, match=message):
        call(data, index)


class _Unseekable(io.RawIOBase):
    def __init__(self, data):
        self._data = io.BytesIO(data)

    def readable(self):
        return True

    def readinto(self, buffer):
        return self._data.readinto(buffer)


def test_checkpoints_are_found_without_an_index():
    data, checkpoints = _stream(n=600, every=2000)
    found = cr.find_checkpoints(io.BytesIO(data))
    index = cr.build_index(io.BytesIO(data), checkpoints)
    assert found == [c.offset for c in index.checkpoints[1:]]
    # a stream flushed only with Z_SYNC_FLUSH has markers but no checkpoints
    out = io.BytesIO()
    with gzip.GzipFile(fileobj=out, mode="wb", mtime=0) as writer:
        writer.write(b"[" + b",".join(b'{"a": "%d"}' % (i % 7) for i in range(20000)))
        writer.flush(zlib.Z_SYNC_FLUSH)
        writer.write(b"," + b",".join(b'{"a": "%d"}' % (i % 7) for i in range(20000)) + b"]")
    assert out.getvalue().count(b"\x00\x00\xff\xff") >= 1
    assert cr.find_checkpoints(io.BytesIO(out.getvalue())) == []


# -- planning and Dask ------------------------------------------------------------------


def _write_streams(directory, count, n=300, every=2000):
    paths, expected = [], []
    for i in range(count):
        writer = coder.Coder(Doc)
        writer.checkpoint_every = every if i % 2 == 0 else None  # every other one without
        docs = [Doc(stream=i, n=j, s="z" * (j % 90)) for j in range(n)]
        path = directory / f"s{i}.gz"
        with open(path, "wb") as out:
            writer.encode(docs, out)
        if writer.checkpoint_every:
            with open(path, "rb") as source:
                cr.write_index(cr.build_index(source, writer.checkpoints), cr.index_path(str(path)))
        paths.append(str(path))
        expected += docs
    return paths, expected


def test_plan_covers_every_record_once(tmp_path):
    paths, expected = _write_streams(tmp_path, 3)
    parts = cr.plan(paths, ranges_per_part=2)
    assert sum(p.index is None for p in parts) == 1 and len(parts) > 4
    got = []
    for part in parts:
        with part.open() as file:
            got += coder.Coder(Doc).parse_range(file, part)
    assert got == expected
    import pickle
    assert pickle.loads(pickle.dumps(parts)) == parts


def test_read_bag_on_a_two_worker_cluster(tmp_path):
    distributed = pytest.importorskip("distributed")
    paths, expected = _write_streams(tmp_path, 3)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster):
        bag = cr.read_bag(paths, Doc)
        assert bag.npartitions == len(cr.plan(paths))
        assert bag.compute() == expected
        records = cr.read_bag(paths, display=True).compute()
    assert records == [d.get_display_data() for d in expected]


def test_read_bag_from_an_fsspec_filesystem():
    fsspec = pytest.importorskip("fsspec")
    dask = pytest.importorskip("dask")
    fs = fsspec.filesystem("memory")
    texts = readable_texts(4, 500, {"bare_word"}, rate=0.2)
    data, checkpoints = checkpointed(texts, 3000)
    index = cr.build_index(io.BytesIO(data), checkpoints)
    fs.pipe("/ranges/s.gz", data)
    fs.pipe("/ranges/s.gz.idx", index.to_bytes())
    documents, log = read_whole(coder.Coder, data)
    with dask.config.set(scheduler="sync"):
        bag, entries = cr.read_bag("memory://ranges/s.gz", Doc, with_error_log=True)
        got, got_log = dask.compute(bag, entries)
    assert bag.npartitions == len(index.checkpoints) and got == documents
    assert [e["no"] for e in got_log] == [e["no"] for e in log]
    fs.rm("/ranges", recursive=True)


def test_the_model_reads_and_writes_parts_alike():
    import model_coder

    texts = readable_texts("model", 400, {"bare_word", "missing_value"})
    data, checkpoints = checkpointed(texts, 1500)
    index = cr.build_index(io.BytesIO(data), checkpoints)
    parts = range_parts(index) + [cr.part_for_records(index, 37, 301)]
    assert read_parts(model_coder.Coder, data, parts) == read_parts(coder.Coder, data, parts)

    docs = [Doc(i=i, s="q" * (i % 70)) for i in range(300)]
    written = []
    for cls in (coder.Coder, model_coder.Coder):
        writer = cls(Doc)
        writer.checkpoint_every = 900
        writer.encode(docs, io.BytesIO())
        written.append(writer.checkpoints)
    assert written[0] == written[1] and len(written[0]) > 5
