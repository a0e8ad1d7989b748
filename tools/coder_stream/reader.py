"""An inflating reader of a stored stream's gzip member, for the record parser.

``Coder.io_to_record`` reads a binary file object with ``seek(1)`` and then
``read(4096)`` calls.  ``MemberReader`` is such a file object over the raw
bytes of a stored stream.  It inflates the gzip member itself with ``zlib``
instead of going through ``gzip.GzipFile``, which lets it

- hand over every byte of text that the compressed data received so far
  inflates to, also at a cut (``GzipFile.read`` drops its last piece there);
- keep the start of a character split by a cut out of the text, so that it
  never takes the block reader's whole piece with it;
- check the text as strict UTF-8 itself and stop right before a bad byte;
- check the trailer's CRC-32 and length, and look at what follows the member;
- know the compressed and uncompressed offset of each kind of damage.

Damage is noted in ``damage`` as it is found.  The first failure that ends the
text (a cut, damaged compressed data, a byte that is not UTF-8, a failing
read, a bad checksum or length) is kept in ``failure`` and raised, the same
object every time, once all text before it has been read: the record parser
holds such a failure until it needs more text.  Data after the member is noted
but not raised: the text of the member is complete.
"""

from __future__ import annotations

import bisect
import codecs
import collections
import gzip
import re
import struct
import zlib
from operator import itemgetter
from typing import Any, BinaryIO, Callable, NamedTuple

from coder_ranges.gzip_member import (GZIP_MAGIC, RESERVED_FLAGS, NotGzip, UnknownMethod,
                                       header_end)
from coder_ranges.reading import ForwardReader

from . import bad_text
from . import reenter
from .damage import Damage, Kind

RAW_BLOCK = 16384  # compressed bytes per read of the raw file
OUT_BLOCK = 65536  # most text inflated per step
# Text inflated ahead of what has been handed out, so that the piece holding
# a record's last byte is known to come within this of the member's end.
MARGIN = 1024
HELD_PIECE = 4096
HISTORY = 1 << 20  # text handed out that is kept, to read on past damage from its start
WHITESPACE = frozenset(b" \t\n\r")
_TEXT_END = itemgetter(0)

# A \\u escape of a surrogate code point (high: d800-dbff, low: dc00-dfff).
SURROGATE_ESCAPE = re.compile(rb"\\u[dD]([89abAB]|[c-fC-F])[0-9a-fA-F]{2}")


class TextEnds(NamedTuple):
    """The ends of the text inflated so far, as the scan checks the array's
    brackets against them: its length, its first byte, and the last two
    bytes that are not whitespace, as (text offset, byte)."""

    length: int
    first_byte: bytes | None
    last_nonspace: tuple[int, int] | None
    prev_nonspace: tuple[int, int] | None


class Member(NamedTuple):
    """What reading a gzip member to its end found (``MemberReader.read_to_end``)."""

    text_bytes: int  # text inflated
    text_chars: int  # characters of the valid text
    compressed_bytes: int  # bytes taken from the file
    member_end: int | None  # file offset just past the trailer
    after_member: int  # bytes of the file after the member
    empty_file: bool
    header_cut: bool
    # the trailer's CRC-32 and length match the text, and inflating never
    # went on past damaged compressed data: the member's text is proven
    trailer_matched: bool
    reentered: bool  # inflating went on past damaged compressed data
    text_complete: bool  # the whole text arrived, as valid UTF-8
    reserved_flags: int  # header flag bits that no gzip writer sets


class MemberReader(ForwardReader):
    """Binary file object giving the text of the first gzip member of ``raw``."""

    _piece = OUT_BLOCK

    def __init__(self, raw: BinaryIO, progress: Callable[[int], None] | None = None) -> None:
        super().__init__()
        self._raw = raw
        self._progress = progress
        self.compressed_read = 0  # bytes taken from the raw file
        self._in = b""  # compressed bytes not used yet
        self._in_at = 0  # file offset of self._in[0]
        self._state = "header"  # header, body, trailer, done
        self._inflater: Any = None
        self._crc = 0
        self.inflated = 0  # text bytes inflated so far
        self.chars = 0  # characters of the valid text
        self.deflate_done = False
        self.empty_file = False
        self._text_ok = True  # false from a byte that is not UTF-8 on
        self._partial = b""  # start of a character split by the end of a step
        self._partial_at_end = False  # the text ends inside a character
        self._buf = b""
        self._pos = 0
        self.handed = 0  # text bytes handed out (read or skipped)
        self.first_byte: bytes | None = None
        # The last two bytes of text that are not whitespace, as (offset, byte).
        self.last_nonspace: tuple[int, int] | None = None
        self.prev_nonspace: tuple[int, int] | None = None
        self._steps: collections.deque[tuple[int, int]] = collections.deque(maxlen=1024)
        self.damage: list[Damage] = []
        self._unplaced: list[Damage] = []  # noted since the scan last took them (see take_unplaced)
        # The trailer was read and both its CRC-32 and its length match the
        # text inflated: the member's text is proven.
        self.trailer_matched = False
        self.failure: BaseException | None = None
        self._failure_noted: Damage | None = None  # the note made with the failure
        self.member_end: int | None = None  # file offset just past the member's trailer
        self.after_member = 0  # bytes of the file after the member (counted by drain)
        self.reserved_flags = 0  # header flag bits that no gzip writer sets
        self.header_cut = False
        # Text after a byte that is not UTF-8, kept so that reading can go on
        # past it (see resume); and the text offset of its first byte.
        # (in pieces of at most HELD_PIECE bytes, so that going on past one
        # bad byte after another never copies all of it again)
        self._held: collections.deque[bytes] = collections.deque()
        self._held_at = 0
        self._draining = False
        # Text offsets of \\u escapes of lone surrogates, in order (the scan
        # takes them as it finds the records holding them).
        self.surrogate_escapes: collections.deque[int] = collections.deque(maxlen=4096)
        self._escape_tail = b""  # the end of the last piece, for escapes split by it
        self._last_escape = -1
        # The latest text handed out, as (text offset, piece), at least HISTORY bytes.
        self.history: collections.deque[tuple[int, bytes]] = collections.deque()
        self._history_size = 0
        # After damaged compressed data: inflating went on at a later block.
        self.reentered = False
        self.reentered_at: tuple[int, int] | None = None  # (file byte, bit)
        self._shifter: reenter.Shifter | None = None
        self._recent = b""  # the latest compressed bytes read (for a search back)
        self._recent_at = 0  # file offset of _recent[0]
        self._failed_at: int | None = None  # file offset where inflating failed
        # Called once, when what is left to hand out after a piece is all of
        # the member's text and no more than MARGIN bytes.
        self.on_near_end: Callable[[], None] | None = None

    # -- the file object interface the record parser uses (the rest is ForwardReader's)

    @property
    def handed(self) -> int:
        """Text bytes handed out (read or skipped): where the next read begins."""
        return self._position

    @handed.setter
    def handed(self, at: int) -> None:
        self._position = at

    def _read(self, size: int) -> bytes:
        want = size + MARGIN
        while len(self._buf) - self._pos < want and self.failure is None and self._step():
            pass
        buf, pos = self._buf, self._pos
        available = len(buf) - pos
        if available == 0:
            if self.failure is not None:
                raise self.failure
            return b""
        end = pos + min(size, available)
        piece = buf[pos:end]
        self._pos = end
        if self.deflate_done and len(buf) - end <= MARGIN and self.on_near_end is not None:
            near_end, self.on_near_end = self.on_near_end, None
            near_end()
        self.remember(self._position, piece)
        return piece

    def remember(self, at: int, piece: bytes) -> None:
        history = self.history
        history.append((at, piece))
        self._history_size += len(piece)
        while self._history_size - len(history[0][1]) >= HISTORY:
            self._history_size -= len(history.popleft()[1])

    def forget(self) -> None:
        self.history.clear()
        self._history_size = 0

    def history_from(self, offset: int) -> bytes | None:
        """The text handed out from ``offset`` on, when it is still kept."""
        pieces = [(at, piece) for at, piece in self.history if at + len(piece) > offset]
        if not pieces or pieces[0][0] > offset:
            return None
        text = b"".join(piece for _, piece in pieces)
        return text[offset - pieces[0][0]:]

    # -- after the parse

    @property
    def text_complete(self) -> bool:
        """The member's whole text arrived, as valid UTF-8."""
        return self.deflate_done and self._text_ok and not self._partial

    def resume(self) -> bool:
        """Goes on after a byte that is not UTF-8: the text before it has been
        handed out; the next text is what follows the bad bytes.  False when
        the failure is of another kind (reading cannot go on)."""
        if isinstance(self.failure, zlib.error) and self._pos >= len(self._buf):
            if not self._reenter():
                return False
            self.failure = None
            self.handed = self.inflated
            self.forget()
            self._escape_tail = b""
            return True
        if self._text_ok or not isinstance(self.failure, UnicodeDecodeError) \
                or self._partial_at_end or self._pos < len(self._buf):
            return False
        self.failure = None
        self._text_ok = True
        self.handed = self._held_at
        self.forget()
        self._escape_tail = b""
        at = self._held_at
        held = self._held
        while held and self._text_ok:
            piece = held.popleft()
            self._text(piece, at)
            at += len(piece)
        return True

    def skip_bad_text(self, may_hold: Callable[[bytes], bool]) -> int:
        """Goes on past bad byte after bad byte while the text between them
        cannot hold the start of a record: what ``resume`` and reading up to
        the next bad byte do, again and again, leaving the reader as they
        leave it, without raising or noting the bad bytes passed (the note of
        the one it stands at goes, as the scan drops it).

        The reader must stand at a byte that is not UTF-8 (its failure raised,
        the text before it handed out); it goes on only through the text
        inflated already.  A stretch between two bad bytes is passed when no
        '{' in it stands before a '}' followed by its end, ']', or ',' and
        '{' or its end (``bad_text.skip_bad_text``), or else when ``may_hold`` says no
        record starts in it.  It stops before a stretch that holds a "\\u"
        (a lone surrogate's escape is noted as it is read) and before the last
        one (it may go on in text not inflated yet).  It is not taken after
        re-entry: there reading keeps of a piece with a NUL byte only the text
        before the NUL when a bad byte comes first, which a walk over the
        text as a whole would not give.  Then it stands at the bad bytes before that stretch, as reading
        would, but for the text handed out last (it keeps none: ``resume``
        forgets it).  Returns the number of bad bytes passed."""
        failure, noted = self.failure, self._failure_noted
        if self.reentered or not isinstance(failure, UnicodeDecodeError) or self._text_ok \
                or self._partial \
                or self._partial_at_end or self._pos < len(self._buf) or self._draining \
                or not self._held or not self.damage or self.damage[-1] is not noted \
                or noted.uncompressed_offset != self.handed \
                or (self.deflate_done and self.on_near_end is not None):
            return 0
        pieces = list(self._held)
        data = b"".join(pieces)
        walk = bad_text.skip_bad_text(data, 0, False)
        count, chars, last, prev = walk.passed, walk.chars, walk.last, walk.prev
        while walk.stop_end >= 0 and not may_hold(data[walk.at:walk.stop_end]):
            walk = bad_text.skip_bad_text(data, walk.at, True)
            count += walk.passed
            chars += walk.chars
            if walk.last >= 0:
                last, prev = walk.last, walk.prev if walk.prev >= 0 else last
        at, bad, reason = walk.at, walk.bad, walk.reason
        if not count:
            return 0
        base = self._held_at
        self.damage.pop()
        self.chars += chars
        if last >= 0:
            self.prev_nonspace = (base + prev, data[prev]) if prev >= 0 else self.last_nonspace
            self.last_nonspace = (base + last, data[last])
        # What is held: the rest of the piece the bad bytes end in, then the
        # pieces after it (as reading past each bad byte holds them).
        held: collections.deque[bytes] = collections.deque()
        end = 0
        for i, piece in enumerate(pieces):
            start, end = end, end + len(piece)
            if end > at:
                held.append(piece[at - start:] if at > start else piece)
                held.extend(pieces[i + 1:])
                break
        self._held = held
        self._held_at = base + at
        self.handed = base + bad
        self._buf, self._pos = b"", 0
        self.forget()
        self._escape_tail = b""
        why = "invalid start byte" if reason == 1 else "invalid continuation byte"
        self.failure = None
        self._note(Kind.UTF8, f"byte 0x{data[bad]:02x} is not UTF-8 ({why})",
                   UnicodeDecodeError("utf-8", data, bad, at, why), base + bad,
                   self.compressed_at(base + bad))
        return count

    def drain(self) -> None:
        """Reads the rest of the member (checking it as it goes) and counts the
        bytes of the file after it."""
        self._draining = True
        while self._pos < len(self._buf) or self._step():
            self.handed += len(self._buf) - self._pos
            self._buf, self._pos = b"", 0
        if self.member_end is not None:
            count = len(self._in)
            self._in = b""
            while True:
                try:
                    data = self._raw.read(1 << 20)
                except OSError:
                    break
                if not data:
                    break
                count += len(data)
                self._took(len(data))
            self.after_member = count

    def take_unplaced(self) -> list[Damage]:
        """The damage noted since the last call (so that placing each note
        after the records read before it costs once per note, however many
        there are)."""
        taken, self._unplaced = self._unplaced, []
        return taken

    # -- what the scan asks of the reader

    @property
    def latest_note(self) -> Damage | None:
        """The damage noted last."""
        return self.damage[-1] if self.damage else None

    def drop_note(self, note: Damage) -> None:
        """Drops a note of damage: the scan counts it with another (a bad
        byte within a stretch it skipped)."""
        for i in range(len(self.damage) - 1, -1, -1):
            if self.damage[i] is note:
                del self.damage[i]
                return

    def take_damage(self) -> list[Damage]:
        """The damage noted, in the order found (the scan's from then on)."""
        return list(self.damage)

    @property
    def text_ends(self) -> TextEnds:
        return TextEnds(self.inflated, self.first_byte, self.last_nonspace, self.prev_nonspace)

    def read_to_end(self) -> Member:
        """Reads the rest of the member (see ``drain``) and tells what was found."""
        self.drain()
        return Member(self.inflated, self.chars, self.compressed_read, self.member_end,
                      self.after_member, self.empty_file, self.header_cut,
                      self.trailer_matched and not self.reentered, self.reentered,
                      self.text_complete, self.reserved_flags)

    @property
    def has_surrogate_escape(self) -> bool:
        """Whether an escape of a lone surrogate is kept that was not taken yet."""
        return bool(self.surrogate_escapes)

    def take_surrogate_escape(self) -> int | None:
        """The text offset of the next escape of a lone surrogate not taken
        yet (in the order of the text), when one is kept."""
        return self.surrogate_escapes.popleft() if self.surrogate_escapes else None

    def kept_text(self, offset: int) -> bytes:
        """The text handed out from ``offset`` on, or all of it still kept
        when ``offset`` is no longer kept."""
        text = self.history_from(offset)
        return text if text is not None else b"".join(piece for _, piece in self.history)

    def compressed_at(self, offset: int) -> int | None:
        """The file offset up to which compressed data had been inflated when
        the text byte at ``offset`` came out; None when that is forgotten."""
        steps = self._steps  # (text end, file offset), the text ends increasing
        i = bisect.bisect_right(steps, offset, key=_TEXT_END)
        return steps[i][1] if i < len(steps) else None

    # -- inside

    def _note(self, kind: str, message: str, failure: BaseException | None,
              uncompressed: int | None, compressed: int | None) -> None:
        noted = Damage(kind, message, uncompressed, compressed)
        self.damage.append(noted)
        self._unplaced.append(noted)
        if failure is not None and self.failure is None:
            # (kept and raised again and again: not chained to the exception
            # being handled when it was made, or each bad byte would add a
            # link to a chain that every exception raised later walks)
            failure.__context__ = None
            self.failure = failure
            self._failure_noted = noted

    def _took(self, n: int) -> None:
        self.compressed_read += n
        if self._progress is not None:
            self._progress(n)

    def _more_input(self) -> bool:
        try:
            data = self._raw.read(RAW_BLOCK)
        except OSError as exc:
            self._note(Kind.READ_ERROR, str(exc), exc, self.inflated, self.compressed_read)
            self._state = "done"
            return False
        if not data:
            if self._shifter is not None:
                data, self._shifter = self._shifter.end(), None
                if data:
                    self._in += data
                    return True
            return False
        self._took(len(data))
        self._keep_recent(data)
        if self._shifter is not None:
            data = self._shifter.feed(data)
        self._in = self._in + data if self._in else data
        return True

    def _keep_recent(self, data: bytes) -> None:
        self._recent += data
        over = len(self._recent) - reenter.RECENT
        if over > reenter.BACK:
            self._recent = self._recent[over:]
            self._recent_at += over

    def reenter_from(self, offset: int | None) -> bool:
        """Text that is garbage from some point on while inflating goes on
        without error: damaged compressed data before file byte ``offset``.
        Goes on at the first block after it that inflates to text, dropping
        the text not handed out yet."""
        if offset is None or self._draining or self._state != "body":
            return False
        self._failed_at = offset
        if not self._reenter(search_back=False):
            return False
        self._buf, self._pos = b"", 0
        self._held.clear()
        self._text_ok = True
        self.failure = None
        self.handed = self.inflated
        self.forget()
        self._escape_tail = b""
        return True

    def _reenter(self, search_back: bool = True) -> bool:
        """After damaged compressed data, goes on at the first later block
        that inflates (see ``reenter``)."""
        failed_at = self._failed_at
        if failed_at is None or self._draining:
            return False
        self._failed_at = None
        start = max(failed_at - (reenter.BACK if search_back else 0), self._recent_at)
        raw_end = self._recent_at + len(self._recent)
        ahead = []
        final = False
        while raw_end < failed_at + reenter.AHEAD:
            try:
                data = self._raw.read(RAW_BLOCK)
            except OSError:
                data = b""
            if not data:
                final = True
                break
            self._took(len(data))
            ahead.append(data)
            raw_end += len(data)
        taken = b"".join(ahead)
        data = self._recent[start - self._recent_at:] + taken
        self._recent, self._recent_at = data, start
        bit = reenter.find_block(data, 0, failed_at - start, final,
                                 reenter.CHECK_PAST if search_back else reenter.CHECK_GARBAGE)
        if bit is None:
            if taken:  # (inflating goes on as it was, with what was read ahead)
                if self._shifter is not None:
                    taken = self._shifter.feed(taken)
                self._in += taken
            return False
        byte, k = bit >> 3, bit & 7
        self._shifter = reenter.Shifter(k) if k else None
        rest = data[byte:]
        self._in = self._shifter.feed(rest) if self._shifter is not None else rest
        if final and self._shifter is not None:
            self._in += self._shifter.end()
            self._shifter = None
        self._in_at = start + byte
        self._inflater = zlib.decompressobj(-zlib.MAX_WBITS, zdict=reenter.UNKNOWN_HISTORY)
        self._state = "body"
        self.reentered = True
        self.reentered_at = (start + byte, k)
        self._partial = b""
        return True

    def _need(self, n: int) -> bool:
        while len(self._in) < n:
            if self._state == "done" or not self._more_input():
                return False
        return True

    def _consume(self, n: int) -> None:
        self._in = self._in[n:]
        self._in_at += n

    def _cut(self) -> None:
        if self._state != "done":
            self._note(Kind.CUT, "the file ends before the end of the gzip member",
                       EOFError("Compressed file ended before the end-of-stream marker was reached"),
                       self.inflated, self.compressed_read)
        self._state = "done"

    def _step(self) -> bool:
        """One step of reading; False when nothing more can come."""
        state = self._state
        if state == "body":
            self._inflate()
        elif state == "header":
            self._header()
        elif state == "trailer":
            self._trailer()
        else:
            return False
        return True

    def _header(self) -> None:
        if not self._need(1):
            if self.compressed_read == 0 and self._state != "done":
                self.empty_file = True  # what encoding no documents writes
                self.deflate_done = True
                self._state = "done"
            return
        self._need(2)
        try:
            while (end := header_end(self._in)) is None and self._need(len(self._in) + 1):
                pass
        except NotGzip:
            self._bad_header("Not a gzipped file (%r)" % self._in[:2])
            return
        except UnknownMethod:
            self._bad_header("Unknown compression method")
            return
        if len(self._in) >= 10:
            self.reserved_flags = self._in[3] & RESERVED_FLAGS
        if end is None:
            return self._cut_in_header()
        self._consume(end)
        self._inflater = zlib.decompressobj(-zlib.MAX_WBITS)
        self._state = "body"

    def _cut_in_header(self) -> None:
        self.header_cut = True
        self._note(Kind.CUT, f"the file ends inside the gzip header ({self.compressed_read} bytes): "
                   "it holds no text", EOFError("Compressed file ended before the end-of-stream "
                                                "marker was reached"), 0, self.compressed_read)
        self._state = "done"

    def _bad_header(self, message: str) -> None:
        start = self._in.lstrip()[:1]
        if start in (b"[", b"{"):
            message = (f"the file starts with {start.decode()!r}: it is JSON text, not gzip "
                       "(`coder-stream pack` writes a stored stream from it)")
        self._note(Kind.HEADER, message, gzip.BadGzipFile(message), 0, self._in_at)
        self._state = "done"

    def _inflate(self) -> None:
        if not self._in and not self._more_input():
            return self._cut()
        data = self._in
        saved = self._inflater.copy()
        try:
            out = self._inflater.decompress(data, OUT_BLOCK)
        except zlib.error:
            self._inflater = saved
            return self._locate(data)
        inflater = self._inflater
        rest = inflater.unused_data if inflater.eof else inflater.unconsumed_tail
        self._in_at += len(data) - len(rest)
        self._in = rest
        self._produce(out)
        if inflater.eof:
            self._deflate_end()

    def _locate(self, data: bytes) -> None:
        """Feeds the step's compressed data again byte by byte, from the state
        before it, to find the byte where it fails and keep the text before."""
        inflater = self._inflater
        for i in range(len(data)):
            try:
                out = inflater.decompress(data[i:i + 1])
            except zlib.error as exc:
                # (self._in_at has been moved past each byte fed before this one)
                self._in = b""
                self._failed_at = self._in_at
                self._note(Kind.DEFLATE, str(exc), exc, self.inflated, self._in_at)
                self._state = "done"
                return
            self._in_at += 1
            self._produce(out)
            if inflater.eof:  # not expected: the whole step failed
                self._in = inflater.unused_data + data[i + 1:]
                self._in_at -= len(inflater.unused_data)
                self._deflate_end()
                return
        self._in = b""

    def _deflate_end(self) -> None:
        self.deflate_done = True
        if self.reentered:
            # The trailer's checksum and length are of text partly lost; the
            # shifted data no longer shows where the trailer stands. So the
            # member's text is not verified: not even what was read before the
            # damage can be trusted (a flipped bit may have changed a value
            # there without breaking the structure).
            self._state = "done"
            self._in = b""
            self._note(Kind.DEFLATE, "inflating went on past damaged compressed data, so the "
                       "trailer's checksum cannot be checked", None, self.inflated, self._in_at)
            return
        self._state = "trailer"

    def _produce(self, out: bytes) -> None:
        if not out:
            return
        self._crc = zlib.crc32(out, self._crc)
        start = self.inflated
        self.inflated += len(out)
        self._steps.append((self.inflated, self._in_at))
        if not self._text_ok:
            if not self._draining:
                self._hold(out)
            return
        self._text(out, start)

    def _hold(self, data: bytes) -> None:
        for i in range(0, len(data), HELD_PIECE):
            self._held.append(data[i:i + HELD_PIECE])

    def _hold_first(self, data: bytes) -> None:
        """Text after a bad byte: held before what is held already."""
        if data:
            rest = list(self._held)
            self._held.clear()
            self._hold(data)
            self._held.extend(rest)

    def _text(self, out: bytes, start: int) -> None:
        """Checks inflated bytes as UTF-8 and adds the valid text."""
        if not out:
            return
        if self._partial:
            data = self._partial + out
            base = start - len(self._partial)
            self._partial = b""
        else:
            data, base = out, start
        if self.reentered:
            nul = data.find(b"\0")
            if nul >= 0:
                end = nul
                while end < len(data) and data[end] == 0:
                    end += 1
                self._check(data[:nul], base)
                if not self._text_ok:
                    return  # (a byte that is not UTF-8 came first)
                self._partial = b""  # a character cut by the unknown text is unknown too
                self._text_ok = False
                at = base + nul
                exc = UnicodeDecodeError("utf-8", data, nul, end, "unknown text")
                if not self._draining:
                    self._hold_first(data[end:])
                self._held_at = base + end
                self._note(Kind.UNKNOWN, f"{end - nul} byte(s) copying text lost with the damaged "
                           "compressed data", exc, at, self.compressed_at(at))
                return
        self._check(data, base)

    def _check(self, data: bytes, base: int) -> None:
        if data.isascii():
            self.chars += len(data)
        else:
            try:
                text, used = codecs.utf_8_decode(data, "strict", False)
            except UnicodeDecodeError as exc:
                self._text_ok = False
                at = base + exc.start
                self.chars += len(data[: exc.start].decode("utf-8"))
                self._add_text(data[: exc.start], base)
                if not self._draining:
                    self._hold_first(data[exc.end:])
                self._held_at = base + exc.end
                self._note(Kind.UTF8, f"byte 0x{data[exc.start]:02x} is not UTF-8 ({exc.reason})",
                           exc, at, self.compressed_at(at))
                return
            self.chars += len(text)
            if used < len(data):
                self._partial = data[used:]
                data = data[:used]
        self._add_text(data, base)

    def _add_text(self, text: bytes, base: int) -> None:
        if not text:
            return
        if self.first_byte is None:
            self.first_byte = text[:1]
        if b"\\u" in text or b"\\u" in self._escape_tail:
            self._find_escapes(self._escape_tail + text, base - len(self._escape_tail))
        self._escape_tail = text[-12:]
        i = len(text) - 1
        while i >= 0 and text[i] in WHITESPACE:
            i -= 1
        if i >= 0:
            j = i - 1
            while j >= 0 and text[j] in WHITESPACE:
                j -= 1
            self.prev_nonspace = (base + j, text[j]) if j >= 0 else self.last_nonspace
            self.last_nonspace = (base + i, text[i])
        if self._pos < len(self._buf):
            self._buf = self._buf[self._pos:] + text
        else:
            self._buf = text
        self._pos = 0

    def _find_escapes(self, text: bytes, base: int) -> None:
        """Notes where lone surrogates are escaped in the text (a high one not
        followed by a low one, or a low one not preceded by a high one)."""
        skip_until = -1
        for m in SURROGATE_ESCAPE.finditer(text):
            at = m.start()
            if at < skip_until or base + at <= self._last_escape:
                continue
            before = text[:at]
            if (len(before) - len(before.rstrip(b"\\"))) % 2:
                continue  # an escaped backslash, then text
            if m.group(1) in b"89abAB":
                low = SURROGATE_ESCAPE.match(text, m.end())
                if low and low.group(1) in b"cdefCDEF":
                    skip_until = low.end()
                    continue
                if m.end() + 6 > len(text):
                    continue  # its low half may come with the next piece
            self._last_escape = base + at
            self.surrogate_escapes.append(base + at)

    def _trailer(self) -> None:
        if not self._need(8):
            return self._cut()
        at = self._in_at
        crc, size = struct.unpack("<II", self._in[:8])
        self._consume(8)
        self.member_end = self._in_at
        self._state = "done"
        if self._text_ok and self._partial:
            offset = self.inflated - len(self._partial)
            self._text_ok = False
            self._partial_at_end = True
            exc = UnicodeDecodeError("utf-8", self._partial, 0, len(self._partial),
                                     "unexpected end of data")
            self._note(Kind.UTF8, "the text ends inside a character", exc, offset,
                       self.compressed_at(offset))
        if crc != self._crc:
            message = f"CRC check failed {crc:#x} != {self._crc:#x}"
            self._note(Kind.CRC, message, gzip.BadGzipFile(message), self.inflated, at)
        if size != self.inflated & 0xFFFFFFFF:
            message = (f"the trailer gives {size} bytes of text, "
                       f"the member inflates to {self.inflated & 0xFFFFFFFF} (mod 2**32)")
            self._note(Kind.LENGTH, message, gzip.BadGzipFile("Incorrect length of data produced"),
                       self.inflated, at + 4)
        self.trailer_matched = crc == self._crc and size == self.inflated & 0xFFFFFFFF \
            and not self.reentered
        self._look_after()

    def _look_after(self) -> None:
        while len(self._in) < 2 and self._more_input():
            pass
        if not self._in:
            return
        if self._in.startswith(GZIP_MAGIC):
            self._note(Kind.SECOND_MEMBER, "another gzip member follows the stream", None,
                       self.inflated, self.member_end)
        else:
            zeros = " (zero bytes)" if not self._in.strip(b"\0") else ""
            self._note(Kind.TRAILING_GARBAGE, f"data that is not gzip follows the member{zeros}",
                       None, self.inflated, self.member_end)
