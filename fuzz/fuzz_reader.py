"""Fuzzer of the read side: the extension against the reference model.

Each input is run through ``coder.Coder`` (the native fast path), through
``GeneralPathCoder`` of tests/reader_paths.py (a decoder and a block reader of
its own: the general path) and through the model in tests/model_coder.py,
and all must agree: the same records, the same error-log entries, the same
exception type and message.
Only the documented failures may come out of a reader.

- An input that starts with the gzip magic is a stored stream, read with
  ``parse_content``; and read as the record parser reads its gzip reader
  (``seek(1)``, then ``read(4096)`` to the end) through ``gzip.GzipFile`` and
  through the native reader that stands in for it (``coder._gzip_member``),
  over a file object that records its calls and cuts some reads short: the
  same calls, the same text, the same exception.
- Any other input is a payload text: it is read with ``io_to_record`` from a
  BytesIO, and with ``parse_content`` once gzip-compressed.  In a payload, the
  first NUL byte and the byte n after it stand for a long run of one
  character (its length and character taken from n), so that small inputs
  reach texts longer than the parser's 64 KiB window.

For stored streams the mutator also mutates the decompressed payload and
compresses it again, so that damaged records inside intact gzip members are
explored, and sometimes hands the payload on as a bare text.

    python fuzz/fuzz_reader.py [libFuzzer flags] CORPUS_DIR...      (atheris)
    python fuzz/fuzz_reader.py --plain -max_total_time=N CORPUS_DIR...

Without atheris (or with --plain) a plain random mutation loop drives the
same checks.
"""

import gzip
import hashlib
import io
import json
import os
import random
import sys
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

try:
    import atheris
except ImportError:  # the plain driver below takes over
    atheris = None

import model_coder  # noqa: E402

if atheris is not None and "--plain" not in sys.argv:
    # Coverage comes from the model's decisions: the native code is not
    # instrumented.  The character loop of the element-end scanner is left
    # out, it only slows the model down on long elements.
    for function in (
        model_coder.Coder.parse_content,
        model_coder.Coder.io_to_utf8.__func__,
        model_coder.Coder.io_to_record,
        model_coder.Coder._decode_failure,
        model_coder._take_piece,
        model_coder._function_str,
    ):
        atheris.instrument_func(function)

import coder  # noqa: E402
from reader_paths import GeneralPathCoder  # noqa: E402
from tarvo_engine import Document  # noqa: E402


GZIP_MAGIC = b"\x1f\x8b"
MAX_VALUES = 10_000
RUN_CHARACTERS = ("x", "é", "1", "x")

# Exception types a reader may raise, and for the two broad ones the messages
# that tell the documented cases apart.
DOCUMENTED = (
    json.JSONDecodeError,
    UnicodeDecodeError,
    RecursionError,
    gzip.BadGzipFile,
    EOFError,
    zlib.error,
)
DOCUMENTED_MESSAGES = {
    ValueError: ("Exceeds the limit (4300 digits) for integer string conversion",),
    TypeError: ("argument after ** must be a mapping", "got multiple values for argument"),
}


class Mismatch(AssertionError):
    pass


def widened(data):
    """The payload with its first NUL + n replaced by a run of one character:
    n's two high bits choose the character, its low six bits the length, from
    61 440 to 74 040 characters: around the end of the first window (17
    pieces of 4096 characters)."""
    at = data.find(b"\0")
    if at < 0 or at + 1 >= len(data):
        return data
    n = data[at + 1]
    run = RUN_CHARACTERS[n >> 6] * (15 * 4096 + (n & 0x3F) * 200)
    return data[:at] + run.encode() + data[at + 2:]


def nesting_depth(data):
    """The deepest nesting of brackets outside strings (roughly: escapes aside)."""
    depth = deepest = 0
    in_string = False
    previous = 0
    for byte in data:
        if in_string:
            if byte == 0x22 and previous != 0x5C:
                in_string = False
        elif byte == 0x22:
            in_string = True
        elif byte in b"[{":
            depth += 1
            deepest = max(deepest, depth)
        elif byte in b"]}":
            depth = max(0, depth - 1)
        previous = byte
    return deepest


def run(coder_class, method, data):
    """What a caller sees: the values, the exception and the error log."""
    instance = coder_class(Document)
    values = []
    error = None
    try:
        for value in getattr(instance, method)(io.BytesIO(data)):
            values.append(value.get_display_data(show_hidden=True) if isinstance(value, Document) else value)
            if len(values) >= MAX_VALUES:
                break
    except Exception as exc:  # every exception is compared and checked below
        error = exc
    return values, error, instance.error_log


def check_documented(error):
    if error is None or isinstance(error, DOCUMENTED):
        return
    messages = DOCUMENTED_MESSAGES.get(type(error), ())
    if not any(message in str(error) for message in messages):
        raise Mismatch(f"undocumented failure {type(error).__name__}: {error}") from error


def describe(outcome):
    values, error, log = outcome
    return repr(values), (None if error is None else (type(error), str(error))), repr(log)


def compare(method, data, text):
    want = run(model_coder.Coder, method, data)
    check_documented(want[1])
    classes = (coder.Coder, GeneralPathCoder) if method == "io_to_record" else (coder.Coder,)
    for coder_class in classes:
        got = run(coder_class, method, data)
        check_documented(got[1])
        if describe(got) == describe(want):
            continue
        # How deep the decoder may nest depends on the interpreter stack
        # under it, which differs between the model and the extension.
        recursion = isinstance(got[1], RecursionError) or isinstance(want[1], RecursionError)
        if recursion and nesting_depth(text) >= sys.getrecursionlimit() - 100:
            continue
        raise Mismatch(
            f"{coder_class.__name__}.{method} differs from the model\n"
            f"input: {data!r}\n"
            f"extension: {describe(got)}\n"
            f"model:     {describe(want)}"
        )


def salvaged_payload(data):
    """As much of a gzip member's payload as decompresses, damage or not."""
    decompressor = zlib.decompressobj(31)
    pieces = []
    try:
        for start in range(0, len(data), 256):
            pieces.append(decompressor.decompress(data[start:start + 256]))
    except zlib.error:
        pass
    return b"".join(pieces)


class RecordingFile:
    """A file over ``data`` that records its reads; reads are cut short to
    sizes drawn from ``seed``."""

    def __init__(self, data, seed):
        self.data = data
        self.pos = 0
        self.calls = []
        self.rng = random.Random(seed) if seed % 2 else None

    def read(self, size=-1):
        n = len(self.data) - self.pos if size < 0 else size
        if self.rng is not None and n > 1:
            n = min(n, self.rng.choice([1, 3, 100, n, n]))
        out = self.data[self.pos:self.pos + n]
        self.pos += len(out)
        self.calls.append((size, len(out)))
        return out


def gzip_reading(reader):
    outcomes = []
    try:
        outcomes.append(reader.seek(1))
        while True:
            piece = reader.read(4096)
            outcomes.append(piece)
            if not piece:
                break
    except Exception as exc:  # compared by type and message
        outcomes.append((type(exc), str(exc)))
    return outcomes


def compare_gzip_reading(data):
    seed = zlib.crc32(data)
    standard_file, native_file = RecordingFile(data, seed), RecordingFile(data, seed)
    want = gzip_reading(gzip.GzipFile(fileobj=standard_file))
    got = gzip_reading(coder._gzip_member(native_file))
    if got != want or native_file.calls != standard_file.calls:
        raise Mismatch(
            f"the native gzip reading differs from GzipFile\ninput: {data!r}\n"
            f"native: {got!r} {native_file.calls!r}\nGzipFile: {want!r} {standard_file.calls!r}"
        )


def TestOneInput(data):
    if data[:2] == GZIP_MAGIC:
        compare("parse_content", data, salvaged_payload(data))
        compare_gzip_reading(data)
        return
    text = widened(data)
    compare("io_to_record", text, text)
    if text is data:  # long texts are read with the record parser only, for speed
        compare("parse_content", gzip.compress(text, mtime=0), text)


def CustomMutator(data, max_size, seed):
    if data[:2] == GZIP_MAGIC and seed % 3:
        payload = atheris.Mutate(salvaged_payload(data), max(64, max_size))
        if seed % 3 == 2:
            return payload[:max_size]
        member = gzip.compress(payload, mtime=0)
        if len(member) <= max_size:
            return member
    return atheris.Mutate(data, max_size)


# --- the plain driver -----------------------------------------------------------------

TOKENS = [b"undefined", b",", b":", b'"', b"]", b"[", b"{", b"}", b" ", b"\n", b"\t", b"null",
          b"NaN", b"-", b"1e999", b"\\", b"\\u", "é".encode(), "😀".encode(), b"\xff", b"\0\x45"]


def plain_mutate(rng, data, max_size):
    if data[:2] == GZIP_MAGIC and rng.random() < 0.6:
        payload = plain_mutate(rng, salvaged_payload(data), max_size)
        return payload if rng.random() < 0.3 else gzip.compress(payload, mtime=0)
    data = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        choice = rng.randrange(5)
        at = rng.randint(0, len(data))
        if choice == 0 and data:
            data[min(at, len(data) - 1)] = rng.randrange(256)
        elif choice == 1:
            data[at:at] = rng.choice(TOKENS)
        elif choice == 2:
            del data[at:at + rng.randint(1, 8)]
        elif choice == 3 and data:
            start = rng.randrange(len(data))
            data[at:at] = data[start:start + rng.randint(1, 32)]
        else:
            data = data[:at]
    return bytes(data[:max_size])


def plain_main(argv):
    options = dict(arg[1:].split("=", 1) for arg in argv if arg.startswith("-") and "=" in arg)
    dirs = [arg for arg in argv if not arg.startswith("-")]
    seconds = float(options.get("max_total_time", 60))
    max_size = int(options.get("max_len", 4096))
    rng = random.Random(int(options.get("seed", 0)) or None)
    corpus = []
    for folder in dirs:
        for name in sorted(os.listdir(folder)):
            with open(os.path.join(folder, name), "rb") as seed_file:
                corpus.append(seed_file.read())
    corpus = corpus or [b"[]"]
    runs = 0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        data = plain_mutate(rng, rng.choice(corpus), max_size)
        try:
            TestOneInput(data)
        except BaseException:
            crash = options.get("artifact_prefix", "") + "crash-plain-" + hashlib.sha1(data).hexdigest()
            with open(crash, "wb") as out:
                out.write(data)
            print(f"crash after {runs} runs, input written to {crash}", file=sys.stderr)
            raise
        runs += 1
        if rng.random() < 0.01:
            corpus.append(data)
    print(f"plain driver: {runs} runs in {seconds:.0f} s, no failure")


def main():
    argv = [arg for arg in sys.argv[1:] if arg != "--plain"]
    if atheris is None or "--plain" in sys.argv:
        reason = "asked for" if atheris is not None else "atheris not available"
        print(f"plain random mutation driver ({reason})", file=sys.stderr)
        plain_main(argv)
        return
    atheris.Setup([sys.argv[0], *argv], TestOneInput, custom_mutator=CustomMutator)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
