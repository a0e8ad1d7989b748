/* The interpreter versions the module's code differs on, named once. Each
 * name is 1 when building for that version or a later one, else 0, and reads
 * the same in `#if` and in C++ expressions: `#if CODER_PY_313_OR_LATER`. What
 * differs between the versions is settled in compat.hpp, which includes this;
 * it is a C header of its own for host_duties.c, a C file that must ask before
 * Python.h is included, so only patchlevel.h is needed here. */
#ifndef CODER_VERSIONS_H
#define CODER_VERSIONS_H

#include <patchlevel.h>

#if PY_VERSION_HEX < 0x030B0000
#error "coder needs CPython 3.11 or later"
#endif

#define CODER_PY_312_OR_LATER (PY_VERSION_HEX >= 0x030C0000)
#define CODER_PY_313_OR_LATER (PY_VERSION_HEX >= 0x030D0000)
#define CODER_PY_314_OR_LATER (PY_VERSION_HEX >= 0x030E0000)
#define CODER_PY_315_OR_LATER (PY_VERSION_HEX >= 0x030F0000)

#endif
