"""Where a new stored stream goes, without harming what is there.

``Output`` opens the target given on the command line:

- ``-``: standard output;
- a path that exists and is not a regular file (a device, a FIFO, a socket):
  written to directly, as ``gzip -c > OUT`` would;
- otherwise a new temporary file beside the real target (the target of a
  symbolic link, which stays a link), renamed over it only once the stream is
  complete.  An existing regular file is replaced only when asked (``force``).

Every failure to write is an ``OutputError`` with one line to tell the user;
``discard`` removes the temporary file, so nothing half-written is left.
"""

from __future__ import annotations

import contextlib
import os
import stat
import sys
import tempfile
from typing import BinaryIO, Callable


def _umask() -> int:
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


class OutputError(Exception):
    """The output could not be written; the message is one line for the user."""


def describe(exc: OSError) -> str:
    return exc.strerror or str(exc)


class _Named:
    """The file object the gzip writer writes to, carrying the name the user
    gave (the gzip header stores it, not the temporary file's name)."""

    def __init__(self, file: BinaryIO, name: str) -> None:
        self._file = file
        self.name = name
        self._failed = False

    # After a failed write (a closed pipe, a full disk), or once the output is
    # committed or given up, the stream is settled: what a gzip writer still
    # writes when it is closed or collected goes nowhere, instead of failing
    # again where no one can handle it.
    def write(self, data: bytes) -> int:
        if self._failed:
            return len(data)
        try:
            return self._file.write(data)
        except OSError:
            self._failed = True
            raise

    def lost(self) -> None:
        """The stream is complete or given up: later writes go nowhere."""
        self._failed = True

    def flush(self) -> None:
        if self._failed:
            return
        try:
            self._file.flush()
        except OSError:
            self._failed = True
            raise


class Output:
    def __init__(self, path: str, force: bool = False, inputs: tuple[str, ...] = ()) -> None:
        self.path = path
        self.force = force
        self._file: BinaryIO | None = None
        self._part: str | None = None
        self.real = path
        self.direct = path == "-"
        self._on_discard: list[Callable[[], None]] = []
        if self.direct:
            # (the stream itself, not the report's guarded standard output:
            # a failure to write the stream is the output's failure)
            stdout = getattr(sys.stdout, "unguarded", sys.stdout)
            self._file = stdout.buffer
            self.stream = _Named(self._file, "")
            return
        self.real = os.path.realpath(path)
        try:
            st = os.stat(self.real)
        except FileNotFoundError:
            st = None
        except OSError as exc:
            raise OutputError(f"{path}: cannot be written: {describe(exc)}") from None
        for name in inputs:
            if name != "-" and st is not None:
                with contextlib.suppress(OSError):
                    if os.path.samefile(name, self.real):
                        raise OutputError(f"{path}: the output must not be the input")
        if st is not None and stat.S_ISDIR(st.st_mode):
            raise OutputError(f"{path}: is a directory")
        if st is not None and not stat.S_ISREG(st.st_mode):
            self.direct = True  # a device, a FIFO or a socket: written to as it is
            try:
                self._file = open(self.real, "wb")
            except OSError as exc:
                raise OutputError(f"{path}: cannot be written: {describe(exc)}") from None
        else:
            if st is not None and not force:
                raise OutputError(f"{path}: already exists; --force replaces it")
            folder, base = os.path.split(self.real)
            try:
                fd, self._part = tempfile.mkstemp(prefix=f".{base}.", suffix=".part",
                                                  dir=folder or ".")
            except OSError as exc:
                raise OutputError(f"{path}: cannot be written: {describe(exc)}") from None
            # (the temporary file is created for its owner alone: it gets the
            # mode a new file gets under the user's umask, or the mode of the
            # file it replaces)
            try:
                os.fchmod(fd, stat.S_IMODE(st.st_mode) if st is not None else 0o666 & ~_umask())
            except OSError:
                pass
            self._file = os.fdopen(fd, "wb")
        self.stream = _Named(self._file, os.path.basename(path))

    def commit(self) -> None:
        """Makes the written stream the output (renaming the temporary file)."""
        file = self._file
        try:
            if self._part is not None:
                file.flush()
                os.fsync(file.fileno())
                file.close()
                if os.path.exists(self.real) and not self.force:
                    raise OutputError(f"{self.path}: appeared while the stream was written; "
                                      "--force replaces it")
                os.replace(self._part, self.real)
                self._part = None
            elif self.path == "-":
                file.flush()
            else:
                file.close()
        except BrokenPipeError:
            raise OutputError(f"{self.path}: the reader of the output went away before the "
                              "stream was complete") from None
        except OSError as exc:
            raise OutputError(f"{self.path}: cannot be written: {describe(exc)}") from None
        finally:
            self.discard()

    def discard(self) -> None:
        """Removes the temporary file (nothing half-written is left)."""
        # A gzip writer still open on the stream (a run that stopped half-way)
        # writes nothing more when it is closed or collected; it is closed
        # here, not left to the interpreter's exit, which may collect it in
        # pieces and then report an error of its own.
        self.stream.lost()
        actions, self._on_discard = self._on_discard, []
        for action in actions:
            with contextlib.suppress(Exception):
                action()
        if self._part is not None:
            with contextlib.suppress(OSError):
                self._file.close()
            with contextlib.suppress(OSError):
                os.unlink(self._part)
            self._part = None
        elif self.path != "-" and self._file is not None:
            with contextlib.suppress(OSError):
                self._file.close()

    def on_discard(self, action: Callable[[], None]) -> None:
        """Runs ``action`` when the stream is discarded (or committed)."""
        self._on_discard.append(action)

    @property
    def written_to_directly(self) -> bool:
        """What was written cannot be taken back (standard output, a device)."""
        return self.direct
