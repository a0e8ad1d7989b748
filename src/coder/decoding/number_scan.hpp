// The digits of a JSON number: runs of them found sixteen bytes at a time
// where the machine has SSE2.
#pragma once

#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace coder::number_scan {

inline bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}

// The first byte at or after p that is no ASCII digit, or end. No load reaches
// past end: the last fifteen bytes or fewer are read one at a time.
inline const unsigned char* digits_end(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
    const __m128i zero = _mm_set1_epi8('0');
    const __m128i nine = _mm_set1_epi8(9);
    while (end - p >= 16) {
        const __m128i value =
            _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), zero);
        const __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(value, nine), value);
        const unsigned others = ~static_cast<unsigned>(_mm_movemask_epi8(digit)) & 0xFFFFu;
        if (others != 0) return p + __builtin_ctz(others);
        p += 16;
    }
#endif
    while (p < end && is_digit(*p)) ++p;
    return p;
}

}  // namespace coder::number_scan
