#!/usr/bin/env bash
# Prints "VERSION INTERPRETER" for each supported CPython version found on this
# machine (VERSION as 3.11, or 3.14t for a free-threaded build; INTERPRETER a
# path); a version that is missing is reported on stderr and left out. Looks
# first at the interpreters listed in $CODER_PYTHONS (paths separated by
# spaces or colons, for builds that live outside the usual places), then under
# pyenv (the highest patch release of each version), then for python3.X on
# PATH.
#   bash scripts/find-pythons.sh [VERSION...]   (default: 3.11 to 3.15, and
#                                                 every free-threaded one listed
#                                                 in $CODER_PYTHONS)
set -uo pipefail
versions=("$@")
pyenv_root=""
if command -v pyenv >/dev/null 2>&1; then
    pyenv_root=$(pyenv root 2>/dev/null || true)
fi
label() {  # the interpreter's version label, or nothing when it does not run
    "$1" -c 'import sys, sysconfig
print("%d.%d%s" % (sys.version_info[:2] + ("t" if sysconfig.get_config_var("Py_GIL_DISABLED") else "",)))' 2>/dev/null
}
declare -A listed=()
pythons=${CODER_PYTHONS:-}
for candidate in ${pythons//:/ }; do
    if [ -x "$candidate" ] && version=$(label "$candidate") && [ -n "$version" ]; then
        [ -n "${listed[$version]:-}" ] || listed[$version]=$candidate
    else
        echo "find-pythons: $candidate (from CODER_PYTHONS) does not run, skipped" >&2
    fi
done
if [ ${#versions[@]} -eq 0 ]; then
    versions=(3.11 3.12 3.13 3.14 3.15)
    for version in "${!listed[@]}"; do
        case "$version" in *t) versions+=("$version") ;; esac
    done
fi
for version in "${versions[@]}"; do
    found=${listed[$version]:-}
    if [ -z "$found" ] && [ -n "$pyenv_root" ] && [ -d "$pyenv_root/versions" ]; then
        for dir in $(ls -d "$pyenv_root/versions/${version%t}".* 2>/dev/null | sort -V -r); do
            if [ "$(label "$dir/bin/python3")" = "$version" ]; then
                found="$dir/bin/python3"
                break
            fi
        done
    fi
    if [ -z "$found" ]; then
        candidate=$(command -v "python$version" 2>/dev/null || true)
        if [ -n "$candidate" ] && [ "$(label "$candidate")" = "$version" ]; then
            found=$candidate
        fi
    fi
    if [ -n "$found" ]; then
        echo "$version $found"
    else
        echo "find-pythons: no CPython $version on this machine, skipped" >&2
    fi
done
