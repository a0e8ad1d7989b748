/* Whether the interpreter has asked for its periodic duties: a signal to
 * handle, a call queued with Py_AddPendingCall, a thread waiting for the lock.
 * It is the flag the interpreter's own evaluation loop tests before it runs
 * them. Reading it costs a load, where Py_MakePendingCalls takes a lock (and
 * reads the clock) every time, so the loops of the coder call that only when
 * the flag is up.
 *
 * No function reports it (Py_MakePendingCalls answers only for pending calls
 * and signals, and costs a lock; entering the evaluation loop to let it look
 * costs a call of a Python function, about 50 ns, at every element), so it is
 * read where the interpreter keeps it. Up to 3.12 that is the interpreter's
 * state, whose layout only the interpreter's internal headers give (a C
 * translation unit of its own, since they are not C++); from 3.13 on it is a
 * field of the thread state in the public headers, its low eight bits the
 * requests. */
#define PY_SSIZE_T_CLEAN
#include "coder/versions.h"
#if !CODER_PY_313_OR_LATER
#define Py_BUILD_CORE 1
#endif
#include <Python.h>
#if !CODER_PY_313_OR_LATER
#include "internal/pycore_interp.h"
#endif

int coder_host_duties_requested(void) {
#if CODER_PY_313_OR_LATER
    return (PyThreadState_Get()->eval_breaker & 0xFF) != 0;
#else
    return _Py_atomic_load_relaxed(&PyThreadState_Get()->interp->ceval.eval_breaker) != 0;
#endif
}
