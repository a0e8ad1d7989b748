// Strings made from UTF-8 bytes without the interpreter's decoder, for text of
// one- to three-byte characters: the kind of the str is found first, then the
// characters are written straight into it, runs of ASCII sixteen at a time.
// The result is the str the interpreter's "surrogatepass" decoding gives.
#pragma once

#include <Python.h>

#include <cstddef>

#include "coder/decoding/utf8.hpp"

namespace coder::utf8_text {

namespace detail {

// What a string of UTF-8 bytes needs: its length in characters and whether a
// character above U+00FF is in it; false for a byte of a four-byte character
// (or one that starts none), which this does not take on.
inline bool measure(const unsigned char* s, size_t n, size_t& chars, bool& wide) {
    size_t continuation = 0;
    unsigned char top = 0;  // the largest byte
    bool above_latin_1 = false;
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i below = _mm_set1_epi8(-64);  // a continuation byte is below -64 as a signed byte
    const __m128i c4 = _mm_set1_epi8(static_cast<char>(0xC4));
    const __m128i span = _mm_set1_epi8(0xDF - 0xC4);
    while (n - i >= 16) {
        __m128i counts = zero;
        __m128i largest = zero;
        __m128i leads = zero;  // lead bytes C4 to DF: a two-byte character above U+00FF
        const size_t chunks = (n - i) / 16 < 255 ? (n - i) / 16 : 255;
        for (size_t k = 0; k < chunks; ++k, i += 16) {
            const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
            counts = _mm_sub_epi8(counts, _mm_cmplt_epi8(chunk, below));
            largest = _mm_max_epu8(largest, chunk);
            const __m128i offset = _mm_sub_epi8(chunk, c4);
            leads = _mm_or_si128(leads, _mm_cmpeq_epi8(_mm_min_epu8(offset, span), offset));
        }
        const __m128i sums = _mm_sad_epu8(counts, zero);
        continuation += static_cast<size_t>(_mm_cvtsi128_si32(sums)) +
                        static_cast<size_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
        // The largest byte: the largest of the lanes' largest.
        alignas(16) unsigned char lanes[16];
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes), largest);
        for (unsigned char lane : lanes) top = lane > top ? lane : top;
        above_latin_1 = above_latin_1 || _mm_movemask_epi8(leads) != 0;
    }
#endif
    for (; i < n; ++i) {
        const unsigned char c = s[i];
        continuation += (c & 0xC0) == 0x80;
        top = c > top ? c : top;
        above_latin_1 = above_latin_1 || (c >= 0xC4 && c <= 0xDF);
    }
    if (top >= 0xF0) return false;
    chars = n - continuation;
    wide = above_latin_1 || top >= 0xE0;
    return true;
}

inline bool is_continuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

#if defined(CODER_UTF8_SSSE3)
// For each set of eight two-byte lanes to keep (a bit each), the shuffle that
// moves them together, and how many there are.
struct Compress {
    unsigned char shuffle[256][16];
    unsigned char count[256];
};

constexpr Compress make_compress() {
    Compress c{};
    for (unsigned keep = 0; keep < 256; ++keep) {
        unsigned n = 0;
        for (unsigned lane = 0; lane < 8; ++lane) {
            if ((keep >> lane & 1) == 0) continue;
            c.shuffle[keep][2 * n] = static_cast<unsigned char>(2 * lane);
            c.shuffle[keep][2 * n + 1] = static_cast<unsigned char>(2 * lane + 1);
            ++n;
        }
        for (unsigned k = 2 * n; k < 16; ++k) c.shuffle[keep][k] = 0x80;
        c.count[keep] = static_cast<unsigned char>(n);
    }
    return c;
}

alignas(16) inline constexpr Compress compress = make_compress();

// Sixteen bytes of one- and two-byte characters at s (a character starts at
// s; a two-byte one that the sixteenth byte starts is left for later),
// written as two-byte units at out, both moved on; false, with nothing
// moved, for bytes of any other kind (three-byte characters, or bytes that are
// not well formed), which the caller then reads one character at a time. The
// caller leaves room for sixteen units at out.
__attribute__((target("ssse3"))) inline bool two_byte_chunk(__m128i chunk, const unsigned char*& s,
                                                            Py_UCS2*& out) {
    const __m128i lead_min = _mm_set1_epi8(static_cast<char>(0xC2));
    const __m128i lead =
        _mm_cmpeq_epi8(_mm_max_epu8(chunk, _mm_set1_epi8(static_cast<char>(0xC0))), chunk);
    const __m128i three =
        _mm_cmpeq_epi8(_mm_max_epu8(chunk, _mm_set1_epi8(static_cast<char>(0xE0))), chunk);
    const __m128i good_lead = _mm_cmpeq_epi8(_mm_max_epu8(chunk, lead_min), chunk);
    const __m128i continuation =
        _mm_cmpeq_epi8(_mm_and_si128(chunk, _mm_set1_epi8(static_cast<char>(0xC0))),
                       _mm_set1_epi8(static_cast<char>(0x80)));
    const unsigned leads = static_cast<unsigned>(_mm_movemask_epi8(lead));
    if (_mm_movemask_epi8(three) != 0 ||
        static_cast<unsigned>(_mm_movemask_epi8(good_lead)) != leads)
        return false;
    const unsigned taken_leads = leads & 0x7FFFu;
    const unsigned continuations = static_cast<unsigned>(_mm_movemask_epi8(continuation));
    if (continuations != taken_leads << 1) return false;
    const unsigned used = leads & 0x8000u ? 15 : 16;
    const unsigned keep = ~continuations & ((1u << used) - 1);
    // Each lead with the byte after it: ((lead & 0x1F) << 6) | (next & 0x3F).
    const __m128i zero = _mm_setzero_si128();
    const __m128i next = _mm_srli_si128(chunk, 1);
    const __m128i low5 = _mm_set1_epi16(0x1F);
    const __m128i low6 = _mm_set1_epi16(0x3F);
    auto units = [&](__m128i bytes, __m128i following, __m128i is_lead) {
        const __m128i pair = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(bytes, low5), 6),
                                          _mm_and_si128(following, low6));
        return _mm_or_si128(_mm_and_si128(is_lead, pair), _mm_andnot_si128(is_lead, bytes));
    };
    const __m128i first = units(_mm_unpacklo_epi8(chunk, zero), _mm_unpacklo_epi8(next, zero),
                                _mm_unpacklo_epi8(lead, lead));
    const __m128i second = units(_mm_unpackhi_epi8(chunk, zero), _mm_unpackhi_epi8(next, zero),
                                 _mm_unpackhi_epi8(lead, lead));
    const unsigned keep_first = keep & 0xFF;
    const unsigned keep_second = keep >> 8;
    _mm_storeu_si128(
        reinterpret_cast<__m128i*>(out),
        _mm_shuffle_epi8(
            first, _mm_load_si128(reinterpret_cast<const __m128i*>(compress.shuffle[keep_first]))));
    out += compress.count[keep_first];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     _mm_shuffle_epi8(second, _mm_load_si128(reinterpret_cast<const __m128i*>(
                                                  compress.shuffle[keep_second]))));
    out += compress.count[keep_second];
    s += used;
    return true;
}
#endif

// Writes the characters of s[0:n] to out[0:chars]; false where the bytes are
// not well-formed one- to three-byte characters (surrogates allowed) that fit
// the kind exactly.
template <typename Unit>
bool write(const unsigned char* s, size_t n, Unit* out, size_t chars) {
    const unsigned char* const end = s + n;
    Unit* const out_end = out + chars;
#if defined(CODER_UTF8_SSSE3)
    const bool ssse3 = utf8::detail::has_ssse3();
#endif
    while (s < end) {
#if defined(__SSE2__)
        if (end - s >= 16 && out_end - out >= 16) {
            const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
#if defined(CODER_UTF8_SSSE3)
            if constexpr (sizeof(Unit) == 2) {
                if (ssse3 && _mm_movemask_epi8(chunk) != 0 && two_byte_chunk(chunk, s, out))
                    continue;
            }
#endif
            // Sixteen bytes as they are, then the position moves past the
            // ASCII ones among them.
            if constexpr (sizeof(Unit) == 1) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out), chunk);
            } else {
                const __m128i zero = _mm_setzero_si128();
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(chunk, zero));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8),
                                 _mm_unpackhi_epi8(chunk, zero));
            }
            const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(chunk));
            const int ascii = high == 0 ? 16 : __builtin_ctz(high);
            s += ascii;
            out += ascii;
            if (ascii == 16) continue;
        }
#endif
        if (out == out_end) return false;
        const unsigned char c = *s;
        if (c < 0x80) {
            *out++ = c;
            s += 1;
        } else if (c >= 0xC2 && c < 0xE0) {
            if (end - s < 2 || !is_continuation(s[1])) return false;
            const unsigned value = ((c & 0x1Fu) << 6) | (s[1] & 0x3Fu);
            if (sizeof(Unit) == 1 && value > 0xFF) return false;
            *out++ = static_cast<Unit>(value);
            s += 2;
        } else if (sizeof(Unit) > 1 && c >= 0xE0 && c < 0xF0) {
            if (end - s < 3 || !is_continuation(s[1]) || !is_continuation(s[2]) ||
                (c == 0xE0 && s[1] < 0xA0))
                return false;
            *out++ =
                static_cast<Unit>(((c & 0x0Fu) << 12) | ((s[1] & 0x3Fu) << 6) | (s[2] & 0x3Fu));
            s += 3;
        } else {
            return false;
        }
    }
    return out == out_end;
}

}  // namespace detail

// The str of UTF-8 bytes holding a byte above 0x7F, as
// PyUnicode_DecodeUTF8(s, n, "surrogatepass") gives it; NULL with an error set
// where that fails.
inline PyObject* decode(const unsigned char* s, size_t n) {
    size_t chars = 0;
    bool wide = false;
    if (detail::measure(s, n, chars, wide)) {
        PyObject* text = PyUnicode_New(static_cast<Py_ssize_t>(chars), wide ? 0xFFFF : 0xFF);
        if (text == nullptr) return nullptr;
        const bool written = wide ? detail::write(s, n, PyUnicode_2BYTE_DATA(text), chars)
                                  : detail::write(s, n, PyUnicode_1BYTE_DATA(text), chars);
        if (written) return text;
        Py_DECREF(text);
    }
    return PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(s), static_cast<Py_ssize_t>(n),
                                "surrogatepass");
}

}  // namespace coder::utf8_text
