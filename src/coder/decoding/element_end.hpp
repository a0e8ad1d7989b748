// Finds where one array element ends in text that arrives in pieces, without
// decoding it: the record parser uses it to tell an element that is merely
// longer than its window from one that is broken.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <vector>

namespace coder {

class ElementEnd {
public:
    // Scans UTF-8 bytes; true once the element's end has been seen. The state
    // carries over between calls, so every byte is looked at once. Only ASCII
    // characters matter, and no byte of a longer character is ASCII.
    bool feed(const unsigned char* bytes, size_t n);
    bool found() const { return state_ == State::found; }
    // Whether the text scanned so far nests no deeper than `max_depth` and
    // has no run of plain characters (such as the digits of a number) of
    // `max_run` bytes or more outside strings.
    bool plain(size_t max_depth, size_t max_run) const {
        return deepest_ <= max_depth && longest_run_ < max_run;
    }

private:
    enum class State { start, container, string, scalar, found };
    bool step(unsigned char c);

    State state_ = State::start;
    bool in_string_ = false;
    bool escaped_ = false;
    std::vector<char> open_;  // the brackets still open, innermost last
    size_t deepest_ = 0;
    size_t run_ = 0;  // plain characters since the last quote or bracket
    size_t longest_run_ = 0;
};

}  // namespace coder
