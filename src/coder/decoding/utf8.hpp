// UTF-8 helpers for text that is kept as bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__SSE2__) && (defined(__GNUC__) || defined(__clang__))
// SSSE3 is not part of the x86-64 baseline: the function that uses it is
// compiled for it alone and called when the processor has it.
#include <tmmintrin.h>
#define CODER_UTF8_SSSE3 1
#endif

namespace coder::utf8 {

namespace detail {

// Byte by byte; runs of ASCII are passed 16 bytes at a time, and a byte that
// starts a longer character is checked with the bytes that follow it.
inline bool scan_bytes(const unsigned char* s, size_t n, size_t& chars) {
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

#if defined(CODER_UTF8_SSSE3)
// 16 bytes at a time, each byte checked with the three before it by table
// lookups (the classes of errors a pair of bytes can show, by the high and low
// half of the first byte and the high half of the second; a byte that must be
// the second or third continuation of a three- or four-byte character is
// checked against the byte two or three before it). Continuation bytes are
// counted on the way.
struct Ssse3Scan {
    __m128i prev, error, prev_incomplete;
    // Continuation bytes seen, per lane (up to 255 chunks before they are
    // summed into `continuation`).
    __m128i lane_counts;
    size_t continuation = 0;

    __attribute__((target("ssse3"))) void sum_lanes() {
        const __m128i sums = _mm_sad_epu8(lane_counts, _mm_setzero_si128());
        continuation += static_cast<size_t>(_mm_cvtsi128_si32(sums)) +
                        static_cast<size_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
        lane_counts = _mm_setzero_si128();
    }
};

__attribute__((target("ssse3"))) inline void ssse3_step(Ssse3Scan& scan, __m128i input) {
    constexpr char too_short = 1 << 0;                     // a lead or ASCII, then a lead or ASCII
    constexpr char too_long = 1 << 1;                      // ASCII, then a continuation
    constexpr char overlong_3 = 1 << 2;                    // E0, then 80..9F
    constexpr char too_large = 1 << 3;                     // F4, then 90..BF; F5.. and more
    constexpr char surrogate = 1 << 4;                     // ED, then A0..BF
    constexpr char overlong_2 = 1 << 5;                    // C0 or C1, then a continuation
    constexpr char too_large_1000 = 1 << 6;                // F5.., then 80..8F
    constexpr char overlong_4 = 1 << 6;                    // F0, then 80..8F
    constexpr char two_conts = static_cast<char>(1 << 7);  // two continuations
    constexpr char carry = too_short | too_long | two_conts;
    constexpr char large = carry | too_large | too_large_1000;
    if (_mm_movemask_epi8(input) == 0) {
        scan.error = _mm_or_si128(scan.error, scan.prev_incomplete);
        scan.prev_incomplete = _mm_setzero_si128();
        scan.prev = input;
        return;
    }
    const __m128i byte_1_high = _mm_setr_epi8(
        too_long, too_long, too_long, too_long, too_long, too_long, too_long, too_long, two_conts,
        two_conts, two_conts, two_conts, too_short | overlong_2, too_short,
        too_short | overlong_3 | surrogate, too_short | too_large | too_large_1000 | overlong_4);
    const __m128i byte_1_low =
        _mm_setr_epi8(carry | overlong_3 | overlong_2 | overlong_4, carry | overlong_2, carry,
                      carry, carry | too_large, large, large, large, large, large, large, large,
                      large, large | surrogate, large, large);
    const __m128i byte_2_high = _mm_setr_epi8(
        too_short, too_short, too_short, too_short, too_short, too_short, too_short, too_short,
        too_long | overlong_2 | two_conts | overlong_3 | too_large_1000 | overlong_4,
        too_long | overlong_2 | two_conts | overlong_3 | too_large,
        too_long | overlong_2 | two_conts | surrogate | too_large,
        too_long | overlong_2 | two_conts | surrogate | too_large, too_short, too_short, too_short,
        too_short);
    // Bytes above these in the last three places leave a character unfinished.
    const __m128i last_complete = _mm_setr_epi8(
        -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, static_cast<char>(0xF0 - 1),
        static_cast<char>(0xE0 - 1), static_cast<char>(0xC0 - 1));
    const __m128i low_nibble = _mm_set1_epi8(0x0F);
    const __m128i prev1 = _mm_alignr_epi8(input, scan.prev, 15);
    const __m128i high_1 = _mm_and_si128(_mm_srli_epi16(prev1, 4), low_nibble);
    const __m128i low_1 = _mm_and_si128(prev1, low_nibble);
    const __m128i high_2 = _mm_and_si128(_mm_srli_epi16(input, 4), low_nibble);
    const __m128i special = _mm_and_si128(
        _mm_and_si128(_mm_shuffle_epi8(byte_1_high, high_1), _mm_shuffle_epi8(byte_1_low, low_1)),
        _mm_shuffle_epi8(byte_2_high, high_2));
    const __m128i prev2 = _mm_alignr_epi8(input, scan.prev, 14);
    const __m128i prev3 = _mm_alignr_epi8(input, scan.prev, 13);
    const __m128i must_be_continuation =
        _mm_or_si128(_mm_subs_epu8(prev2, _mm_set1_epi8(static_cast<char>(0xE0 - 0x80))),
                     _mm_subs_epu8(prev3, _mm_set1_epi8(static_cast<char>(0xF0 - 0x80))));
    const __m128i must_80 =
        _mm_and_si128(must_be_continuation, _mm_set1_epi8(static_cast<char>(0x80)));
    scan.error = _mm_or_si128(scan.error, _mm_xor_si128(must_80, special));
    scan.prev_incomplete = _mm_subs_epu8(input, last_complete);
    scan.prev = input;
    // A continuation byte (0x80 to 0xBF) is below -64 as a signed byte.
    scan.lane_counts = _mm_sub_epi8(scan.lane_counts, _mm_cmplt_epi8(input, _mm_set1_epi8(-64)));
}

__attribute__((target("ssse3"))) inline bool scan_ssse3(const unsigned char* s, size_t n,
                                                        size_t& chars) {
    const __m128i zero = _mm_setzero_si128();
    Ssse3Scan scan{zero, zero, zero, zero};
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        ssse3_step(scan, _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)));
        // Every 64 chunks: the lane counts are summed, and the scan stops if
        // something was wrong (what is wrong stays wrong).
        if ((i & 1023) == 1008) {
            scan.sum_lanes();
            if (_mm_movemask_epi8(_mm_cmpeq_epi8(scan.error, zero)) != 0xFFFF) return false;
        }
    }
    if (i < n) {
        // The rest, padded with zeros: ASCII, after which an unfinished
        // character is an error.
        alignas(16) unsigned char tail[16] = {};
        std::memcpy(tail, s + i, n - i);
        ssse3_step(scan, _mm_load_si128(reinterpret_cast<const __m128i*>(tail)));
    }
    const __m128i error = _mm_or_si128(scan.error, scan.prev_incomplete);
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(error, zero)) != 0xFFFF) return false;
    scan.sum_lanes();
    chars = n - scan.continuation;
    return true;
}

inline bool has_ssse3() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("ssse3") != 0;
    }();
    return has;
}
#endif

}  // namespace detail

// True when the bytes are valid UTF-8 as the interpreter's strict decoder
// accepts it (no overlong forms, no surrogates, nothing above U+10FFFF); sets
// `chars` to the number of characters then.
inline bool scan(const unsigned char* s, size_t n, size_t& chars) {
#if defined(CODER_UTF8_SSSE3)
    if (detail::has_ssse3()) return detail::scan_ssse3(s, n, chars);
#endif
    return detail::scan_bytes(s, n, chars);
}

inline bool valid(const unsigned char* s, size_t n) {
    size_t chars;
    return scan(s, n, chars);
}

// The length of the unfinished character that the bytes end with, one that
// the strict decoder reads as the end of the data coming too soon (a lead
// byte followed by fewer continuation bytes than it needs, each of them one
// it allows there); 0 when they end otherwise. `n` is at least 1.
inline size_t unfinished_tail(const unsigned char* s, size_t n) {
    size_t k = 1;
    while (k < 4 && k < n && (s[n - k] & 0xC0) == 0x80) ++k;
    const unsigned char lead = s[n - k];
    const size_t needs = lead >= 0xF5   ? 0
                         : lead >= 0xF0 ? 4
                         : lead >= 0xE0 ? 3
                         : lead >= 0xC2 ? 2
                                        : 0;
    if (needs <= k) return 0;
    if (k >= 2) {
        const unsigned char second = s[n - k + 1];
        if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second >= 0xA0) ||
            (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second >= 0x90))
            return 0;
    }
    return k;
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
