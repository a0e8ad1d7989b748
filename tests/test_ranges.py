"""Streams read by parts: checkpoints in the writer, the sidecar index, range
reads against the whole stream's read, damage confined to its range, and the
Dask reader."""

import contextlib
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
from tool_streams import checkpointed


class Doc(Document):
    pass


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
    # repairs before a range move the whole read's refills: its window can have
    # dropped text that the part's window, begun at the range, still holds
    pytest.param({"bare_word", "missing_value"}, 4096, 3000, id="refills-apart"),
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
        # Both windows end alike (the bad segment and the 64 characters after
        # it); where each begins depends on its refills and, for the part, its
        # range: the shorter info_4 is the end of the longer.
        assert whole["info_4"].endswith(part["info_4"]) or part["info_4"].endswith(whole["info_4"])
        if len(part["info_4"]) < len(whole["info_4"]):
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
        assert all(w["info_4"].endswith(p["info_4"]) or p["info_4"].endswith(w["info_4"])
                   for w, p in zip(expected, reader.error_log))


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
    yield pytest.param(data, index[:8] + b"\x03" + index[9:], "index version 3", id="version")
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


# -- what is proven, and only that ------------------------------------------------------


def _stored(tmp_path, n=600, every=4000, seed=21, name="s.gz"):
    """A checkpointed stream of `n` records written with its sidecar: (path, data,
    index, the records as display data)."""
    texts = random_record_texts(random.Random(seed), n)
    data, checkpoints = checkpointed(texts, every)
    index = cr.build_index(io.BytesIO(data), checkpoints)
    path = tmp_path / name
    path.write_bytes(data)
    cr.write_index(index, cr.index_path(str(path)))
    return str(path), data, index, [json.loads(t) for t in texts]


def _bag(paths, **options):
    dask = pytest.importorskip("dask")
    with dask.config.set(scheduler="sync"):
        bag, entries = cr.read_bag(paths, display=True, on_damage="log", with_error_log=True,
                                   **options)
        return dask.compute(bag, entries)


def _not_utf8_soon_after(data, index, k):
    """`data` with one bit flipped in range k's compressed data such that a fresh
    inflate from its checkpoint gives, within its first KB, a byte that is not
    UTF-8 (the look-ahead of the part before it then holds that byte)."""
    start = index.checkpoints[k].offset
    for at in range(start, start + 400):
        for bit in range(8):
            damaged = bytearray(data)
            damaged[at] ^= 1 << bit
            inflater = zlib.decompressobj(-zlib.MAX_WBITS)
            try:
                text = inflater.decompress(bytes(damaged[start:start + 2000]), 1000)
                text.decode()
            except UnicodeDecodeError:
                return bytes(damaged)
            except zlib.error:
                continue
    raise AssertionError("no such flip")


def test_bad_bytes_after_a_part_cost_nothing_of_it(tmp_path):
    path, data, index, records = _stored(tmp_path)
    k = 3
    damaged = _not_utf8_soon_after(data, index, k + 1)
    first, stop = index.range_records(k)
    part = cr.Part(path, index, (k, k + 1))
    got = list(coder.Coder(cr.DisplayData).parse_range(io.BytesIO(damaged), part))
    assert got == records[first:stop]
    # the tools' range reading keeps it too
    from coder_stream import checkpoints
    ranges = {j: (found, failure) for j, found, _, failure in
              checkpoints.read_ranges(io.BytesIO(damaged), index)}
    assert ranges[k][1] is None and len(ranges[k][0]) == stop - first
    assert ranges[k + 1][1] is not None


def test_a_part_reads_only_its_own_ranges(tmp_path):
    path, data, index, records = _stored(tmp_path)
    part = cr.Part(path, index)  # stop None: the end of range 0
    assert (part.start, part.stop) == index.range_records(0)
    assert list(coder.Coder(cr.DisplayData).parse_range(io.BytesIO(data), part)) == \
        records[:part.stop]
    wide = cr.Part(path, index, (2, 4))
    assert (wide.start, wide.stop) == (index.range_records(2)[0], index.range_records(3)[1])
    end = index.range_records(0)[1]
    for start, stop, message in [(0, end + 1, "stop .* past the part's last range"),
                                 (end + 1, None, "start .* past the part's last range"),
                                 (None, index.records, "stop .* past the part's last range")]:
        with pytest.raises(ValueError, match=message):
            cr.Part(path, index, (0, 1), start, stop)
    with pytest.raises(ValueError, match="no ranges 3 to 999"):
        cr.Part(path, index, (3, 999))
    import pickle
    assert pickle.loads(pickle.dumps(wide)) == wide


def _recounted(index, k, shift):
    """The index with the records before checkpoint k (and after) moved by `shift`:
    a sidecar crafted with its CRC right."""
    points = list(index.checkpoints)
    for j in range(k, len(points)):
        points[j] = cr.Checkpoint(points[j].offset, points[j].text_offset,
                                  points[j].record + shift, points[j].crc32)
    return cr.Index(index.records + shift, index.text_size, index.member_end,
                    index.member_crc32, tuple(points))


def _crafted(index):
    last = len(index.checkpoints) - 1
    yield pytest.param(_recounted(index, 2, 1), [1], id="one-more-before-range-2")
    yield pytest.param(_recounted(index, 2, -1), [1], id="one-fewer-before-range-2")
    yield pytest.param(_recounted(_recounted(index, 2, 1), 3, -1), [1, 2], id="compensated")
    yield pytest.param(cr.Index(index.checkpoints[last].record, *astuple_tail(index)), [last],
                       id="last-range-claims-none")
    yield pytest.param(cr.Index(index.records + 4, *astuple_tail(index)), [last],
                       id="last-range-claims-more")


def astuple_tail(index):
    return index.text_size, index.member_end, index.member_crc32, index.checkpoints


@pytest.mark.parametrize("case", range(5))
def test_record_numbers_are_checked_not_trusted(tmp_path, case):
    path, data, index, records = _stored(tmp_path)
    crafted, wrong = list(_crafted(index))[case].values
    sidecar = cr.index_path(path)
    with open(sidecar, "wb") as out:
        out.write(crafted.to_bytes())  # its own CRC is right
    try:
        parts = cr.plan(path)
    except cr.IndexMismatch as error:  # refused whole: nothing read
        assert path in str(error) and "no records" in str(error)
        return
    got, log = _bag(path)
    # every record given is an original one, in order, once; only the
    # miscounted ranges are lost, each named with the file
    lost = set()
    for k in wrong:
        lost.update(range(*index.range_records(k)))
    assert got == [r for i, r in enumerate(records) if i not in lost]
    assert [e["ranges"] for e in log] == [[k, k + 1] for k in wrong]
    assert all("IndexMismatch" in e["error"] and path in e["error"] for e in log)
    with pytest.raises(cr.IndexMismatch, match="records, not the"):
        list(coder.Coder(Doc).parse_range(io.BytesIO(data), parts[wrong[0]]))
    start = crafted.checkpoints[wrong[0]].record
    with pytest.raises(cr.IndexMismatch):
        list(cr.read_records(coder.Coder(Doc), io.BytesIO(data), start, start + 1, crafted))


@pytest.mark.parametrize("shift", [1, -1])
def test_build_index_counts_records_and_checks_the_writers_list(shift):
    data, checkpoints = _stream(n=400, every=1000)
    told = [(record + (shift if k == 2 else 0), offset)
            for k, (record, offset) in enumerate(checkpoints)]
    with pytest.raises(cr.StreamError, match="the record parser counts"):
        cr.build_index(io.BytesIO(data), told)


def test_damage_in_a_range_of_a_wide_part_costs_only_that_range(tmp_path):
    path, data, index, records = _stored(tmp_path, n=1500, every=4096)
    k = 4  # the second range of the part of ranges 3 to 5
    start, end = index.checkpoints[k].offset, index.checkpoints[k + 1].offset
    with open(path, "wb") as out:
        out.write(_flip(data, (start + end) // 2))
    got, log = _bag(path, ranges_per_part=3)
    first, stop = index.range_records(k)
    assert got == records[:first] + records[stop:]
    (entry,) = log
    assert entry["records"] == [first, stop] and entry["ranges"] == [k, k + 1]
    assert entry["path"] == path and path in entry["error"]
    # parse_range gives every record of the proven range before it, then raises
    part = cr.plan(path, ranges_per_part=3)[1]
    given = []
    with open(path, "rb") as file, pytest.raises(cr.RangeDamaged, match=f"range {k} of"):
        for document in coder.Coder(cr.DisplayData).parse_range(file, part):
            given.append(document)
    assert given == records[part.start:first]


@pytest.mark.parametrize("damage, lost_ranges, note", [
    (lambda data: data[:-8] + bytes(8), 0, "trailer"),
    (lambda data: data[:-3000], None, "cut"),
])
def test_a_damaged_trailer_or_a_cut_costs_only_the_ranges_it_holds(tmp_path, damage, lost_ranges,
                                                                  note):
    path, data, index, records = _stored(tmp_path, n=1500, every=4096)
    damaged = damage(data)
    with open(path, "wb") as out:
        out.write(damaged)
    whole = [k for k in range(len(index.checkpoints)) if index.range_end(k)[0] <= len(damaged)]
    kept = index.range_records(whole[-1])[1]
    assert kept < len(records) if note == "cut" else kept == len(records)
    got, log = _bag(path)
    assert got == records[:kept]
    assert any(note in (e.get("note", "") + e.get("error", "")) for e in log)
    assert all(e.get("records", [kept])[0] >= kept for e in log)
    # reading by number within the proven ranges
    assert list(cr.read_records(coder.Coder(cr.DisplayData), io.BytesIO(damaged), 0, kept,
                                index)) == records[:kept]


def test_one_bad_sidecar_costs_only_its_stream(tmp_path):
    good, _, _, records = _stored(tmp_path, name="good.gz")
    bad, _, index, _ = _stored(tmp_path, seed=5, name="bad.gz")
    with open(cr.index_path(bad), "wb") as out:
        out.write(cr.Index(index.records, index.text_size + (1 << 30), index.member_end,
                           index.member_crc32, index.checkpoints).to_bytes())
    with pytest.raises(cr.IndexMismatch, match="bad.gz"):
        cr.plan([good, bad])
    got, log = _bag([good, bad])
    assert got == records
    assert [e["path"] for e in log] == [bad] and "IndexMismatch" in log[0]["error"]


def _oversized(index, size):
    point = index.checkpoints[1]
    points = (index.checkpoints[0], cr.Checkpoint(size, point.text_offset, point.record,
                                                  point.crc32), *index.checkpoints[2:])
    return cr.Index(index.records, index.text_size, index.member_end, index.member_crc32, points)


@pytest.mark.parametrize("crafted, message", [
    (lambda index: cr.Index(index.records, 1 << 30, index.member_end, index.member_crc32,
                            index.checkpoints[:1]), "more than the 64 MiB"),
    (lambda index: _oversized(index, 1 << 40), "past the end|ends before it begins"),
    (lambda index: _oversized(index, 2), "ends before it begins"),
])
def test_an_index_that_would_need_unbounded_memory_is_refused(tmp_path, crafted, message):
    path, data, index, records = _stored(tmp_path)
    with open(cr.index_path(path), "wb") as out:
        out.write(crafted(index).to_bytes())
    with pytest.raises(cr.IndexMismatch, match=message):
        cr.plan(path)
    got, log = _bag(path)
    assert got == [] and len(log) == 1 and "IndexMismatch" in log[0]["error"]


def test_write_index_follows_no_planted_link(tmp_path):
    import os

    path, data, index, _ = _stored(tmp_path)
    victim = tmp_path / "victim"
    victim.write_bytes(b"precious")
    sidecar = cr.index_path(path)
    os.symlink(victim, f"{sidecar}.{os.getpid()}.part")
    cr.write_index(index, sidecar)
    assert victim.read_bytes() == b"precious"
    assert cr.read_index(sidecar) == index and not os.path.islink(sidecar)


class _Trickle(io.RawIOBase):
    """A seekable file whose reads return at most 100 bytes."""

    def __init__(self, data):
        self._data = io.BytesIO(data)

    def readable(self):
        return True

    def seekable(self):
        return True

    def seek(self, offset, whence=0):
        return self._data.seek(offset, whence)

    def read(self, size=-1):
        return self._data.read(min(size, 100) if size is not None and size >= 0 else 100)


def test_short_reads_are_read_on():
    data, checkpoints = _stream(n=400, every=1000)
    index = cr.build_index(_Trickle(data), checkpoints)
    assert index == cr.build_index(io.BytesIO(data), checkpoints)
    want = list(cr.read_records(coder.Coder(Doc), io.BytesIO(data), 50, 300, index))
    assert list(cr.read_records(coder.Coder(Doc), _Trickle(data), 50, 300, index)) == want


def test_without_an_index_only_a_proven_stream_gives_records(tmp_path):
    texts = random_record_texts(random.Random(8), 300)
    data = gzip.compress(("[" + ",".join(texts) + "]").encode(), mtime=0)
    path = tmp_path / "plain.gz"
    records = [json.loads(t) for t in texts]
    cut = data[:len(data) // 2]
    for damaged, kept in [(_flip(data, len(data) // 2), 0), (data[:-8] + bytes(8), 0),
                          (cut, None)]:
        path.write_bytes(damaged)
        got, log = _bag(str(path))
        if kept is None:  # a clean cut: what it holds before the cut, said to be unproven
            assert got == records[:len(got)] and got and log[-1]["note"] == cr.CUT_NOTE
        else:
            assert got == [] and "not verified: nothing written" in log[-1]["error"]
            with pytest.raises(cr.StreamError, match="plain.gz: not verified"):
                next(coder.Coder(Doc).parse_range(io.BytesIO(damaged), cr.Part(str(path), None)))


def test_the_record_before_text_the_parser_cannot_read_is_left_out(tmp_path):
    texts = [json.dumps({"id": i, "s": "v" * 30, "n": i}) for i in range(40)]
    texts[5] = texts[5].replace(', "n"', '}, x "n"', 1)  # record 5 ends early, then bad text
    path = tmp_path / "edited.gz"
    path.write_bytes(gzip.compress(("[" + ",".join(texts) + "]").encode(), mtime=0))
    got, log = _bag(str(path))
    assert got == [json.loads(t) for t in texts[:5]] and log[-1]["records"] == [5, None]


@pytest.mark.parametrize("failure, given", [
    (None, [1, 2, 3]),
    (json.JSONDecodeError("Expecting value", "x", 0), [1, 2]),  # the parser's: 3 may be cut short
    (cr.RangeDamaged("range 4 of 9: damaged compressed data"), [1, 2, 3]),  # 3 is proven
])
def test_read_records_holds_back_the_record_before_a_parser_failure(failure, given):
    def documents():
        yield from [1, 2, 3]
        if failure is not None:
            raise failure

    got = []
    with pytest.raises(type(failure)) if failure is not None else contextlib.nullcontext():
        for document in cr.held_back(documents()):
            got.append(document)
    assert got == given


def test_a_damaged_next_range_cannot_reach_into_a_repair_of_the_last_value():
    """The last value of a range is bad and repaired up to the next double quote;
    the next range is damaged into text that is valid UTF-8: the part's last
    record is the one its own range gives, not one made with that text."""
    texts = [f'{{"n": {i}}}' for i in range(30)]
    texts[10], texts[11] = '{"a": x}', '{"zz": 1}'
    good, _ = checkpointed(texts, 1)  # a checkpoint before every record
    texts[11] = '{zz": 11}'  # what the damaged range inflates to (as long as its own text)
    damaged, checkpoints = checkpointed(texts, 1)
    text = gzip.decompress(damaged)
    offsets = [0] + [t for _, t in checkpoints] + [len(text)]
    files = [cr.gzip_member.header_length(io.BytesIO(damaged))] + cr.find_checkpoints(
        io.BytesIO(damaged))
    good_index = cr.build_index(io.BytesIO(good))
    points = tuple(cr.Checkpoint(files[k], offsets[k], k, zlib.crc32(text[offsets[k]:offsets[k + 1]])
                                 if k != 11 else good_index.checkpoints[11].crc32)
                   for k in range(len(texts)))
    index = cr.Index(len(texts), len(text), len(damaged), zlib.crc32(text), points)
    got = list(coder.Coder(cr.DisplayData).parse_range(io.BytesIO(damaged),
                                                        cr.Part(None, index, (10, 11))))
    assert got == [{"a": None}]
    with pytest.raises(cr.RangeDamaged, match="range 11 of"):
        list(coder.Coder(cr.DisplayData).parse_range(io.BytesIO(damaged),
                                                      cr.Part(None, index, (11, 12))))


def test_an_element_that_is_not_a_record_is_damage_of_its_part(tmp_path):
    # (a '{' deleted in the text before it was compressed: the trailer and the
    # ranges prove that text, and its element is a string, not a record)
    texts = [json.dumps({"id": i, "body": "x" * 40}) for i in range(60)]
    texts[30] = '"id": 30'
    data, _ = checkpointed(texts, 10 ** 9)  # no checkpoints: the stream is one part
    path = tmp_path / "s.gz"
    path.write_bytes(data)
    dask = pytest.importorskip("dask")
    with dask.config.set(scheduler="sync"):
        with pytest.raises(cr.PartFailed, match="s.gz"):
            cr.read_bag(str(path), display=True).compute()
        bag, entries = cr.read_bag(str(path), display=True, on_damage="log", with_error_log=True)
        got, log = dask.compute(bag, entries)
    # every record given an original, in order, once; the record before the
    # element left out (the damage may have ended it early)
    ids = [r["id"] for r in got]
    assert ids == sorted(set(ids)) and 29 not in ids and 30 not in ids
    assert [e["records"][0] for e in log if "error" in e] == [29]
    assert all(e["path"] == str(path) for e in log)
