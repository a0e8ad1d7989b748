"""The native gzip reading of the default path against the standard
``gzip.GzipFile`` of the running interpreter.

``coder._gzip_member(f)`` is the reader ``parse_content`` puts in place of
``gzip.GzipFile(fileobj=f)``.  Both are driven as the record parser drives its
gzip reader (``seek(1)``, then ``read(4096)`` until the end or a failure) over
a recording file object, which may hand out short reads; the calls made on the
file (method and arguments, in order), every result and every exception (type
and message) must be the same.  Then ``parse_content`` itself, over the
native path and over ``GzipFile``: the same documents, the same failure, the
file left at the same position.
"""

import gzip
import io
import json
import os
import random
import struct
import sys
import types
import zlib

import pytest

import coder
from coder import Coder
from tarvo_engine import Document


class Recording:
    """A file object over ``data`` that records every call; reads are cut to
    the sizes ``short`` gives (None: whole), as an unbuffered file's may be."""

    def __init__(self, data, short=None):
        self.data = data
        self.pos = 0
        self.calls = []
        self.short = short

    def read(self, size=-1):
        n = len(self.data) - self.pos if size is None or size < 0 else size
        if self.short is not None and n > 1:
            n = min(n, self.short(n))
        out = self.data[self.pos : self.pos + n]
        self.pos += len(out)
        self.calls.append(("read", size, len(out)))
        return out


def drive(reader):
    """seek(1), then read(4096) until b"" or a failure: the outcomes."""
    outcomes = []
    try:
        outcomes.append(("seek", reader.seek(1)))
        while True:
            data = reader.read(4096)
            outcomes.append(("read", data))
            if not data:
                break
    except Exception as exc:  # noqa: BLE001 - compared by type and message
        outcomes.append(("raised", type(exc), str(exc)))
    return outcomes


def compare(data, short_seed=None):
    def short():
        if short_seed is None:
            return None
        rng = random.Random(short_seed)
        return lambda n: rng.choice([1, 2, 7, 100, 4096, n, n, n])

    standard_file, native_file = Recording(data, short()), Recording(data, short())
    expected = drive(gzip.GzipFile(fileobj=standard_file))
    got = drive(coder._gzip_member(native_file))
    assert got == expected
    assert native_file.calls == standard_file.calls
    return expected


def payload(n_records, seed=0):
    rng = random.Random(seed)
    records = [
        {"id": i, "text": "".join(rng.choice("abcdé€😀 ") for _ in range(rng.randrange(0, 80))),
         "noise": rng.getrandbits(64)}
        for i in range(n_records)
    ]
    return ("[" + ",".join(json.dumps(r, ensure_ascii=False) for r in records) + "]").encode()


def member(text, level=9, **header):
    """One gzip member, with the optional header fields asked for."""
    flags = 0
    extra = b""
    if "extra" in header:
        flags |= 4
        extra += struct.pack("<H", len(header["extra"])) + header["extra"]
    if "name" in header:
        flags |= 8
        extra += header["name"] + b"\0"
    if "comment" in header:
        flags |= 16
        extra += header["comment"] + b"\0"
    head = b"\x1f\x8b\x08" + bytes([flags | (2 if "hcrc" in header else 0)]) + b"\0\0\0\0\x02\xff"
    head += extra
    if "hcrc" in header:
        crc = zlib.crc32(head) & 0xFFFF if header["hcrc"] is None else header["hcrc"]
        head += struct.pack("<H", crc)
    body = zlib.compressobj(level, zlib.DEFLATED, -15)
    deflated = body.compress(text) + body.flush()
    return head + deflated + struct.pack("<II", zlib.crc32(text), len(text) & 0xFFFFFFFF)


SMALL = payload(3)
LARGE = payload(6000)  # about 600 KB of text: many buffers, many reads of compressed data
STORED = gzip.compress(LARGE, mtime=0)
STORED_SMALL = gzip.compress(SMALL, mtime=0)
INCOMPRESSIBLE = random.Random(5).randbytes(300_000)


def trailer_changed(data, offset, value):
    end = len(data) + offset + 4
    return data[: len(data) + offset] + struct.pack("<I", value) + data[end:]


# The damage table: each kind of stream the standard reader tells apart.
STREAMS = {
    "empty": b"",
    "one-byte": b"\x1f",
    "not-gzip": b"hello world",
    "small": STORED_SMALL,
    "large": STORED,
    "stored-blocks": member(INCOMPRESSIBLE, level=0),
    "incompressible": member(INCOMPRESSIBLE),
    "cut-in-the-header": STORED[:6],
    "cut-after-the-header": STORED[:10],
    "cut-at-a-third": STORED[: len(STORED) // 3],
    "cut-in-the-trailer": STORED[:-3],
    "cut-before-the-trailer": STORED[:-8],
    "bad-checksum": trailer_changed(STORED, -8, zlib.crc32(LARGE) ^ 1),
    "bad-length": trailer_changed(STORED, -4, 12345),
    "bad-method": STORED[:2] + b"\x07" + STORED[3:],
    "garbage-after-the-member": STORED + b"junk",
    "one-garbage-byte-after": STORED + b"j",
    "padding-zeros": STORED + b"\0" * 5000,
    "padding-then-garbage": STORED + b"\0" * 3 + b"xy",
    "two-members": STORED_SMALL + STORED,
    "member-then-cut-member": STORED + STORED_SMALL[:15],
    "empty-member": gzip.compress(b"", mtime=0) + STORED_SMALL,
    "damaged-data": STORED[:200] + bytes([STORED[200] ^ 0xFF]) + STORED[201:],
    "invalid-block-type": member(b"")[:10] + b"\x07" + b"\0" * 20,
    "header-fields": member(SMALL, extra=b"xyz", name=b"file.json", comment=b"c"),
    "empty-extra": member(SMALL, extra=b""),
    "header-crc": member(SMALL, name=b"n", hcrc=None),
    "header-crc-wrong": member(SMALL, name=b"n", hcrc=1234),
    "header-crc-only": member(SMALL, hcrc=None),
    "name-cut": member(SMALL, name=b"file.json")[:14],
}


@pytest.mark.parametrize("short_seed", [None, 1, 2], ids=["whole-reads", "short-1", "short-2"])
@pytest.mark.parametrize("name", STREAMS)
def test_the_damage_table_reads_as_gzipfile_reads_it(name, short_seed):
    compare(STREAMS[name], short_seed)


def test_the_damage_table_covers_every_outcome():
    outcomes = {compare(data)[-1][:2] for data in STREAMS.values()}
    kinds = {o[1] if o[0] == "raised" else o[0] for o in outcomes}
    assert {EOFError, gzip.BadGzipFile, zlib.error, "read"} <= kinds


@pytest.mark.parametrize("seed", range(40))
def test_random_cuts_and_flips_read_as_gzipfile_reads_them(seed):
    rng = random.Random(seed)
    base = rng.choice([STORED, STORED_SMALL + STORED, member(INCOMPRESSIBLE[:50_000]),
                       member(payload(400, seed), name=b"x", hcrc=None)])
    data = bytearray(base)
    for _ in range(rng.randrange(1, 4)):
        kind = rng.random()
        if kind < 0.4:
            del data[rng.randrange(len(data)) :]
        elif kind < 0.8 and data:
            data[rng.randrange(len(data))] ^= 1 << rng.randrange(8)
        else:
            data += rng.choice([b"\0" * rng.randrange(1, 10), bytes(rng.randbytes(5)), base])
    compare(bytes(data), short_seed=seed if seed % 2 else None)


class Interrupting(Recording):
    """Raises an OSError with errno EINTR once, at the read ``at``."""

    def __init__(self, data, at, failure):
        super().__init__(data)
        self.at = at
        self.failure = failure

    def read(self, size=-1):
        if len(self.calls) == self.at:
            self.calls.append(("raised", size))
            raise self.failure
        return super().read(size)


@pytest.mark.parametrize("at", [0, 1, 2, 3, 5])
@pytest.mark.parametrize(
    "failure",
    [InterruptedError(4, "interrupted"), OSError("plain"), InterruptedError("no errno")],
    ids=["eintr", "oserror", "eintr-class-without-errno"],
)
def test_a_failing_read_is_met_as_the_buffered_reader_meets_it(at, failure):
    """An OSError with errno EINTR from the file is retried where the buffered
    reader retries it; anything else ends the read."""
    data = gzip.compress(payload(200), mtime=0)
    standard_file = Interrupting(data, at, failure)
    native_file = Interrupting(data, at, failure)
    expected = drive(gzip.GzipFile(fileobj=standard_file))
    assert drive(coder._gzip_member(native_file)) == expected
    assert native_file.calls == standard_file.calls


# --- parse_content over the native path and over GzipFile ---------------------------


def read_all(reader, file_obj):
    produced = []
    try:
        for document in reader.parse_content(file_obj):
            produced.append(document.get_display_data(show_hidden=True))
    except Exception as exc:  # noqa: BLE001 - compared by type and message
        return produced, (type(exc), str(exc))
    return produced, None


def through_gzipfile(data):
    """parse_content with coder.gzip a namespace holding the same GzipFile:
    the native reading does not apply."""
    saved = coder.gzip
    coder.gzip = types.SimpleNamespace(GzipFile=gzip.GzipFile)
    try:
        f = io.BytesIO(data)
        return read_all(Coder(Document), f), f.tell()
    finally:
        coder.gzip = saved


def documents_stream(n, **kw):
    f = io.BytesIO()
    Coder(Document).encode([Document(title=f"doc {i}", pages=i, **kw) for i in range(n)], f)
    return f.getvalue()


PARSE_CASES = {
    "one-record": documents_stream(1),
    "many-records": documents_stream(3000, note="é" * 30),
    "cut": documents_stream(3000)[:-500],
    "bad-checksum": trailer_changed(documents_stream(3000), -8, 7),
    "garbage-after": documents_stream(30) + b"garbage",
    "damaged-data": (lambda d: d[:300] + bytes([d[300] ^ 0x55]) + d[301:])(documents_stream(3000)),
    "empty": b"",
}


@pytest.mark.parametrize("name", PARSE_CASES)
def test_parse_content_gives_what_gzipfile_gives(name):
    data = PARSE_CASES[name]
    f = io.BytesIO(data)
    native = read_all(Coder(Document), f), f.tell()
    assert native == through_gzipfile(data)


def test_parse_content_reads_a_regular_file_natively_as_gzipfile_does(tmp_path):
    path = tmp_path / "stream.gz"
    path.write_bytes(PARSE_CASES["cut"])
    with open(path, "rb") as f:
        native = read_all(Coder(Document), f), f.tell()
    assert native == through_gzipfile(PARSE_CASES["cut"])


def gzip_calls(run):
    """The names of the functions of the gzip module's reading that `run` calls."""
    names = []
    gzip_files = {gzip.__file__, sys.modules[gzip._GzipReader.__mro__[1].__module__].__file__}

    def profile(frame, event, arg):
        if event == "call" and frame.f_code.co_filename in gzip_files:
            names.append(frame.f_code.co_name)

    sys.setprofile(profile)
    try:
        run()
    finally:
        sys.setprofile(None)
    return names


class OwnRecordParser(Coder):
    def io_to_record(self, file_obj):
        assert isinstance(file_obj, gzip.GzipFile)
        yield from Coder.io_to_record(self, file_obj)


class OwnBlockReader(Coder):
    @classmethod
    def io_to_utf8(cls, file_obj):
        assert isinstance(file_obj, gzip.GzipFile)
        return Coder.io_to_utf8(file_obj)


class BytesIOSub(io.BytesIO):
    pass


def with_attribute():
    f = io.BytesIO(PARSE_CASES["many-records"])
    f.mode = "rb"
    return f


def pipe():
    read_end, write_end = os.pipe()
    os.write(write_end, PARSE_CASES["one-record"])
    os.close(write_end)
    return open(read_end, "rb")


def own_record_parser_on_the_instance(document_class):
    reader = Coder(document_class)
    reader.io_to_record = lambda file_obj: Coder.io_to_record(reader, file_obj)
    return reader


@pytest.mark.parametrize(
    "reader, file_obj",
    [
        (OwnRecordParser, lambda: io.BytesIO(PARSE_CASES["many-records"])),
        (OwnBlockReader, lambda: io.BytesIO(PARSE_CASES["many-records"])),
        (Coder, lambda: BytesIOSub(PARSE_CASES["many-records"])),
        (Coder, with_attribute),
        (Coder, lambda: Recording(PARSE_CASES["many-records"])),
        (Coder, pipe),
        (own_record_parser_on_the_instance, lambda: io.BytesIO(PARSE_CASES["many-records"])),
    ],
    ids=["own-io_to_record", "own-io_to_utf8", "bytesio-subclass", "instance-attribute",
         "python-file-object", "pipe", "io_to_record-on-the-instance"],
)
def test_anything_but_the_default_takes_gzipfile(reader, file_obj):
    f = file_obj()
    assert "read" in gzip_calls(lambda: read_all(reader(Document), f))
    if hasattr(f, "close"):
        f.close()


def test_a_call_back_into_the_reader_from_its_files_read_is_refused():
    class CallingBack(Recording):
        def read(self, size=-1):
            with pytest.raises(RuntimeError, match="reentrant call"):
                self.reader.read(10)
            return super().read(size)

    f = CallingBack(STORED_SMALL)
    f.reader = reader = coder._gzip_member(f)
    assert drive(reader) == compare(STORED_SMALL)


def test_the_default_path_makes_no_gzipfile():
    assert gzip_calls(lambda: read_all(Coder(Document), io.BytesIO(PARSE_CASES["many-records"]))) == []


@pytest.mark.parametrize(
    "change",
    ["read-replaced", "code-replaced", "module-name", "zlib-name", "buffer-size"],
)
def test_a_changed_gzip_module_takes_gzipfile_until_the_change_is_undone(change, monkeypatch):
    original_read = gzip._GzipReader.read
    seen = []

    def read(self, size=-1):
        seen.append(size)
        return original_read(self, size)

    with monkeypatch.context() as m:
        if change == "read-replaced":
            m.setattr(gzip._GzipReader, "read", read)
        elif change == "code-replaced":
            # A new code object, even an equal one, is a change.
            prepend = gzip._PaddedFile.prepend
            m.setattr(prepend, "__code__", prepend.__code__.replace())
        elif change == "module-name":
            m.setattr(gzip, "BadGzipFile", type("Bad", (OSError,), {}))
        elif change == "zlib-name":
            m.setattr(zlib, "crc32", lambda data, value=0: zlib.adler32(data, value))
        elif change == "buffer-size":
            m.setattr(io, "DEFAULT_BUFFER_SIZE", 1000)
        assert gzip_calls(lambda: read_all(Coder(Document), io.BytesIO(PARSE_CASES["one-record"])))
    assert gzip_calls(lambda: read_all(Coder(Document), io.BytesIO(PARSE_CASES["one-record"]))) == []
