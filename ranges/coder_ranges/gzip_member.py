"""The gzip member of a stored stream: where its deflate data begins and what its trailer says."""

from __future__ import annotations

import struct

GZIP_MAGIC = b"\x1f\x8b"  # a gzip file's first bytes
DEFLATE = 8  # the one compression method gzip has
MEMBER_START = GZIP_MAGIC + bytes((DEFLATE,))  # a gzip member's first bytes
FTEXT, FHCRC, FEXTRA, FNAME, FCOMMENT = 1, 2, 4, 8, 16
RESERVED_FLAGS = 0xE0  # header flag bits that no gzip writer sets


class StreamError(ValueError):
    """The file is not a stored stream that can be read by parts."""


class NotGzip(StreamError):
    """The data does not begin with the gzip magic bytes."""

    def __init__(self) -> None:
        super().__init__("not a gzip file")

    def __reduce__(self):
        return type(self), ()


class UnknownMethod(StreamError):
    """The gzip header names a compression method other than deflate."""

    def __init__(self, method: int) -> None:
        super().__init__(f"unknown gzip compression method {method}")
        self.method = method

    def __reduce__(self):
        return type(self), (self.method,)


def header_end(data) -> int | None:
    """The length of the gzip header at the start of `data` (bytes or a
    bytearray), or None when `data` ends inside it. Raises NotGzip when `data`
    begins with anything but the magic bytes (or the start of them), and
    UnknownMethod when the header names a method other than deflate."""
    if not GZIP_MAGIC.startswith(data[:2]):
        raise NotGzip()
    if len(data) < 10:
        return None
    if data[2] != DEFLATE:
        raise UnknownMethod(data[2])
    flags = data[3]
    end = 10
    if flags & FEXTRA:
        if len(data) < end + 2:
            return None
        end += 2 + struct.unpack_from("<H", data, end)[0]
    for flag in (FNAME, FCOMMENT):  # zero-terminated
        if flags & flag:
            zero = data.find(b"\0", end)
            if zero < 0:
                return None
            end = zero + 1
    if flags & FHCRC:
        end += 2
    return end if len(data) >= end else None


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


def header_length(file, offset: int = 0) -> int:
    """The length of the gzip header at file byte `offset` (the file's start)."""
    head = bytearray(read_at(file, offset, 10))
    if len(head) < 10:
        raise NotGzip()
    while (end := header_end(head)) is None:
        more = read_at(file, offset + len(head), 256)
        if not more:
            raise StreamError("the file ends inside the gzip header")
        head += more
    return end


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
    while offset < size and read_at(file, offset, 2) == GZIP_MAGIC:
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
        start = offset + header_length(file, offset)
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

