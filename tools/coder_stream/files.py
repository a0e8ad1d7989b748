"""Inputs (files, directories read through, standard input), the progress
line, and standard output guarded against a reader that went away or a full
disk."""

from __future__ import annotations

import contextlib
import errno
import os
import stat
import sys
import time
from dataclasses import dataclass
from typing import Any, BinaryIO, Callable, Iterator

from .output import describe
from .report import Status, as_json

PROGRESS_AFTER = 1.0  # seconds of work before progress is shown


@dataclass
class Settings:
    """What the command line says for every subcommand."""

    out: GuardedOutput  # standard output, guarded (see GuardedOutput)
    show_progress: bool | None = None  # None: when standard error is a terminal


@contextlib.contextmanager
def open_input(path: str) -> Iterator[BinaryIO]:
    if path == "-":
        yield sys.stdin.buffer
    else:
        if os.path.isdir(path):
            raise IsADirectoryError(errno.EISDIR, "is a directory (check -r reads directories)")
        with open(path, "rb") as file:
            yield file


def input_size(file: BinaryIO) -> int | None:
    try:
        size = os.fstat(file.fileno()).st_size
    except (OSError, ValueError, AttributeError):
        return None
    return size or None


class Progress:
    """Compressed bytes read, on standard error, once the work has taken about
    a second (when shown: see ``Settings``); with tqdm when it is installed,
    plain lines otherwise.  Elapsed time counts from the start of the work."""

    def __init__(self, label: str, total: int | None, show: bool | None) -> None:
        self.label = label
        self.total = total
        self.done = 0
        self.enabled = sys.stderr.isatty() if show is None else show
        self.start = time.monotonic()
        self._bar: Any = None
        self._shown = False
        self._last = 0.0

    def __call__(self, n: int) -> None:
        if not self.enabled:
            return
        self.done += n
        now = time.monotonic()
        if self._bar is None and not self._shown:
            if now - self.start < PROGRESS_AFTER:
                return
            try:
                from tqdm import tqdm
            except ImportError:
                self._shown = True
            else:
                self._bar = tqdm(total=self.total, unit="B", unit_scale=True, desc=self.label,
                                 file=sys.stderr, leave=False, initial=self.done - n)
                self._bar.start_t -= now - self.start
        if self._bar is not None:
            self._bar.update(n)
            return
        if now - self._last >= 0.5:
            self._last = now
            of = f" of {self.total / 1e6:.1f} MB ({100 * self.done / self.total:.0f}%)" if self.total else ""
            sys.stderr.write(f"\r{self.label}: {self.done / 1e6:.1f} MB read{of}, "
                             f"{now - self.start:.0f} s")
            sys.stderr.flush()

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()
        elif self._shown:
            sys.stderr.write("\r\033[K")
            sys.stderr.flush()


# -- standard output

class _GuardedBytes:
    def __init__(self, guard: "GuardedOutput", raw: Any) -> None:
        self._guard = guard
        self._raw = raw

    def write(self, data: bytes) -> int:
        return self._guard.attempt(self._raw.write, data, len(data))

    def flush(self) -> None:
        self._guard.attempt(self._raw.flush)

    def __getattr__(self, name: str) -> Any:
        return getattr(self._raw, name)


class GuardedOutput:
    """Standard output that notes the first failure to write (a closed pipe,
    a full disk) and drops everything after it, so that the work goes on to
    its status; ``failure`` tells what happened."""

    def __init__(self, raw: Any) -> None:
        self._raw = raw
        self.unguarded = raw
        self.failure: OSError | None = None
        raw_bytes = getattr(raw, "buffer", None)  # (a text-only stand-in has none)
        self.buffer = _GuardedBytes(self, raw_bytes) if raw_bytes is not None else None

    def attempt(self, action: Callable[..., Any], *args: Any) -> Any:
        result = args[1] if len(args) > 1 else None
        if self.failure is not None:
            return result
        try:
            action(*args[:1])
        except OSError as exc:
            self.failure = exc
            # (nothing more reaches the real output, not even at exit)
            with contextlib.suppress(OSError, AttributeError):
                self._raw.buffer.flush()
            with contextlib.suppress(OSError, ValueError):
                os.dup2(os.open(os.devnull, os.O_WRONLY), self._raw.fileno())
        return result

    def write(self, text: str) -> int:
        return self.attempt(self._raw.write, text, len(text))

    def flush(self) -> None:
        self.attempt(self._raw.flush)

    @property
    def failed(self) -> bool:
        return self.failure is not None

    def closed_pipe(self) -> bool:
        return isinstance(self.failure, BrokenPipeError)

    def __getattr__(self, name: str) -> Any:
        return getattr(self._raw, name)


def output_status(out: GuardedOutput, status: int) -> int:
    """The exit status once the work is done: a reader of the output that went
    away leaves the status of what was read; any other failure to write the
    output is status 4, with one line."""
    with contextlib.suppress(OSError):
        out.flush()
    if out.failure is None or out.closed_pipe():
        return status
    print(f"coder-stream: standard output cannot be written: {describe(out.failure)}",
          file=sys.stderr)
    return max(status, Status.OUTPUT_FAILED)


# -- the files named, directories read through

@dataclass
class Entry:
    name: str
    note: str | None = None  # why it is not read, or what it is
    status: Status | None = None  # its status when it is not read


def expand(names: list[str], recursive: bool) -> Iterator[Entry]:
    """The files named, directories read through with -r (sorted, in order).
    A directory that cannot be read is an entry of status 3; an empty one, a
    link to a directory (not followed) and a special file met in a directory
    (a FIFO could block for ever) are noted and not read."""
    for name in names:
        if not recursive or name == "-" or not os.path.isdir(name):
            yield name if isinstance(name, Entry) else Entry(name)
            continue
        yield from _walk(name)


def _walk(top: str) -> Iterator[Entry]:
    try:
        with os.scandir(top) as it:
            entries = sorted(it, key=lambda e: e.name)
    except OSError as exc:
        yield Entry(top, f"directory cannot be read: {describe(exc)}", Status.UNREADABLE)
        return
    if not entries:
        yield Entry(top, "an empty directory: no files", Status.CLEAN)
        return
    for entry in entries:
        path = os.path.join(top, entry.name)
        try:
            if entry.is_symlink() and entry.is_dir():
                yield Entry(path, "a link to a directory: not followed (name it to read it)",
                            Status.CLEAN)
            elif entry.is_dir(follow_symlinks=False):
                yield from _walk(path)
            else:
                mode = os.stat(path).st_mode
                if stat.S_ISREG(mode):
                    yield Entry(path)
                else:
                    yield Entry(path, "not a regular file (a FIFO, socket or device): not read "
                                "(name it to read it)", Status.CLEAN)
        except OSError as exc:
            yield Entry(path, f"cannot be read: {describe(exc)}", Status.UNREADABLE)


def for_each_file(args: Any, run: Callable[[str, BinaryIO], int], out: GuardedOutput,
                  summary: bool = False, stop: Callable[[], bool] | None = None) -> int:
    """Runs ``run`` on each file named; the worst status.  ``stop``: whether
    to go on with no more files (the output went away)."""
    worst = Status.CLEAN
    counts: dict[int, int] = {}
    quiet = getattr(args, "quiet", False)
    as_json_lines = getattr(args, "json", False)
    for entry in expand(args.files, getattr(args, "recursive", False)):
        if stop is not None and stop():
            break
        name = entry.name
        if entry.status is not None:
            status = entry.status
            if not quiet:
                if as_json_lines:
                    print(as_json(name, status, None, note=entry.note), file=out, flush=True)
                else:
                    print(f"{name}: {entry.note}", file=sys.stderr)
            if status == Status.CLEAN:
                continue  # (a note, not a file)
        else:
            try:
                source = open_input(name)
                file = source.__enter__()
            except OSError as exc:
                status = Status.UNREADABLE
                if quiet:
                    pass
                elif as_json_lines:
                    print(as_json(name, status, None, error=describe(exc)), file=out, flush=True)
                else:
                    print(f"{name}: could not be opened: {describe(exc)}", file=sys.stderr)
            else:
                try:
                    status = run(name, file)
                finally:
                    source.__exit__(None, None, None)
        counts[status] = counts.get(status, 0) + 1
        worst = max(worst, status)
    if summary and not quiet and not as_json_lines and sum(counts.values()) > 1:
        parts = [f"{counts.get(Status.CLEAN, 0)} clean", f"{counts.get(Status.REPAIRED, 0)} repaired",
                 f"{counts.get(Status.DAMAGED, 0)} damaged"]
        if counts.get(Status.UNREADABLE):
            parts.append(f"{counts[Status.UNREADABLE]} could not be opened")
        print(", ".join(parts), file=out)
    return Status(worst)
