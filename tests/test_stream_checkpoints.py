"""coder-stream index and rewrite: checkpoints added to stored streams, and
their sidecar indexes, without harming what the user did not ask to change."""

import gzip
import json

import pytest

import coder
import coder_ranges as cr
from tarvo_engine import Document
from tool_streams import run


def write_plain(path, n=3000, every=None):
    writer = coder.Coder(Document)
    writer.checkpoint_every = every
    docs = [Document(i=i, s="é" * (i % 60), f=i / 7) for i in range(n)]
    with open(path, "wb") as out:
        writer.encode(docs, out)
    return docs


def test_rewrite_adds_checkpoints_and_keeps_every_byte_of_text(tmp_path, capsys):
    old, new = tmp_path / "old.gz", tmp_path / "new.gz"
    docs = write_plain(old)
    status, out, _ = run(capsys, "rewrite", old, new, "--checkpoint-every", "8K")
    assert status == 0 and "3000 record(s)" in out
    assert gzip.decompress(new.read_bytes()) == gzip.decompress(old.read_bytes())
    with open(new, "rb") as stream:
        index = cr.read_index(cr.index_path(str(new)), stream)
    assert index.records == 3000 and len(index.checkpoints) > 10
    parts = cr.plan(str(new))
    got = []
    for part in parts:
        with part.open() as stream:
            got += coder.Coder(Document).parse_range(stream, part)
    assert got == docs
    # the index that `index` builds without the writer's list is the same
    (tmp_path / "new.gz.idx").unlink()
    assert run(capsys, "index", new)[0] == 0
    assert cr.read_index(cr.index_path(str(new))) == index


def test_index_leaves_what_it_was_not_asked_to_change(tmp_path, capsys):
    plain, marked = tmp_path / "plain.gz", tmp_path / "marked.gz"
    write_plain(plain)
    write_plain(marked, every=5000)
    status, out, _ = run(capsys, "index", plain)
    assert status == 0 and "one range" in out and not (tmp_path / "plain.gz.idx").exists()

    assert run(capsys, "index", marked)[0] == 0
    sidecar = tmp_path / "marked.gz.idx"
    good = sidecar.read_bytes()
    status, out, _ = run(capsys, "index", marked)
    assert status == 0 and "already describes it" in out and sidecar.read_bytes() == good

    stale = good[:-1] + bytes([good[-1] ^ 1])
    sidecar.write_bytes(stale)
    status, _, err = run(capsys, "index", marked)
    assert status == 4 and "--force" in err and sidecar.read_bytes() == stale
    assert run(capsys, "index", "--force", marked)[0] == 0 and sidecar.read_bytes() == good


@pytest.mark.parametrize("damage, message", [
    (lambda data: data[: len(data) // 2], "damaged"),
    (lambda data: data + data, "more than one gzip member"),
    (lambda data: gzip.compress(b'[{"a": 1},[2]]'), "not a record"),
])
def test_rewrite_refuses_what_is_not_clean(tmp_path, capsys, damage, message):
    old, new = tmp_path / "old.gz", tmp_path / "new.gz"
    write_plain(old, n=2000)
    old.write_bytes(damage(old.read_bytes()))
    status, _, err = run(capsys, "rewrite", old, new)
    assert status == 2 and message in err
    assert list(tmp_path.iterdir()) == [old]


def test_rewrite_copies_records_with_bad_values_as_they_stand(tmp_path, capsys):
    # an archive with a few bad values (and one at the end of a range's text):
    # the text is copied byte for byte, and every reader repairs them as before
    texts = [json.dumps({"i": i, "s": "é" * (i % 50)}) for i in range(3000)]
    for i in (7, 1500, 2999):
        texts[i] = texts[i].replace(f'"i": {i}', '"i": undefined')
    old, new = tmp_path / "old.gz", tmp_path / "new.gz"
    old.write_bytes(gzip.compress(("[" + ",".join(texts) + "]").encode()))
    status, out, _ = run(capsys, "rewrite", old, new, "--checkpoint-every", "4K")
    assert status == 0 and "3 record(s) with a bad value copied as they stand" in out
    assert gzip.decompress(new.read_bytes()) == gzip.decompress(old.read_bytes())

    def whole(path):
        reader = coder.Coder(Document)
        with open(path, "rb") as stream:
            return list(reader.parse_content(stream)), reader.error_log

    docs, log = whole(old)
    assert whole(new) == (docs, log) and len(log) == 3
    got, entries = [], []
    for part in cr.plan(str(new)):
        reader = coder.Coder(Document)
        with part.open() as stream:
            got += reader.parse_range(stream, part)
        entries += [entry["info_1"] for entry in reader.error_log]
    assert len(cr.plan(str(new))) > 10 and got == docs
    assert entries == [entry["info_1"] for entry in log]


def test_rewrite_never_replaces_without_force(tmp_path, capsys):
    old, new = tmp_path / "old.gz", tmp_path / "new.gz"
    write_plain(old, n=100)
    new.write_bytes(b"precious")
    status, _, err = run(capsys, "rewrite", old, new)
    assert status == 4 and "already exists" in err and new.read_bytes() == b"precious"
    assert run(capsys, "rewrite", "--force", old, new)[0] == 0
    assert json.loads(gzip.decompress(new.read_bytes()))[99] == {"i": 99, "s": "é" * 39,
                                                                  "f": 99 / 7}


def test_rewrite_of_an_empty_stream_writes_nothing(tmp_path, capsys):
    old, new = tmp_path / "old.gz", tmp_path / "new.gz"
    old.write_bytes(b"")
    status, out, _ = run(capsys, "rewrite", old, new)
    assert status == 0 and "nothing written" in out and not new.exists()


def _checkpointed_with_index(path, n=6000, every=20000):
    docs = write_plain(path, n=n, every=None)  # the records; written again with checkpoints
    writer = coder.Coder(Document)
    writer.checkpoint_every = every
    with open(path, "wb") as out:
        writer.encode(docs, out)
    with open(path, "rb") as stream:
        index = cr.build_index(stream, writer.checkpoints)
    cr.write_index(index, cr.index_path(str(path)))
    return [d.get_display_data() for d in docs], index


def _flip_in_range(data, index, k, where):
    start, _ = index.checkpoints[k].offset, None
    end, _ = index.range_end(k)
    damaged = bytearray(data)
    damaged[start + int((end - start) * where)] ^= 0x10
    return damaged


@pytest.mark.parametrize("ranges, where", [
    ((3,), 0.5), ((0,), 0.3), ((-1,), 0.6), ((2, 9), 0.8), ((5,), 0.02), ((6,), 0.98),
])
def test_compressed_damage_costs_only_its_ranges_with_an_index(tmp_path, capsys, ranges, where):
    stream, out = tmp_path / "s.gz", tmp_path / "out.gz"
    records, index = _checkpointed_with_index(stream)
    data = stream.read_bytes()
    lost = set()
    for k in ranges:
        k %= len(index.checkpoints)
        data = _flip_in_range(data, index, k, where)
        lost.update(range(*index.range_records(k)))
    stream.write_bytes(bytes(data))
    status, report, _ = run(capsys, "salvage", stream, out)
    assert status == 2
    kept = [r for i, r in enumerate(records) if i not in lost]
    got = json.loads(gzip.decompress(out.read_bytes()))
    # every record outside the damaged ranges, each an original one, in order, once
    assert got == kept
    for k in ranges:
        k %= len(index.checkpoints)
        first, stop = index.range_records(k)
        assert f"range {k} of {len(index.checkpoints)} (records {first + 1} to {stop}" in report
    status, report, _ = run(capsys, "check", stream)
    assert status == 2 and f"records: {len(kept)}\n" in report


def test_without_its_index_a_damaged_stream_writes_only_original_records(tmp_path, capsys):
    stream, out = tmp_path / "s.gz", tmp_path / "out.gz"
    records, index = _checkpointed_with_index(stream)
    (tmp_path / "s.gz.idx").unlink()
    data = _flip_in_range(stream.read_bytes(), index, 4, 0.5)
    stream.write_bytes(bytes(data))
    run(capsys, "salvage", stream, out)
    got = json.loads(gzip.decompress(out.read_bytes())) if out.exists() else []
    assert got == records[:len(got)] and len(got) < index.range_records(5)[0]


def test_rewrite_whose_index_cannot_be_written_is_status_4(tmp_path, capsys):
    old, new = tmp_path / "old.gz", tmp_path / "new.gz"
    write_plain(old, n=500)
    (tmp_path / "new.gz.idx").mkdir()  # a folder where the sidecar goes
    status, _, err = run(capsys, "rewrite", old, new, "--checkpoint-every", "4K")
    assert status == 4 and len(err.strip().splitlines()) == 1 and "new.gz.idx" in err
    assert gzip.decompress(new.read_bytes()) == gzip.decompress(old.read_bytes())


@pytest.mark.parametrize("damage", [
    pytest.param(lambda data: data[:-8] + bytes(8), id="trailer"),
    pytest.param(lambda data: data[:-5000], id="cut"),
])
def test_an_index_proves_its_ranges_of_a_cut_stream_or_a_bad_trailer(tmp_path, capsys, damage):
    stream, out = tmp_path / "s.gz", tmp_path / "out.gz"
    records, index = _checkpointed_with_index(stream)
    damaged = damage(stream.read_bytes())
    stream.write_bytes(damaged)
    whole = [k for k in range(len(index.checkpoints)) if index.range_end(k)[0] <= len(damaged)]
    proven = index.range_records(whole[-1])[1]
    status, report, _ = run(capsys, "salvage", stream, out)
    assert status == 2
    got = json.loads(gzip.decompress(out.read_bytes()))
    # the proven ranges, then (a clean cut) the whole records of the range the file ends in
    assert got == records[:len(got)] and proven <= len(got)
    if proven < len(records):  # the cut
        assert len(got) > proven and cr.CUT_NOTE in report
    else:
        assert got == records
    status, report, _ = run(capsys, "check", stream)
    assert status == 2 and f"records: {len(got)}\n" in report


def test_a_member_its_trailer_proves_is_not_read_range_by_range(tmp_path):
    import types

    from coder_stream import checkpoints

    stream = tmp_path / "s.gz"
    _checkpointed_with_index(stream)
    structure = types.SimpleNamespace(unverified_records=0, has=lambda *kinds: True)
    with open(stream, "rb") as file:
        assert checkpoints.index_for_damage(str(stream), file, structure) is None
    stream.write_bytes(stream.read_bytes()[:-8] + bytes(8))
    with open(stream, "rb") as file:
        assert checkpoints.index_for_damage(str(stream), file, structure) is not None


def _cut_in_range(k, where):
    def cut(data, index):
        start, (end, _) = index.checkpoints[k].offset, index.range_end(k)
        return data[:start + int((end - start) * where)]
    return cut


@pytest.mark.parametrize("damage, proof", [
    pytest.param(lambda data, index: _flip_in_range(data, index, 2, 0.5), cr.Proof.RANGES,
                 id="a damaged range"),
    # only range 0 proven, and the whole records of range 1 before the cut
    pytest.param(_cut_in_range(1, 0.3), cr.Proof.RANGES, id="cut in range 1"),
    # no range proven: the records before a clean cut, the one exception
    pytest.param(_cut_in_range(0, 0.7), cr.Proof.CUT, id="cut in range 0"),
    # damage before the cut: the text before the cut is no clean cut's
    pytest.param(lambda data, index: _flip_in_range(_cut_in_range(1, 0.5)(data, index), index, 0,
                                                    0.5), cr.Proof.NONE, id="range 0 damaged, cut in range 1"),
    pytest.param(lambda data, index: _flip_in_range(_cut_in_range(2, 0.5)(data, index), index, 1,
                                                    0.5), cr.Proof.RANGES, id="range 1 damaged, cut in range 2"),
])
def test_reading_by_ranges_says_what_proves_the_records(tmp_path, capsys, damage, proof):
    stream, out = tmp_path / "s.gz", tmp_path / "out.gz"
    records, index = _checkpointed_with_index(stream, n=1500, every=4000)
    stream.write_bytes(bytes(damage(stream.read_bytes(), index)))
    status, report, _ = run(capsys, "salvage", stream, out)
    assert status == 2 and f"proof: {proof.value}" in report
    got = json.loads(gzip.decompress(out.read_bytes())) if out.exists() else []
    assert bool(got) is proof.gives_records
    # each record an original one, in order, once
    originals = iter(records)
    assert all(any(r == o for o in originals) for r in got)
    status, report, _ = run(capsys, "check", stream)
    assert f"records: {len(got)}" in report and f"proof: {proof.value}" in report
    assert report.count("the file ends inside the range") <= 1
    if "not a clean cut" in report and got:
        # damage before the cut: only the ranges before the damage are given
        assert got == records[:index.range_records(0)[1]]
