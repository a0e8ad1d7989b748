"""Finding a place to go on reading after damaged compressed data.

A deflate stream is a chain of blocks that start at any bit.  When inflating
fails, the blocks after the damaged one are still whole; only the 32 KiB of
text before each point, which back-references copy from, is partly unknown.
``find_block`` looks for the start of such a block: a position where a
block header with a complete code-length code stands (dynamic Huffman blocks,
what the encoder writes for text) or a stored block whose length fields agree,
from which zlib inflates on, without error and to text, past the place where
inflating failed.  zlib starts only at a byte, so the compressed data is
shifted by the block's bit offset (``Shifter``), and it starts with a history
of NUL bytes: a NUL in the text after re-entry is a character that copies text
lost with the damage (JSON text has no NUL of its own).
"""

from __future__ import annotations

import zlib

UNKNOWN_HISTORY = b"\0" * 32768
BACK = 8 << 10  # compressed bytes before the failure searched (blocks after the damage)
AHEAD = 64 << 10  # compressed bytes after it searched
CHECK_PAST = 1024  # compressed bytes past the failure a candidate must inflate
CHECK_GARBAGE = 8192  # ... past the start of garbage text (no failure to pass)
RECENT = 512 << 10  # compressed bytes kept for a search back
ORDER = (16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15)


def shift(data: bytes, k: int) -> bytes:
    """``data`` from its bit k on (deflate bit order), as whole bytes."""
    if not k:
        return data
    return (int.from_bytes(data, "little") >> k).to_bytes(len(data), "little")


class Shifter:
    """Shifts a stream of compressed data by k bits, a piece at a time."""

    def __init__(self, k: int) -> None:
        self.k = k
        self._last = b""

    def feed(self, data: bytes) -> bytes:
        if not self.k:
            return data
        buf = self._last + data
        if len(buf) < 2:
            self._last = buf
            return b""
        self._last = buf[-1:]
        return shift(buf, self.k)[:-1]

    def end(self) -> bytes:
        last, self._last = self._last, b""
        return bytes([last[0] >> self.k]) if last and self.k else last


def _header_ok(data: bytes, bit: int) -> bool:
    byte, k = bit >> 3, bit & 7
    v = int.from_bytes(data[byte:byte + 16], "little") >> k
    btype = (v >> 1) & 3
    if btype == 2:
        if (v >> 3) & 31 > 29 or (v >> 8) & 31 > 29:
            return False
        hclen = ((v >> 13) & 15) + 4
        lengths = v >> 17
        kraft = 0
        for _ in range(hclen):
            n = lengths & 7
            lengths >>= 3
            if n:
                kraft += 128 >> n
        return kraft == 128
    if btype == 0:
        start = (bit + 3 + 7) >> 3
        head = data[start:start + 4]
        if len(head) < 4:
            return False
        return (head[0] | head[1] << 8) ^ (head[2] | head[3] << 8) == 0xFFFF \
            and head[0] | head[1] << 8 > 0
    return False


def _inflates(data: bytes, bit: int, upto: int, final: bool, check: int) -> bool:
    """Whether zlib inflates data from ``bit`` up to byte ``upto`` (or the end
    of the stream) without error, into text."""
    byte, k = bit >> 3, bit & 7
    upto = max(upto, byte + check)
    for limit in (byte + 2048, upto):
        chunk = shift(data[byte:min(limit, len(data))], k)
        inflater = zlib.decompressobj(-15, zdict=UNKNOWN_HISTORY)
        try:
            out = inflater.decompress(chunk)
        except zlib.error:
            return False
        if limit >= upto or inflater.eof:
            break
    if not inflater.eof and not final and limit < upto:
        return False
    known = out.replace(b"\0", b"")
    if len(out) < 64 and not inflater.eof:
        return False
    if len(known) < len(out) // 4:
        return False
    bad = known.decode("utf-8", "replace").count("\ufffd")
    return bad <= len(known) // 200 + 2


def next_header(data: bytes, bit: int) -> int | None:
    """The first bit of ``data`` from ``bit`` on, in a byte before the last
    four, where a block header stands (``_header_ok``); None when none does.
    (``_coder_tools.find_block_header`` is its native twin, which the search
    uses.)"""
    from_bytes = int.from_bytes
    stop = max(len(data) - 4, 0)
    byte, first = bit >> 3, bit & 7
    while byte < stop:
        v0 = from_bytes(data[byte:byte + 16], "little")
        for k in range(first, 8):
            v = v0 >> k
            btype = (v >> 1) & 3
            if btype == 2:
                if (v >> 3) & 31 > 29 or (v >> 8) & 31 > 29:
                    continue
            elif btype != 0:
                continue
            if _header_ok(data, byte * 8 + k):
                return byte * 8 + k
        first = 0
        byte += 1
    return None


try:
    from _coder_tools import find_block_header as _find_block_header
except ImportError:  # (without the natives the search runs in Python)
    _find_block_header = next_header


def find_block(data: bytes, start: int, failed_at: int, final: bool,
               check: int = CHECK_PAST) -> int | None:
    """The first bit of ``data`` from byte ``start`` on where a block starts
    from which zlib inflates past byte ``failed_at`` (all bytes to the end of
    ``data`` when they do not reach that far: ``final``)."""
    upto = failed_at + check
    final = final or upto >= len(data)
    bit = _find_block_header(data, start * 8)
    while bit is not None:
        if _inflates(data, bit, upto, final, check):
            return bit
        bit = _find_block_header(data, bit + 1)
    return None
