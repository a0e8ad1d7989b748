// UTF-8 helpers for text that is kept as bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace coder::utf8 {

// True when the bytes are valid UTF-8 as the interpreter's strict decoder
// accepts it (no overlong forms, no surrogates, nothing above U+10FFFF).
inline bool valid(const unsigned char* s, size_t n) {
    size_t i = 0;
    while (i < n) {
        while (i + 32 <= n) {
            uint64_t words[4];
            std::memcpy(words, s + i, 32);
            if ((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ULL) break;
            i += 32;
        }
        while (i + 8 <= n) {
            uint64_t word;
            std::memcpy(&word, s + i, 8);
            if (word & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= n) break;
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        auto cont = [&](size_t k) { return (s[i + k] & 0xC0) == 0x80; };
        if (c < 0xC2) return false;
        if (c < 0xE0) {
            if (i + 1 >= n || !cont(1)) return false;
            i += 2;
        } else if (c < 0xF0) {
            if (i + 2 >= n || !cont(1) || !cont(2)) return false;
            if (c == 0xE0 && s[i + 1] < 0xA0) return false;
            if (c == 0xED && s[i + 1] >= 0xA0) return false;
            i += 3;
        } else if (c < 0xF5) {
            if (i + 3 >= n || !cont(1) || !cont(2) || !cont(3)) return false;
            if (c == 0xF0 && s[i + 1] < 0x90) return false;
            if (c == 0xF4 && s[i + 1] >= 0x90) return false;
            i += 4;
        } else {
            return false;
        }
    }
    return true;
}

// The number of characters in well-formed UTF-8 bytes.
inline size_t count_chars(const unsigned char* s, size_t n) {
    size_t continuation = 0;
    for (size_t i = 0; i < n; ++i) continuation += (s[i] & 0xC0) == 0x80;
    return n - continuation;
}

// The byte length of the first `chars` characters (all of them if fewer).
inline size_t bytes_for_chars(const unsigned char* s, size_t n, size_t chars) {
    size_t i = 0;
    while (chars > 0 && i < n) {
        ++i;
        while (i < n && (s[i] & 0xC0) == 0x80) ++i;
        --chars;
    }
    return i;
}

}  // namespace coder::utf8
