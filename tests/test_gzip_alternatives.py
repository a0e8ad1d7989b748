"""coder.gzip bound to a faster gzip module of the same interface (zlib-ng's
gzip_ng, isal's igzip; the "gzip-alternatives" test extra): streams round-trip
both ways with the standard module, and a damaged stream gives back every
record complete in the text received before the module's own failure, which is
then raised. Skipped for a module that is not installed."""
import gzip
import importlib
import io
import json
import zlib

import pytest

import coder
import model_coder
from reader_paths import READER_CLASSES_AND_MODEL
from streams import complete_records, received_text, stored, with_trailer_field
from tarvo_engine import Document

MODULES = ["zlib_ng.gzip_ng", "isal.igzip"]


@pytest.fixture(params=MODULES)
def alternative(request, monkeypatch):
    """The module, bound as the module-level gzip of coder and of the model."""
    module = pytest.importorskip(request.param)
    monkeypatch.setattr(coder, "gzip", module)
    monkeypatch.setattr(model_coder, "gzip", module)
    return module


@pytest.fixture(params=READER_CLASSES_AND_MODEL)
def reader_class(request):
    """The four reader paths and the model."""
    return request.param


# About 400 000 characters: many windows.
RECORDS = [{"id": i, "title": f"record number {i}", "tags": ["a", "é", "😀"], "x": i / 7}
           for i in range(5000)]
PAYLOAD = "[" + ",".join(json.dumps(r, ensure_ascii=False) for r in RECORDS) + "]"


def read_documents(reader_class, data):
    produced = []
    try:
        for document in reader_class(Document).parse_content(io.BytesIO(data)):
            produced.append(document.get_display_data(show_hidden=True))
    except Exception as exc:  # noqa: BLE001 - compared by the caller
        return produced, exc
    return produced, None


def test_round_trip(alternative, reader_class):
    out = io.BytesIO()
    size = coder.Coder(Document).encode([Document(**r) for r in RECORDS], out)
    assert size == len(PAYLOAD)
    assert gzip.decompress(out.getvalue()).decode() == PAYLOAD
    standard = gzip.compress(PAYLOAD.encode(), mtime=0)
    for data in (out.getvalue(), standard):
        assert read_documents(reader_class, data) == (RECORDS, None)


def unknown_method():
    data = bytearray(stored(PAYLOAD))
    data[2] = 7  # the header's compression method: 8 is deflate
    return bytes(data)


def invalid_block(data):
    data = bytearray(data)
    data[10] |= 0x06  # the first deflate block's type: 3 is invalid
    return bytes(data)


def damaged_second_member():
    # Text arrives from the first member; the second one's compressed data
    # fails in the module's own way.
    half = len(PAYLOAD.encode()) // 2
    return stored(PAYLOAD.encode()[:half]) + invalid_block(stored(PAYLOAD.encode()[half:]))


def bad_byte_near_end():
    data = bytearray(PAYLOAD.encode())
    data[-40] = 0xFF
    return stored(bytes(data))


DAMAGE = {
    "cut-at-three-quarters": lambda: stored(PAYLOAD)[: len(stored(PAYLOAD)) * 3 // 4],
    "cut-in-the-trailer": lambda: stored(PAYLOAD)[:-3],
    "bad-checksum": lambda: with_trailer_field(stored(PAYLOAD), -8,
                                               zlib.crc32(PAYLOAD.encode()) ^ 1),
    "bad-length": lambda: with_trailer_field(stored(PAYLOAD), -4, 12345),
    "unknown-compression-method": unknown_method,
    "invalid-deflate-block": lambda: invalid_block(stored(PAYLOAD)),
    "damaged-second-member": damaged_second_member,
    "bad-byte-near-the-end": bad_byte_near_end,
    "garbage-after-the-member": lambda: stored(PAYLOAD) + b"junk",
}


# The failures of the standard modules, which every reader holds.
STANDARD_FAILURES = (EOFError, gzip.BadGzipFile, zlib.error, UnicodeDecodeError, OSError)


class OtherFailure(Exception):
    pass


class FailingRead(io.BytesIO):
    """Hands out 1000 bytes at a time; raises OtherFailure once 4000 bytes
    (text for less than one window) have been read."""

    def read(self, size=-1):
        if self.tell() >= 4000:
            raise OtherFailure
        return super().read(1000 if size < 0 else min(size, 1000))


def holds_other_failures(reader_class):
    """Whether the reader holds a failure of a class of no standard module."""
    produced = []
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(coder, "gzip", gzip)
        patch.setattr(model_coder, "gzip", gzip)
        with pytest.raises(OtherFailure):
            for document in reader_class(Document).parse_content(FailingRead(stored(PAYLOAD))):
                produced.append(document)
    return bool(produced)


@pytest.mark.parametrize("damage", DAMAGE)
def test_damaged_stream(alternative, reader_class, damage):
    data = DAMAGE[damage]()
    text, failure = received_text(io.BytesIO(data), alternative)
    assert failure is not None
    produced, exc = read_documents(reader_class, data)
    expected = RECORDS[: complete_records(text)]
    if (produced != expected and not isinstance(failure, STANDARD_FAILURES) and
            not holds_other_failures(reader_class)):
        pytest.xfail("this reader raises a failure of the module's own class at once")
    assert type(exc) is type(failure) and str(exc) == str(failure)
    assert produced == expected


def test_modules_are_what_the_readme_names():
    # The names the README gives for the opt-in stay importable names.
    for name in MODULES:
        try:
            module = importlib.import_module(name)
        except ImportError:
            continue
        assert hasattr(module, "GzipFile")
