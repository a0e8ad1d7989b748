#!/usr/bin/env bash
# Builds the extension and _coder_tools (coder-stream's natives) with
# AddressSanitizer + UndefinedBehaviorSanitizer into build-asan/ and runs the
# test suite against that build (extra arguments go to pytest), or any other
# command with `--run COMMAND...`.
#
# The interpreter itself is not instrumented, so the ASan runtime is preloaded,
# together with libstdc++ so that ASan sees C++ exceptions from the start, and
# the interpreter allocates with plain malloc so that ASan sees its blocks.
set -euo pipefail
cd "$(dirname "$0")/.."
python=${PYTHON:-python}
cmake -S . -B build-asan -G Ninja -DCODER_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DPython_EXECUTABLE="$(command -v "$python")" >/dev/null
cmake --build build-asan >/dev/null
so=$(ls build-asan/coder*.so)
tools_so=$(ls build-asan/_coder_tools*.so)
export LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
export PYTHONMALLOC=malloc
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:halt_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export CODER_SANITIZED=1
export PYTHONPATH="$PWD/build-asan${PYTHONPATH:+:$PYTHONPATH}"
"$python" -c "import coder, sys; assert coder.__file__ == '$PWD/$so', coder.__file__"
"$python" -c "import _coder_tools as t; assert t.__file__ == '$PWD/$tools_so', t.__file__"
if [ "${1:-}" = "--run" ]; then
    shift
    exec "$@"
fi
exec "$python" -m pytest -q -p no:cacheprovider "$@"
