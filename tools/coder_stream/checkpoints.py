"""coder-stream index and rewrite: the checkpoints of stored streams.

`index IN` writes the sidecar index of a checkpointed stream (or says that it
has none); `rewrite IN OUT --checkpoint-every N` copies a clean stream into a
checkpointed one, record texts byte for byte."""

from __future__ import annotations

import argparse
import gzip
import io
import itertools
import os
import sys
import zlib

import coder_ranges as cr
from _coder_tools import separators as _separators
from coder import Coder
from coder_ranges.gzip_member import file_size, member_proof_at, read_at

from .output import Output, OutputError, describe
from .reader import Damage, Kind
from .report import Status
from .scan import Findings, Record

CLEAN, DAMAGED = Status.CLEAN, Status.DAMAGED
UNREADABLE, OUTPUT_FAILED = Status.UNREADABLE, Status.OUTPUT_FAILED
DEFAULT_EVERY = cr.DEFAULT_CHECKPOINT_EVERY


def _size(text: str) -> int:
    """A positive count of characters, with an optional K/M/G suffix (binary)."""
    factor = 1
    for suffix, scale in (("K", 1 << 10), ("M", 1 << 20), ("G", 1 << 30)):
        if text.upper().endswith((suffix, suffix + "IB")):
            factor, text = scale, text.upper().removesuffix("IB").removesuffix(suffix)
            break
    try:
        value = int(text) * factor
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a size: {text!r}") from None
    if value <= 0:
        raise argparse.ArgumentTypeError("the interval must be positive")
    return value


def add_commands(add) -> None:
    """Registers the subcommands with `add(name, help)` (which returns the parser)."""
    p = add("index", "write the sidecar index (FILE.idx) of a stream: its checkpoints, or "
            "access points for a stream without them")
    p.add_argument("files", nargs="+", metavar="FILE")
    p.add_argument("--force", action="store_true",
                   help="replace an index that does not describe the stream (a stale one)")
    p.add_argument("--spacing", type=_size, default=None, metavar="N",
                   help="for a stream without checkpoints: characters of text between access "
                        "points (K, M, G: binary multiples; default 4M)")
    p.set_defaults(run=lambda args, settings, out: cmd_index(args))

    p = add("rewrite", "copy a clean stream into one with checkpoints, and write its index")
    p.add_argument("input", metavar="IN")
    p.add_argument("output", metavar="OUT")
    p.add_argument("--checkpoint-every", type=_size, default=DEFAULT_EVERY, metavar="N",
                   help="characters of text between checkpoints (K, M, G: binary multiples; "
                        f"default {DEFAULT_EVERY >> 20}M)")
    p.add_argument("--force", action="store_true", help="replace OUT when it exists")
    p.set_defaults(run=lambda args, settings, out: cmd_rewrite(args))


EXAMPLES = {
    "index": "example:\n  coder-stream index archive/*.gz      # writes archive/NAME.gz.idx\n",
    "rewrite": "example:\n  coder-stream rewrite old.gz new.gz --checkpoint-every 4M\n",
}


def cmd_index(args: argparse.Namespace) -> Status:
    worst = CLEAN
    for name in args.files:
        worst = max(worst, _index_one(name, args.force, args.spacing))
    return worst


def _index_one(name: str, force: bool, spacing: int | None = None) -> Status:
    if name == "-":
        print("index: -: an index is written beside a file (standard input has no place)",
              file=sys.stderr)
        return UNREADABLE
    sidecar = cr.index_path(name)
    try:
        file = open(name, "rb")
    except OSError as exc:
        print(f"{name}: could not be opened: {describe(exc)}", file=sys.stderr)
        return UNREADABLE
    with file:
        stale = None
        if os.path.exists(sidecar):
            try:
                cr.read_index(sidecar, file)
                print(f"{name}: {sidecar} already describes it; nothing written")
                return CLEAN
            except cr.IndexMismatch as exc:
                stale = str(exc)
            except OSError as exc:
                print(f"{name}: {sidecar} cannot be read: {describe(exc)}", file=sys.stderr)
                return OUTPUT_FAILED
        if stale is not None and not force:
            print(f"index: {sidecar}: exists but does not describe {name} ({stale}); --force "
                  "replaces it", file=sys.stderr)
            return OUTPUT_FAILED
        try:
            index = cr.build_index(file, spacing=spacing)
        except cr.StreamError as exc:
            print(f"{name}: damaged, not indexed: {str(exc).removeprefix(f'{name}: ')} "
                  "(coder-stream check tells more)")
            return DAMAGED
        except OSError as exc:
            print(f"{name}: could not be read: {describe(exc)}", file=sys.stderr)
            return UNREADABLE
    if len(index.checkpoints) < 2:
        print(f"{name}: one range (shorter than the spacing of access points, or its records "
              "cannot be placed in ranges: it is read from its first byte); nothing written")
        return CLEAN
    try:
        cr.write_index(index, sidecar)
    except OSError as exc:
        print(f"index: {sidecar}: cannot be written: {describe(exc)}", file=sys.stderr)
        return OUTPUT_FAILED
    kind = " (access points: the stream has no checkpoints)" if index.windowed else ""
    print(f"{name}: {len(index.checkpoints)} ranges{kind}, {index.records} records, "
          f"{index.text_size} bytes of text -> {sidecar}")
    return CLEAN


class _NotClean(Exception):
    pass


class _Empty(Exception):
    pass


def cmd_rewrite(args: argparse.Namespace) -> Status:
    """IN must read whole (one member, checksum right, every element a record):
    its text is copied byte for byte with checkpoints (values the parser
    repairs stay as they are); OUT and OUT.idx appear only when everything was
    written."""
    try:
        source = sys.stdin.buffer if args.input == "-" else open(args.input, "rb")
    except OSError as exc:
        print(f"rewrite: {args.input}: could not be opened: {describe(exc)}", file=sys.stderr)
        return UNREADABLE
    try:
        output = Output(args.output, force=args.force, inputs=(args.input,))
    except OutputError as exc:
        if source is not sys.stdin.buffer:
            source.close()
        print(f"rewrite: {exc}", file=sys.stderr)
        return OUTPUT_FAILED
    if output.written_to_directly:
        if source is not sys.stdin.buffer:
            source.close()
        output.discard()
        print(f"rewrite: {args.output}: the index needs the stream in a regular file",
              file=sys.stderr)
        return OUTPUT_FAILED
    try:
        with source:
            records, repaired, checkpoints = _copy(source, output, args.checkpoint_every)
        output.commit()
    except _Empty:
        output.discard()
        print(f"rewrite: {args.input}: holds no records (what encoding no documents writes); "
              "nothing to rewrite, nothing written")
        return CLEAN
    except _NotClean as exc:
        output.discard()
        print(f"rewrite: {args.input}: {exc}; nothing written (coder-stream salvage writes "
              "what can be recovered)", file=sys.stderr)
        return DAMAGED
    except OutputError as exc:
        print(f"rewrite: {exc}", file=sys.stderr)
        return OUTPUT_FAILED
    except OSError as exc:
        output.discard()
        print(f"rewrite: {args.output}: cannot be written: {describe(exc)}", file=sys.stderr)
        return OUTPUT_FAILED
    except BaseException:
        output.discard()
        raise
    sidecar = cr.index_path(args.output)
    try:
        with open(args.output, "rb") as written:
            index = cr.build_index(written, checkpoints)
        cr.write_index(index, sidecar)
    except OSError as exc:
        print(f"rewrite: {sidecar}: cannot be written: {describe(exc)} ({args.output} is "
              "written; coder-stream index writes its index)", file=sys.stderr)
        return OUTPUT_FAILED
    except cr.StreamError as exc:
        print(f"rewrite: {args.output}: not indexed: "
              f"{str(exc).removeprefix(f'{args.output}: ')}", file=sys.stderr)
        return OUTPUT_FAILED
    copied = (f" ({repaired} record(s) with a bad value copied as they stand: a reader "
              "repairs them as before)") if repaired else ""
    print(f"{args.input} -> {args.output}: {records} record(s), {len(index.checkpoints)} ranges "
          f"-> {cr.index_path(args.output)}{copied}")
    return CLEAN


class _TextCopy(io.RawIOBase):
    """The text of a stored stream as the record parser reads it, copied byte for
    byte into a new gzip member as it passes, with a checkpoint (a full flush)
    before the first separator past every `every` bytes of text. Separators are
    found by following the array's strings and nesting; the parser's count of
    each range's records, when the new stream is indexed, checks them."""

    def __init__(self, text, out, every: int):
        self._text = text
        self._out = out
        self._every = every
        self._walk = (0, False, False)
        self._position = 0
        self._separators = 0
        self._next = every
        self.checkpoints: list[tuple[int, int]] = []

    def readable(self) -> bool:
        return True

    def read(self, size: int = -1) -> bytes:
        data = self._text.read(size)
        self._copy(data)
        return data

    def seek(self, offset: int, whence: int = 0) -> int:
        """Forward only: the record parser moves past the opening bracket."""
        if whence != 0 or offset < self._position:
            raise io.UnsupportedOperation("the text is read forward only")
        while self._position < offset and self.read(offset - self._position):
            pass
        return self._position

    def tell(self) -> int:
        return self._position

    def rest(self, size: int) -> bytes:
        """Text after what the parser read (copied too)."""
        return self.read(size)

    def _copy(self, data: bytes) -> None:
        while data:
            want = max(0, self._next - self._position)
            count, first, *walk = _separators(data, *self._walk, want)
            if first < 0:
                self._walk = tuple(walk)
                self._separators += count
                self._out.write(data)
                self._position += len(data)
                return
            head = data[:first]
            before, _, *walk_then = _separators(head, *self._walk, -1)
            self._out.write(head)
            self._out.flush(zlib.Z_FULL_FLUSH)
            self._separators += before
            self._position += len(head)
            self._walk = tuple(walk_then)
            self.checkpoints.append((self._separators + 1, self._position))
            self._next = self._position + self._every
            data = data[first:]


def _copy(source, output: Output, every: int) -> tuple[int, int, list[tuple[int, int]]]:
    """Copies the text of `source` into `output` as it is (values the parser
    repairs are copied as they stand: a reader repairs them as before), with
    checkpoints: (records, repaired records, checkpoints)."""
    reader = Coder(Record)
    text = gzip.GzipFile(fileobj=source, mode="rb")
    out = gzip.GzipFile(mode="wb", fileobj=output.stream)
    output.on_discard(out.close)
    copy = _TextCopy(text, out, every)
    count = 0
    repaired: set[int] = set()
    try:
        for record in reader.io_to_record(copy):
            if not isinstance(record, dict):
                raise _NotClean(f"element {count + 1} is not a record")
            count += 1
            for entry in reader.error_log:
                repaired.add(entry["no"])
            reader.error_log.clear()
        if copy.rest(1 << 16):
            raise _NotClean("it holds more than one gzip member, or data after the array")
    except (EOFError, zlib.error, gzip.BadGzipFile, UnicodeDecodeError, ValueError) as exc:
        raise _NotClean(f"it is damaged ({type(exc).__name__}: {exc})") from None
    if not count:
        raise _Empty()
    out.close()
    return count, len(repaired), copy.checkpoints


# -- reading a damaged stream range by range -------------------------------------------


def matching_index(name: str, file) -> "cr.Index | None":
    """The sidecar index of the stream `name` when there is one that describes
    `file` (see Index.verify: its gzip header, and its size and trailer or else
    one of its ranges); None otherwise. A stream whose compressed data was
    damaged in the middle, whose trailer is damaged or that is cut after some of
    its ranges still matches its index."""
    if name == "-":
        return None
    try:
        return cr.read_index(cr.index_path(name), file)
    except (OSError, cr.StreamError):
        return None


def read_ranges(file, index: "cr.Index"):
    """For each range of the stream: (k, records, entries, failure). A range whose
    compressed data inflates to exactly the text its CRC32 and size in the index
    describe gives its records (and their error-log entries, numbered from the
    stream's start); any other gives no record and says why. Nothing of a range
    is read before it is proven (its CRC32, size and record count: RangeText), so
    no record of a damaged range is ever given out, and the damage costs only its
    range, wherever else the stream is damaged (its trailer, a cut after it)."""
    size = file_size(file)
    cut_seen = False
    for k in range(len(index.checkpoints)):
        first, stop = index.range_records(k)
        reader = Coder(Record)
        text = cr.RangeText(file, index, k, k + 1)
        try:
            records = list(itertools.islice(reader.io_to_record(text), stop - first))
        except (cr.RangeDamaged, cr.IndexMismatch) as exc:
            cut = None
            if not cut_seen and index.checkpoints[k].offset < size < index.range_end(k)[0]:
                cut_seen = True
                cut = _cut_range(file, index, k, size)
            if cut is not None:
                records, entries, _ = cut
                yield k, records, entries, f"{exc}: {cr.CUT_NOTE}"
            else:
                yield k, [], [], str(exc)
            continue
        except (ValueError, EOFError, zlib.error) as exc:
            yield k, [], [], (f"{cr.describe_range(index, k)}: its text cannot be read "
                              f"({type(exc).__name__}: {exc})")
            continue
        if len(records) != stop - first:
            yield k, [], [], (f"{cr.describe_range(index, k)}: it holds {len(records)} records, "
                              f"not {stop - first}")
            continue
        entries = [dict(entry, no=entry["no"] + first) for entry in reader.error_log]
        yield k, records, entries, None


def _cut_range(file, index: "cr.Index", k: int, size: int):
    """The records of range k, in which the file ends, when it is a clean cut (its
    compressed data inflates without an error up to the file's last byte): the
    documented exception, its text before the cut not proven by any checksum.
    (records, entries, text offset where its text ends) or None."""
    start = index.checkpoints[k]
    try:
        inflater, data, skip = start.inflater(read_at(file, start.offset, size - start.offset))
        text = inflater.decompress(data, skip + cr.MAX_RANGE_TEXT)[skip:]
    except (zlib.error, cr.IndexMismatch):
        return None
    if inflater.eof or inflater.unconsumed_tail:
        return None
    first, _ = index.range_records(k)
    reader = Coder(Record)
    records = []
    try:
        for record in reader.io_to_record(io.BytesIO(text)):
            records.append(record)
    except (ValueError, EOFError):
        pass
    if records and not isinstance(records[-1], dict):
        records.pop()  # a bare value the cut may have ended early
    entries = [dict(entry, no=entry["no"] + first) for entry in reader.error_log
               if entry["no"] <= len(records)]
    return records, entries, start.text_offset + len(text)


def range_findings(file, index: "cr.Index", keep) -> Findings:
    """What reading the stream range by range finds: `keep(record)` is given
    every record of the ranges that verify, in order; each range that does not
    is one damage, its records lost, and reading goes on at the next checkpoint.
    Repairs are numbered as the records are given out."""
    records = 0
    repairs: list[dict] = []
    damage: list[Damage] = []
    proven = 0
    cut_records = False
    size = file_size(file)
    note = index.verify(file, deep=False)
    for k, found, entries, failure in read_ranges(file, index):
        first, _ = index.range_records(k)
        if failure is None:
            proven += 1
        if failure is not None and found and damage:
            # The file is cut inside this range, after damage in a range
            # before it: not a clean cut, so the text before the cut (proven
            # by nothing) gives no record.
            found = []
            failure = (f"{failure.removesuffix(': ' + cr.CUT_NOTE)}; not a clean cut: the "
                       "stream shows other damage before it, "
                       "so its text before the cut is not known to be what was written")
        if failure is not None and found:  # a clean cut inside the range: records before it
            for record in found:
                keep(record)
            repairs += [dict(entry, no=records + entry["no"] - first) for entry in entries]
            records += len(found)
            cut_records = True
            checkpoint = index.checkpoints[k]
            damage.append(Damage(Kind.CUT, failure, None, size,
                                 after_record=records, record=first + len(found) + 1))
            continue
        if failure is not None and index.checkpoints[k].offset >= size:
            # a range wholly past the end of a cut file: the note of the cut
            # below says that everything after the last record given is lost
            continue
        if failure is not None:
            checkpoint = index.checkpoints[k]
            _, end_text = index.range_end(k)
            damage.append(Damage(Kind.RANGE, failure, checkpoint.text_offset, checkpoint.offset,
                                 after_record=records, lost_from=checkpoint.text_offset,
                                 resumed_at=end_text, record=first + 1))
            continue
        for record in found:
            keep(record)
        repairs += [dict(entry, no=records + entry["no"] - first) for entry in entries]
        records += len(found)
    if note is not None:
        # Outside the ranges: the trailer, or the end of the file. It costs the
        # ranges it cuts (each reported above), nothing of the others: the
        # records given are those of the ranges the index proves.
        # A cut is a cut; a damaged trailer is told as one more range-reading note
        # (its text is in no range: none of the ranges' records is lost for it).
        kind = Kind.CUT if note.startswith("the file is cut") else Kind.RANGE
        damage.append(Damage(kind, f"{note}; the records given are those of the ranges its "
                             "index proves", None, min(index.member_end, file_size(file)),
                             after_record=records))
    # The records given are proven by their ranges; those of the range the file
    # is cut in, before the cut, by nothing (the documented exception of a
    # clean cut), which alone does not prove a member.
    return Findings(records=records, unverified_records=0, repairs=repairs, damage=damage,
                    text_bytes=index.text_size, text_chars=-1,
                    compressed_bytes=index.member_end, member_end=index.member_end,
                    after_member=0, proven_ranges=proven, clean_cut=cut_records and not proven)


# Damage that damaged compressed data can show as (bytes that inflate to other
# text: structure, bad UTF-8, copies of lost text; or that do not inflate), or
# that leaves the text without its trailer's proof (a cut).
_COMPRESSED_SIGNS = (Kind.DEFLATE, Kind.CRC, Kind.LENGTH, Kind.UNKNOWN, Kind.STRUCTURE, Kind.UTF8,
                     Kind.CUT)


def index_for_damage(name: str, file, findings: Findings) -> "cr.Index | None":
    """The index to read a stream range by range with, after reading it whole
    found that its trailer does not prove its text (damaged compressed data, a
    bad checksum or length, a cut): one that describes the stream (see
    matching_index) and has checkpoints. Each range is then proven on its own
    (its CRC32 and records in the index), so the damage costs only its ranges;
    None when there is no such index, or the member's trailer proves its text
    (structure or UTF-8 trouble is then in the text as written: the whole read
    stands, and no range of it is lost)."""
    if not (findings.unverified_records or findings.has(*_COMPRESSED_SIGNS)):
        return None
    index = matching_index(name, file)
    if index is None or len(index.checkpoints) < 2:
        return None
    if member_proof_at(file, 0)[0] is cr.Proof.CHECKSUM:
        return None
    return index
