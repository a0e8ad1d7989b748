#!/usr/bin/env bash
# Builds the extension with AddressSanitizer + UndefinedBehaviorSanitizer into
# build-asan/ and runs the test suite against that build. The interpreter itself
# is not instrumented, so the ASan runtime has to be preloaded.
set -euo pipefail
cd "$(dirname "$0")/.."
python=${PYTHON:-python}
cmake -S . -B build-asan -G Ninja -DCODER_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DPython_EXECUTABLE="$(command -v "$python")" >/dev/null
cmake --build build-asan >/dev/null
so=$(ls build-asan/coder*.so)
asan=$(g++ -print-file-name=libasan.so)  # libstdc++ too: ASan must see __cxa_throw at start-up
export LD_PRELOAD="$asan $(g++ -print-file-name=libstdc++.so)"
export PYTHONMALLOC=malloc
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:halt_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export CODER_SANITIZED=1
export PYTHONPATH="$PWD/build-asan${PYTHONPATH:+:$PYTHONPATH}"
"$python" -c "import coder, sys; assert coder.__file__ == '$PWD/$so', coder.__file__"
exec "$python" -m pytest -q -p no:cacheprovider "$@"
