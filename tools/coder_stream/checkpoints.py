"""Reading a damaged stored stream range by range, with its sidecar index.

A stream with checkpoints (``coder-stream rewrite`` writes one, ``index`` its
index) whose trailer does not prove its text is read again range by range:
each range is proven on its own by its CRC32 and size in the index, so damage
costs only its ranges."""

from __future__ import annotations

import io
import itertools
import zlib

import coder_ranges as cr
from coder import Coder
from coder_ranges.gzip_member import file_size, member_proof_at, read_at
from coder_ranges.parts import DAMAGED_INPUT

from .damage import Damage, Findings, Kind, Trait
from .scan import Record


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
        except DAMAGED_INPUT as exc:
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
    except DAMAGED_INPUT:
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


def index_for_damage(name: str, file, findings: Findings) -> "cr.Index | None":
    """The index to read a stream range by range with, after reading it whole
    found that its trailer does not prove its text (damaged compressed data, a
    bad checksum or length, a cut): one that describes the stream (see
    matching_index) and has checkpoints. Each range is then proven on its own
    (its CRC32 and records in the index), so the damage costs only its ranges;
    None when there is no such index, or the member's trailer proves its text
    (structure or UTF-8 trouble is then in the text as written: the whole read
    stands, and no range of it is lost)."""
    if not (findings.unverified_records or findings.has(*Kind.saying(Trait.MAY_BE_COMPRESSED))):
        return None
    index = matching_index(name, file)
    if index is None or len(index.checkpoints) < 2:
        return None
    if member_proof_at(file, 0)[0] is cr.Proof.CHECKSUM:
        return None
    return index
