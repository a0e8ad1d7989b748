"""Stored streams and file objects for the coder tests.

- ``stored`` compresses a payload text the way a stored stream is kept, and
  ``with_trailer_field`` puts another value in its checksum or its length.
- ``CountingFile`` is a read/seek binary file over fixed bytes that records
  every call made on it; ``ShortReadFile`` also hands out short reads, so that
  every block and character boundary gets exercised (the block reader and
  the record parser cope with that; the gzip reader expects full reads).
- ``received_text`` is all the text a record parser can be handed from a
  stored stream before its input fails, and ``complete_records`` counts the
  records whose text ends in such a text.
- ``BLOCK_READER_LAYOUTS`` is the table of inputs and the pieces a block
  reader hands out for them, for the model's tests and the extension's alike.
- ``random_stream_text`` makes deterministic payload texts with nested values,
  non-ASCII text, escapes, big integers and non-finite numbers, optionally
  damaged in the ways the record parser has to cope with.
- ``Display`` is a document whose display data is any value at all.
- ``changed`` rebinds an attribute for a block, and ``run_threads`` runs
  targets on threads of their own.
- ``without_stack_figure`` and ``decoder_recursion_message`` compare the
  messages of RecursionError.
"""

import contextlib
import gzip
import json
import math
import re
import threading

import pytest

import model_coder
from tarvo_engine import Document

__all__ = [
    "BLOCK_READER_LAYOUTS",
    "DAMAGE_KINDS",
    "CountingFile",
    "Display",
    "ShortReadFile",
    "changed",
    "complete_records",
    "decoder_recursion_message",
    "random_record",
    "random_record_texts",
    "random_stream_text",
    "received_text",
    "run_threads",
    "stored",
    "with_trailer_field",
    "without_stack_figure",
]


def stored(text) -> bytes:
    """One gzip member holding ``text`` (str, kept as UTF-8, or bytes), with a
    fixed header time."""
    return gzip.compress(text.encode() if isinstance(text, str) else text, mtime=0)


def with_trailer_field(data, offset, value):
    """``data`` with the 4-byte little-endian trailer field at ``offset`` (-8
    for the checksum, -4 for the length) replaced by ``value``."""
    end = len(data) + offset + 4
    return data[: len(data) + offset] + value.to_bytes(4, "little") + data[end:]


class CountingFile:
    """A binary file over fixed bytes that records its ``read`` and ``seek`` calls.

    ``calls`` holds ``("read", size)`` and ``("seek", offset, whence)`` tuples
    in call order.  ``result_type`` converts what ``read`` returns (for
    example ``bytearray``).
    """

    def __init__(self, data: bytes, result_type=bytes):
        self._data = bytes(data)
        self._pos = 0
        self._result_type = result_type
        self.calls = []

    @property
    def reads(self) -> int:
        return sum(1 for call in self.calls if call[0] == "read")

    @property
    def position(self) -> int:
        return self._pos

    def _next_size(self, size):
        return size

    def read(self, size=-1):
        self.calls.append(("read", size))
        if size is None or size < 0:
            size = len(self._data) - self._pos
        size = self._next_size(size)
        chunk = self._data[self._pos:self._pos + size]
        self._pos += len(chunk)
        return self._result_type(chunk)

    def seek(self, offset, whence=0):
        self.calls.append(("seek", offset, whence))
        if whence == 0:
            self._pos = offset
        elif whence == 1:
            self._pos += offset
        else:
            self._pos = len(self._data) + offset
        return self._pos

    def tell(self):
        return self._pos

    def readable(self):
        return True

    def seekable(self):
        return True


class ShortReadFile(CountingFile):
    """Like ``CountingFile``, but ``read(n)`` returns at most the next size of
    the cycling list ``sizes`` (every size at least 1), so reads end anywhere,
    also inside a character.  Meant for the block reader and the record
    parser: the gzip reader assumes full reads of its file."""

    def __init__(self, data: bytes, sizes, result_type=bytes):
        super().__init__(data, result_type)
        self._sizes = list(sizes)
        if not self._sizes or min(self._sizes) < 1:
            raise ValueError("read sizes must be at least 1")
        self._turn = 0

    def _next_size(self, size):
        limit = self._sizes[self._turn % len(self._sizes)]
        self._turn += 1
        return min(size, limit)


# --- the block reader's pieces ----------------------------------------------

# (data, pieces, reads_for_first): the bytes of a file, the text pieces a block
# reader hands out before its None, and the reads it makes for the first one.
BLOCK_READER_LAYOUTS = [
    pytest.param(b"", [], 1, id="empty"),
    pytest.param(b"a" * 4096, ["a" * 4096], 1, id="one-block"),
    pytest.param(b"a" * 5000, ["a" * 4096, "a" * 904], 1, id="two-blocks"),
    pytest.param(b"a" * 4095 + "é".encode() + b"a" * 100, ["a" * 4095 + "é" + "a" * 100], 2, id="split-2-byte"),
    pytest.param(b"a" * 4095 + "€".encode() + b"a" * 4094, ["a" * 4095 + "€" + "a" * 4094], 2, id="split-3-byte"),
    pytest.param("€".encode() * 4096, ["€" * 4096], 3, id="three-byte-chars"),
    pytest.param("\ufeffabc".encode(), ["\ufeffabc"], 1, id="bom-kept"),
]


# --- what a damaged stream can give ------------------------------------------


def received_text(file_obj, gzip_module=gzip):
    """The text pieces a block reader hands out over ``gzip_module``'s gzip
    reader on ``file_obj`` until the input ends or fails, joined; and the
    failure."""
    reader = gzip_module.GzipFile(fileobj=file_obj)
    try:
        reader.seek(1)
    except Exception as exc:  # noqa: BLE001 - the input's failure, whatever it is
        return "", exc
    pieces = []
    while True:
        try:
            piece = next(model_coder.Coder.io_to_utf8(reader))
        except Exception as exc:  # noqa: BLE001 - the input's failure, whatever it is
            return "".join(pieces), exc
        if piece is None:
            return "".join(pieces), None
        pieces.append(piece)


def complete_records(text):
    """How many records end in ``text`` (the stream's text after its "[")."""
    decoder = json.JSONDecoder()
    count = idx = 0
    while idx < len(text):
        try:
            _, idx = decoder.raw_decode(text, idx)
        except json.JSONDecodeError:
            break
        count += 1
        if text[idx:idx + 1] != ",":
            break
        idx += 1
    return count



# --- random stored-stream texts ---------------------------------------------

DAMAGE_KINDS = frozenset({"bare_word", "missing_value", "whitespace", "truncate"})

# No "@" anywhere, so the damage marker below never occurs by chance.
_TEXT_CHARS = (
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 _-.,:;{}[]"
    '"\\/\n\r\t\b\f\x00\x01\x1f\x7f'
    "éßøñ€中文字😀𝄞\u2028\u2029\ufeff\u0301\u00a0"
)
_MARKER = "@damage@"
_BARE_WORDS = ("undefined", "bad", "yes", "no", "x1", "tru", "nul", "'single'", "NaNa", "-", "0x1F")
_WHITESPACE = " \n\r"


def _random_string(rng, max_len=12):
    return "".join(rng.choice(_TEXT_CHARS) for _ in range(rng.randint(0, max_len)))


def _random_scalar(rng):
    kind = rng.randrange(9)
    if kind == 0:
        return rng.randint(-1000, 1000)
    if kind == 1:
        return rng.choice((1, -1)) * 10 ** rng.randint(19, 60) + rng.randint(0, 999)
    if kind == 2:
        return rng.uniform(-1e6, 1e6)
    if kind == 3:
        return rng.choice((math.nan, math.inf, -math.inf, 1e308, 5e-324, -0.0))
    if kind == 4:
        return rng.choice((True, False, None))
    return _random_string(rng)


def _random_value(rng, depth):
    if depth <= 0 or rng.random() < 0.6:
        return _random_scalar(rng)
    if rng.random() < 0.5:
        return [_random_value(rng, depth - 1) for _ in range(rng.randint(0, 4))]
    return _random_dict(rng, depth - 1)


def _random_dict(rng, depth, max_items=5):
    return {_random_string(rng, 8): _random_value(rng, depth) for _ in range(rng.randint(0, max_items))}


def random_record(rng, depth=3):
    """A record (a dict with string keys and JSON values), possibly empty."""
    return _random_dict(rng, depth, max_items=6)


def _dicts_in(value):
    if isinstance(value, dict):
        yield value
        for item in value.values():
            yield from _dicts_in(item)
    elif isinstance(value, list):
        for item in value:
            yield from _dicts_in(item)


def _damaged_record_text(rng, record, damage):
    """The record text with one member value replaced by a bare word or removed."""
    target = rng.choice(list(_dicts_in(record)))
    key = rng.choice(list(target)) if target and rng.random() < 0.7 else _random_string(rng, 6)
    target[key] = _MARKER
    text = json.dumps(record, ensure_ascii=False)
    kinds = sorted(damage & {"bare_word", "missing_value"})
    replacement = rng.choice(_BARE_WORDS) if rng.choice(kinds) == "bare_word" else ""
    return text.replace(json.dumps(_MARKER), replacement, 1)


def random_record_texts(rng, n_records, damage=(), rate=0.25):
    """The record texts of ``n_records`` random records; with "bare_word" or
    "missing_value" in ``damage``, each record is damaged so with probability
    ``rate`` (see random_stream_text)."""
    damage = frozenset(damage)
    texts = []
    for _ in range(n_records):
        record = random_record(rng)
        if damage & {"bare_word", "missing_value"} and rng.random() < rate:
            texts.append(_damaged_record_text(rng, record, damage))
        else:
            texts.append(json.dumps(record, ensure_ascii=False))
    return texts


def random_stream_text(rng, n_records, damage=(), rate=0.25):
    """The payload text of a stored stream of ``n_records`` random records.

    ``rng`` is a ``random.Random``.  ``damage`` is a collection of kinds from
    ``DAMAGE_KINDS``; each applies with probability ``rate``:

    - "bare_word": a member value (possibly nested) becomes a bare word
      such as ``undefined`` (per record);
    - "missing_value": a member value is deleted, leaving ``"k": ,`` (per record);
    - "whitespace": runs of spaces, line feeds and carriage returns after the
      opening bracket, after a separating comma or before the closing bracket
      (per gap);
    - "truncate": the text is cut off at a random point (per stream).

    Without damage the text is exactly what the encoder writes.
    """
    damage = frozenset(damage)
    unknown = damage - DAMAGE_KINDS
    if unknown:
        raise ValueError(f"unknown damage kinds: {sorted(unknown)}")

    def gap():
        if "whitespace" in damage and rng.random() < rate:
            return "".join(rng.choice(_WHITESPACE) for _ in range(rng.randint(1, 4)))
        return ""

    texts = random_record_texts(rng, n_records, damage & {"bare_word", "missing_value"}, rate)
    text = "[" + gap()
    for i, record_text in enumerate(texts):
        if i:
            text += "," + gap()
        text += record_text
    text += gap() + "]"
    if "truncate" in damage and rng.random() < rate:
        text = text[:rng.randrange(1, len(text))]
    return text


class Display(Document):
    """A document whose ``get_display_data`` returns ``data`` unchecked, or
    raises it when it is an exception."""

    def __init__(self, data):
        super().__init__()
        self.data = data

    def get_display_data(self, show_hidden=False):
        if isinstance(self.data, BaseException):
            raise self.data
        return self.data


# --- running a test's code -----------------------------------------------------


@contextlib.contextmanager
def changed(obj, name, value):
    """obj.name = value for the block; the very same object is put back."""
    saved = getattr(obj, name)
    setattr(obj, name, value)
    try:
        yield
    finally:
        setattr(obj, name, saved)


def run_threads(*targets, together=False, timeout=None):
    """Runs every target on a thread of its own and waits for each thread up
    to ``timeout`` seconds (None: as long as it runs); re-raises the first
    failure of any of them.  With ``together``, no target starts before every
    thread has started."""
    failures = []
    start = threading.Barrier(len(targets)) if together else None

    def wrap(target):
        def run():
            try:
                if start is not None:
                    start.wait()
                target()
            except BaseException as exc:  # reported to the test's thread below
                failures.append(exc)
        return run

    threads = [threading.Thread(target=wrap(t)) for t in targets]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout)
    assert not any(thread.is_alive() for thread in threads)
    if failures:
        raise failures[0]


# --- messages of RecursionError ----------------------------------------------------------

_STACK_FIGURE = re.compile(r" \(used \d+ kB\)")


def without_stack_figure(text):
    """A message without the stack use that RecursionError names from 3.14 on
    ("Stack overflow (used 8152 kB) while ..."): it differs from call to call."""
    return _STACK_FIGURE.sub("", text)


def decoder_recursion_message(text):
    """What the interpreter's own JSON decoder says of ``text``, nested too
    deep, on the running interpreter (without the stack figure)."""
    try:
        json.loads(text)
    except RecursionError as exc:
        return without_stack_figure(str(exc))
    raise AssertionError("not too deep for the interpreter's decoder")

