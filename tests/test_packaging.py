"""The installed distributions as a user meets them: versions, licence, types
and ``python -m coder_stream``."""

import gzip
import importlib
import importlib.metadata
import importlib.resources
import importlib.util
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent

# (importable name, distribution)
PACKAGES = [("coder", "coder"), ("coder_stream", "coder-stream"), ("coder_ranges", "coder-ranges")]
DISTRIBUTIONS = ["coder", "coder-stream", "coder-ranges", "tarvo-engine"]


@pytest.mark.parametrize("module, distribution", PACKAGES)
def test_version_is_the_installed_distributions(module, distribution):
    assert importlib.import_module(module).__version__ == importlib.metadata.version(distribution)


@pytest.mark.parametrize("distribution", DISTRIBUTIONS)
def test_licence_in_the_metadata_and_shipped(distribution):
    dist = importlib.metadata.distribution(distribution)
    assert dist.metadata["License-Expression"] == "BSD-3-Clause"
    assert dist.metadata.get_all("License-File") == ["LICENSE"]
    shipped = [f for f in dist.files if f.parts[-2:] == ("licenses", "LICENSE")]
    assert len(shipped) == 1
    assert shipped[0].read_text() == (ROOT / "LICENSE").read_text()


def test_the_stub_is_installed_as_a_stub_only_package():
    # A type checker takes an installed module's types from a package only: the
    # stub of the extension (a single module) is the package coder-stubs.
    # (Looked up in the distribution, not beside the module imported, which may
    # be another build of the same sources.)
    files = {str(f): f for f in importlib.metadata.files("coder")}
    assert "coder-stubs/__init__.pyi" in files
    assert "coder.pyi" not in files
    installed = files["coder-stubs/__init__.pyi"].read_text()
    assert installed == (ROOT / "src" / "coder" / "coder.pyi").read_text()


@pytest.mark.parametrize("package", ["coder_stream", "coder_ranges", "tarvo_engine"])
def test_python_packages_say_they_are_typed(package):
    assert (importlib.resources.files(package) / "py.typed").is_file()


TYPED_USE = '''
import io
from tarvo_engine import Document
import coder
import coder_ranges
from coder_stream import StreamScan

size: int = coder.Coder(Document).encode([Document(title="a")], io.BytesIO())
version: str = coder.__version__
every: int = coder_ranges.DEFAULT_CHECKPOINT_EVERY
scan = StreamScan(io.BytesIO())
wrong: str = coder.Coder(Document).encode([1], io.BytesIO())
'''


@pytest.mark.skipif(importlib.util.find_spec("mypy") is None, reason="mypy is not installed")
def test_mypy_reads_the_installed_types(tmp_path):
    # The example CI checks passes as it is; a use against the stub's types is
    # refused where the stub says so, and nowhere else.
    example = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                              str(ROOT / "examples" / "parts_and_check.py")],
                             capture_output=True, text=True, cwd=tmp_path, timeout=300)
    assert example.returncode == 0, example.stdout + example.stderr
    (tmp_path / "use.py").write_text(TYPED_USE)
    use = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "use.py"],
                         capture_output=True, text=True, cwd=tmp_path, timeout=300)
    wrong = next(n for n, line in enumerate(TYPED_USE.splitlines(), 1) if line.startswith("wrong"))
    errors = [line for line in use.stdout.splitlines() if ": error:" in line]
    assert len(errors) == 2, use.stdout + use.stderr
    assert all(line.startswith(f"use.py:{wrong}: error:") for line in errors), use.stdout
    assert '"int"; expected "Document"' in use.stdout
    assert 'expression has type "int", variable has type "str"' in use.stdout


def coder_stream_module(*argv, cwd):
    return subprocess.run([sys.executable, "-m", "coder_stream", *map(str, argv)],
                          capture_output=True, text=True, cwd=cwd, timeout=60)


def test_python_m_coder_stream_version(tmp_path):
    proc = coder_stream_module("--version", cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == f"coder-stream {importlib.metadata.version('coder-stream')}\n"


@pytest.mark.parametrize(
    "stored, status",
    [
        pytest.param(gzip.compress(b'[{"a": 1},{"b": 2}]'), 0, id="clean"),
        pytest.param(gzip.compress(b'[{"a": undefined},{"b": 2}]'), 1, id="repaired"),
        pytest.param(gzip.compress(b'[{"a": 1},{"b": 2}]')[:-6], 2, id="cut"),
    ],
)
def test_python_m_coder_stream_is_the_command_line(tmp_path, stored, status):
    path = tmp_path / "s.gz"
    path.write_bytes(stored)
    proc = coder_stream_module("check", path, cwd=tmp_path)
    assert proc.returncode == status, proc.stdout + proc.stderr
    assert str(path) in proc.stdout
