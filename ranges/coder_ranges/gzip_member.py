"""The gzip member of a stored stream: where its deflate data begins and what its trailer says."""

from __future__ import annotations

import struct

FTEXT, FHCRC, FEXTRA, FNAME, FCOMMENT = 1, 2, 4, 8, 16


class StreamError(ValueError):
    """The file is not a stored stream that can be read by parts."""


def read_at(file, offset: int, size: int) -> bytes:
    """Up to `size` bytes of `file` from `offset` (fewer at its end)."""
    file.seek(offset)
    data = file.read(size)
    return bytes(data or b"")


def header_length(file) -> int:
    """The length of the gzip header at the start of `file`."""
    head = read_at(file, 0, 10)
    if len(head) < 10 or head[:2] != b"\x1f\x8b":
        raise StreamError("not a gzip file")
    if head[2] != 8:
        raise StreamError(f"unknown gzip compression method {head[2]}")
    flags = head[3]
    offset = 10
    if flags & FEXTRA:
        (extra,) = struct.unpack("<H", read_at(file, offset, 2).ljust(2, b"\0"))
        offset += 2 + extra
    for flag in (FNAME, FCOMMENT):
        if flags & flag:
            while True:
                chunk = read_at(file, offset, 256)
                if not chunk:
                    raise StreamError("the file ends inside the gzip header")
                end = chunk.find(b"\0")
                if end >= 0:
                    offset += end + 1
                    break
                offset += len(chunk)
    if flags & FHCRC:
        offset += 2
    return offset


def file_size(file) -> int:
    return file.seek(0, 2)


def trailer(file, end: int) -> tuple[int, int]:
    """The CRC32 and ISIZE of the member that ends at file offset `end`."""
    data = read_at(file, end - 8, 8)
    if len(data) < 8:
        raise StreamError("the file ends inside the gzip trailer")
    return struct.unpack("<II", data)
