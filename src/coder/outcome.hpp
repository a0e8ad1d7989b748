// What one step of reading or writing a text came to: the module's one
// vocabulary for outcomes, as the interpreter names the outcomes of a
// generator's resume (returned, yielded, failed). A function that answers
// with an Outcome says in its comment which of them it gives; its failures
// proper (a Python error set) travel as errors.hpp describes, never as an
// Outcome.
#pragma once

namespace coder {

enum class [[nodiscard]] Outcome {
    // Done: the value read or written, the end found, the failure dealt with.
    complete,
    // Valid so far and cut off by the end of the text: more text may complete
    // it, and the interpreter's code fails on it only for want of that text.
    needs_more,
    // The text is not what the interpreter's code accepts: that code fails on
    // it with its own error.
    rejected,
    // Not taken on (no error set): the interpreter's own code is to decide,
    // and gives the exact result or failure.
    declined,
};

}  // namespace coder
