// Finds where one array element ends in text that arrives in pieces, without
// decoding it: the record parser uses it to take text for an element longer
// than its window up to the element's end, and to tell whether a number or
// literal may go on past the buffered text.
#pragma once

#include <cstddef>
#include <vector>

namespace coder {

class ElementEnd {
public:
    // Scans UTF-8 bytes; true once the element's end has been seen. The state
    // carries over between calls, so every byte is looked at once. Only ASCII
    // characters matter, and no byte of a longer character is ASCII.
    bool feed(const unsigned char* bytes, size_t n);
    bool found() const { return state_ == State::found; }

private:
    enum class State { start, container, string, scalar, found };
    bool step(unsigned char c);

    State state_ = State::start;
    bool in_string_ = false;
    bool escaped_ = false;
    std::vector<char> open_;  // the brackets still open, innermost last
};

}  // namespace coder
