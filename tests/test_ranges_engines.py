"""The engine adapters of coder_ranges (Dask dataframe, Polars): the records
they give are parse_content's, damage is reported as data, and a query that
needs few rows reads few parts. Each is skipped where its engine is not
installed."""

import io
import json
import random

import pytest

import coder_ranges as cr
from tool_streams import checkpointed


def _records(n, seed):
    rng = random.Random(seed)
    return [{"n": i, "word": rng.choice(["alpha", "beta", "é"]) * rng.randrange(1, 20),
             "x": rng.random()} for i in range(n)]


def _stored(directory, name, records, every=2000, flip_range=None):
    texts = [json.dumps(r, ensure_ascii=False) for r in records]
    data, checkpoints = checkpointed(texts, every)
    index = cr.build_index(io.BytesIO(data), checkpoints)
    if flip_range is not None:
        start, end = (index.checkpoints[flip_range].offset,
                      index.checkpoints[flip_range + 1].offset)
        damaged = bytearray(data)
        damaged[(start + end) // 2] ^= 0x20
        data = bytes(damaged)
    path = directory / name
    path.write_bytes(data)
    cr.write_index(index, cr.index_path(str(path)))
    return str(path), index


@pytest.fixture
def streams(tmp_path):
    """A clean stream and one with a damaged range: (paths, records kept, the
    damaged stream's lost records [first, stop))."""
    clean = _records(800, 1)
    hurt = [dict(r, n=r["n"] + 10_000) for r in _records(900, 2)]
    first_path, _ = _stored(tmp_path, "a.gz", clean)
    second_path, index = _stored(tmp_path, "b.gz", hurt, flip_range=3)
    lost = index.range_records(3)
    kept = clean + hurt[:lost[0]] + hurt[lost[1]:]
    return [first_path, second_path], kept, list(lost)


def test_dask_dataframe(streams):
    pytest.importorskip("pandas")
    pytest.importorskip("dask.dataframe")
    import dask
    from coder_ranges.engines import read_dataframe

    paths, kept, lost = streams
    with dask.config.set(scheduler="sync"):
        frame, entries = read_dataframe(paths, on_damage="log", with_error_log=True)
        rows, log = dask.compute(frame, entries)
        assert rows.to_dict("records") == kept
        assert [e["records"] for e in log] == [lost] and log[0]["path"] == paths[1]
        assert frame.npartitions == len(cr.plan(paths))
        assert read_dataframe(paths[0], meta=rows.iloc[:0])[["n"]].compute()["n"].tolist() == \
            list(range(800))
        with pytest.raises(cr.PartFailed, match="b.gz, range 3 of"):
            read_dataframe(paths).compute()


def test_polars_lazy_frame(streams, monkeypatch):
    pl = pytest.importorskip("polars")
    from coder_ranges.engines import frames, scan_polars

    paths, kept, lost = streams
    frame, entries = scan_polars(paths, on_damage="log", with_error_log=True)
    assert frame.collect().to_dicts() == kept
    assert [e["records"] for e in entries] == [lost] and entries[0]["path"] == paths[1]
    assert frame.select("word").collect()["word"].to_list() == [r["word"] for r in kept]
    assert frame.filter(pl.col("n") >= 10_000).select(pl.len()).collect().item() == \
        sum(r["n"] >= 10_000 for r in kept)
    read = []
    monkeypatch.setattr(frames, "read_part", lambda part, *a: read.append(part) or
                        cr.read_part(part, *a))
    assert frame.head(5).collect().to_dicts() == kept[:5]
    assert len(read) == 1  # only the first part
    read.clear()
    with pytest.raises(Exception, match="b.gz, range 3 of"):
        scan_polars(paths).collect()


def test_ray_dataset(streams):
    ray = pytest.importorskip("ray")
    pytest.importorskip("pandas")
    from coder_ranges.engines import read_ray

    paths, kept, lost = streams
    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False)
    try:
        dataset, entries = read_ray(paths, on_damage="log", with_error_log=True)
        assert dataset.count() == len(kept)  # read, not taken from the metadata
        assert sorted(dataset.take_all(), key=lambda r: (r["n"])) == kept
        (entry,) = entries.take_all()
        assert list(entry["records"]) == lost and entry["path"] == paths[1]
        with pytest.raises(Exception, match="b.gz, range 3 of"):
            read_ray(paths).count()
    finally:
        ray.shutdown()
