#!/usr/bin/env bash
# Runs the reader fuzzer for a bounded time, one process:
#   bash fuzz/run.sh [SECONDS]        (default 60)
# Seeds come from fuzz/corpus/; inputs found along the way go to
# fuzz/corpus-work/queue/ and failing inputs to fuzz/corpus-work/artifacts/.
# Exits non-zero when the extension and the model disagree, or a reader fails
# in an undocumented way.
set -euo pipefail
cd "$(dirname "$0")"
seconds=${1:-60}
python=${PYTHON:-python}
if ! "$python" -c "import atheris" 2>/dev/null; then
    "$python" -m pip install -q atheris || true
fi
mkdir -p corpus-work/queue corpus-work/artifacts
flags=(-max_total_time="$seconds" -max_len=4096 -timeout=30 -rss_limit_mb=4096
       -artifact_prefix=corpus-work/artifacts/ -print_final_stats=1)
if "$python" -c "import atheris" 2>/dev/null; then
    exec "$python" fuzz_reader.py "${flags[@]}" corpus-work/queue corpus
fi
exec "$python" fuzz_reader.py --plain "${flags[@]}" corpus-work/queue corpus
