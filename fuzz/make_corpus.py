"""Writes the seed corpus of the reader fuzzer into fuzz/corpus/.

Stored streams written by ``Coder.encode`` from small, varied documents, a few
damaged copies of them (cut short, bad checksum, damaged payload recompressed)
and a few bare payload texts, which the harness feeds to the record parser
directly.  Deterministic: running it again writes the same files.

    python fuzz/make_corpus.py
"""

import gzip
import io
import os
import shutil
import zlib

import coder
from tarvo_engine import Document

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")

DOCUMENTS = {
    "empty-record": [{}],
    "one-int": [{"a": 1}],
    "two-records": [{"a": 1}, {"b": "x"}],
    "all-kinds": [{"s": "text", "i": -12, "f": 1.5e-7, "t": True, "n": None, "l": [1, [2, []]], "o": {"k": {}}}],
    "non-finite": [{"nan": float("nan"), "inf": float("inf"), "ninf": float("-inf")}],
    "non-ascii": [{"é": "中文", "emoji": "😀𝄞", "mixed": "aé€😀"}],
    "escapes": [{"q": 'say "hi"\\', "c": "\x00\x01\x1f\x7f", "nl": "a\nb\r\tc", "ls": "\u2028\u2029"}],
    "big-int": [{"big": 10**40, "neg": -(10**25)}],
    "nested": [{"a": {"b": {"c": {"d": [{"e": [1, 2, {"f": None}]}]}}}}],
    "many-small": [{"i": i} for i in range(40)],
    "keys-like-syntax": [{"": 0, " ": 1, ":": 2, ",": 3, "]": 4, "}": 5, '"': 6}],
    "strings-like-json": [{"a": "[1, 2]", "b": '{"c": 3}', "d": "null"}],
    "duplicate-looking": [{"a": 1, "A": 2}, {"a": 3}],
    "float-edges": [{"z": -0.0, "tiny": 5e-324, "max": 1.7976931348623157e308}],
    "float-digits": [{"f": [0.1, 2.2250738585072014e-308, 9007199254740993.0, 1.0000000000000002,
                            123456.78901234567, -4.940656458412465e-324, 1e22, 1e23, 8.98846567431158e307]}],
    "hidden-keys": [{"_hidden": 1, "shown": 2}],
    "long-string": [{"pad": "p" * 3000, "after": 1}],
    "three-docs": [{"d": 1}, {"d": 2}, {"d": 3}],
    "bool-and-null": [{"t": True}, {"f": False}, {"n": None}],
    "empty-strings": [{"": ""}, {"e": ""}],
    "array-of-objects": [{"rows": [{"x": 1}, {"x": 2}, {"x": 3}]}],
}


def encoded(displays):
    sink = io.BytesIO()
    coder.Coder(Document).encode([Document(**d) for d in displays], sink)
    data = sink.getvalue()
    # The header's time stamp, so that the files do not change from run to run.
    return data[:4] + b"\0\0\0\0" + data[8:]


def payload_of(data):
    return zlib.decompressobj(31).decompress(data)


def damaged(stored):
    """A few damaged variants of stored streams."""
    payload = payload_of(stored["two-records"])
    yield "cut-member", stored["many-small"][: len(stored["many-small"]) // 2]
    yield "bad-crc", stored["three-docs"][:-8] + b"\xde\xad\xbe\xef" + stored["three-docs"][-4:]
    yield "garbage-after", stored["one-int"] + b"garbage"
    yield "two-members", stored["one-int"] + stored["two-records"]
    yield "bad-value", gzip.compress(payload.replace(b"1", b"undefined"), mtime=0)
    yield "missing-value", gzip.compress(b'[{"a": , "b": 1},{"c": 2}]', mtime=0)
    yield "no-closing-bracket", gzip.compress(payload[:-1], mtime=0)
    yield "invalid-utf8", gzip.compress(payload.replace(b"x", b"\xff"), mtime=0)
    yield "byte-order-mark", gzip.compress(b"\xef\xbb\xbf" + payload, mtime=0)


# Bare payload texts: the harness reads these with the record parser directly.
TEXTS = {
    "text-repairs": b'[{"a": bad, "b": 1},{"c": , "d": [1, {"e": nope}]},{"f": \'q\', "g": 2}]',
    "text-layout": b'[ {"a": 1},\n{"b": 2}\r\n, {"c": 3} ]',
    "text-structural": b'[{"a": 1} ,{"b": 2},\t{"c" 3}]',
    # The harness widens the first NUL + n into a long run (see fuzz_reader.widened).
    "text-long-string": b'[{"a": "\x00\x20"},{"b": 1}]',
    "text-long-bad-value": b'[{"a": 1},{"b": \x00\x60, "c": 2}]',
    "text-long-number": b'[{"n": \x00\x83}]',
    "text-float-spellings": b'[1.5e-7,1E+400,-0e-0,2.4703282292062328e-324,0.30000000000000004,1.7976931348623159e308,1e-05]',
    # A long element whose end a backslash-quote outside a string hides from a scan.
    "text-long-hidden-end": b'[{"s": "\x00\x20", "t": a\\"b, "u": 1},{"v": 2},{"w": 3}]',
}


def main():
    if os.path.isdir(CORPUS):
        shutil.rmtree(CORPUS)
    os.makedirs(CORPUS)
    stored = {name: encoded(displays) for name, displays in DOCUMENTS.items()}
    files = {**stored, **dict(damaged(stored)), **TEXTS}
    for name, data in files.items():
        with open(os.path.join(CORPUS, name), "wb") as out:
            out.write(data)
    print(f"{len(files)} files in {CORPUS}")


if __name__ == "__main__":
    main()
