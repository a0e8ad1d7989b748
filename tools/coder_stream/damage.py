"""What reading a stored stream finds: kinds of damage, each note, a member's findings.

Each ``Kind`` carries its ``Trait``s beside it: what the scan, the reports and
the range reading need to know of a kind (whether it leaves a cut clean,
loses records, ends the text, ...) is asked of the kind, never listed again
where it is used.  ``LogEntry`` is the typed view of one entry of the coder's
error log (a bad value read as null).
"""

from __future__ import annotations

import enum
from dataclasses import asdict, dataclass, field
from typing import Any, NamedTuple

from coder_ranges.proof import Proof, member_proof


class Trait(enum.Flag):
    """What a kind of damage says."""

    NONE = 0
    # The text may not be what was written: a cut member with it is not a clean cut.
    DOUBTS_TEXT = enum.auto()
    LOSES_RECORDS = enum.auto()  # records may be lost with it
    ENDS_TEXT = enum.auto()  # the member's text ends there: its end cannot be checked
    TRAILER_MISMATCH = enum.auto()  # the text does not match the member's trailer
    COMPRESSED = enum.auto()  # the compressed data is damaged
    # What damaged compressed data can show as (bytes that inflate to other
    # text: structure, bad UTF-8, copies of lost text; or that do not
    # inflate), or what leaves the text without its trailer's proof (a cut).
    MAY_BE_COMPRESSED = enum.auto()
    AFTER_MEMBER = enum.auto()  # data after the member: its text is complete


_DOUBTS, _LOSES, _ENDS = Trait.DOUBTS_TEXT, Trait.LOSES_RECORDS, Trait.ENDS_TEXT
_TRAILER, _COMPRESSED, _MAYBE = Trait.TRAILER_MISMATCH, Trait.COMPRESSED, Trait.MAY_BE_COMPRESSED
_AFTER = Trait.AFTER_MEMBER


class Kind(enum.StrEnum):
    """A kind of damage; its value is the name reports give it, ``what`` what
    a reader of the report is told, ``traits`` what it says."""

    _what: str
    _traits: Trait

    def __new__(cls, value: str, what: str, traits: Trait) -> "Kind":
        member = str.__new__(cls, value)
        member._value_ = value
        member._what = what
        member._traits = traits
        return member

    CUT = "cut", "cut short", _LOSES | _ENDS | _MAYBE
    CRC = "crc", "bad checksum (CRC)", _DOUBTS | _TRAILER | _MAYBE
    LENGTH = "length", "bad length (ISIZE)", _DOUBTS | _TRAILER | _MAYBE
    DEFLATE = "deflate", "damaged compressed data", _DOUBTS | _LOSES | _ENDS | _COMPRESSED | _MAYBE
    UTF8 = "utf8", "bytes that are not UTF-8", _DOUBTS | _LOSES | _ENDS | _MAYBE
    STRUCTURE = "structure", "structure that is not a stored stream", _DOUBTS | _LOSES | _MAYBE
    SECOND_MEMBER = "second-member", "a second gzip member after the stream", _DOUBTS | _AFTER
    TRAILING_GARBAGE = ("trailing-garbage", "trailing garbage after the gzip member",
                        _DOUBTS | _AFTER)
    HEADER = "header", "not a gzip stream", _DOUBTS | _LOSES | _ENDS
    READ_ERROR = "read-error", "read error", _DOUBTS | _LOSES
    SURROGATE = "surrogate", "a lone surrogate (no UTF-8 spelling)", _DOUBTS | _LOSES
    # (what --strict finds that other readers reject: nothing about the text)
    NONSTANDARD = "nonstandard", "JSON that other readers reject", Trait.NONE
    GZIP_FLAGS = "gzip-flags", "a gzip header that other readers reject", Trait.NONE
    UNKNOWN = ("unknown", "text copying what damaged compressed data lost",
               _DOUBTS | _LOSES | _COMPRESSED | _MAYBE)
    RANGE = ("range", "a damaged range (its text does not match the stream's index)",
             _DOUBTS | _LOSES)

    @property
    def what(self) -> str:
        return self._what

    @property
    def traits(self) -> Trait:
        return self._traits

    def says(self, trait: Trait) -> bool:
        return bool(self._traits & trait)

    @classmethod
    def saying(cls, trait: Trait) -> tuple["Kind", ...]:
        """The kinds that say ``trait``."""
        return tuple(kind for kind in cls if kind.says(trait))


class Lost(enum.Enum):
    """What a note of structure loses when salvage tells it, where its
    offsets alone do not say."""

    ELEMENT = "element"  # the element that is not a record (the note says which)
    REST = "rest"  # everything after the record it is in: the text ends inside it


@dataclass(slots=True)
class Damage:
    kind: Kind
    message: str
    uncompressed_offset: int | None  # byte of the text where it was found
    compressed_offset: int | None  # byte of the file where it was found
    after_record: int | None = None  # records complete before it (set by the scan)
    # Where reading went on after it, when it did: text before it from
    # ``lost_from`` (None: from where it was found) up to ``resumed_at`` was skipped.
    lost_from: int | None = None
    resumed_at: int | None = None
    record: int | None = None  # the record it concerns, when it concerns one
    inside: int = 0  # further bytes that are not UTF-8 found within the skipped stretch
    reentered: tuple[int, int] | None = None  # inflating went on at (file byte, bit)
    # records read right before it and left out: it may have ended them early
    left_out: int = 0
    lost: Lost | None = field(default=None, repr=False, compare=False)

    @property
    def skipped(self) -> int | None:
        if self.resumed_at is None:
            return None
        start = self.lost_from if self.lost_from is not None else self.uncompressed_offset
        return None if start is None else max(self.resumed_at - start, 0)

    @property
    def what(self) -> str:
        return self.kind.what

    def as_dict(self) -> dict[str, Any]:
        fields = asdict(self)
        del fields["lost"]
        return {**fields, "kind": str(self.kind), "what": self.what, "skipped": self.skipped}


class LogEntry(NamedTuple):
    """One entry of the coder's error log: a bad value of a record, read as null."""

    no: int  # the element it is in (as given out: the record's number)
    message: str  # why the value is bad ("info_1")
    value: str  # the bad value's text ("info_2")
    replacement: str  # the text read in its place ("info_3")

    @classmethod
    def of(cls, entry: dict[str, Any]) -> "LogEntry":
        return cls(entry["no"], entry["info_1"], entry["info_2"], entry["info_3"])


@dataclass
class Findings:
    """What reading one gzip member found.

    ``records`` are the records given out: those of proven text (see
    ``coder_ranges.proof``), or before a clean cut; none at all of a member
    whose text is not proven.  The records read but not given out are
    ``unverified_records``."""

    records: int  # records given out (proven, or before a clean cut)
    unverified_records: int  # records read that are not proven: never given out
    repairs: list[dict[str, Any]]  # the coder's error-log entries, numbered as given out
    damage: list[Damage]
    text_bytes: int
    text_chars: int
    compressed_bytes: int
    member_end: int | None  # file offset just past the member's trailer
    after_member: int  # bytes of the file after the member
    empty_file: bool = False
    header_cut: bool = False
    records_left_out: int = 0  # (salvage) records read but not written: not verified
    records_written: int = 0  # (salvage) records written
    # What proves the records: the member's trailer checked and matched, the
    # ranges of an index that verified (read range by range), or a clean cut.
    trailer_matched: bool = False
    proven_ranges: int = 0
    clean_cut: bool = False
    # (not proven) records read before the first place where reading went on
    # past damage: what --accept-bad-checksum writes
    before_damage: int = 0

    def has(self, *kinds: Kind) -> bool:
        return any(d.kind in kinds for d in self.damage)

    def shows(self, trait: Trait) -> bool:
        """Whether some damage found is of a kind that says ``trait``."""
        return self.has(*Kind.saying(trait))

    @property
    def log_entries(self) -> list[LogEntry]:
        return [LogEntry.of(entry) for entry in self.repairs]

    @property
    def proof(self) -> Proof | None:
        """How the member's records are proven (None: an empty file, no member)."""
        if self.empty_file:
            return None
        return member_proof(trailer_matched=self.trailer_matched,
                            proven_ranges=self.proven_ranges, clean_cut=self.clean_cut)

    @property
    def proven(self) -> bool:
        """Whether the member's records may be given out."""
        proof = self.proof
        return proof is None or proof.gives_records


KINDS = {kind: kind.what for kind in Kind}  # what a reader of the report is told
