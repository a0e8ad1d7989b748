"""Shared fixtures of the coder tests: document classes, a recording document,
the reader classes, and helpers to decompress a stored stream or to run code
in a fresh interpreter."""

import ctypes
import functools
import gzip
import subprocess
import sys

import pytest
import tarvo_engine

from reader_paths import READER_CLASSES


class Doc(tarvo_engine.Document):
    """A plain engine document."""


class RecordingDoc(tarvo_engine.Document):
    """A document that logs what the coder does to it, in order.

    Entries are tuples starting with the document's name:
    ``(name, "bool")``, ``(name, "_runtime", value)`` and
    ``(name, "get_display_data", args, kwargs, runtime_at_call)``.
    """

    def __init__(self, log, name, **display):
        object.__setattr__(self, "log", log)
        object.__setattr__(self, "name", name)
        object.__setattr__(self, "_display", dict(display))
        object.__setattr__(self, "_runtime", {})

    def __bool__(self):
        self.log.append((self.name, "bool"))
        return True

    def __setattr__(self, key, value):
        if key == "_runtime":
            self.log.append((self.name, "_runtime", value))
        object.__setattr__(self, key, value)

    def get_display_data(self, *args, **kwargs):
        self.log.append((self.name, "get_display_data", args, kwargs, self._runtime))
        return dict(self._display)


@pytest.fixture(name="Doc")
def doc_class():
    return Doc


@pytest.fixture
def log():
    return []


@pytest.fixture
def recording_doc(log):
    """Factory: ``recording_doc("d1", a=1)`` logs into the test's ``log``."""

    def make(name, **display):
        return RecordingDoc(log, name, **display)

    return make


@pytest.fixture(params=READER_CLASSES)
def reader_class(request):
    """Each way the extension's reader can run (``reader_paths``); a module
    that checks other readers too overrides it."""
    return request.param


@pytest.fixture
def decompressed():
    """The uncompressed payload of a stored stream held by a BytesIO."""

    def read(file_obj):
        return gzip.decompress(file_obj.getvalue())

    return read


@pytest.fixture
def run_python(tmp_path):
    """Runs ``code`` in a fresh interpreter; returns the completed process."""

    def run(code, *, env=None, cwd=None):
        return subprocess.run(
            [sys.executable, "-c", code],
            capture_output=True,
            text=True,
            timeout=60,
            env=env,
            cwd=cwd or tmp_path,
        )

    return run


_PENDING_CALLBACK = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p)
# Queued callbacks must outlive any test that might leave one behind.
_pending_callbacks = []


@pytest.fixture
def pending_call():
    """Factory: ``pending_call(progress, result)`` returns ``(queue, ran)``.

    ``queue()`` queues a call through ``Py_AddPendingCall`` that appends
    ``progress()`` to ``ran``, and returns ``result(0)``.  ``queue`` itself runs
    no Python code (a partial of a ctypes function whose result converter is a
    built-in), so the queued call runs only where pending calls are run: by the
    extension, or by the interpreter once Python code runs again.
    """

    def make(progress, result):
        ran = []

        def record(_arg):
            ran.append(progress())
            return 0

        callback = _PENDING_CALLBACK(record)
        _pending_callbacks.append(callback)
        add = ctypes.PYFUNCTYPE(ctypes.c_int, _PENDING_CALLBACK, ctypes.c_void_p)(
            ("Py_AddPendingCall", ctypes.pythonapi)
        )
        add.restype = result
        return functools.partial(add, callback, None), ran

    return make


def pytest_make_parametrize_id(config, val, argname):
    """Gzip data in a test's name by its size: its header holds the time it
    was written, and the parallel runs' workers must name every test alike."""
    if isinstance(val, bytes) and val.startswith(b"\x1f\x8b"):
        return f"gzip{len(val)}"
    return None
