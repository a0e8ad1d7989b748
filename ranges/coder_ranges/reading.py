"""Binary file objects read forward only, as the record parser reads its input."""

from __future__ import annotations

import io
from typing import Any, Callable


class ForwardReader(io.RawIOBase):
    """A binary file object that is read forward only. A subclass gives
    `_read(size)`: at most `size` bytes (size > 0), b"" at the end; the rest of
    the file object is here. `tell()` is the bytes handed out; `seek` moves
    forward by reading (never back: `_forward_only` says so)."""

    _forward_only = "the reader only seeks forward"
    _piece = 1 << 16  # bytes asked of `_read` at a time by read() and seek()

    def __init__(self) -> None:
        super().__init__()
        self._position = 0

    def _read(self, size: int) -> bytes:
        raise NotImplementedError

    def readable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return False

    def tell(self) -> int:
        return self._position

    def read(self, size: int | None = -1) -> bytes:
        if size is None or size < 0:
            pieces = []
            while piece := self.read(self._piece):
                pieces.append(piece)
            return b"".join(pieces)
        if size == 0:
            return b""
        data = self._read(size)
        self._position += len(data)
        return data

    def readinto(self, b: Any) -> int:
        with memoryview(b) as view, view.cast("B") as into:
            piece = self.read(len(into))
            into[:len(piece)] = piece
        return len(piece)

    def seek(self, offset: int, whence: int = 0) -> int:
        if whence == 1:
            offset += self._position
        elif whence != 0 or offset < self._position:
            raise io.UnsupportedOperation(self._forward_only)
        while self._position < offset:
            if not self.read(min(offset - self._position, self._piece)):
                break
        return self._position


class Prefixed(ForwardReader):
    """`prefix` (bytes already taken from `file`, or put before it) and then the
    rest of `file`. `prefix_at` is where prefix[0] stands in the count that
    `file.tell()` keeps (see `handed`); `on_prefix(at, piece)` is told of each
    piece of the prefix handed out, with where it stands."""

    def __init__(self, prefix: bytes, file: Any, prefix_at: int = 0,
                 on_prefix: Callable[[int, bytes], None] | None = None) -> None:
        super().__init__()
        self._prefix = prefix
        self._at = 0  # bytes of the prefix handed out
        self._prefix_at = prefix_at
        self._file = file
        self._on_prefix = on_prefix

    @property
    def handed(self) -> int:
        """Where the next byte stands: within the prefix, prefix_at and what was
        read of it; past it, where `file` stands."""
        if self._at < len(self._prefix):
            return self._prefix_at + self._at
        return self._file.tell()

    def unread_prefix(self) -> bytes:
        """The rest of the prefix, taken (the next read is of `file`)."""
        rest = self._prefix[self._at:]
        self._at = len(self._prefix)
        self._position += len(rest)
        return rest

    def first_nonspace(self) -> bytes:
        """The first byte that is not whitespace (b"" at the end): the whitespace
        before it is dropped, and it is the next byte handed out."""
        while True:
            stripped = self._prefix[self._at:].lstrip()
            if stripped:
                self._prefix, self._at = stripped, 0
                return stripped[:1]
            self._prefix, self._at = self._file.read(65536), 0
            if not self._prefix:
                return b""

    def _read(self, size: int) -> bytes:
        if self._at < len(self._prefix):
            start = self._at
            piece = self._prefix[start:start + size]
            self._at += len(piece)
            if self._on_prefix is not None:
                self._on_prefix(self._prefix_at + start, piece)
            return piece
        return self._file.read(size)
