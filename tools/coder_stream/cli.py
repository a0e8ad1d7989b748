"""coder-stream: the command line.

Each subcommand is a module of its own (``check``, ``salvage``, ``merge``,
``pack``, ``stats``, ``cat``, ``index``, ``rewrite``) with ``add_parser(sub)``
and ``run(args, settings)`` (see ``commands``); this builds the parser from
them and runs the one named, with standard output guarded (``files``)."""

from __future__ import annotations

import argparse
import signal
import sys
import traceback
from typing import Any

from . import __version__, cat, check, index, merge, pack, rewrite, salvage, stats
from .commands import STATUSES, ArgumentParser
from .files import GuardedOutput, Settings, output_status
from .report import Status

__all__ = ["build_parser", "main"]

# The subcommands, in the order the help lists them.
COMMANDS = {module.__name__.rpartition(".")[2]: module
            for module in (check, salvage, merge, pack, stats, cat, index, rewrite)}


class Terminated(BaseException):
    """SIGTERM: stops the work as Ctrl-C does (an output being written is
    discarded on the way out)."""


def build_parser() -> argparse.ArgumentParser:
    parser = ArgumentParser(
        prog="coder-stream",
        description="Check, salvage, measure and print stored record streams "
                    "(one gzip member holding a JSON array of records). "
                    "FILE '-' reads standard input.",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog="example:\n  coder-stream check archive/*.gz\n"
               "  coder-stream salvage broken.gz fixed.gz\n\n" + STATUSES,
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    progress = parser.add_mutually_exclusive_group()
    progress.add_argument("--progress", dest="progress", action="store_true", default=None,
                          help="show progress on standard error after about a second of work")
    progress.add_argument("--no-progress", dest="progress", action="store_false",
                          help="never show progress (default: when standard error is a terminal)")
    sub = parser.add_subparsers(dest="command", required=True, metavar="SUBCOMMAND",
                                parser_class=ArgumentParser)
    for module in COMMANDS.values():
        module.add_parser(sub)
    return parser


def main(argv: list[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    out = GuardedOutput(sys.stdout)
    settings = Settings(show_progress=args.progress, out=out)

    def terminate(signum: int, frame: Any) -> None:
        raise Terminated()

    try:
        previous = signal.signal(signal.SIGTERM, terminate)
    except ValueError:  # (not the main thread)
        previous = None
    saved = sys.stdout
    sys.stdout = out  # type: ignore[assignment]
    try:
        return int(output_status(out, COMMANDS[args.command].run(args, settings)))
    except KeyboardInterrupt:
        return Status.INTERRUPTED
    except Terminated:
        return Status.TERMINATED
    except Exception as exc:
        print(f"coder-stream: internal error ({type(exc).__name__}: {exc}); please report it "
              "with the lines below", file=sys.stderr)
        traceback.print_exc(file=sys.stderr)
        return Status.INTERNAL
    finally:
        sys.stdout = saved
        if previous is not None:
            signal.signal(signal.SIGTERM, previous)


if __name__ == "__main__":
    sys.exit(main())
