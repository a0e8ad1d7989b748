"""Streams written without checkpoints, indexed by access points (a windowed
index): read by parts, they give exactly what parse_content gives; a windowed
sidecar that does not describe the stream is refused, and one whose window was
altered costs only its range."""

import gzip
import io
import json
import random
import struct
import zlib

import pytest
from tarvo_engine import Document

import coder_ranges as cr
from coder import Coder

SPACING = 16 * 1024


def _texts(seed, n, long_every=None):
    rng = random.Random(seed)
    texts = []
    for i in range(n):
        # strings that hold what the walk over the array must not take for structure
        record = {"i": i, "s": rng.choice(['a,b', 'c]d', 'e"f', 'g\\\\', '{[', 'é']) * rng.randrange(1, 30),
                  "n": [rng.random() for _ in range(rng.randrange(4))]}
        if long_every and i % long_every == 0:
            record["long"] = rng.randbytes(1 << 19).hex()  # a MiB of text
        texts.append(json.dumps(record, ensure_ascii=False))
    return texts


def _stream(texts, level=9):
    return gzip.compress(("[" + ",".join(texts) + "]").encode(), level)


def _whole(data):
    reader = Coder(Document)
    return list(reader.parse_content(io.BytesIO(data))), reader.error_log


def _by_parts(path):
    docs, log = [], []
    for part in cr.plan([str(path)]):
        reader = Coder(Document)
        with part.open() as stream:
            docs += reader.parse_range(stream, part)
        log += reader.error_log
    return docs, log


def _indexed(tmp_path, data, spacing=SPACING):
    path = tmp_path / "s.gz"
    path.write_bytes(data)
    with open(path, "rb") as stream:
        index = cr.build_index(stream, spacing=spacing)
    cr.write_index(index, cr.index_path(str(path)))
    return path, index


@pytest.mark.parametrize("texts, level", [
    pytest.param(_texts(1, 4000), 9, id="level 9"),
    pytest.param(_texts(2, 4000), 1, id="level 1"),
    pytest.param(_texts(3, 3000), 6, id="level 6"),
    pytest.param(_texts(4, 40, long_every=13), 6, id="records over a MiB"),
])
def test_parts_give_what_the_whole_stream_gives(tmp_path, texts, level):
    data = _stream(texts, level)
    path, index = _indexed(tmp_path, data)
    assert index.windowed and len(index.checkpoints) >= 3
    assert cr.Index.from_bytes(index.to_bytes()) == index
    docs, log = _whole(data)
    assert _by_parts(path) == (docs, log) and len(docs) == len(texts)
    # any record, reached through its range
    with open(path, "rb") as stream:
        for n in (0, len(texts) // 2, len(texts) - 1):
            got = list(cr.read_records(Coder(Document), stream, n, n + 1, index))
            assert got == docs[n:n + 1]


def test_bad_values_are_repaired_by_parts_as_by_the_whole_stream(tmp_path):
    texts = _texts(5, 3000)
    for i in (0, 5, 1111, 2222, 2999):
        texts[i] = texts[i].replace('"i": ', '"i": undefined, "j": ', 1)
    texts[1500] = texts[1500].replace('"i": ', '"i": x{y, "j": ', 1)  # unbalances the walk
    data = _stream(texts)
    path, index = _indexed(tmp_path, data)
    docs, log = _whole(data)
    assert len(log) >= 6 and index.records == len(docs) and index.windowed
    got, entries = _by_parts(path)
    assert got == docs
    assert [(e["info_1"], e["info_4"][-40:]) for e in entries] == \
        [(e["info_1"], e["info_4"][-40:]) for e in log]


def test_a_short_stream_is_one_range(tmp_path):
    data = _stream(_texts(6, 20))
    _, index = _indexed(tmp_path, data)
    assert not index.windowed and len(index.checkpoints) == 1


def _sidecar(index, k, **fields):
    """The sidecar bytes of `index` with fields of entry k changed (its own CRC32
    made right again: what a damaged or crafted index that still reads looks like)."""
    entries = list(index.checkpoints)
    entries[k] = cr.Checkpoint(**{**vars(entries[k]), **fields})
    return cr.Index(index.records, index.text_size, index.member_end, index.member_crc32,
                    tuple(entries)).to_bytes()


def test_windowed_sidecars_that_do_not_describe_the_stream_are_refused(tmp_path):
    data = _stream(_texts(7, 4000))
    path, index = _indexed(tmp_path, data)
    sidecar = cr.index_path(str(path))
    good = index.to_bytes()
    cases = {
        "a byte of a window flipped": good[:-10] + bytes([good[-10] ^ 1]) + good[-9:],
        "an access point after its range": _sidecar(
            index, 2, entry_text=index.checkpoints[2].text_offset + 1),
        "bits past a byte": _sidecar(index, 1, bits=9),
        "the windows cut short": good[:-1],
    }
    for what, content in cases.items():
        with open(sidecar, "wb") as out:
            out.write(content)
        with open(path, "rb") as stream, pytest.raises(cr.IndexMismatch):
            cr.read_index(sidecar, stream)
            pytest.fail(what)
    # another stream's windowed index
    cr.write_index(index, sidecar)
    other_data = _stream(_texts(9, 4000))
    path.write_bytes(other_data)
    with open(path, "rb") as stream, pytest.raises(cr.IndexMismatch):
        cr.read_index(sidecar, stream)


def test_a_window_that_gives_other_text_costs_only_its_range(tmp_path):
    data = _stream(_texts(10, 4000))
    path, index = _indexed(tmp_path, data)
    k = len(index.checkpoints) // 2
    window = zlib.decompress(index.checkpoints[k].window, -15)
    packer = zlib.compressobj(9, zlib.DEFLATED, -15)
    wrong = packer.compress(bytes(reversed(window))) + packer.flush()
    with open(cr.index_path(str(path)), "wb") as out:
        out.write(_sidecar(index, k, window=wrong))
    docs, _ = _whole(data)
    first, stop = index.range_records(k)
    parts = cr.plan([str(path)])
    got, failed = [], []
    for part in parts:
        with part.open() as stream:
            try:
                got += Coder(Document).parse_range(stream, part)
            except cr.RangeDamaged as error:
                failed.append(error.range)
    assert failed == [k] and got == docs[:first] + docs[stop:]


def test_a_flipped_bit_after_indexing_costs_the_ranges_it_lies_in(tmp_path):
    data = bytearray(_stream(_texts(11, 6000)))
    path, index = _indexed(tmp_path, bytes(data))
    docs, _ = _whole(bytes(data))
    rng = random.Random(11)
    for _ in range(6):
        at = rng.randrange(20, len(data) - 8)
        damaged = bytearray(data)
        damaged[at] ^= 1 << rng.randrange(8)
        path.write_bytes(bytes(damaged))
        touched = {k for k in range(len(index.checkpoints))
                   if index.checkpoints[k].offset <= at < index.range_end(k)[0]}
        kept = [d for k in range(len(index.checkpoints)) if k not in touched
                for d in docs[slice(*index.range_records(k))]]
        got = []
        for part in cr.plan([str(path)], on_damage="log"):
            with part.open() as stream:
                try:
                    got += Coder(Document).parse_range(stream, part)
                except (cr.RangeDamaged, cr.IndexMismatch):
                    pass
        # every range the flip is not in is read whole; what is given is in order, once
        assert [d for d in got if d in kept] == kept
        assert len(got) <= len(docs) and all(d in docs for d in got)


def test_the_index_format_of_an_access_point():
    entry = struct.Struct("<QBQQQIQI")
    assert entry.size == 49
    point = cr.Checkpoint(100, 5000, 12, 0xDEADBEEF, 3, 4990, b"w" * 7, 900)
    index = cr.Index(20, 9000, 2000, 1, (cr.Checkpoint(10, 0, 0, 7, 0, 0, b"", 1000), point))
    blob = index.to_bytes()
    version, flags = struct.unpack_from("<HH", blob, 8)
    assert (version, flags) == (2, 1)
    assert entry.unpack_from(blob, 48 + 49) == (100, 3, 4990, 5000, 12, 0xDEADBEEF, 900, 7)
    assert blob.endswith(b"w" * 7) and cr.Index.from_bytes(blob) == index


@pytest.mark.parametrize("bad", [False, True])
def test_records_counted_side_by_side_give_the_same_index(tmp_path, bad):
    texts = _texts(12, 4000)
    if bad:
        texts[3900] = texts[3900].replace('"i": ', '"i": x{y, "j": ', 1)
    path = tmp_path / "s.gz"
    path.write_bytes(_stream(texts))
    calls = []

    def engine_map(function, tasks):  # an engine's map: here, in this process
        tasks = list(tasks)
        calls.append(len(tasks))
        return [function(task) for task in tasks]

    with open(path, "rb") as stream:
        alone = cr.build_index(stream, spacing=SPACING)
        side_by_side = cr.build_index(stream, spacing=SPACING, map=engine_map)
    assert side_by_side == alone and calls == [len(alone.checkpoints)]
    with pytest.raises(ValueError, match="needs the stream's path"):
        cr.build_index(io.BytesIO(path.read_bytes()), spacing=SPACING, map=engine_map)
