// The native record writer. It writes what the standard library's C encoder
// writes with json.dumps' defaults and ensure_ascii false: ", " between items,
// ": " after keys, keys in the dict's own order, the escapes \" \\ \n \r \t \b
// \f and \u00xx (lower-case hexadecimal) for the other control characters,
// every other character as itself; int and float by their repr, NaN, Infinity
// and -Infinity for the values that have no JSON number, true, false, null.
// No Python code runs while it writes: it reads exact built-in containers and
// scalars only.
#include "coder/encoding/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <new>
#include <string>

#include "coder/outcome.hpp"
#include "coder/recursion_levels.hpp"

namespace coder::json_writer {

namespace {

// Deeper records are left to the standard encoder.
constexpr int max_depth = 512;
// A buffer grown beyond this is given back after the record.
constexpr size_t kept_capacity = size_t{1} << 20;

// The characters of the ASCII range written as themselves inside a string.
struct PlainTable {
    bool plain[128];
    constexpr PlainTable() : plain() {
        for (int c = 0; c < 128; ++c) plain[c] = c >= 0x20 && c != '"' && c != '\\';
    }
};
constexpr PlainTable plain_table;

// A reference that keeps an item taken from a container alive while it is
// written. Without the interpreter lock (free-threaded builds) each container
// is read under its own critical section, and the interpreter may let that
// section go while a nested container's is entered: another thread may then
// change the outer container. With the lock nothing else runs meanwhile, and
// nothing needs keeping.
inline Ref kept_alive(PyObject* item) {
#ifdef Py_GIL_DISABLED
    return Ref::borrow(item);
#else
    (void)item;
    return Ref{};
#endif
}

// Each writing function gives `complete` once its value is written, or
// `declined` (no error set) when the value is left to the standard encoder:
// then what was written of the record is thrown away.
class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}

    // `depth`: the arrays and objects around the value.
    Outcome value(PyObject* o, int depth = 0);
    // Characters written: bytes less the continuation bytes of UTF-8.
    Py_ssize_t chars() const { return static_cast<Py_ssize_t>(out_.size()) - extra_; }

private:
    Outcome string(PyObject* s);
    Outcome integer(PyObject* o);
    void floating(double v);
    Outcome dict(PyObject* o, int depth);
    Outcome list(PyObject* o, int depth);
    void escape(unsigned c);
    template <class Unit>
    Outcome wide_units(const Unit* p, Py_ssize_t n);
    void append(const char* s, size_t n) { out_.append(s, n); }
    void put(char c) { out_.push_back(c); }

    std::string& out_;
    Py_ssize_t extra_ = 0;
};

void Writer::escape(unsigned c) {
    switch (c) {
        case '"':
            append("\\\"", 2);
            return;
        case '\\':
            append("\\\\", 2);
            return;
        case '\n':
            append("\\n", 2);
            return;
        case '\r':
            append("\\r", 2);
            return;
        case '\t':
            append("\\t", 2);
            return;
        case '\b':
            append("\\b", 2);
            return;
        case '\f':
            append("\\f", 2);
            return;
        default: {
            static constexpr char hex[] = "0123456789abcdef";
            char u[6] = {'\\', 'u', '0', '0', hex[(c >> 4) & 0xF], hex[c & 0xF]};
            append(u, 6);
        }
    }
}

template <class Unit>
Outcome Writer::wide_units(const Unit* p, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = p[i];
        if (c < 0x80) {
            if (plain_table.plain[c])
                put(static_cast<char>(c));
            else
                escape(c);
        } else if (c < 0x800) {
            char b[2] = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
            append(b, 2);
            extra_ += 1;
        } else if (c < 0x10000) {
            // A surrogate has no UTF-8 form: the standard path raises the
            // encoding error.
            if (c >= 0xD800 && c <= 0xDFFF) return Outcome::declined;
            char b[3] = {static_cast<char>(0xE0 | (c >> 12)),
                         static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                         static_cast<char>(0x80 | (c & 0x3F))};
            append(b, 3);
            extra_ += 2;
        } else {
            char b[4] = {
                static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
            append(b, 4);
            extra_ += 3;
        }
    }
    return Outcome::complete;
}

Outcome Writer::string(PyObject* s) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const void* data = PyUnicode_DATA(s);
    put('"');
    switch (PyUnicode_KIND(s)) {
        case PyUnicode_1BYTE_KIND: {
            const auto* p = static_cast<const Py_UCS1*>(data);
            Py_ssize_t i = 0;
            while (i < n) {
                const Py_ssize_t start = i;
                while (i < n && p[i] < 0x80 && plain_table.plain[p[i]]) ++i;
                append(reinterpret_cast<const char*>(p + start), static_cast<size_t>(i - start));
                if (i == n) break;
                const Py_UCS1 c = p[i++];
                if (c < 0x80) {
                    escape(c);
                } else {
                    char b[2] = {static_cast<char>(0xC0 | (c >> 6)),
                                 static_cast<char>(0x80 | (c & 0x3F))};
                    append(b, 2);
                    extra_ += 1;
                }
            }
            break;
        }
        case PyUnicode_2BYTE_KIND:
            if (wide_units(static_cast<const Py_UCS2*>(data), n) != Outcome::complete)
                return Outcome::declined;
            break;
        default:
            if (wide_units(static_cast<const Py_UCS4*>(data), n) != Outcome::complete)
                return Outcome::declined;
            break;
    }
    put('"');
    return Outcome::complete;
}

Outcome Writer::integer(PyObject* o) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow == 0) {
        if (v == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return Outcome::declined;
        }
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        append(buf, static_cast<size_t>(r.ptr - buf));
        return Outcome::complete;
    }
    // int.__repr__, as the standard encoder calls it; past the digit limit it
    // fails, and the standard path raises that error.
    PyObject* text = PyLong_Type.tp_repr(o);
    if (text == nullptr) {
        PyErr_Clear();
        return Outcome::declined;
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    if (utf8 == nullptr) {
        Py_DECREF(text);
        PyErr_Clear();
        return Outcome::declined;
    }
    append(utf8, static_cast<size_t>(size));
    Py_DECREF(text);
    return Outcome::complete;
}

// float.__repr__: the shortest digits that read back as the same double; in
// positional form while the decimal exponent lies in -4 < e <= 16 (with ".0"
// for a whole number), otherwise as d.ddde+XX with at least two exponent digits.
void Writer::floating(double v) {
    if (!std::isfinite(v)) {
        if (std::isnan(v))
            append("NaN", 3);
        else if (v > 0)
            append("Infinity", 8);
        else
            append("-Infinity", 9);
        return;
    }
    char sci[40];
    auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
    const char* p = sci;
    const char* end = r.ptr;
    if (*p == '-') {
        put('-');
        ++p;
    }
    char digits[24];
    int ndigits = 0;
    for (; p < end && *p != 'e'; ++p)
        if (*p != '.') digits[ndigits++] = *p;
    int exponent = 0;
    std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exponent);
    const int decpt = exponent + 1;  // digits × 10^(decpt - ndigits)
    if (decpt <= -4 || decpt > 16) {
        put(digits[0]);
        if (ndigits > 1) {
            put('.');
            append(digits + 1, static_cast<size_t>(ndigits - 1));
        }
        const int e = decpt - 1;
        char buf[8];
        int len = 0;
        buf[len++] = 'e';
        buf[len++] = e < 0 ? '-' : '+';
        const int a = e < 0 ? -e : e;
        if (a < 10) buf[len++] = '0';
        auto er = std::to_chars(buf + len, buf + sizeof buf, a);
        append(buf, static_cast<size_t>(er.ptr - buf));
    } else if (decpt <= 0) {
        append("0.", 2);
        out_.append(static_cast<size_t>(-decpt), '0');
        append(digits, static_cast<size_t>(ndigits));
    } else if (decpt >= ndigits) {
        append(digits, static_cast<size_t>(ndigits));
        out_.append(static_cast<size_t>(decpt - ndigits), '0');
        append(".0", 2);
    } else {
        append(digits, static_cast<size_t>(decpt));
        put('.');
        append(digits + decpt, static_cast<size_t>(ndigits - decpt));
    }
}

// Each array and object enters one level of the recursion budget, as the
// standard encoder does for every list and dict; without room the writer
// declines.
Outcome Writer::dict(PyObject* o, int depth) {
    RecursionLevels level;
    if (depth >= max_depth || !level.enter(1)) return Outcome::declined;
    if (PyDict_GET_SIZE(o) == 0) {
        append("{}", 2);
        return Outcome::complete;
    }
    put('{');
    Outcome written = Outcome::complete;
    Py_BEGIN_CRITICAL_SECTION(o);
    Py_ssize_t pos = 0;
    PyObject *key, *item;
    for (bool first = true; written == Outcome::complete && PyDict_Next(o, &pos, &key, &item);
         first = false) {
        const Ref kept_key = kept_alive(key), kept_item = kept_alive(item);
        if (!PyUnicode_CheckExact(key)) {
            written = Outcome::declined;
            break;
        }
        if (!first) append(", ", 2);
        written = string(key);
        if (written == Outcome::complete) {
            append(": ", 2);
            written = value(item, depth + 1);
        }
    }
    Py_END_CRITICAL_SECTION();
    if (written != Outcome::complete) return Outcome::declined;
    put('}');
    return Outcome::complete;
}

Outcome Writer::list(PyObject* o, int depth) {
    RecursionLevels level;
    if (depth >= max_depth || !level.enter(1)) return Outcome::declined;
    if (PyList_GET_SIZE(o) == 0) {
        append("[]", 2);
        return Outcome::complete;
    }
    put('[');
    Outcome written = Outcome::complete;
    Py_BEGIN_CRITICAL_SECTION(o);
    for (Py_ssize_t i = 0; written == Outcome::complete && i < PyList_GET_SIZE(o); ++i) {
        if (i > 0) append(", ", 2);
        PyObject* item = PyList_GET_ITEM(o, i);
        const Ref kept = kept_alive(item);
        written = value(item, depth + 1);
    }
    Py_END_CRITICAL_SECTION();
    if (written != Outcome::complete) return Outcome::declined;
    put(']');
    return Outcome::complete;
}

Outcome Writer::value(PyObject* o, int depth) {
    if (PyUnicode_CheckExact(o)) return string(o);
    if (o == Py_None) {
        append("null", 4);
        return Outcome::complete;
    }
    if (o == Py_True) {
        append("true", 4);
        return Outcome::complete;
    }
    if (o == Py_False) {
        append("false", 5);
        return Outcome::complete;
    }
    if (PyLong_CheckExact(o)) return integer(o);
    if (PyFloat_CheckExact(o)) {
        floating(PyFloat_AS_DOUBLE(o));
        return Outcome::complete;
    }
    if (PyDict_CheckExact(o)) return dict(o, depth);
    if (PyList_CheckExact(o)) return list(o, depth);
    return Outcome::declined;
}

}  // namespace

Written write(PyObject* data) {
    thread_local std::string out;
    Written result;
    try {
        out.clear();
        out.push_back('\0');  // the separator goes here
        Writer writer(out);
        // The call of the standard encoder takes a level of its own.
        RecursionLevels call;
        if (call.enter(1) && writer.value(data) == Outcome::complete) {
            // More than one byte: never the interpreter's shared one-byte object.
            result.bytes = Ref::steal(
                PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size())));
            if (!result.bytes) PyErr_Clear();
            result.chars = writer.chars() - 1;
        }
    } catch (const std::bad_alloc&) {
        result.bytes = Ref{};
    }
    if (out.capacity() > kept_capacity) std::string().swap(out);
    return result;
}

}  // namespace coder::json_writer
