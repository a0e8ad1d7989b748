"""The natives of coder-stream, the module ``_coder_tools`` installed beside
coder: it loads in any interpreter (one with an interpreter lock of its own
too), leaves a free-threaded build without the lock, needs no coder, and
without it coder-stream takes the Python twins."""

import os
import sys
import sysconfig
import textwrap

import _coder_tools
import pytest

import coder

WALKED = b'x\xff{"a": 1}\xffy\xff{"b": 2},{\xffz'

# coder_stream.bad_text without the package's __init__ (which imports coder):
# the walk's named result is all the native walk takes from the tools.
BAD_TEXT_ALONE = """
import importlib.util, sys, types
found = importlib.util.find_spec("coder_stream")
package = types.ModuleType("coder_stream")
package.__path__ = list(found.submodule_search_locations)
sys.modules["coder_stream"] = package
from coder_stream import bad_text
"""


def test_installed_beside_coder():
    assert os.path.dirname(_coder_tools.__file__) == os.path.dirname(coder.__file__)
    names = sorted(k for k in vars(_coder_tools) if not k.startswith("__"))
    assert names == ["Inflater", "find_block_header", "separators", "skip_bad_text"]


def test_the_natives_need_no_coder(run_python):
    proc = run_python(
        "import sys\n"
        "sys.modules['coder'] = None\n"
        + BAD_TEXT_ALONE
        + "import _coder_tools\n"
        f"data = {WALKED!r}\n"
        "walk = _coder_tools.skip_bad_text(data, 0, False)\n"
        "print(type(walk) is bad_text.Walk, walk == bad_text.skip_bad_text_python(data, 0, False))\n"
        "print(_coder_tools.find_block_header(bytes([0, 5, 0, 0xFA, 0xFF]), 0))\n"
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["True True", "0"]


def test_the_walk_imports_the_type_of_its_result(run_python):
    proc = run_python(
        "import sys, _coder_tools\n"
        "sys.modules['coder_stream.bad_text'] = None\n"
        "try:\n"
        "    _coder_tools.skip_bad_text(b'', 0, False)\n"
        "except ImportError as exc:\n"
        "    print(exc)\n"
        "del sys.modules['coder_stream.bad_text']\n"
        "print(repr(_coder_tools.skip_bad_text(b'', 0, False)))\n"
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "import of coder_stream.bad_text halted; None in sys.modules",
        "Walk(passed=0, chars=0, at=0, bad=-1, reason=0, last=-1, prev=-1, stop_end=-1)"]


@pytest.mark.skipif(sys.version_info < (3, 12), reason="interpreters with a lock of their own")
def test_the_module_loads_in_an_interpreter_with_a_lock_of_its_own(run_python):
    sub = BAD_TEXT_ALONE + textwrap.dedent(f"""
        import _coder_tools
        data = {WALKED!r}
        print(_coder_tools.skip_bad_text(data, 0, False) == bad_text.skip_bad_text_python(
            data, 0, False), _coder_tools.find_block_header(bytes([0, 5, 0, 0xFA, 0xFF]), 0),
            flush=True)
        """)
    proc = run_python(textwrap.dedent(f"""
        try:
            import _interpreters as interpreters
            isolated = {{}}  # (by default: a lock of its own)
        except ImportError:
            import _xxsubinterpreters as interpreters
            isolated = {{"isolated": True}}
        import _coder_tools
        for _ in range(2):
            made = interpreters.create(**isolated)
            failed = interpreters.run_string(made, {sub!r})
            assert failed is None, failed
            interpreters.destroy(made)
        print(_coder_tools.find_block_header(b"\\0" * 5, 0))
        """))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["True 0", "True 0", "None"]


@pytest.mark.skipif(not sysconfig.get_config_var("Py_GIL_DISABLED"),
                    reason="a free-threaded build")
def test_a_free_threaded_build_stays_without_the_lock(run_python):
    env = {k: v for k, v in os.environ.items() if k != "PYTHON_GIL"}
    proc = run_python("import sys, warnings\n"
                      "warnings.simplefilter('error')\n"
                      "import _coder_tools\n"
                      "print(sys._is_gil_enabled())\n", env=env)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "False\n"


def test_without_the_natives_the_tools_take_the_python_twins(run_python):
    proc = run_python(
        "import sys\n"
        "sys.modules['_coder_tools'] = None\n"
        "from coder_stream import bad_text, reenter\n"
        "print(bad_text.skip_bad_text is bad_text.skip_bad_text_python,\n"
        "      reenter._find_block_header is reenter.next_header)\n"
        f"print(bad_text.skip_bad_text({WALKED!r}, 0, False))\n"
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "True True",
        "Walk(passed=1, chars=1, at=2, bad=1, reason=1, last=0, prev=-1, stop_end=10)"]
