"""Generated damaged streams, read by every reader and tool of the stored-stream
packages: whatever any of them gives out is a record the writer wrote, in order,
once; every record of a proven span (a member whose trailer matches, an index
range whose CRC32 matches its entry) is given out; check's count is what
salvage writes; and no report calls unproven text clean.

Each test builds its streams from a fixed seed: the records (unique ids; strings,
numbers and nested objects, so that damage can plausibly decode to other valid
JSON), a stream written with small checkpoint intervals and its sidecar, then a
few damaged copies of one kind. What must come out is worked out here from the
bytes alone (zlib over each range, the record texts' own offsets), never from
the readers. A failure names the seed, the case and the reader, and says what
was given out against what was expected. With PROVEN_FIGURES set to a path,
each test appends what it tried and what failed, per reader, as JSON lines."""

import gzip
import io
import json
import os
import random
import struct
import zlib
from dataclasses import dataclass, field

import pytest
from tarvo_engine import Document

import coder_ranges as cr
from coder import Coder
from coder_ranges.parts import ends_records_early
from tool_streams import WORDS, checkpointed, flip, run

# (many of the streams have checkpoints and, on purpose, no sidecar)
pytestmark = pytest.mark.filterwarnings("ignore::coder_ranges.NoSidecar")

RECORDS = 60
EVERY = 900  # characters of text between checkpoints: about a dozen ranges
CASES = 8  # damaged streams per seed (more of some kinds: MORE_CASES)
SECOND = 10_000  # ids of the records of a second member start here
EXTRA = 20_000  # ids of the records an overridden append_content adds


# -- the records and their streams --------------------------------------------


def make_records(rng, n, base=0):
    records = []
    for i in range(n):
        record = {
            "id": base + i,
            "s": " ".join(rng.choice(WORDS) for _ in range(rng.randrange(1, 5))),
            "n": rng.randrange(-10**9, 10**12),
            "f": round(rng.uniform(-1e4, 1e4), rng.randrange(1, 7)),
            "o": {"k": rng.choice(WORDS), "v": [rng.randrange(100) for _ in range(rng.randrange(4))],
                  "deep": {"ok": rng.random() < 0.5, "none": None, "x": rng.random()}},
        }
        if rng.random() < 0.2:
            record["body"] = " ".join(rng.choice(WORDS) for _ in range(rng.randrange(10, 80)))
        records.append(record)
    return records


def dumps(record):
    return json.dumps(record, ensure_ascii=False)


def encode(records, writer_class=Coder, every=EVERY):
    writer = writer_class(Document)
    writer.checkpoint_every = every
    out = io.BytesIO()
    writer.encode([Document(**r) for r in records], out)
    blob = out.getvalue()
    assert blob[3] & 0x02 == 0  # no header CRC: the time can be set
    # The header's time set to 0, so that the same seed gives the same bytes
    # (a reader inflating on into a second member reads that time as data).
    return blob[:4] + bytes(4) + blob[8:], list(getattr(writer, "checkpoints", ()))


def record_starts(texts):
    """Text byte offset of each record text ('[' or ',' before it)."""
    starts, at = [], 1
    for text in texts:
        starts.append(at)
        at += len(text.encode()) + 1
    return starts


class SkippingCoder(Coder):
    """A writer whose append_content writes nothing for some documents: the
    writer's checkpoints then count records that are not in the stream."""

    skip = frozenset()

    def append_content(self, doc, file_obj):
        if doc.get_display_data(show_hidden=True)["id"] in self.skip:
            return 0
        return super().append_content(doc, file_obj)


class DoublingCoder(Coder):
    """A writer whose append_content writes a second record after some
    documents (one of its own, with an id of its own)."""

    double = frozenset()

    def append_content(self, doc, file_obj):
        size = super().append_content(doc, file_obj)
        record = doc.get_display_data(show_hidden=True)
        if record["id"] in self.double:
            size += super().append_content(Document(**extra_record(record)), file_obj)
        return size


def extra_record(record):
    return {"id": EXTRA + record["id"], "twin": record["s"], "o": {"k": record["n"]}}


# -- a damaged case and what it proves ----------------------------------------


@dataclass
class Case:
    what: str
    blob: bytes
    truth: list  # the records in the stream's text as written, members one after another
    first_member: set  # ids of the records of the first member
    whole: bool  # the first member's text is what was written and its trailer matches
    sidecar: bytes | None = None
    honest: bool = True  # the sidecar is the one build_index gave for the undamaged stream
    ranges: list = field(default_factory=list)  # per range of the stream's own index: (ids, verified)
    clean_cut: set = field(default_factory=set)  # ids whose text arrived before a clean cut
    exempt: set = field(default_factory=set)  # ids that damaged text may cost (text edits)
    exempt_parts: set = field(default_factory=set)  # ... for the readers by parts
    second_member: set = field(default_factory=set)  # ids of a whole second member
    cut: bool = False  # the first member is cut short
    lying_index: str = ""  # what build_index got wrong (record numbers taken on trust)

    def proven_ranges(self):
        if self.sidecar is None or not self.honest:
            return set()
        return {i for ids, verified in self.ranges if verified for i in ids}

    def allowed(self):
        """Records that may be given out at all: of proven text (the whole first
        member when its trailer matches, else the ranges that verify), the text
        before a clean cut, and a whole second member."""
        if self.whole:
            return self.first_member | self.second_member
        proven = {i for ids, verified in self.ranges if verified for i in ids}
        return self.clean_cut | proven | self.second_member

    def tool_required(self):
        """Records salvage must write: the whole member when its trailer proves
        it, else the text before a clean cut and the ranges the index proves."""
        if self.whole:
            return self.first_member - self.exempt
        return (self.clean_cut | self.proven_ranges()) - self.exempt

    def parts_required(self):
        if self.sidecar is None:
            return (self.first_member if self.whole else set()) - self.exempt_parts
        return self.proven_ranges() - self.exempt_parts


def range_ids(index, texts, ids):
    """The ids of the records of each range of `index`, by where their texts lie."""
    offsets = [c.text_offset for c in index.checkpoints] + [index.text_size]
    starts = record_starts(texts)
    return [[i for i, at in zip(ids, starts) if offsets[k] <= at - 1 < offsets[k + 1]]
            for k in range(len(index.checkpoints))]


def verified_ranges(blob, index):
    """Whether each range's bytes in `blob` inflate to the text its entry describes
    (an access point's range: inflated from it with its window, the text before
    the range left out)."""
    result = []
    for k, entry in enumerate(index.checkpoints):
        end, end_text = index.range_end(k)
        data = blob[entry.offset:end]
        try:
            if entry.windowed:
                text = entry.range_text(data, end_text - entry.text_offset)
            else:
                text = zlib.decompressobj(-zlib.MAX_WBITS).decompress(data)
        except zlib.error:
            result.append(False)
            continue
        result.append(len(data) == end - entry.offset and len(text) == end_text - entry.text_offset
                      and zlib.crc32(text) == entry.crc32)
    return result


def member_is_whole(blob, text):
    """The first gzip member of `blob` inflates to `text` and its trailer matches."""
    inflater = zlib.decompressobj(31)
    try:
        got = inflater.decompress(blob)
    except zlib.error:
        return False
    return inflater.eof and got == text


def inflatable(blob):
    """The text the bytes of a cut member inflate to, and whether they inflate
    without an error to their last byte (a clean cut)."""
    inflater = zlib.decompressobj(31)
    try:
        return inflater.decompress(blob), True
    except zlib.error:
        return b"", False


class Stream:
    """The undamaged stream of a seed: records, bytes, checkpoints, sidecar."""

    def __init__(self, seed, writer=Coder, records=None, every=EVERY):
        rng = random.Random(seed)
        self.records = records or make_records(rng, RECORDS)
        self.blob, self.checkpoints = encode(self.records, writer, every)

    def indexed(self, truth, spacing=None):
        self.truth = truth
        self.texts = [dumps(r) for r in truth]
        self.text = ("[" + ",".join(self.texts) + "]").encode()
        assert gzip.decompress(self.blob) == self.text
        self.index = cr.build_index(io.BytesIO(self.blob), self.checkpoints, spacing=spacing)
        ends = [c.text_offset for c in self.index.checkpoints[1:]] + [len(self.text)]
        for c, end in zip(self.index.checkpoints, ends):  # the index's texts are the stream's
            assert zlib.crc32(self.text[c.text_offset:end]) == c.crc32, f"build_index: {c}"
        self.ids = [r["id"] for r in truth]
        self.range_ids = range_ids(self.index, self.texts, self.ids)
        return self

    def case(self, what, blob, sidecar=True, **extra):
        index = self.index
        return Case(what, blob, self.truth, set(self.ids), member_is_whole(blob, self.text),
                    sidecar=index.to_bytes() if sidecar else None,
                    ranges=list(zip(self.range_ids, verified_ranges(blob, index))), **extra)


_STREAMS = {}


def stream(seed):
    if seed not in _STREAMS:
        s = Stream(seed)
        s.indexed(s.records)
        assert true_numbers(s) == [c.record for c in s.index.checkpoints], "build_index"
        _STREAMS[seed] = s
    return _STREAMS[seed]


# Streams written without checkpoints, indexed by access points: long enough for
# several deflate blocks (a block ends every few tens of KiB of text).
WINDOWED_RECORDS = 2500
SPACING = 16 * 1024


def windowed_stream(seed):
    key = ("windowed", seed)
    if key not in _STREAMS:
        rng = random.Random(seed)
        s = Stream(seed, records=make_records(rng, WINDOWED_RECORDS), every=None)
        s.indexed(s.records, spacing=SPACING)
        assert s.index.windowed and len(s.index.checkpoints) >= 3, "build_index: access points"
        assert true_numbers(s) == [c.record for c in s.index.checkpoints], "build_index"
        _STREAMS[key] = s
    return _STREAMS[key]


def true_numbers(s):
    """The records before each checkpoint of the stream's index, by the record texts."""
    starts = record_starts(s.texts)
    return [sum(1 for at in starts if at - 1 < c.text_offset) for c in s.index.checkpoints]


# -- the kinds of damage: each gives the case `number` of a seed -------------


def flipped(s, rng):
    at = rng.randrange(10, len(s.blob) - 8)
    bit = rng.randrange(8)
    return f"bit {bit} of file byte {at} flipped", flip(s.blob, at, 1 << bit)


def kind_flip(seed, number, rng):
    s = stream(seed)
    return s.case(*flipped(s, rng), sidecar=False)


def kind_flip_index(seed, number, rng):
    s = stream(seed)
    return s.case(*flipped(s, rng))


def several_flips(s, rng):
    blob, what = s.blob, []
    for _ in range(rng.randrange(2, 4)):
        at, bit = rng.randrange(10, len(s.blob) - 8), rng.randrange(8)
        blob = flip(blob, at, 1 << bit)
        what.append(f"bit {bit} of file byte {at}")
    return s.case(" and ".join(what) + " flipped", blob)


def kind_flips_index(seed, number, rng):
    return several_flips(stream(seed), rng)


def kind_windowed_flip(seed, number, rng):
    s = windowed_stream(seed)
    return s.case(*flipped(s, rng))


def kind_windowed_flips(seed, number, rng):
    return several_flips(windowed_stream(seed), rng)


def kind_windowed_cut(seed, number, rng):
    return cut_case(windowed_stream(seed), rng, True)


def kind_trailer_index(seed, number, rng):
    s = stream(seed)
    at = len(s.blob) - 8 + rng.randrange(8)
    bit = rng.randrange(8)
    return s.case(f"bit {bit} of trailer byte {at} flipped", flip(s.blob, at, 1 << bit))


def cut_case(s, rng, sidecar):
    k = rng.randrange(11, len(s.blob))
    blob = s.blob[:k]
    text, clean = inflatable(blob)
    ends = [at + len(t.encode()) for at, t in zip(record_starts(s.texts), s.texts)]
    arrived = {i for i, end in zip(s.ids, ends) if end <= len(text)} if clean else set()
    return s.case(f"cut after file byte {k}", blob, sidecar=sidecar, clean_cut=arrived, cut=True)


def kind_cut(seed, number, rng):
    return cut_case(stream(seed), rng, False)


def kind_cut_index(seed, number, rng):
    return cut_case(stream(seed), rng, True)


EDITS = [("}", ""), ("{", ""), (",", ""), ('"', ""), (":", ""), (" ", ""), (" ", "{"), (" ", "}"),
         (",", "{"), ("}", "{"), ('"', "{"), (",", "}"), ("", "{"), ("", "}"), ("", ","),
         ("", '"'), ("", "["), ("]", "")]


def text_edit_case(seed, number, rng, with_sidecar):
    s = stream(seed)
    while True:
        texts = list(s.texts)
        k = rng.randrange(1, len(texts) - 1)
        old, new = rng.choice(EDITS)
        text = texts[k]
        places = [i for i in range(len(text)) if text.startswith(old, i)] if old else \
            list(range(len(text)))
        if not places:
            continue
        at = rng.choice(places)
        texts[k] = text[:at] + new + text[at + len(old):]
        whole = "[" + ",".join(texts) + "]"
        try:
            json.loads(whole)
            continue  # still valid JSON: no reader can tell
        except ValueError:
            break
    blob, checkpoints = checkpointed(texts, EVERY)
    near = {s.ids[k - 1], s.ids[k], s.ids[k + 1]}
    what = f"record {k}: {old!r} -> {new!r} at character {at} of its text"
    index = None
    if with_sidecar:
        try:
            index = cr.build_index(io.BytesIO(blob), checkpoints)
        except cr.StreamError:
            what += " (build_index refused the stream)"
    case = Case(what, blob, s.truth, set(s.ids), member_is_whole(blob, whole.encode()),
                exempt=near, exempt_parts=set(s.ids))
    if index is not None:
        ids = range_ids(index, texts, s.ids)
        case.sidecar = index.to_bytes()
        case.ranges = list(zip(ids, verified_ranges(blob, index)))
        case.exempt_parts = set().union(*(set(r) for r in ids if near & set(r)))
    return case


def kind_text_edit(seed, number, rng):
    return text_edit_case(seed, number, rng, False)


def kind_text_edit_index(seed, number, rng):
    return text_edit_case(seed, number, rng, True)


def second_member(seed):
    records = make_records(random.Random(seed + 1000), 25, base=SECOND)
    return records, encode(records, every=None)[0]


def member_case(seed, number, rng, damage):
    s = stream(seed)
    records, blob = second_member(seed)
    # A time of its own in the second member's header: a reader that inflates on
    # past a cut reads these bytes as compressed data.
    blob = blob[:4] + struct.pack("<I", rng.getrandbits(32)) + blob[8:]
    if damage == "clean":
        first, what = s.blob, "a whole member"
    elif damage == "cut":
        k = rng.randrange(11, len(s.blob) - 1)
        first, what = s.blob[:k], f"the first member cut after file byte {k}"
    else:
        what, first = flipped(s, rng)
    return Case(f"{what}, then a second member", first + blob, s.truth + records, set(s.ids),
                member_is_whole(first, s.text), second_member={r["id"] for r in records},
                cut=damage == "cut")


def kind_member_clean(seed, number, rng):
    return member_case(seed, number, rng, "clean")


def kind_member_cut(seed, number, rng):
    return member_case(seed, number, rng, "cut")


def kind_member_flip(seed, number, rng):
    return member_case(seed, number, rng, "flip")


def crafted(s, rng, mutate):
    """The stream (undamaged, or every other case with a flipped byte, so that
    the tools read it by its ranges) with a sidecar that `mutate` changed; its
    CRC recomputed, so it passes its own check."""
    index = s.index
    entries = [[c.offset, c.text_offset, c.record, c.crc32] for c in index.checkpoints]
    header = {"records": index.records}
    what = mutate(rng, entries, header)
    sidecar = sidecar_bytes(header["records"], index.text_size, index.member_end,
                            index.member_crc32, entries)
    blob = s.blob
    if rng.random() < 0.5:
        flip_what, blob = flipped(s, rng)
        what += f"; {flip_what}"
    case = s.case(what, blob)
    case.sidecar, case.honest = sidecar, False
    return case


def sidecar_bytes(records, text_size, member_end, member_crc, entries):
    """A sidecar of these fields, whatever they say, with its own CRC32 right
    (the layout the README gives)."""
    header = struct.Struct("<8sHHIQQQII")
    body = b"".join(struct.pack("<QQQI", *entry) for entry in entries)
    fields = (b"CODERIDX", 1, 0, len(entries), records, text_size, member_end, member_crc)
    crc = zlib.crc32(body, zlib.crc32(header.pack(*fields, 0)))
    return header.pack(*fields, crc) + body


def wrong_records(rng, entries, header):
    k = rng.randrange(1, len(entries))
    delta = rng.choice([-3, -2, -1, 1, 2, 3])
    entries[k][2] = max(0, entries[k][2] + delta)
    return f"range {k} says {entries[k][2]} records before it ({delta:+d})"


def wrong_offsets(rng, entries, header):
    k = rng.randrange(1, len(entries))
    choice = rng.randrange(4)
    if choice == 3:  # a range that would need a TiB of memory
        entries[k][rng.randrange(2)] += 1 << 40
        return f"range {k}'s offsets 1 TiB on"
    if choice == 0:
        j = rng.choice([j for j in range(1, len(entries)) if j != k])
        entries[k][0] = entries[j][0]
        return f"range {k} says the file offset of range {j}"
    if choice == 1:
        delta = rng.choice([-4, -1, 1, 4])
        entries[k][0] += delta
        return f"range {k}'s file offset {delta:+d}"
    delta = rng.choice([-2, -1, 1, 2])
    entries[k][1] += delta
    return f"range {k}'s text offset {delta:+d}"


def zero_records(rng, entries, header):
    if rng.random() < 0.5:
        header["records"] = 0
        return "the stream said to hold 0 records"
    k = rng.randrange(1, len(entries))
    entries[k][2] = entries[k - 1][2]
    return f"range {k - 1} said to hold 0 records"


def kind_sidecar_records(seed, number, rng):
    return crafted(stream(seed), rng, wrong_records)


def kind_sidecar_offsets(seed, number, rng):
    return crafted(stream(seed), rng, wrong_offsets)


def kind_sidecar_zero(seed, number, rng):
    return crafted(stream(seed), rng, zero_records)


def append_case(seed, number, rng, doubling):
    records = make_records(random.Random(seed), RECORDS)
    picked = frozenset(r["id"] for r in rng.sample(records, rng.randrange(1, 4)))
    writer = type("Writer", (DoublingCoder if doubling else SkippingCoder,),
                  {"double" if doubling else "skip": picked})
    s = Stream(seed, writer, records)
    if doubling:
        truth = [x for r in records for x in ([r, extra_record(r)] if r["id"] in picked else [r])]
        what = f"append_content writes a second record after ids {sorted(picked)}"
    else:
        truth = [r for r in records if r["id"] not in picked]
        what = f"append_content skips ids {sorted(picked)}"
    try:
        s.indexed(truth)
    except cr.StreamError as error:  # the writer's list refused: the records counted instead
        what += f" (build_index refused the writer's list: {error})"
        s.checkpoints = None
        s.indexed(truth)
    case = s.case(what, s.blob)
    # The index says what the writer counted; its record numbers are checked
    # by the truth, not trusted as honest.
    numbers = true_numbers(s)
    case.honest = numbers == [c.record for c in s.index.checkpoints] \
        and s.index.records == len(truth)
    if not case.honest:
        case.lying_index = (f"its record numbers {[c.record for c in s.index.checkpoints]} "
                            f"and count {s.index.records}; the stream's: {numbers} and "
                            f"{len(truth)}")
    return case


def kind_append_skip(seed, number, rng):
    return append_case(seed, number, rng, False)


def kind_append_double(seed, number, rng):
    return append_case(seed, number, rng, True)


KINDS = {
    "flip": kind_flip,
    "flip-index": kind_flip_index,
    "trailer-index": kind_trailer_index,
    "cut": kind_cut,
    "cut-index": kind_cut_index,
    "text-edit": kind_text_edit,
    "text-edit-index": kind_text_edit_index,
    "member-second": kind_member_clean,
    "member-cut": kind_member_cut,
    "member-flip": kind_member_flip,
    "sidecar-records": kind_sidecar_records,
    "sidecar-offsets": kind_sidecar_offsets,
    "sidecar-zero": kind_sidecar_zero,
    "append-skip": kind_append_skip,
    "append-double": kind_append_double,
    "flips-index": kind_flips_index,  # (new kinds go last: the seeds of the others stay)
    "windowed-flip": kind_windowed_flip,
    "windowed-flips": kind_windowed_flips,
    "windowed-cut": kind_windowed_cut,
}
MEMBER_KINDS = {"member-second", "member-cut", "member-flip"}
# Kinds read by the tools only, whose rare failures need more cases to show.
MORE_CASES = {"member-cut": 4, "member-flip": 2}
SEEDS = {kind: range(100 + 10 * n, 100 + 10 * n + 8) for n, kind in enumerate(KINDS)}
for kind in KINDS:
    if kind.startswith("windowed"):  # streams 40 times as long: fewer of them
        SEEDS[kind] = SEEDS[kind][:4]


# -- the properties -----------------------------------------------------------


class Failures:
    def __init__(self, kind, seed):
        self.kind, self.seed = kind, seed
        self.tried, self.failed, self.lines = {}, {}, []

    def reader(self, name, case, number):
        self.tried[name] = self.tried.get(name, 0) + 1
        return Verdict(self, name, case, number)


class Verdict:
    """What one reader did with one case: each property it breaks is noted once."""

    def __init__(self, failures, name, case, number):
        self.failures, self.name, self.case, self.number = failures, name, case, number
        self.broken = False

    def fail(self, message):
        f = self.failures
        if not self.broken:
            f.failed[self.name] = f.failed.get(self.name, 0) + 1
            self.broken = True
        f.lines.append(f"{f.kind!r} seed {f.seed} case {self.number} ({self.case.what}), "
                       f"{self.name}: {message}")

    def sound(self, given, repaired=False):
        """Every record given out is one the writer wrote, in order, once (a record
        of a text edit may come out repaired when the reader says so)."""
        by_id = {r["id"]: (n, r) for n, r in enumerate(self.case.truth)}
        last = -1
        for record in given:
            key = record.get("id") if isinstance(record, dict) else None
            if key not in by_id or (by_id[key][1] != record
                                    and not (repaired and key in self.case.exempt)):
                return self.fail(f"gave out a record the writer never wrote: {short(record)}")
            place = by_id[key][0]
            if place <= last:
                return self.fail(f"gave out record id {key} again or out of order")
            last = place

    def only_proven(self, given):
        """Nothing is given out of text that is not proven (nor before a clean cut)."""
        allowed, known = self.case.allowed(), {r["id"] for r in self.case.truth}
        extra = [r["id"] for r in given
                 if isinstance(r, dict) and r.get("id") in known and r["id"] not in allowed]
        if extra:
            self.fail(f"gave out {len(extra)} record(s) of text that is not proven: ids {span(extra)}")

    def complete(self, given, required, why):
        ids = {r.get("id") for r in given if isinstance(r, dict)}
        missing = sorted(required - ids)
        if missing:
            self.fail(f"left out {len(missing)} record(s) of {why}: ids {span(missing)}")

    def whole(self, given, said):
        """A reader that reports nothing wrong gave every record."""
        if [r.get("id") if isinstance(r, dict) else r for r in given] \
                != [r["id"] for r in self.case.truth]:
            self.fail(f"{said}, but gave {len(given)} of the {len(self.case.truth)} records")


def written(path):
    """The elements of the stream a tool wrote (whatever they are), or none."""
    if not path.exists():
        return []
    with gzip.open(path, "rb") as text:
        return list(Coder(cr.DisplayData).io_to_record(text))


def short(record):
    text = json.dumps(record, ensure_ascii=False)
    return text if len(text) < 120 else text[:117] + "..."


def span(ids):
    return ids if len(ids) <= 6 else f"{ids[:3]} ... {ids[-2:]}"


def claims(v, case, report, written_count=None):
    """What a report says of how the first member's records are proven is true."""
    proof = report.get("proof")
    if proof == "verified by its checksum" and not case.whole:
        v.fail("says 'verified by its checksum' of a member whose trailer does not match")
    elif proof == "verified range by range" and case.sidecar is None:
        v.fail("says 'verified range by range' of a stream without a sidecar")
    elif proof == "not verified: cut" and not case.cut:
        v.fail("says 'not verified: cut' of a member that is not cut")
    elif proof == "not verified: nothing written" and written_count:
        v.fail(f"says 'not verified: nothing written', and wrote {written_count} records")


def read_tools(case, failures, number, capsys, folder):
    src = folder / "in.gz"
    salvaged_path, merged_path = folder / "salvaged.gz", folder / "merged.gz"
    first = [r for r in case.truth if r["id"] in case.first_member]
    required = case.tool_required()

    def tool(name, *argv):
        """Runs a subcommand; one that fails as a program (a traceback, status 70)
        breaks its reader's properties too."""
        status, out, err = run(capsys, *argv)
        v = failures.reader(name, case, number)
        if status not in (0, 1, 2):
            v.fail(f"exit status {status}: {err.strip().splitlines()[-1:]}")
        return v, status, out, err

    v, status, out, err = tool("check", "check", "--json", src)
    check_report = json.loads(out.splitlines()[0]) if out.strip() else {"records": None}
    if status in (0, 1) and not (case.whole and not case.second_member):
        v.fail(f"status {status} ({check_report['status']}) for a stream that is not proven whole")
    claims(v, case, check_report)

    v, status, out, err = tool("salvage", "salvage", "--json", src, salvaged_path)
    reports = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
    repaired = any(r.get("repairs") for r in reports)
    salvaged = written(salvaged_path)
    v.sound(salvaged, repaired)
    v.only_proven(salvaged)
    v.complete(salvaged, required, "a proven span")
    if status == 0:
        v.whole(salvaged, "status 0")
    if reports:
        claims(v, case, reports[0], len(salvaged))
    if salvaged_path.exists():
        again, text, _ = run(capsys, "check", salvaged_path)
        if again not in (0, 1):
            v.fail(f"its output does not check clean: {text.splitlines()[0]}")

    v = failures.reader("check = salvage", case, number)
    if check_report["records"] != len(salvaged):
        v.fail(f"check counts {check_report['records']} records, salvage wrote {len(salvaged)}")

    v, status, out, err = tool("merge", "merge", "--json", src, merged_path)
    merged = written(merged_path)
    v.sound(merged, repaired)
    v.only_proven(merged)
    v.complete(merged, required | case.second_member, "a proven span")

    v, status, out, err = tool("cat", "cat", src)
    printed = [json.loads(line) for line in out.splitlines()]
    if status in (0, 1):
        if not case.whole:
            v.fail(f"status {status} after printing text that is not proven")
        if [r.get("id") if isinstance(r, dict) else r for r in printed] != [r["id"] for r in first]:
            v.fail(f"status {status}, but printed {len(printed)} of {len(first)} records")
    elif not err.strip():
        v.fail(f"status {status} with nothing on standard error")
    elif printed and not case.whole and not any(
            words in err for words in ("not proven", "not verified", "unverified")):
        v.fail(f"printed {len(printed)} records of text no checksum proves, and standard error "
               f"does not say so: {err.splitlines()[-1][:200]!r}")
    if case.whole and not case.exempt:
        v.sound(printed)


def read_parts(case, failures, number, path):
    required = case.parts_required()
    v = failures.reader("parse_range", case, number)
    given, failed = [], []
    try:
        parts = cr.plan(str(path))
    except Exception as error:  # noqa: BLE001 - any failure is reported below
        parts, failed = [], [f"plan: {type(error).__name__}: {error}"]
    repaired = False
    # parse_range, like parse_content, gives every record the parser reads in
    # proven text, the one right before a decode failure included (the edit may
    # have ended that record early: the readers of coder_ranges leave it out)
    before_failure = []
    for part in parts:
        reader = Coder(cr.DisplayData)
        of_part = []
        try:
            with part.open() as file:
                for record in reader.parse_range(file, part):
                    of_part.append(record)
        except Exception as error:  # noqa: BLE001
            failed.append(f"{part.describe()}: {type(error).__name__}: {error}")
            if of_part and ends_records_early(error):
                before_failure.append(of_part.pop())
        given += of_part
        repaired = repaired or bool(reader.error_log)
    v.sound(given, repaired)
    v.only_proven(given + before_failure)
    v.complete(given, required, f"a proven range (failures: {failed[:2]})")
    if not failed and not case.exempt:
        v.whole(given, "no part failed")

    dask = pytest.importorskip("dask")
    with dask.config.set(scheduler="sync"):
        v = failures.reader("read_bag log", case, number)
        try:
            bag, entries = cr.read_bag(str(path), display=True, on_damage="log",
                                       with_error_log=True, ranges_per_part=2)
            given, log = dask.compute(bag, entries)
        except Exception as error:  # noqa: BLE001
            v.fail(f"on_damage='log' raised {type(error).__name__}: {error}")
            given, log = [], [{"error": f"{type(error).__name__}: {error}"}]
        v.sound(given, any("info_1" in e for e in log))
        v.only_proven(given)
        errors = [e for e in log if "error" in e]
        v.complete(given, required, f"a proven range (log: {[e['error'] for e in errors][:2]})")
        if not log and not case.exempt:
            v.whole(given, "nothing logged")
        if errors and all("records" in e for e in errors) and not case.exempt:
            said_lost(v, case, given, errors)

        v = failures.reader("read_bag raise", case, number)
        try:
            given = cr.read_bag(str(path), display=True).compute()
        except Exception as error:  # noqa: BLE001
            given = None
            if str(path) not in str(error):
                v.fail(f"its error does not name the file: {type(error).__name__}: {error}")
            if required and required >= case.first_member:
                v.fail(f"raised {type(error).__name__} for a stream whose records are all proven: "
                       f"{error}")
        if given is not None:
            v.sound(given, bool(case.exempt))
            v.only_proven(given)
            if not case.exempt:
                v.whole(given, "raised nothing")


def said_lost(v, case, given, errors):
    """Every record left out is among the record numbers the log says were lost."""
    lost = set()
    for entry in errors:
        first, stop = entry["records"]
        lost.update(range(first, len(case.truth) if stop is None else stop))
    ids = {r.get("id") for r in given if isinstance(r, dict)}
    unsaid = [n for n, r in enumerate(case.truth) if r["id"] not in ids and n not in lost]
    if unsaid:
        v.fail(f"left out record(s) {span(unsaid)} that no log entry names as lost "
               f"(entries: {[e['records'] for e in errors][:4]})")


def read_by_number(case, failures, number, path, rng):
    if case.sidecar is None or case.exempt:
        return
    n = len(case.truth)
    for start, stop in [(0, None), *sorted((sorted(rng.sample(range(n + 1), 2)) for _ in range(2)))]:
        v = failures.reader("read_records", case, number)
        expected = case.truth[start:stop]
        covered = {r["id"] for r in expected}
        proven = case.honest and covered <= case.proven_ranges()
        given = []
        try:
            with open(path, "rb") as file:
                for record in cr.read_records(Coder(cr.DisplayData), file, start, stop):
                    given.append(record)
        except (cr.StreamError, ValueError) as error:
            if str(path) not in str(error):
                v.fail(f"its error does not name the file: {type(error).__name__}: {error}")
            if proven:
                v.fail(f"records {start} to {stop} lie in proven ranges, but it raised "
                       f"{type(error).__name__}: {error}")
            elif given != expected[:len(given)]:
                v.fail(f"records {start} to {stop}: gave ids {span([r['id'] for r in given])} "
                       f"before raising, expected ids {span([r['id'] for r in expected])}")
            continue
        except Exception as error:  # noqa: BLE001
            v.fail(f"records {start} to {stop}: raised {type(error).__name__}: {error}")
            continue
        v.only_proven(given)
        if given != expected:
            v.fail(f"records {start} to {stop}: gave ids {span([r.get('id') for r in given])}, "
                   f"expected ids {span([r['id'] for r in expected])}")


def damaged_case(kind, seed, number):
    """Case `number` of a seed, and the generator that goes on to pick what to
    read of it (a failure is reproduced from these three)."""
    rng = random.Random(f"{kind} {seed} {number}")
    return KINDS[kind](seed, number, rng), rng


def read_everything(kind, seed, tmp_path, capsys):
    failures = Failures(kind, seed)
    for number in range(CASES * MORE_CASES.get(kind, 1)):
        case, rng = damaged_case(kind, seed, number)
        folder = tmp_path / f"case{number}"
        folder.mkdir()
        path = folder / "in.gz"
        path.write_bytes(case.blob)
        if case.sidecar is not None:
            (folder / "in.gz.idx").write_bytes(case.sidecar)
        if kind.startswith("append"):
            v = failures.reader("build_index", case, number)
            if case.lying_index:
                v.fail(f"took the writer's list on trust: {case.lying_index}")
        read_tools(case, failures, number, capsys, folder)
        if kind not in MEMBER_KINDS:
            read_parts(case, failures, number, path)
            read_by_number(case, failures, number, path, rng)
    figures = os.environ.get("PROVEN_FIGURES")
    if figures:
        with open(figures, "a") as out:
            out.write(json.dumps({"kind": kind, "seed": seed, "tried": failures.tried,
                                  "failed": failures.failed, "lines": failures.lines}) + "\n")
    return failures


@pytest.mark.parametrize("kind, seed", [(k, s) for k in KINDS for s in SEEDS[k]])
def test_every_reader_gives_out_only_proven_records(kind, seed, tmp_path, capsys):
    failures = read_everything(kind, seed, tmp_path, capsys)
    if failures.lines:
        more = len(failures.lines) - 25
        pytest.fail("\n".join(failures.lines[:25]) + (f"\n... {more} more" if more > 0 else ""),
                    pytrace=False)
