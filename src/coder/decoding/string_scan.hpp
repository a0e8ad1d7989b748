// The plain part of a JSON string: the characters that stand for themselves,
// found sixteen bytes at a time where the machine has SSE2.
#pragma once

#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace coder::string_scan {

// The first byte at or after p that ends the plain part of a string (a quote,
// a backslash or a control character), and whether a byte above 0x7F came
// before it.
inline const unsigned char* plain_end(const unsigned char* p, const unsigned char* end,
                                      unsigned char& high) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control_max = _mm_set1_epi8(0x1F);
    while (end - p >= 16) {
        __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i stop = _mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash));
        stop = _mm_or_si128(stop, _mm_cmpeq_epi8(_mm_min_epu8(chunk, control_max), chunk));
        int stops = _mm_movemask_epi8(stop);
        if (stops != 0) {
            int at = __builtin_ctz(static_cast<unsigned>(stops));
            int before = _mm_movemask_epi8(chunk) & ((1 << at) - 1);
            if (before != 0) high = 0x80;
            return p + at;
        }
        if (_mm_movemask_epi8(chunk) != 0) high = 0x80;
        p += 16;
    }
#endif
    for (; p < end; ++p) {
        const unsigned char c = *p;
        if (c == '"' || c == '\\' || c < 0x20) break;
        high |= c;
    }
    return p;
}

// The same, for a reader that needs no word about bytes above 0x7F.
inline const unsigned char* plain_end(const unsigned char* p, const unsigned char* end) {
    unsigned char high = 0;
    return plain_end(p, end, high);
}

}  // namespace coder::string_scan
