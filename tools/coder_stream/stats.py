"""coder-stream stats: record sizes, compression and the most common top-level keys."""

from __future__ import annotations

import heapq
import json
from typing import Any, BinaryIO

from .commands import STATUSES, count, subcommand
from .damage import Damage, Kind
from .files import Progress, Settings, for_each_file, input_size
from .report import Status, as_json, damage_line, proof_line, status_of
from .scan import StreamScan

TOP_KEYS = 10
KEY_CAPACITY = 4096  # distinct keys counted exactly before counting turns approximate


class KeyCounter:
    """Counts top-level keys in bounded memory: exact up to KEY_CAPACITY
    distinct keys; beyond that the rarest half is dropped whenever it fills
    up, and the counts are lower bounds."""

    def __init__(self, capacity: int = KEY_CAPACITY) -> None:
        self.capacity = capacity
        self.counts: dict[str, int] = {}
        self.exact = True

    def add(self, keys: Any) -> None:
        counts = self.counts
        for key in keys:
            try:
                counts[key] += 1
            except KeyError:
                if len(counts) >= self.capacity:
                    self._prune()
                counts[key] = 1

    def _prune(self) -> None:
        self.exact = False
        keep = heapq.nlargest(self.capacity // 2, self.counts.items(), key=lambda kv: kv[1])
        self.counts = dict(keep)

    def top(self, n: int) -> list[tuple[str, int]]:
        return heapq.nlargest(n, self.counts.items(), key=lambda kv: kv[1])


EPILOG = """example:
  coder-stream stats --top 5 archive/2024-05.gz

""" + STATUSES


def add_parser(sub: Any) -> None:
    p = subcommand(sub, "stats", "sizes, compression and the most common top-level keys", EPILOG)
    p.add_argument("files", nargs="+", metavar="FILE")
    p.add_argument("--top", type=count, default=TOP_KEYS, metavar="N",
                   help=f"how many keys to list (default {TOP_KEYS})")
    p.add_argument("--json", action="store_true", help="one JSON object per file")


def run(args: Any, settings: Settings) -> Status:
    out = settings.out

    def measure(name: str, file: BinaryIO) -> Status:
        sizes = {"n": 0, "total": 0, "min": None, "max": None}
        keys = KeyCounter()
        too_deep = 0
        dumps = json.dumps
        progress = Progress(f"measuring {name}", input_size(file), settings.show_progress)
        try:
            scan = StreamScan(file, progress)
            for record in scan:
                try:
                    text = dumps(record, ensure_ascii=False)
                except RecursionError:
                    too_deep += 1  # (read, but too deep for the encoder to measure)
                    continue
                size = len(text) if text.isascii() else len(text.encode("utf-8"))
                sizes["n"] += 1
                sizes["total"] += size
                if sizes["min"] is None or size < sizes["min"]:
                    sizes["min"] = size
                if sizes["max"] is None or size > sizes["max"]:
                    sizes["max"] = size
                keys.add(record)
            findings = scan.finish()
        finally:
            progress.close()
        status = status_of(findings)
        if too_deep:
            status = max(status, Status.DAMAGED)
            findings.damage.append(Damage(
                Kind.STRUCTURE, f"{too_deep} record(s) nested too deeply to be measured (deeper "
                "than Python's recursion limit lets the encoder go), not counted", None, None,
                after_record=findings.records))
        compressed = findings.compressed_bytes + findings.after_member
        n = sizes["n"]
        result = {
            "records": n,
            "text_chars": findings.text_chars,
            "text_bytes": findings.text_bytes,
            "compressed_bytes": compressed,
            "ratio": findings.text_bytes / compressed if compressed else None,
            "record_bytes": {"min": sizes["min"], "max": sizes["max"],
                             "mean": sizes["total"] / n if n else None},
            "top_keys": [{"key": k, "records": c} for k, c in keys.top(args.top)],
            "key_counts_exact": keys.exact,
        }
        if args.json:
            print(as_json(name, status, findings, stats=result), file=out, flush=True)
            return status
        print(f"{name}: {status.label}", file=out)
        print(f"  records: {n}", file=out)
        if (line := proof_line(findings)) is not None:
            print(f"  proof: {line}", file=out)
        print(f"  text: {findings.text_chars} characters, {findings.text_bytes} bytes", file=out)
        ratio = f", ratio {result['ratio']:.2f}" if result["ratio"] else ""
        print(f"  compressed: {compressed} bytes{ratio}", file=out)
        if n:
            print(f"  record size (bytes as written): smallest {sizes['min']}, "
                  f"largest {sizes['max']}, mean {sizes['total'] / n:.1f}", file=out)
        if result["top_keys"]:
            approx = "" if keys.exact else " (approximate counts)"
            print(f"  most common top-level keys{approx}:", file=out)
            for k, c in keys.top(args.top):
                print(f"    {k!r}: {c} record(s)", file=out)
        for d in findings.damage:
            print(f"  damage: {damage_line(d)}", file=out)
        return status
    return for_each_file(args, measure, out)
