"""Which text of a stored stream may give out records: the one rule that every
reader and tool of these packages follows.

Text is *proven* when it lies in a span whose CRC32 and length were checked and
matched: the whole member (its gzip trailer), or one range of an index that
describes the stream (the range's entry). Nothing else is proven: not the text
before damage that was found later, not text that decoded as valid JSON, not a
record count that looks right.

Records are given out only from proven text. The one exception is a clean cut:
a file that simply ends (inflating ran without an error to its last byte and
nothing else is wrong) gives the records of its text before the cut, reported
as not verified by a checksum. Any other sign of damage in a member without a
proven span (structure, UTF-8 or inflate trouble, a bad trailer) leaves the
whole member unproven: none of its records are given out unless the user asks
for unverified text by name (coder-stream's --accept-bad-checksum).
"""

from __future__ import annotations

import enum
import zlib


class Proof(enum.Enum):
    """How the records given out of one gzip member are proven; the value is
    what every report says of the member."""

    CHECKSUM = "verified by its checksum"  # the member's trailer matched its text
    RANGES = "verified range by range"  # only the ranges an index proves
    CUT = "not verified: cut"  # a clean cut, the documented exception
    NONE = "not verified: nothing written"  # nothing of it is given out

    @property
    def gives_records(self) -> bool:
        return self is not Proof.NONE


CUT_NOTE = "not verified by a checksum: the file is cut"


def member_proof(*, trailer_matched: bool, proven_ranges: int = 0, clean_cut: bool = False) -> Proof:
    """The proof of a member's records: its trailer checked and matched; else the
    ranges that an index proves (any); else a clean cut; else none."""
    if trailer_matched:
        return Proof.CHECKSUM
    if proven_ranges:
        return Proof.RANGES
    if clean_cut:
        return Proof.CUT
    return Proof.NONE


# The most text one range of an index may hold: a reader holds a range's text
# (and its compressed bytes) whole while it checks it, so an index whose range
# would need more is refused (IndexMismatch) before anything is read.
MAX_RANGE_TEXT = 64 << 20
# The most compressed bytes a range of that much text can take (deflate's
# stored blocks add 5 bytes per 65 535, and the flushes a few more).
MAX_RANGE_COMPRESSED = MAX_RANGE_TEXT + (MAX_RANGE_TEXT >> 10) + 4096


def range_proven(text: bytes, size: int, crc32: int) -> bool:
    """Whether the text inflated from a range is the text its index entry
    describes: its size and CRC32 both match. Only then may its records be
    given out."""
    return len(text) == size and zlib.crc32(text) == crc32


def usable_lookahead(text: bytes) -> tuple[bytes, bytes | None]:
    """What of `text`, read after a part's last range, the record parser may
    look at: (the text before its first byte that is not UTF-8, the rest to
    carry on with). The rest is a character that the end of `text` cuts short
    (the next piece may complete it), b"" when all is given, or None when a bad
    byte ends the look-ahead there. That text is never proven and never gives
    records; it only lets the parser's window see what it sees in the whole
    stream, so it is cut, never a reason to fail."""
    try:
        text.decode()
        return text, b""
    except UnicodeDecodeError as error:
        if error.reason == "unexpected end of data" and error.end == len(text):
            return text[:error.start], text[error.start:]
        return text[:error.start], None


# What a segment repair trims from the end of a bad value's segment: the
# segment runs on to the next double quote, so text after a range can reach a
# repair of the range's last value only through these characters.
_TRIMMED = frozenset(b",]}{ ")


def lookahead_opening(text: bytes) -> tuple[bytes, bool]:
    """The start of the text after a part's last range, cut so that it cannot
    change a record of the range: (what may be shown, whether the opening is
    settled). Up to the first double quote, only characters a repair trims are
    shown (as the next range's `,{"` begins); at any other character the
    look-ahead ends there, so a damaged next range cannot reach into a repair
    of the range's last value."""
    for at, byte in enumerate(text):
        if byte == 0x22:  # '"'
            return text, True
        if byte not in _TRIMMED:
            return text[:at], True
    return text, False
