"""Exit statuses and how findings are told: text lines and JSON objects."""

from __future__ import annotations

import enum
import json
import sys
from typing import Any, TextIO

from coder_ranges.proof import CUT_NOTE, Proof

from .damage import Damage, Findings, Kind, LogEntry, Lost, Trait


class Status(enum.IntEnum):
    """Exit statuses; with several files, the worst (highest of 0-4) counts."""

    CLEAN = 0
    REPAIRED = 1  # values repaired (error-log entries) but otherwise whole
    DAMAGED = 2
    UNREADABLE = 3  # an input could not be opened
    OUTPUT_FAILED = 4  # the output could not be written, or was refused
    USAGE = 64  # the command line is wrong
    INTERNAL = 70  # the tool itself failed (a bug): please report it
    INTERRUPTED = 130
    TERMINATED = 143  # SIGTERM

    @property
    def label(self) -> str:
        return _LABELS[self]


_LABELS = {Status.CLEAN: "clean", Status.REPAIRED: "repaired", Status.DAMAGED: "damaged",
           Status.UNREADABLE: "unreadable", Status.OUTPUT_FAILED: "output-failed",
           Status.USAGE: "usage", Status.INTERNAL: "internal-error",
           Status.INTERRUPTED: "interrupted", Status.TERMINATED: "terminated"}

def status_of(findings: Findings) -> Status:
    if findings.damage or not findings.proven:
        return Status.DAMAGED
    return Status.REPAIRED if findings.repairs else Status.CLEAN


def unproven_reason(findings: Findings) -> str | None:
    """Why the member's records are not proven by a checksum (None: they
    are, or there is no member)."""
    proof = findings.proof
    if proof in (None, Proof.CHECKSUM, Proof.RANGES):
        return None
    if proof is Proof.CUT:
        return CUT_NOTE
    if findings.has(Kind.HEADER) or findings.header_cut:
        return "there is no gzip member to read"
    if findings.shows(Trait.TRAILER_MISMATCH):
        return "the text does not match the member's trailer"
    if findings.shows(Trait.COMPRESSED) or findings.unverified_records and \
            not findings.has(Kind.CUT, Kind.READ_ERROR):
        return "the compressed data is damaged, so the member's trailer cannot check the text"
    if findings.has(Kind.READ_ERROR):
        return "the file could not be read to the member's trailer"
    if findings.has(Kind.CUT):
        other = sorted({d.what for d in findings.damage if d.kind != Kind.CUT})
        return (f"the file is cut, and its text shows other damage ({', '.join(other)}), so the "
                "text before the cut is not known to be what was written")
    return "the member's trailer was not checked"


def proof_line(findings: Findings) -> str | None:
    """The member's proof as reports give it: one of the four words, and why."""
    proof = findings.proof
    if proof is None:
        return None
    reason = unproven_reason(findings)
    return proof.value if reason is None or proof is Proof.CUT else f"{proof.value} ({reason})"


def damage_line(d: Damage) -> str:
    where = []
    if d.uncompressed_offset is not None:
        where.append(f"text byte {d.uncompressed_offset}")
    if d.compressed_offset is not None:
        where.append(f"file byte {d.compressed_offset}")
    at = f" at {', '.join(where)}" if where else ""
    after = f"after record {d.after_record}" if d.after_record else "before any record"
    line = f"{d.what} {after}{at}: {d.message}"
    if d.left_out:
        line += (f"; record {d.after_record + 1}, right before it, is left out (the damage "
                 "may have ended it early)")
    if d.resumed_at is not None:
        start = d.lost_from if d.lost_from is not None else d.uncompressed_offset
        inside = f", {d.inside} more bytes that are not UTF-8 within it" if d.inside else ""
        where_next = "at the next checkpoint" if d.kind == Kind.RANGE else "with the next record"
        line += (f"; {d.skipped} text bytes skipped (text bytes {start} to {d.resumed_at}"
                 f"{inside}), reading went on {where_next}")
    return line


def repair_line(entry: LogEntry) -> str:
    bad = entry.value
    if len(bad) > 40:
        bad = bad[:37] + "..."
    return f"record {entry.no}: {entry.message}; value {bad!r} read as null"


def repairs_as_json(repairs: list[LogEntry]) -> list[dict[str, Any]]:
    return [{"record": e.no, "message": e.message, "value": e.value} for e in repairs]


def as_json(name: str, status: Status, findings: Findings | None,
            error: str | None = None, **extra: Any) -> str:
    out: dict[str, Any] = {"file": name, "status": status.label, "exit": int(status)}
    if error is not None:
        out["error"] = error
    if findings is not None:
        damage = findings.damage
        out.update({
            "records": findings.records,
            "unverified_records": findings.unverified_records,
            "proof": findings.proof.value if findings.proof is not None else None,
            "proof_reason": unproven_reason(findings),
            "empty_file": findings.empty_file,
            "repairs": repairs_as_json(findings.log_entries),
            "damage": damage[0].as_dict() if damage else None,
            "more_damage": [d.as_dict() for d in damage[1:]],
            "text_bytes": findings.text_bytes,
            "compressed_bytes": findings.compressed_bytes + findings.after_member,
        })
    out.update(extra)
    return json.dumps(out, ensure_ascii=False)


def print_findings(name: str, status: Status, findings: Findings, out: TextIO | None = None,
                   accepted: bool = False) -> None:
    out = out or sys.stdout
    damage = findings.damage
    if damage:
        head = damage[0].what
        if findings.header_cut:
            head = "cut inside the gzip header: no text at all"
        elif damage[0].kind == Kind.HEADER:
            head = damage[0].message
    elif findings.repairs:
        head = f"{len(findings.repairs)} value(s) repaired"
    elif findings.empty_file:
        head = "an empty file: no records, what encoding no documents writes"
    elif findings.records == 0:
        head = "an empty array: no records"
    else:
        head = "all records intact"
    print(f"{name}: {status.label} ({head})", file=out)
    unverified = findings.unverified_records
    reason = unproven_reason(findings)
    if findings.proof is Proof.CUT:
        more = f" ({CUT_NOTE})"
    elif unverified:
        more = f" ({unverified} read, not proven)"
    else:
        more = ""
    print(f"  records: {findings.records}{more}", file=out)
    if (line := proof_line(findings)) is not None:
        if accepted and not findings.proven:
            line = f"not verified: written with --accept-bad-checksum ({reason})"
        print(f"  proof: {line}", file=out)
    print(f"  repairs: {len(findings.repairs)}", file=out)
    for entry in findings.log_entries[:10]:
        print(f"    {repair_line(entry)}", file=out)
    if len(findings.repairs) > 10:
        print(f"    ... {len(findings.repairs) - 10} more", file=out)
    if damage:
        print(f"  damage: {damage_line(damage[0])}", file=out)
        for d in damage[1:]:
            print(f"  also: {damage_line(d)}", file=out)


def lost_line(findings: Findings) -> str:
    """What salvage could not recover from one member, stretch by stretch."""
    damage = findings.damage
    parts = []
    for d in damage:
        if d.left_out:
            parts.append(f"record {d.after_record + 1} (damage right after it may have ended it "
                         "early)")
        if not d.kind.says(Trait.LOSES_RECORDS):
            continue
        if d.kind == Kind.RANGE:
            parts.append(d.message)
        elif d.kind == Kind.SURROGATE:
            parts.append(f"record {d.record} (a lone surrogate)")
        elif d.resumed_at is not None:
            parts.append(f"{d.skipped} text bytes after record {d.after_record} (from text byte "
                         f"{d.lost_from if d.lost_from is not None else d.uncompressed_offset} to "
                         f"{d.resumed_at}), whatever records they held")
        elif d.lost is Lost.ELEMENT:
            parts.append(d.message)
        elif d.kind == Kind.STRUCTURE and d.lost_from is None and d.uncompressed_offset is not None \
                and findings.records and d.after_record == findings.records \
                and d.lost is not Lost.REST:
            parts.append(f"whatever follows text byte {d.uncompressed_offset}")
        else:
            start = d.lost_from if d.lost_from is not None else d.uncompressed_offset
            where = f" (from text byte {start} on)" if start is not None else ""
            parts.append(f"everything after record {d.after_record}{where}")
    if findings.records_left_out:
        parts.append(f"{findings.records_left_out} record(s) read, left out: the text of the "
                     "member is not verified, so records in it cannot be trusted")
    if findings.shows(Trait.TRAILER_MISMATCH):
        parts.append("the text does not match the member's trailer: every value read may be wrong")
    elif not findings.proven and (reason := unproven_reason(findings)) is not None \
            and not findings.has(Kind.HEADER) and not findings.header_cut:
        parts.append(f"{reason}: every value read before the damage may be wrong")
    after = [d for d in damage if d.kind.says(Trait.AFTER_MEMBER)]
    if after:
        what = "another gzip member (merge reads it)" if after[0].kind == Kind.SECOND_MEMBER \
            else "trailing garbage"
        parts.append(f"{findings.after_member} bytes after the gzip member, not read: {what}")
    # (a stretch told by two notes, as a cut inside a range and the cut of the
    # file, is said once)
    return "; ".join(dict.fromkeys(parts)) or "nothing"
