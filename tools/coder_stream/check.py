"""coder-stream check: per file, the records read, the repairs made and every damage.

Each file is read by ``scan.StreamScan`` (the coder's record parser over
``reader.MemberReader``, going on past damage with ``resync.Resync``); when
its trailer does not prove its text and a sidecar index describes it, it is
read again range by range (``checkpoints``).  ``report`` tells the findings."""

from __future__ import annotations

import argparse
from typing import Any, BinaryIO

from . import checkpoints
from .commands import STATUSES, subcommand
from .files import Progress, Settings, for_each_file, input_size
from .report import Status, as_json, print_findings, status_of
from .scan import StreamScan
from .writing import by_ranges

EPILOG = """example:
  coder-stream check archive/*.gz
  coder-stream check -r -q archive/ || echo "some stream needs attention"
  coder-stream check --json archive/*.gz | jq 'select(.exit == 2) | .file'

""" + STATUSES + """
--strict also counts as damage what other JSON readers reject: NaN and
Infinity, records not separated by a comma, reserved gzip header flag bits.
(A lone surrogate is damage either way: it has no UTF-8 spelling.)"""


def add_parser(sub: Any) -> None:
    p = subcommand(sub, "check", "report, per file, records read, repairs made and every damage",
                   EPILOG)
    p.add_argument("files", nargs="+", metavar="FILE")
    p.add_argument("--json", action="store_true", help="one JSON object per file")
    p.add_argument("-r", "--recursive", action="store_true",
                   help="read the files in directories named, and in their subdirectories")
    p.add_argument("-q", "--quiet", action="store_true", help="print nothing: the exit status only")
    p.add_argument("--strict", action="store_true",
                   help="count as damage what other JSON readers reject (see below)")


def run(args: argparse.Namespace, settings: Settings) -> Status:
    out = settings.out

    def check(name: str, file: BinaryIO) -> Status:
        progress = Progress(f"checking {name}", input_size(file), settings.show_progress)
        try:
            scan = StreamScan(file, progress, strict=args.strict)
            for _ in scan:
                pass
            findings = scan.finish()
            if not findings.trailer_matched \
                    and (index := checkpoints.index_for_damage(name, file, findings)):
                findings = by_ranges(file, index, lambda record: None)
        finally:
            progress.close()
        status = status_of(findings)
        if args.quiet:
            return status
        if args.json:
            print(as_json(name, status, findings), file=out, flush=True)
        else:
            print_findings(name, status, findings, out=out)
        return status
    return for_each_file(args, check, out, summary=True)
