"""Planning streams by parts for many workers: what a part carries to a worker,
the graph of a plan, paths as users write them, and streams without sidecars."""

import gc
import gzip
import io
import json
import pickle
import random
import warnings

import pytest

import coder
import coder_ranges as cr
from streams import random_record_texts
from tool_streams import checkpointed


def _stored(directory, name="s.gz", n=1200, every=2000, seed=3, sidecar=True):
    texts = random_record_texts(random.Random(seed), n)
    data, checkpoints = checkpointed(texts, every)
    path = directory / name
    path.write_bytes(data)
    index = cr.build_index(io.BytesIO(data), checkpoints)
    if sidecar:
        cr.write_index(index, cr.index_path(str(path)))
    return str(path), data, index, [json.loads(t) for t in texts]


def _read(part):
    return cr.read_part(part, cr.DisplayData, on_damage="log")


# -- what a part carries ------------------------------------------------------------


@pytest.mark.parametrize("ranges_per_part", [1, 3])
def test_a_pickled_part_carries_only_its_own_ranges(tmp_path, ranges_per_part):
    path, data, index, records = _stored(tmp_path, n=3000, every=1000)
    parts = cr.plan(path, ranges_per_part=ranges_per_part)
    assert len(index.checkpoints) > 60
    whole = len(index.to_bytes())
    got = []
    for part in parts:
        sent = pickle.dumps(part)
        assert len(sent) < 1200 < whole  # not the stream's whole index
        copy = pickle.loads(sent)
        assert copy == part and hash(copy) == hash(part)
        assert pickle.loads(pickle.dumps(copy)) == part  # sent on again as it came
        assert _read(copy) == _read(part)
        got += _read(copy)[0]
        first, last = part.ranges
        assert copy.index.range_of_record(part.stop - 1) == last - 1
        outside = [k for k in (first - 1, last + 1) if 0 < k < len(index.checkpoints)]
        for k in outside:
            with pytest.raises(IndexError, match="not one of the part's"):
                copy.index.checkpoints[k]
            with pytest.raises(ValueError, match="not in the part's ranges"):
                copy.index.range_of_record(index.range_records(k)[0])
        with pytest.raises(TypeError):
            list(copy.index.checkpoints)
    assert got == records


def test_damage_in_a_wide_part_sent_to_a_worker_costs_only_its_range(tmp_path):
    path, data, index, records = _stored(tmp_path, n=1500, every=1500)
    k = 7
    start, end = index.checkpoints[k].offset, index.checkpoints[k + 1].offset
    damaged = bytearray(data)
    damaged[(start + end) // 2] ^= 0x20
    with open(path, "wb") as out:
        out.write(damaged)
    (part,) = [p for p in cr.plan(path, ranges_per_part=4) if p.ranges[0] <= k < p.ranges[1]]
    sent = pickle.loads(pickle.dumps(part))
    documents, log = _read(sent)
    assert (documents, log) == _read(part)
    first, stop = index.range_records(k)
    assert documents == records[part.start:first] + records[stop:part.stop]
    assert [e["ranges"] for e in log] == [[k, k + 1]]


def test_parts_tokenize_by_their_index_not_its_entries(tmp_path):
    pytest.importorskip("dask")
    from dask.base import tokenize

    path, data, index, _ = _stored(tmp_path)
    assert tokenize(cr.plan(path)) == tokenize(cr.plan(path))
    other = cr.Index(index.records, index.text_size, index.member_end, index.member_crc32 ^ 1,
                     index.checkpoints)
    part = cr.plan(path)[2]
    moved = cr.Part(path, other, part.ranges, part.start, part.stop)
    assert tokenize(moved) != tokenize(part) and moved != part
    # the graph of many parts holds each part once, small
    count = 3000
    points = tuple(cr.Checkpoint(100 + 900 * k, 2000 * k, 10 * k, k) for k in range(count))
    big = cr.Index(10 * count, 2000 * count, 100 + 900 * count + 8, 0, points)
    parts = [cr.Part("/s.gz", big, (k, k + 1)) for k in range(count)]
    bag = cr.bag_of_parts(parts, cr.DisplayData)
    assert bag.npartitions == count
    graph = dict(bag.__dask_graph__())
    assert len(pickle.dumps(graph)) < 700 * count


# -- paths as users write them ------------------------------------------------------------


def test_glob_patterns_are_expanded(tmp_path):
    paths, expected = [], []
    for i in range(4):
        path, _, _, records = _stored(tmp_path, name=f"s{i}.gz", n=300, seed=i, sidecar=i != 2)
        paths.append(path)
        expected += records
    (tmp_path / "sub.gz").mkdir()  # a folder that matches is not a stream
    assert cr.expand_paths(str(tmp_path / "s*.gz")) == paths
    assert cr.expand_paths(str(tmp_path / "*")) == paths  # the sidecars are left out
    assert cr.expand_paths([str(tmp_path / "s[13].gz"), paths[0]]) == [paths[1], paths[3],
                                                                        paths[0]]
    assert cr.plan(str(tmp_path / "s?.gz"), scan=True) == cr.plan(paths, scan=True)
    got = []
    with pytest.warns(cr.NoSidecar, match="s2.gz"):
        parts = cr.plan([str(tmp_path / "s[01].gz"), str(tmp_path / "s[23].gz")])
    for part in parts:
        got += _read(part)[0]
    assert got == expected
    with pytest.raises(FileNotFoundError, match="no stream matches .*nothing\\*.gz"):
        cr.plan([paths[0], str(tmp_path / "nothing*.gz")])


def test_glob_patterns_of_fsspec_urls(tmp_path):
    fsspec = pytest.importorskip("fsspec")
    dask = pytest.importorskip("dask")
    fs = fsspec.filesystem("memory")
    expected = []
    try:
        for i in range(3):
            _, data, index, records = _stored(tmp_path, name=f"m{i}.gz", n=400, seed=10 + i)
            fs.pipe(f"/globbed/m{i}.gz", data)
            fs.pipe(f"/globbed/m{i}.gz.idx", index.to_bytes())
            expected += records
        assert cr.expand_paths("memory://globbed/*.gz") == [
            f"memory:///globbed/m{i}.gz" for i in range(3)]
        with dask.config.set(scheduler="sync"):
            got = cr.read_bag(["memory://globbed/m[0-1].gz", "memory://globbed/m2*"],
                              display=True).compute()
        assert got == expected
        with pytest.raises(FileNotFoundError, match="memory://globbed/x"):
            cr.plan("memory://globbed/x*")
    finally:
        fs.rm("/globbed", recursive=True)


# -- streams without a sidecar --------------------------------------------------------


def test_a_stream_without_a_sidecar_is_found_to_have_checkpoints(tmp_path):
    path, data, index, records = _stored(tmp_path, sidecar=False)
    with pytest.warns(cr.NoSidecar, match="s.gz: the stream has checkpoints but no sidecar"):
        (part,) = cr.plan(path)
    assert part.index is None and _read(part)[0] == records
    parts = cr.plan(path, scan=True)
    assert len(parts) == len(index.checkpoints) and parts[0].index == index
    with open(path, "rb") as file, pytest.warns(cr.NoSidecar, match="index was built"):
        got = list(cr.read_records(coder.Coder(cr.DisplayData), file, 500, 700))
    assert got == records[500:700]
    # a stream without checkpoints: one part, and nothing to say
    plain = tmp_path / "plain.gz"
    plain.write_bytes(gzip.compress(json.dumps(records[:50]).encode()))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert [p.index for p in cr.plan(str(plain), scan=True)] == [None]
        assert [p.index for p in cr.plan(str(plain))] == [None]


def test_read_bag_scans_streams_as_tasks_of_the_scheduler(tmp_path):
    dask = pytest.importorskip("dask")
    paths, expected = [], []
    for i in range(3):
        path, _, _, records = _stored(tmp_path, name=f"n{i}.gz", n=500, seed=20 + i,
                                      sidecar=False)
        paths.append(path)
        expected += records
    computed = []

    def scheduler(graph, keys, **options):
        computed.append(len(keys))
        return dask.get(graph, keys, **options)

    with dask.config.set(scheduler=scheduler):
        bag = cr.read_bag(paths, display=True, scan=True)
        assert computed == [3]  # the three scans, in one computation
        assert bag.npartitions == len(cr.plan(paths, scan=True)) > 3
        assert bag.compute() == expected


# -- the collector ------------------------------------------------------------------------


@pytest.mark.parametrize("enabled", [True, False])
def test_the_collector_is_as_it_was_after_a_part(tmp_path, enabled):
    path, _, _, records = _stored(tmp_path, n=300)
    (was := gc.isenabled()) or gc.enable()
    try:
        if not enabled:
            gc.disable()
        with cr.collector_paused():
            assert not gc.isenabled()
            with cr.collector_paused():
                assert _read(cr.plan(path)[0])[0]
            assert not gc.isenabled()
        assert gc.isenabled() == enabled
        with pytest.raises(cr.PartFailed):
            cr.read_part(cr.Part(path + ".missing", None), cr.DisplayData)
        assert gc.isenabled() == enabled
    finally:
        gc.enable() if was else gc.disable()
