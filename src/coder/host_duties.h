/* What host_duties.c reports of the interpreter's requests for its periodic
 * duties (see there why they are read where the interpreter keeps them). */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

enum {
    coder_no_duties = 0,
    /* Only a collection of the cyclic garbage collector, which allocation
     * scheduled (3.12 on: the interpreter runs it where its evaluation loop
     * next checks for duties, not in the allocation). */
    coder_collection_only = 1,
    /* Anything else, with or without a collection. */
    coder_duties = 2,
};

int coder_host_duties_requested(void);

#ifdef __cplusplus
}
#endif
