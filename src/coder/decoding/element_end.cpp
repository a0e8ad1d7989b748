#include "coder/decoding/element_end.hpp"

namespace coder {

namespace {
bool is_scalar_char(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '+' ||
           c == '-' || c == '.';
}
}  // namespace

bool ElementEnd::step(unsigned char c) {
    switch (state_) {
        case State::start:
            if (c == '{' || c == '[') {
                open_.push_back(static_cast<char>(c));
                state_ = State::container;
            } else if (c == '"') {
                state_ = State::string;
            } else if (is_scalar_char(c)) {
                state_ = State::scalar;
            } else {
                state_ = State::found;
            }
            break;
        case State::string:
            if (escaped_)
                escaped_ = false;
            else if (c == '\\')
                escaped_ = true;
            else if (c == '"')
                state_ = State::found;
            break;
        case State::scalar:
            if (!is_scalar_char(c)) state_ = State::found;
            break;
        case State::container:
            if (in_string_) {
                if (escaped_)
                    escaped_ = false;
                else if (c == '\\')
                    escaped_ = true;
                else if (c == '"')
                    in_string_ = false;
            } else if (c == '"') {
                in_string_ = true;
            } else if (c == '{' || c == '[') {
                open_.push_back(static_cast<char>(c));
            } else if (c == '}' || c == ']') {
                // A bracket that closes something else ends the scan: the element
                // is broken here, whatever follows.
                char expected = c == '}' ? '{' : '[';
                if (open_.back() != expected) {
                    state_ = State::found;
                } else {
                    open_.pop_back();
                    if (open_.empty()) state_ = State::found;
                }
            }
            break;
        case State::found:
            break;
    }
    return state_ == State::found;
}

bool ElementEnd::feed(const unsigned char* bytes, size_t n) {
    for (size_t i = 0; i < n && state_ != State::found; ++i) step(bytes[i]);
    return found();
}

}  // namespace coder
