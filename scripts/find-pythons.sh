#!/usr/bin/env bash
# Prints "VERSION INTERPRETER" for each supported CPython version found on this
# machine (VERSION as 3.11, INTERPRETER a path); a version that is missing is
# reported on stderr and left out. Looks under pyenv first (the highest patch
# release of each version), then for python3.X on PATH.
#   bash scripts/find-pythons.sh [VERSION...]      (default: 3.11 3.12 3.13)
set -uo pipefail
versions=("$@")
[ ${#versions[@]} -gt 0 ] || versions=(3.11 3.12 3.13)
pyenv_root=""
if command -v pyenv >/dev/null 2>&1; then
    pyenv_root=$(pyenv root 2>/dev/null || true)
fi
works() {  # the interpreter runs and is the wanted version
    [ -x "$1" ] && [ "$("$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null)" = "$2" ]
}
for version in "${versions[@]}"; do
    found=""
    if [ -n "$pyenv_root" ] && [ -d "$pyenv_root/versions" ]; then
        for dir in $(ls -d "$pyenv_root/versions/$version".* 2>/dev/null | sort -V -r); do
            if works "$dir/bin/python3" "$version"; then
                found="$dir/bin/python3"
                break
            fi
        done
    fi
    if [ -z "$found" ]; then
        candidate=$(command -v "python$version" 2>/dev/null || true)
        if [ -n "$candidate" ] && works "$candidate" "$version"; then
            found=$candidate
        fi
    fi
    if [ -n "$found" ]; then
        echo "$version $found"
    else
        echo "find-pythons: no CPython $version on this machine, skipped" >&2
    fi
done
