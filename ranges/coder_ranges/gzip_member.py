"""The gzip member of a stored stream: where its deflate data begins and what its trailer says."""

from __future__ import annotations

import struct

FTEXT, FHCRC, FEXTRA, FNAME, FCOMMENT = 1, 2, 4, 8, 16


class StreamError(ValueError):
    """The file is not a stored stream that can be read by parts."""


def read_at(file, offset: int, size: int) -> bytes:
    """Up to `size` bytes of `file` from `offset` (fewer only at its end): reads
    again after a short read (a pipe-like or remote file may return less than
    asked for) until a read returns nothing."""
    file.seek(offset)
    data = file.read(size)
    data = bytes(data or b"")
    if len(data) >= size or not data:
        return data
    pieces = [data]
    got = len(data)
    while got < size:
        more = file.read(size - got)
        if not more:
            break
        pieces.append(bytes(more))
        got += len(more)
    return b"".join(pieces)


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


def whole_stream_proof(file, chunk: int = 1 << 20):
    """How the text of a stream read from its first byte (a part without an index)
    is proven, found by inflating every gzip member once before any record is read:
    (Proof, what is wrong or None). Every member's trailer matching its text is
    CHECKSUM; a last member that simply ends (inflating ran without an error to the
    file's last byte) is CUT; anything else (damaged compressed data, a trailer
    that does not match) is NONE. Bytes after the last member that are not a
    gzip member are left to the reader."""
    from .proof import Proof

    size = file_size(file)
    offset = 0
    while offset < size and read_at(file, offset, 2) == b"\x1f\x8b":
        proof, why, offset = member_proof_at(file, offset, chunk)
        if proof is not Proof.CHECKSUM:
            return proof, why
    return Proof.CHECKSUM, None


def member_proof_at(file, offset: int = 0, chunk: int = 1 << 20):
    """The proof of the gzip member that begins at file byte `offset`, found by
    inflating it whole: (Proof, what is wrong or None, the file offset just past
    it when it ends)."""
    import zlib

    from .proof import Proof, member_proof

    size = file_size(file)
    try:
        start = offset + _header_length_at(file, offset)
    except StreamError as error:
        return (Proof.CUT if "ends inside" in str(error) else Proof.NONE), str(error), size
    inflater = zlib.decompressobj(-zlib.MAX_WBITS)
    crc = length = 0
    position = start
    try:
        while not inflater.eof and position < size:
            data = read_at(file, position, min(chunk, size - position))
            if not data:
                break
            text = inflater.decompress(data)
            position += len(data) - len(inflater.unused_data)
            crc = zlib.crc32(text, crc)
            length += len(text)
    except zlib.error as error:
        return Proof.NONE, f"damaged compressed data ({error})", size
    if not inflater.eof:
        return member_proof(trailer_matched=False, clean_cut=True), "the file is cut", size
    tail = read_at(file, position, 8)
    if len(tail) < 8:
        return Proof.CUT, "the file is cut (inside the gzip trailer)", size
    stored_crc, isize = struct.unpack("<II", tail)
    if stored_crc != crc or isize != length & 0xFFFFFFFF:
        return (Proof.NONE, "the gzip trailer does not match the text (bad checksum or length)",
                position + 8)
    return Proof.CHECKSUM, None, position + 8


def _header_length_at(file, offset: int) -> int:
    class _Shifted:
        def seek(self, where, whence=0):
            return file.seek(offset + where, whence) - offset

        def read(self, size=-1):
            return file.read(size)

    return header_length(_Shifted())
