"""The walk over text that is not UTF-8 every few bytes (what inflating
damaged compressed data can run on into), for ``MemberReader.skip_bad_text``:
it passes at once the stretches between bad bytes in which no record can
start.  ``skip_bad_text`` is the native walk of ``_coder_tools`` (beside the
coder extension) and ``skip_bad_text_python`` when that is not installed; the
two return the same ``Walk``.
"""

from __future__ import annotations

from typing import NamedTuple

_WHITESPACE = frozenset(b" \t\n\r")


class Walk(NamedTuple):
    """What a walk over bad text passed (``-1``: none)."""

    passed: int  # the stretches passed, each ended by bad bytes
    chars: int  # the characters in them
    at: int  # where the first stretch not passed starts
    bad: int  # the start of the bad bytes before it
    # the decoder's reason for them: 1, an invalid start byte; 2, an invalid
    # continuation byte (0 when none was passed)
    reason: int
    last: int  # the last byte that is not whitespace in the stretches passed
    prev: int  # the one before it
    stop_end: int  # where the stretch at ``at`` ends when it may hold a record start


def _char_at(data: bytes, limit: int, at: int) -> tuple[int, int, int]:
    """The character at ``at`` (not ASCII) as the strict UTF-8 decoder sees
    it: (its length, 0, 0) when valid; (0, end, reason) for bad bytes, as the
    decoder reports them (reason 1: an invalid start byte, 2: an invalid
    continuation byte); (0, 0, 0) when it is not wholly before ``limit``."""
    c = data[at]
    if c < 0xC2 or c > 0xF4:
        return 0, at + 1, 1
    need = 2 if c < 0xE0 else 3 if c < 0xF0 else 4
    if limit - at < 4:
        return 0, 0, 0
    c2 = data[at + 1]
    second = c2 & 0xC0 == 0x80
    if c == 0xE0:
        second = second and c2 >= 0xA0
    elif c == 0xED:
        second = second and c2 < 0xA0
    elif c == 0xF0:
        second = second and c2 >= 0x90
    elif c == 0xF4:
        second = second and c2 < 0x90
    if not second:
        return 0, at + 1, 2
    for i in range(2, need):
        if data[at + i] & 0xC0 != 0x80:
            return 0, at + i, 2
    return need, 0, 0


_OPEN, _CLOSE, _COMMA, _BRACKET, _BACKSLASH, _U, _QUOTE = b"{},]\\u\""


def _stretch(data: bytes, limit: int, start: int
             ) -> tuple[int, int, int, int, int, int, bool]:
    """(end, bad end, reason, characters, last, prev, candidate) of the
    stretch from ``start``; end -1 when it does not end with bad bytes before
    ``limit`` or holds a "\\u" (see ``skip_bad_text_python``)."""
    i, n, brace, after, candidate = start, 0, False, 0, False
    last = prev = -1
    while i < limit:
        c = data[i]
        if c < 0x80:
            if (after == 1 and c == _BRACKET) or (after == 2 and c == _OPEN):
                candidate = True
            following = 2 if after == 1 and c == _COMMA else 0
            if c == _OPEN:
                brace = True
            elif c == _CLOSE and brace:
                following = 1
            elif c == _BACKSLASH and i + 1 < limit and data[i + 1] == _U:
                return -1, 0, 0, 0, -1, -1, False
            after = following
            if c not in _WHITESPACE:
                prev, last = last, i
            n += 1
            i += 1
            continue
        length, bad_end, reason = _char_at(data, limit, i)
        if not length:
            if not reason:
                return -1, 0, 0, 0, -1, -1, False
            return i, bad_end, reason, n, last, prev, candidate or after != 0
        after = 0
        prev, last = last, i
        n += 1
        i += length
    return -1, 0, 0, 0, -1, -1, False


def _closed_candidate(data: bytes, start: int, end: int) -> bool:
    """Whether a '}' followed by the end, ']', or ',' and then '{' or the end
    closes an object that a '{' of ``data[start:end]`` opens (the braces
    outside strings come back to none there); an object not closed within
    4096 bytes, before the end, is taken to be one."""
    for p in range(start, end):
        if data[p] != _OPEN:
            continue
        stop = p + 4097 if end - p > 4097 else end
        depth, string, i = 1, False, p + 1
        while i < stop:
            c = data[i]
            if string:
                if c == _BACKSLASH:
                    i += 1
                elif c == _QUOTE:
                    string = False
            elif c == _QUOTE:
                string = True
            elif c == _OPEN:
                depth += 1
            elif c == _CLOSE:
                depth -= 1
                if not depth:
                    break
            i += 1
        if i >= stop:
            if stop < end:
                return True
            continue
        q = i + 1
        if q == end or data[q] == _BRACKET or (
                data[q] == _COMMA and (q + 1 == end or data[q + 1] == _OPEN)):
            return True
    return False


def skip_bad_text_python(data: bytes, at: int, first_dull: bool) -> Walk:
    """The stretches of ``data`` between bad bytes (what the strict UTF-8
    decoder rejects) from ``at`` on, the start of one, passed while no record
    can start in them: a record that starts in a stretch ends at a '}' after
    its '{' that is followed by the stretch's end, ']', or ',' and then '{' or
    the end.  Returns the stretches passed and their characters; where the
    first stretch not passed starts; the bad bytes before it (start and
    reason; -1 and 0 when none was passed); the last two bytes that are not
    whitespace in the stretches passed (-1: none); and where that stretch ends
    when it may hold a record start (-1 when it does not end with bad bytes in
    ``data`` or holds "\\u").  With ``first_dull`` the stretch at ``at`` is
    passed in any case.  Bytes that could decide how the decoder reads a
    character after the end stop the walk there."""
    limit = len(data)
    count = chars = 0
    bad, reason, last, prev = -1, 0, -1, -1
    while True:
        end, bad_end, why, n, later, before, candidate = _stretch(data, limit, at)
        if end < 0:
            return Walk(count, chars, at, bad, reason, last, prev, -1)
        if candidate and not (first_dull and count == 0) and _closed_candidate(data, at, end):
            return Walk(count, chars, at, bad, reason, last, prev, end)
        count += 1
        chars += n
        if later >= 0:
            last, prev = later, before if before >= 0 else last
        bad, reason, at = end, why, bad_end


try:
    from _coder_tools import skip_bad_text
except ImportError:  # (without the natives the walk runs in Python)
    skip_bad_text = skip_bad_text_python
