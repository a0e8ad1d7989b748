"""The native decoder stands in for the class's default decoder only while a
call of its raw_decode would run the standard code unchanged. Every change to
the decoder object, its class or its attributes is seen at the next element,
and undoing it gives the shortcut back; what the reader produces always equals
what the changed decoder itself gives.

The same holds, on interpreters with watchers, when no watcher slot is left:
then every check is a full one (run in a subprocess that takes every slot
first)."""

import contextlib
import functools
import io
import json
import json.scanner
import os
import subprocess
import sys
from decimal import Decimal

import pytest

import coder
from tarvo_engine import Document

HERE = os.path.dirname(os.path.abspath(__file__))

PAYLOAD = (
    '[{"f": 1.25, "i": 12345678901234567890, "n": NaN, "s": "a\\u00e9b", "l": [1, [2, {"x": null}]]},'
    '{"bad": undefined, "ok": true},{"e": -0.0, "big": 1e400}]'
)


class Through:
    """A decoder of its own that calls the class's default decoder as Python
    would, so that it sees every change made to it."""

    def raw_decode(self, s, idx=0):
        return coder.Coder.decoder.raw_decode(s, idx)


class ThroughCoder(coder.Coder):
    decoder = Through()


def outcome(reader_class):
    instance = reader_class(Document)
    values = []
    try:
        for record in instance.io_to_record(io.BytesIO(PAYLOAD.encode())):
            values.append(repr(record))
    except Exception as exc:  # the outcome includes the failure
        return values, type(exc), str(exc), instance.error_log
    return values, None, None, instance.error_log


@contextlib.contextmanager
def setting(obj, name, value):
    had = name in vars(obj)
    saved = vars(obj).get(name)
    setattr(obj, name, value)
    try:
        yield
    finally:
        if had:
            setattr(obj, name, saved)
        else:
            delattr(obj, name)


@contextlib.contextmanager
def replaced_dict(obj, **changes):
    saved = obj.__dict__
    obj.__dict__ = {**saved, **changes}
    try:
        yield
    finally:
        obj.__dict__ = saved


@contextlib.contextmanager
def replaced_class(obj, cls):
    saved = obj.__class__
    obj.__class__ = cls
    try:
        yield
    finally:
        obj.__class__ = saved


def other_scanner():
    return json.scanner.py_make_scanner(json.JSONDecoder(parse_int=str, parse_float=Decimal))


def tagging_raw_decode(self, s, idx=0):
    value, end = json.JSONDecoder.__dict__["_saved_raw_decode"](self, s, idx)
    if isinstance(value, dict):
        value = {**value, "tagged": True}
    return value, end


@contextlib.contextmanager
def class_raw_decode_tagging():
    json.JSONDecoder._saved_raw_decode = json.JSONDecoder.raw_decode
    try:
        with setting(json.JSONDecoder, "raw_decode", tagging_raw_decode):
            yield
    finally:
        del json.JSONDecoder._saved_raw_decode


class SubDecoder(json.JSONDecoder):
    def raw_decode(self, s, idx=0):
        value, end = super().raw_decode(s, idx)
        return ("sub", value), end


DECODER_CHANGES = [
    # (id, the change, whether the decoder then gives other records)
    ("instance-scan_once", lambda: setting(coder.Coder.decoder, "scan_once", other_scanner()), True),
    ("instance-raw_decode",
     lambda: setting(coder.Coder.decoder, "raw_decode",
                     functools.partial(SubDecoder.raw_decode, coder.Coder.decoder)), True),
    ("class-raw_decode", class_raw_decode_tagging, True),
    ("instance-dict-replaced", lambda: replaced_dict(coder.Coder.decoder, scan_once=other_scanner()),
     True),
    ("instance-dict-replaced-equal", lambda: replaced_dict(coder.Coder.decoder), False),
    ("instance-class", lambda: replaced_class(coder.Coder.decoder, SubDecoder), True),
    ("class-unrelated-attribute", lambda: setting(json.JSONDecoder, "unrelated", 1), False),
    ("instance-parse_float", lambda: setting(coder.Coder.decoder, "parse_float", Decimal), False),
    ("instance-parse_constant", lambda: setting(coder.Coder.decoder, "parse_constant", str), False),
]


@pytest.mark.parametrize("change, visible", [row[1:] for row in DECODER_CHANGES],
                         ids=[row[0] for row in DECODER_CHANGES])
def test_reader_follows_changes_to_the_default_decoder(change, visible):
    standard = outcome(ThroughCoder)
    assert outcome(coder.Coder) == standard
    with change():
        changed = outcome(ThroughCoder)
        assert outcome(coder.Coder) == changed
        assert (changed != standard) == visible
        assert outcome(coder.Coder) == changed  # and again, after a cheap check
    assert outcome(coder.Coder) == standard


EXHAUST_WATCHERS = """
import sys
import _testcapi

def take_all(add, clear):
    taken = []
    for _ in range(64):
        try:
            taken.append(add(0))
        except Exception:
            return taken
    raise AssertionError("watcher slots never ran out")

take_all(_testcapi.add_dict_watcher, _testcapi.clear_dict_watcher)
take_all(_testcapi.add_type_watcher, _testcapi.clear_type_watcher)
take_all(_testcapi.add_func_watcher, _testcapi.clear_func_watcher)
import coder
import pytest
sys.exit(pytest.main(["-q", "-p", "no:cacheprovider", *sys.argv[1:]]))
"""


def _has_watcher_test_hooks():
    try:
        import _testcapi
    except ImportError:
        return False
    return hasattr(_testcapi, "add_dict_watcher") and hasattr(_testcapi, "add_func_watcher")


@pytest.mark.skipif(sys.version_info < (3, 12), reason="interpreters with watchers")
@pytest.mark.skipif(not _has_watcher_test_hooks(), reason="needs the interpreter's test module")
def test_shortcuts_follow_changes_with_no_watcher_slot_left():
    tests = [
        os.path.join(HERE, "test_change_detection.py") + "::test_reader_follows_changes_to_the_default_decoder",
        os.path.join(HERE, "test_encoder.py") + "::test_shortcut_follows_changes_inside_the_json_package",
        os.path.join(HERE, "test_encoder.py") + "::test_shortcut_writes_what_json_dumps_writes",
    ]
    done = subprocess.run([sys.executable, "-c", EXHAUST_WATCHERS, *tests], cwd=HERE,
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    assert " passed" in done.stdout
