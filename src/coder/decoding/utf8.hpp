// UTF-8 helpers for text that is kept as bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace coder::utf8 {

// True when the bytes are valid UTF-8 as the interpreter's strict decoder
// accepts it (no overlong forms, no surrogates, nothing above U+10FFFF); sets
// `chars` to the number of characters then. Runs of ASCII are passed 16 bytes
// at a time; a byte that starts a longer character is checked with the bytes
// that follow it.
inline bool scan(const unsigned char* s, size_t n, size_t& chars) {
    size_t i = 0;
    size_t continuation = 0;  // bytes that are not the first of a character
    while (i < n) {
#if defined(__SSE2__)
        while (i + 16 <= n) {
            const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
            if (_mm_movemask_epi8(chunk) != 0) break;
            i += 16;
        }
#else
        while (i + 8 <= n) {
            uint64_t word;
            std::memcpy(&word, s + i, 8);
            if (word & 0x8080808080808080ULL) break;
            i += 8;
        }
#endif
        // Character by character until the next run of ASCII.
        const size_t stop = i + 16 < n ? i + 16 : n;
        while (i < stop) {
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
                continuation += 1;
            } else if (c < 0xF0) {
                if (i + 2 >= n || !cont(1) || !cont(2)) return false;
                if (c == 0xE0 && s[i + 1] < 0xA0) return false;
                if (c == 0xED && s[i + 1] >= 0xA0) return false;
                i += 3;
                continuation += 2;
            } else if (c < 0xF5) {
                if (i + 3 >= n || !cont(1) || !cont(2) || !cont(3)) return false;
                if (c == 0xF0 && s[i + 1] < 0x90) return false;
                if (c == 0xF4 && s[i + 1] >= 0x90) return false;
                i += 4;
                continuation += 3;
            } else {
                return false;
            }
        }
    }
    chars = n - continuation;
    return true;
}

inline bool valid(const unsigned char* s, size_t n) {
    size_t chars;
    return scan(s, n, chars);
}

// The number of characters in well-formed UTF-8 bytes.
inline size_t count_chars(const unsigned char* s, size_t n) {
    size_t continuation = 0;
    size_t i = 0;
#if defined(__SSE2__)
    // A continuation byte (0x80 to 0xBF) is below -64 as a signed byte. Each
    // lane of `counts` counts up to 255 chunks before it is summed up.
    const __m128i below = _mm_set1_epi8(-64);
    const __m128i zero = _mm_setzero_si128();
    while (i + 16 <= n) {
        __m128i counts = zero;
        const size_t chunks = (n - i) / 16 < 255 ? (n - i) / 16 : 255;
        for (size_t k = 0; k < chunks; ++k, i += 16) {
            const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
            counts = _mm_sub_epi8(counts, _mm_cmplt_epi8(chunk, below));
        }
        const __m128i sums = _mm_sad_epu8(counts, zero);
        continuation += static_cast<size_t>(_mm_cvtsi128_si32(sums)) +
                        static_cast<size_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
    }
#endif
    for (; i < n; ++i) continuation += (s[i] & 0xC0) == 0x80;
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
