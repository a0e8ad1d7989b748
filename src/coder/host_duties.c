/* What the interpreter has asked for of its periodic duties: a signal to
 * handle, a call queued with Py_AddPendingCall, a thread waiting for the lock,
 * an asynchronous exception, a request to stop all threads, a collection of
 * the cyclic garbage collector that allocation scheduled (3.12 on). They are
 * the flags the interpreter's own evaluation loop tests before it runs them.
 * Reading them costs a load or two, where Py_MakePendingCalls takes a lock
 * (and reads the clock) every time, so the loops of the coder call that only
 * when a flag is up.
 *
 * No function reports them (Py_MakePendingCalls answers only for pending calls
 * and signals, and costs a lock; entering the evaluation loop to let it look
 * costs a call of a Python function, about 50 ns, at every element; and
 * nothing public tells whether a collection is scheduled), so they are read
 * where the interpreter keeps them. Up to 3.12 that is the interpreter's
 * state, whose layout only the interpreter's internal headers give (a C
 * translation unit of its own, since they are not C++); from 3.13 on it is a
 * field of the thread state in the public headers, its low eight bits the
 * requests, whose meaning only the internal headers give. */
#define PY_SSIZE_T_CLEAN
#include "coder/versions.h"
#define Py_BUILD_CORE 1
#include <Python.h>
#if CODER_PY_313_OR_LATER
#include "internal/pycore_ceval.h"
#else
#include "internal/pycore_interp.h"
#include "internal/pycore_runtime.h"
#endif

#include "coder/host_duties.h"

int coder_host_duties_requested(void) {
#if CODER_PY_313_OR_LATER
    const uintptr_t requests =
        _Py_atomic_load_uintptr_relaxed(&PyThreadState_Get()->eval_breaker) & _PY_EVAL_EVENTS_MASK;
    if (requests == 0) return coder_no_duties;
    return requests == _PY_GC_SCHEDULED_BIT ? coder_collection_only : coder_duties;
#else
    PyInterpreterState* interp = PyThreadState_Get()->interp;
    if (_Py_atomic_load_relaxed(&interp->ceval.eval_breaker) == 0) return coder_no_duties;
#if CODER_PY_312_OR_LATER
    /* The flag is up for any of these; only the collection may wait. */
    if (_Py_atomic_load_relaxed(&interp->ceval.gc_scheduled) &&
        !_Py_atomic_load_relaxed(&interp->ceval.gil_drop_request) &&
        !_Py_atomic_load_relaxed(&_PyRuntime.ceval.signals_pending) &&
        !_Py_atomic_load_relaxed(&interp->ceval.pending.calls_to_do) &&
        !_Py_atomic_load_relaxed(&_PyRuntime.ceval.pending_mainthread.calls_to_do) &&
        !interp->ceval.pending.async_exc)
        return coder_collection_only;
#endif
    return coder_duties;
#endif
}
