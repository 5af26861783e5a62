// First layer: the run-time library's counted strings, character case, number
// conversion and memory exports. They work on guest memory directly; every
// guest buffer is checked before it is read or written, and text scans stop at
// 0xFFFF characters and at the end of mapped guest memory.
#include "kernel/rtl_strings.h"

#include <algorithm>
#include <cctype>
#include <new>
#include <cwctype>
#include <vector>

#include "guest/guest_heap.h"
#include "guest/translated.h"
#include "kernel/exports.h"
#include "kernel/handles.h"
#include "kernel/nt_status.h"
#include "kernel/xbox_runtime.h"

using namespace guest;

namespace kernel {

namespace {
constexpr uint32_t kStatusBufferTooSmall = 0xC0000023;
constexpr uint32_t kStatusIntegerOverflow = 0xC0000095;
constexpr uint32_t kPage = 0x1000;
// The longest 16-bit counted string whose MaximumLength (Length + 2) still fits.
constexpr uint32_t kMaxUnicodeLength = 0xFFFC;

// The scan of guest text, one page test per page touched.
template <class Unit>
uint32_t guest_strlen(uint32_t address, uint32_t max_chars) {
    if (address == 0) return 0;
    uint64_t page_ok_end = 0;  // first byte past the last page found mapped
    for (uint32_t n = 0; n < max_chars; ++n) {
        uint64_t a = uint64_t(address) + uint64_t(n) * sizeof(Unit);
        if (a + sizeof(Unit) > page_ok_end) {
            if (a + sizeof(Unit) > 0x100000000ull) return n;
            uint32_t a32 = static_cast<uint32_t>(a);
            uint64_t page_end = (a + sizeof(Unit) + kPage - 1) & ~uint64_t(kPage - 1);
            if (!kernel_guest_span_ok(a32, page_end - a)) {
                if (!kernel_guest_span_ok(a32, sizeof(Unit))) return n;
                page_ok_end = a + sizeof(Unit);
            } else {
                page_ok_end = page_end;
            }
        }
        if (load<Unit>(static_cast<uint32_t>(a)) == 0) return n;
    }
    return max_chars;
}
}  // namespace

uint32_t guest_strlen8(uint32_t address, uint32_t max_chars) { return guest_strlen<uint8_t>(address, max_chars); }
uint32_t guest_strlen16(uint32_t address, uint32_t max_chars) { return guest_strlen<uint16_t>(address, max_chars); }

size_t utf8_to_utf16(const uint8_t* in, size_t in_bytes, uint16_t* out, size_t out_units) {
    size_t i = 0, w = 0;
    while (i < in_bytes) {
        uint32_t c = in[i];
        size_t need = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 9;
        uint32_t cp = 0xFFFD;
        size_t used = 1;
        if (need == 0) cp = c;
        if (need >= 1 && need <= 3 && in_bytes - i > need) {
            uint32_t v = c & (0x3F >> need);
            bool ok = true;
            for (size_t k = 1; k <= need; ++k) {
                if ((in[i + k] & 0xC0) != 0x80) {
                    ok = false;
                    break;
                }
                v = (v << 6) | (in[i + k] & 0x3F);
            }
            static constexpr uint32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
            if (ok && v >= kMin[need] && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
                cp = v;
                used = need + 1;
            }
        }
        size_t units = cp >= 0x10000 ? 2 : 1;
        if (out) {
            if (w + units > out_units) break;
            if (units == 2) {
                out[w] = static_cast<uint16_t>(0xD800 + ((cp - 0x10000) >> 10));
                out[w + 1] = static_cast<uint16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
            } else {
                out[w] = static_cast<uint16_t>(cp);
            }
        }
        w += units;
        i += used;
    }
    return w;
}

size_t utf16_to_utf8(const uint16_t* in, size_t in_units, uint8_t* out, size_t out_bytes) {
    size_t i = 0, w = 0;
    while (i < in_units) {
        uint32_t cp = in[i];
        size_t used = 1;
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < in_units && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
            used = 2;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        uint8_t b[4];
        size_t n;
        if (cp < 0x80) {
            b[0] = static_cast<uint8_t>(cp);
            n = 1;
        } else if (cp < 0x800) {
            b[0] = static_cast<uint8_t>(0xC0 | (cp >> 6));
            b[1] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
            n = 2;
        } else if (cp < 0x10000) {
            b[0] = static_cast<uint8_t>(0xE0 | (cp >> 12));
            b[1] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
            b[2] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
            n = 3;
        } else {
            b[0] = static_cast<uint8_t>(0xF0 | (cp >> 18));
            b[1] = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
            b[2] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
            b[3] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
            n = 4;
        }
        if (out) {
            if (w + n > out_bytes) break;
            for (size_t k = 0; k < n; ++k) out[w + k] = b[k];
        }
        w += n;
        i += used;
    }
    return w;
}

namespace {

// A guest counted string, read from its 8-byte record.
struct Counted {
    uint16_t length;
    uint16_t maximum;
    uint32_t buffer;
};

uint32_t arg(uint32_t n) { return ld32(ctx().esp + 4 * n); }
void result(uint32_t v) { ctx().eax = v; }

bool record_ok(uint32_t rec) { return rec != 0 && kernel_guest_span_ok(rec, 8); }
Counted read_counted(uint32_t rec) { return {ld16(rec), ld16(rec + 2), ld32(rec + 4)}; }
void write_counted(uint32_t rec, uint16_t length, uint16_t maximum, uint32_t buffer) {
    st16(rec, length);
    st16(rec + 2, maximum);
    st32(rec + 4, buffer);
}
bool readable(uint32_t a, uint64_t n) { return n == 0 || (a != 0 && kernel_guest_span_ok(a, n)); }
// An output buffer: checked (and reported once per export) before any write.
bool writable(uint32_t a, uint64_t n, const char* name) {
    if (n == 0) return true;
    if (n > 0xFFFFFFFFull) return kernel_check_guest_buffer(a, 0xFFFFFFFF, name) && false;
    return kernel_check_guest_buffer(a, static_cast<uint32_t>(n), name) != 0;
}

uint8_t lower8(uint8_t c) { return static_cast<uint8_t>(std::tolower(c)); }
uint8_t upper8(uint8_t c) { return static_cast<uint8_t>(std::toupper(c)); }
uint16_t lower16(uint16_t c) { return static_cast<uint16_t>(std::towlower(static_cast<wint_t>(c))); }
uint16_t upper16(uint16_t c) { return static_cast<uint16_t>(std::towupper(static_cast<wint_t>(c))); }

// ---- Counted strings ----

void RtlInitAnsiString() {
    uint32_t dst = arg(0), src = arg(1);
    result(kStatusSuccess);
    if (dst == 0) return;
    if (!writable(dst, 8, "RtlInitAnsiString")) return result(kStatusAccessViolation);
    if (src == 0) return write_counted(dst, 0, 0, 0);
    uint32_t n = guest_strlen8(src, kMaxCountedChars);
    if (n > 0xFFFE) n = 0xFFFE;
    write_counted(dst, static_cast<uint16_t>(n), static_cast<uint16_t>(n + 1), src);
}

void RtlInitUnicodeString() {
    uint32_t dst = arg(0), src = arg(1);
    result(kStatusSuccess);
    if (dst == 0) return;
    if (!writable(dst, 8, "RtlInitUnicodeString")) return result(kStatusAccessViolation);
    if (src == 0) return write_counted(dst, 0, 0, 0);
    // MaximumLength (Length + 2) must fit its 16 bits: at most 0xFFFC + 2.
    uint32_t n = 2 * guest_strlen16(src, kMaxCountedChars);
    if (n > kMaxUnicodeLength) n = kMaxUnicodeLength;
    write_counted(dst, static_cast<uint16_t>(n), static_cast<uint16_t>(n + 2), src);
}

void RtlEqualUnicodeString() {
    uint32_t r1 = arg(0), r2 = arg(1), ci = arg(2);
    result(0);
    if (!record_ok(r1) || !record_ok(r2)) return;
    Counted a = read_counted(r1), b = read_counted(r2);
    if (a.length != b.length) return;
    uint32_t chars = a.length / 2u;
    if (a.length != 0 && (a.buffer == 0 || b.buffer == 0)) return;
    if (!readable(a.buffer, 2ull * chars) || !readable(b.buffer, 2ull * chars)) return;
    for (uint32_t i = 0; i < chars; ++i) {
        uint16_t x = ld16(a.buffer + 2 * i), y = ld16(b.buffer + 2 * i);
        if (ci) x = lower16(x), y = lower16(y);
        if (x != y) return;
    }
    result(1);
}

// The host form of a guest 8-bit counted string whose record and text are
// readable; false otherwise.
bool host_ansi(uint32_t rec, XboxAnsiString* out) {
    if (!record_ok(rec)) return false;
    Counted c = read_counted(rec);
    if (c.buffer == 0 || !readable(c.buffer, c.length)) return false;
    out->length = c.length;
    out->maximum_length = c.maximum;
    out->buffer = reinterpret_cast<char*>(host_ptr(c.buffer));
    return true;
}

void RtlEqualString() {
    XboxAnsiString a, b;
    if (!host_ansi(arg(0), &a) || !host_ansi(arg(1), &b)) return result(0);
    result(xbox_RtlEqualString(&a, &b, static_cast<uint8_t>(arg(2) != 0)));
}

template <class Unit>
void compare_counted() {
    uint32_t r1 = arg(0), r2 = arg(1), ci = arg(2);
    result(0);
    if (!record_ok(r1) || !record_ok(r2)) return;
    Counted a = read_counted(r1), b = read_counted(r2);
    if (a.buffer == 0 || b.buffer == 0) return;
    uint32_t n = std::min(a.length, b.length) / uint32_t(sizeof(Unit));
    if (!readable(a.buffer, uint64_t(n) * sizeof(Unit)) || !readable(b.buffer, uint64_t(n) * sizeof(Unit))) return;
    for (uint32_t i = 0; i < n; ++i) {
        int32_t x = load<Unit>(a.buffer + i * sizeof(Unit)), y = load<Unit>(b.buffer + i * sizeof(Unit));
        if (ci) {
            if constexpr (sizeof(Unit) == 1) {
                x = lower8(static_cast<uint8_t>(x)), y = lower8(static_cast<uint8_t>(y));
            } else {
                x = lower16(static_cast<uint16_t>(x)), y = lower16(static_cast<uint16_t>(y));
            }
        }
        if (x != y) return result(static_cast<uint32_t>(x - y));
    }
    result(static_cast<uint32_t>(int32_t(a.length) - int32_t(b.length)));
}
void RtlCompareString() { compare_counted<uint8_t>(); }
void RtlCompareUnicodeString() { compare_counted<uint16_t>(); }

// Copy of min(Source.Length, Destination.MaximumLength) bytes, each byte
// passed through map.
void copy_counted(const char* name, uint8_t (*map)(uint8_t)) {
    uint32_t dr = arg(0), sr = arg(1);
    result(kStatusSuccess);
    if (dr == 0 || sr == 0) return;
    if (!record_ok(sr) || !writable(dr, 8, name)) return result(kStatusAccessViolation);
    Counted d = read_counted(dr), s = read_counted(sr);
    uint16_t n = std::min(s.length, d.maximum);
    if (n != 0 && d.buffer != 0 && s.buffer != 0) {
        if (!readable(s.buffer, n) || !writable(d.buffer, n, name)) return result(kStatusAccessViolation);
        if (map) {
            for (uint32_t i = 0; i < n; ++i) st8(d.buffer + i, map(ld8(s.buffer + i)));
        } else {
            move(d.buffer, s.buffer, n);
        }
    }
    st16(dr, n);
}
void RtlCopyString() { copy_counted("RtlCopyString", nullptr); }
void RtlCopyUnicodeString() { copy_counted("RtlCopyUnicodeString", nullptr); }
void RtlUpperString() { copy_counted("RtlUpperString", upper8); }

// Appends count bytes from guest src to the counted string at dr.
uint32_t append_bytes(uint32_t dr, uint32_t src, uint32_t count, const char* name) {
    Counted d = read_counted(dr);
    if (uint32_t(d.length) + count > d.maximum) return kStatusBufferTooSmall;
    if (count == 0) return kStatusSuccess;
    if (!readable(src, count) || !writable(d.buffer + d.length, count, name)) return kStatusAccessViolation;
    move(d.buffer + d.length, src, count);
    st16(dr, static_cast<uint16_t>(d.length + count));
    return kStatusSuccess;
}

void append_counted(const char* name) {
    uint32_t dr = arg(0), sr = arg(1);
    if (dr == 0 || sr == 0) return result(kStatusInvalidParameter);
    if (!record_ok(sr) || !writable(dr, 8, name)) return result(kStatusAccessViolation);
    Counted d = read_counted(dr), s = read_counted(sr);
    if (d.buffer == 0 || s.buffer == 0) return result(kStatusInvalidParameter);
    result(append_bytes(dr, s.buffer, s.length, name));
}
void RtlAppendStringToString() { append_counted("RtlAppendStringToString"); }
void RtlAppendUnicodeStringToString() { append_counted("RtlAppendUnicodeStringToString"); }

// Bytes of a terminated 16-bit guest text, at most cap.
uint32_t text16_bytes(uint32_t text, uint32_t cap) {
    uint32_t n = 2 * guest_strlen16(text, kMaxCountedChars);
    return n > cap ? cap : n;
}

void RtlAppendUnicodeToString() {
    uint32_t dr = arg(0), text = arg(1);
    if (dr == 0 || text == 0) return result(kStatusInvalidParameter);
    if (!writable(dr, 8, "RtlAppendUnicodeToString")) return result(kStatusAccessViolation);
    if (read_counted(dr).buffer == 0) return result(kStatusInvalidParameter);
    result(append_bytes(dr, text, text16_bytes(text, 0xFFFE), "RtlAppendUnicodeToString"));
}

void RtlCreateUnicodeString() {
    uint32_t dr = arg(0), text = arg(1);
    result(0);
    if (dr == 0 || text == 0) return;
    if (!writable(dr, 8, "RtlCreateUnicodeString")) return;
    uint32_t n = text16_bytes(text, kMaxUnicodeLength);
    uint32_t block = xbox_HeapAlloc(n + 2, 16);
    if (block == 0) return;
    move(block, text, n);
    st16(block + n, 0);
    write_counted(dr, static_cast<uint16_t>(n), static_cast<uint16_t>(n + 2), block);
    result(1);
}

void RtlFreeUnicodeString() {
    uint32_t r = arg(0);
    result(kStatusSuccess);
    if (r == 0) return;
    if (!writable(r, 8, "RtlFreeUnicodeString")) return result(kStatusAccessViolation);
    uint32_t buffer = read_counted(r).buffer;
    if (buffer) xbox_HeapFree(buffer);
    write_counted(r, 0, 0, 0);
}

void change_case(const char* name, uint16_t (*map)(uint16_t)) {
    uint32_t dr = arg(0), sr = arg(1), allocate = arg(2);
    if (dr == 0 || sr == 0) return result(kStatusInvalidParameter);
    if (!record_ok(sr) || !writable(dr, 8, name)) return result(kStatusAccessViolation);
    Counted s = read_counted(sr);
    if (s.buffer == 0 && s.length != 0) return result(kStatusInvalidParameter);
    if (!readable(s.buffer, s.length)) return result(kStatusAccessViolation);
    Counted d = read_counted(dr);
    if (allocate) {
        uint32_t block = xbox_HeapAlloc(uint32_t(s.length) + 2, 16);
        if (block == 0) return result(kStatusNoMemory);
        // A source length of 0xFFFE leaves no 16-bit room for a terminator field.
        d.maximum = static_cast<uint16_t>(std::min<uint32_t>(uint32_t(s.length) + 2, 0xFFFF));
        d.buffer = block;
        st16(dr + 2, d.maximum);
        st32(dr + 4, block);
    } else {
        if (d.maximum < s.length) return result(kStatusBufferTooSmall);
        if (s.length != 0 && d.buffer == 0) return result(kStatusInvalidParameter);
    }
    uint32_t chars = s.length / 2u;
    bool terminate = d.maximum >= uint32_t(chars) * 2 + 2;
    if (!writable(d.buffer, 2ull * chars + (terminate ? 2 : 0), name)) return result(kStatusAccessViolation);
    // Through a host copy: source and destination may overlap.
    std::vector<uint16_t> text(chars);
    for (uint32_t i = 0; i < chars; ++i) text[i] = map(ld16(s.buffer + 2 * i));
    for (uint32_t i = 0; i < chars; ++i) st16(d.buffer + 2 * i, text[i]);
    if (terminate) st16(d.buffer + 2 * chars, 0);
    st16(dr, s.length);
    result(kStatusSuccess);
}
void RtlDowncaseUnicodeString() { change_case("RtlDowncaseUnicodeString", lower16); }
void RtlUpcaseUnicodeString() { change_case("RtlUpcaseUnicodeString", upper16); }

// ---- Multibyte conversion (UTF-8 is the host's multibyte code page) ----

// Reads an optional count output; false when it is given but not writable.
bool count_out_ok(uint32_t out, const char* name) { return out == 0 || writable(out, 4, name); }
void put_count(uint32_t out, uint32_t bytes) {
    if (out) st32(out, bytes);
}

void RtlMultiByteToUnicodeN() {
    uint32_t uni = arg(0), max = arg(1), count_out = arg(2), mb = arg(3), mb_bytes = arg(4);
    const char* name = "RtlMultiByteToUnicodeN";
    if (uni == 0 && max != 0) return result(kStatusInvalidParameter);
    if (!count_out_ok(count_out, name)) return result(kStatusAccessViolation);
    if (!readable(mb, mb_bytes)) return result(kStatusAccessViolation);
    uint32_t max_units = max / 2;
    if (uni != 0 && !writable(uni, 2ull * max_units, name)) return result(kStatusAccessViolation);
    size_t units = 0;
    if (mb_bytes != 0) {
        const uint8_t* in = host_ptr(mb);
        if (uni == 0) {
            units = utf8_to_utf16(in, mb_bytes, nullptr, 0);
        } else {
            std::vector<uint16_t> out(max_units);
            units = utf8_to_utf16(in, mb_bytes, out.data(), max_units);
            for (size_t i = 0; i < units; ++i) st16(uni + 2 * static_cast<uint32_t>(i), out[i]);
        }
    }
    put_count(count_out, static_cast<uint32_t>(2 * units));
    result(units ? kStatusSuccess : kStatusUnsuccessful);
}

void RtlMultiByteToUnicodeSize() {
    uint32_t count_out = arg(0), mb = arg(1), mb_bytes = arg(2);
    if (!count_out_ok(count_out, "RtlMultiByteToUnicodeSize")) return result(kStatusAccessViolation);
    if (!readable(mb, mb_bytes)) return result(kStatusAccessViolation);
    size_t units = mb_bytes ? utf8_to_utf16(host_ptr(mb), mb_bytes, nullptr, 0) : 0;
    put_count(count_out, static_cast<uint32_t>(2 * units));
    result(units ? kStatusSuccess : kStatusUnsuccessful);
}

void unicode_to_multibyte(const char* name, bool upcase) {
    uint32_t mb = arg(0), max = arg(1), count_out = arg(2), uni = arg(3), uni_bytes = arg(4);
    if (mb == 0 && max != 0) return result(kStatusInvalidParameter);
    if (!count_out_ok(count_out, name)) return result(kStatusAccessViolation);
    uint32_t units = uni_bytes / 2;
    if (!readable(uni, 2ull * units)) return result(kStatusAccessViolation);
    if (mb != 0 && !writable(mb, max, name)) return result(kStatusAccessViolation);
    std::vector<uint16_t> text;
    try {
        text.resize(units);
    } catch (const std::bad_alloc&) {
        return result(kStatusNoMemory);
    }
    for (uint32_t i = 0; i < units; ++i) {
        uint16_t c = ld16(uni + 2 * i);
        text[i] = upcase ? upper16(c) : c;
    }
    size_t bytes = 0;
    if (units != 0) {
        if (mb == 0) {
            bytes = utf16_to_utf8(text.data(), units, nullptr, 0);
        } else {
            std::vector<uint8_t> out(max);
            bytes = utf16_to_utf8(text.data(), units, out.data(), max);
            copy_in(mb, out.data(), bytes);
        }
    }
    put_count(count_out, static_cast<uint32_t>(bytes));
    result(bytes ? kStatusSuccess : kStatusUnsuccessful);
}
void RtlUnicodeToMultiByteN() { unicode_to_multibyte("RtlUnicodeToMultiByteN", false); }
void RtlUpcaseUnicodeToMultiByteN() { unicode_to_multibyte("RtlUpcaseUnicodeToMultiByteN", true); }

void RtlUnicodeToMultiByteSize() {
    uint32_t count_out = arg(0), uni = arg(1), uni_bytes = arg(2);
    if (!count_out_ok(count_out, "RtlUnicodeToMultiByteSize")) return result(kStatusAccessViolation);
    uint32_t units = uni_bytes / 2;
    if (!readable(uni, 2ull * units)) return result(kStatusAccessViolation);
    size_t bytes = units ? utf16_to_utf8(reinterpret_cast<const uint16_t*>(host_ptr(uni)), units, nullptr, 0) : 0;
    put_count(count_out, static_cast<uint32_t>(bytes));
    result(bytes ? kStatusSuccess : kStatusUnsuccessful);
}

// ---- Characters and numbers ----

void RtlLowerChar() { result(lower8(static_cast<uint8_t>(arg(0)))); }
void RtlUpperChar() { result(upper8(static_cast<uint8_t>(arg(0)))); }
void RtlDowncaseUnicodeChar() { result(lower16(static_cast<uint16_t>(arg(0)))); }
void RtlUpcaseUnicodeChar() { result(upper16(static_cast<uint16_t>(arg(0)))); }
void RtlUlongByteSwap() { result(__builtin_bswap32(arg(0))); }
void RtlUshortByteSwap() { result(__builtin_bswap16(static_cast<uint16_t>(arg(0)))); }

int digit_value(uint32_t c) {
    if (c >= '0' && c <= '9') return int(c - '0');
    if (c >= 'a' && c <= 'f') return int(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return int(c - 'A' + 10);
    return 99;
}

// The number parse shared by both conversions over chars[0, count). wide
// selects the 16-bit rules: fewer blanks skipped, and the 0x prefix only
// when two characters remain.
template <class At>
uint32_t parse_integer(At at, uint32_t count, uint32_t base, bool wide, uint32_t* value) {
    uint32_t i = 0;
    auto blank = [&](uint32_t c) { return c == ' ' || c == 9 || c == 10 || c == 13 || (!wide && (c == 11 || c == 12)); };
    while (i < count && blank(at(i))) ++i;
    bool negative = false;
    if (i < count && (at(i) == '-' || at(i) == '+')) negative = at(i++) == '-';
    if (base == 0) {
        bool has_x = wide ? (count - i >= 2) : (i + 1 < count);
        if (i < count && at(i) == '0' && has_x && (at(i + 1) == 'x' || at(i + 1) == 'X')) {
            base = 16;
            i += 2;
        } else if (i < count && at(i) == '0') {
            base = 8;
        } else {
            base = 10;
        }
    }
    uint32_t total = 0, status = kStatusSuccess;
    for (; i < count; ++i) {
        int d = digit_value(at(i));
        if (d >= int(base)) break;
        uint64_t next = uint64_t(total) * base + uint32_t(d);
        if (next > 0xFFFFFFFFull) {
            total = 0xFFFFFFFF;
            status = kStatusIntegerOverflow;
            break;
        }
        total = static_cast<uint32_t>(next);
    }
    *value = negative ? 0u - total : total;
    return status;
}

void RtlCharToInteger() {
    uint32_t text = arg(0), base = arg(1), out = arg(2);
    if (out == 0 || base == 1 || base > 16) return result(kStatusInvalidParameter);
    if (!writable(out, 4, "RtlCharToInteger")) return result(kStatusAccessViolation);
    if (text == 0) {
        st32(out, 0);
        return result(kStatusSuccess);
    }
    uint32_t n = guest_strlen8(text, kMaxCountedChars), v = 0;
    uint32_t status = parse_integer([&](uint32_t i) -> uint32_t { return ld8(text + i); }, n, base, false, &v);
    st32(out, v);
    result(status);
}

void RtlUnicodeStringToInteger() {
    uint32_t rec = arg(0), base = arg(1), out = arg(2);
    if (out == 0 || base == 1 || base > 16) return result(kStatusInvalidParameter);
    if (!writable(out, 4, "RtlUnicodeStringToInteger")) return result(kStatusAccessViolation);
    Counted s{};
    if (rec != 0) {
        if (!record_ok(rec)) return result(kStatusAccessViolation);
        s = read_counted(rec);
    }
    if (rec == 0 || s.buffer == 0) {
        st32(out, 0);
        return result(kStatusSuccess);
    }
    uint32_t n = s.length / 2u;
    if (!readable(s.buffer, 2ull * n)) return result(kStatusAccessViolation);
    uint32_t v = 0;
    uint32_t status = parse_integer([&](uint32_t i) -> uint32_t { return ld16(s.buffer + 2 * i); }, n, base, true, &v);
    st32(out, v);
    result(status);
}

constexpr char kDigits[] = "0123456789ABCDEF";

// The digits of v in base (2..16), most significant first; returns the count.
uint32_t digits_of(uint32_t v, uint32_t base, char* out) {
    char rev[33];
    uint32_t n = 0;
    do {
        rev[n++] = kDigits[v % base];
        v /= base;
    } while (v != 0);
    for (uint32_t i = 0; i < n; ++i) out[i] = rev[n - 1 - i];
    return n;
}

void RtlIntegerToChar() {
    uint32_t value = arg(0), base = arg(1), length = arg(2), out = arg(3);
    if (out == 0 || base < 2 || base > 16) return result(kStatusInvalidParameter);
    char digits[33];
    uint32_t n = digits_of(value, base, digits);
    if (length < n) return result(kStatusBufferTooSmall);
    if (!writable(out, uint64_t(length) + 1, "RtlIntegerToChar")) return result(kStatusAccessViolation);
    fill(out, '0', length - n);
    copy_in(out + (length - n), digits, n);
    st8(out + length, 0);
    result(kStatusSuccess);
}

void RtlIntegerToUnicodeString() {
    uint32_t value = arg(0), base = arg(1), rec = arg(2);
    if (rec == 0 || base < 2 || base > 16) return result(kStatusInvalidParameter);
    if (!writable(rec, 8, "RtlIntegerToUnicodeString")) return result(kStatusAccessViolation);
    Counted s = read_counted(rec);
    if (s.buffer == 0) return result(kStatusInvalidParameter);
    char text[34];
    uint32_t n = 0;
    if (base == 10 && static_cast<int32_t>(value) < 0) {
        text[n++] = '-';
        value = 0u - value;
    }
    n += digits_of(value, base, text + n);
    if (s.maximum < 2 * n) return result(kStatusBufferTooSmall);
    bool terminate = s.maximum >= 2 * n + 2;
    if (!writable(s.buffer, 2 * n + (terminate ? 2 : 0), "RtlIntegerToUnicodeString"))
        return result(kStatusAccessViolation);
    for (uint32_t i = 0; i < n; ++i) st16(s.buffer + 2 * i, static_cast<uint8_t>(text[i]));
    if (terminate) st16(s.buffer + 2 * n, 0);
    st16(rec, static_cast<uint16_t>(2 * n));
    result(kStatusSuccess);
}

void RtlNtStatusToDosError() {
    static constexpr struct {
        uint32_t status, error;
    } kMap[] = {
        {0x00000000, 0},   {0x00000104, 0},   {0x00000102, 1460}, {0x00000103, 997}, {0x80000005, 234},
        {0x80000006, 18},  {0xC0000008, 6},   {0xC000000D, 87},   {0xC0000011, 38},  {0xC0000017, 8},
        {0xC0000022, 5},   {0xC0000023, 122}, {0xC0000034, 2},    {0xC0000035, 183}, {0xC000003A, 3},
        {0xC00000BB, 50},
    };
    uint32_t status = arg(0);
    for (const auto& m : kMap)
        if (m.status == status) return result(m.error);
    result(317);
}

// ---- Memory ----

void RtlCompareMemory() {
    uint32_t a = arg(0), b = arg(1), n = arg(2);
    result(0);
    if (a == 0 || b == 0) return;
    if (!readable(a, n) || !readable(b, n)) return;
    const uint8_t* x = host_ptr(a);
    const uint8_t* y = host_ptr(b);
    uint32_t i = 0;
    while (i < n && x[i] == y[i]) ++i;
    result(i);
}

void RtlCompareMemoryUlong() {
    uint32_t src = arg(0), n = arg(1) & ~3u, pattern = arg(2);
    result(0);
    if (src == 0 || !readable(src, n)) return;
    uint32_t i = 0;
    while (i < n && ld32(src + i) == pattern) i += 4;
    result(i);
}

void RtlFillMemory() {
    uint32_t dst = arg(0), n = arg(1), value = arg(2);
    result(kStatusSuccess);
    if (dst == 0 || n == 0) return;
    if (!writable(dst, n, "RtlFillMemory")) return result(kStatusAccessViolation);
    fill(dst, static_cast<uint8_t>(value), n);
}

void RtlZeroMemory() {
    uint32_t dst = arg(0), n = arg(1);
    result(kStatusSuccess);
    if (dst == 0 || n == 0) return;
    if (!writable(dst, n, "RtlZeroMemory")) return result(kStatusAccessViolation);
    fill(dst, 0, n);
}

void RtlMoveMemory() {
    uint32_t dst = arg(0), src = arg(1), n = arg(2);
    result(kStatusSuccess);
    if (dst == 0 || src == 0 || n == 0) return;
    if (!readable(src, n) || !writable(dst, n, "RtlMoveMemory")) return result(kStatusAccessViolation);
    move(dst, src, n);
}

// ---- Time fields (the second layer converts) ----

void RtlTimeToTimeFields() {
    const uint32_t time = arg(0), fields = arg(1);
    result(kStatusSuccess);
    if (time != 0 && !readable(time, 8)) return result(kStatusAccessViolation);
    if (fields != 0 && !writable(fields, sizeof(XboxTimeFields), "RtlTimeToTimeFields"))
        return result(kStatusAccessViolation);
    int64_t t = time ? load<int64_t>(time) : 0;
    XboxTimeFields f{};
    xbox_RtlTimeToTimeFields(time ? &t : nullptr, fields ? &f : nullptr);
    if (fields) store(fields, f);
}

void RtlTimeFieldsToTime() {
    const uint32_t fields = arg(0), time = arg(1);
    result(0);
    if (fields != 0 && !readable(fields, sizeof(XboxTimeFields))) return;
    if (time != 0 && !writable(time, 8, "RtlTimeFieldsToTime")) return;
    XboxTimeFields f = fields ? load<XboxTimeFields>(fields) : XboxTimeFields{};
    int64_t t = 0;
    uint32_t ok = xbox_RtlTimeFieldsToTime(fields ? &f : nullptr, time ? &t : nullptr);
    if (ok && time) store(time, t);
    result(ok ? 1 : 0);
}

constexpr KernelExportRow kRtlStringExports[] = {
    {261, RtlAppendStringToString, "RtlAppendStringToString"},
    {262, RtlAppendUnicodeStringToString, "RtlAppendUnicodeStringToString"},
    {263, RtlAppendUnicodeToString, "RtlAppendUnicodeToString"},
    {267, RtlCharToInteger, "RtlCharToInteger"},
    {268, RtlCompareMemory, "RtlCompareMemory"},
    {269, RtlCompareMemoryUlong, "RtlCompareMemoryUlong"},
    {270, RtlCompareString, "RtlCompareString"},
    {271, RtlCompareUnicodeString, "RtlCompareUnicodeString"},
    {272, RtlCopyString, "RtlCopyString"},
    {273, RtlCopyUnicodeString, "RtlCopyUnicodeString"},
    {274, RtlCreateUnicodeString, "RtlCreateUnicodeString"},
    {275, RtlDowncaseUnicodeChar, "RtlDowncaseUnicodeChar"},
    {276, RtlDowncaseUnicodeString, "RtlDowncaseUnicodeString"},
    {279, RtlEqualString, "RtlEqualString"},
    {280, RtlEqualUnicodeString, "RtlEqualUnicodeString"},
    {284, RtlFillMemory, "RtlFillMemory"},
    {287, RtlFreeUnicodeString, "RtlFreeUnicodeString"},
    {289, RtlInitAnsiString, "RtlInitAnsiString"},
    {290, RtlInitUnicodeString, "RtlInitUnicodeString"},
    {292, RtlIntegerToChar, "RtlIntegerToChar"},
    {293, RtlIntegerToUnicodeString, "RtlIntegerToUnicodeString"},
    {296, RtlLowerChar, "RtlLowerChar"},
    {298, RtlMoveMemory, "RtlMoveMemory"},
    {299, RtlMultiByteToUnicodeN, "RtlMultiByteToUnicodeN"},
    {300, RtlMultiByteToUnicodeSize, "RtlMultiByteToUnicodeSize"},
    {301, RtlNtStatusToDosError, "RtlNtStatusToDosError"},
    {304, RtlTimeFieldsToTime, "RtlTimeFieldsToTime"},
    {305, RtlTimeToTimeFields, "RtlTimeToTimeFields"},
    {307, RtlUlongByteSwap, "RtlUlongByteSwap"},
    {309, RtlUnicodeStringToInteger, "RtlUnicodeStringToInteger"},
    {310, RtlUnicodeToMultiByteN, "RtlUnicodeToMultiByteN"},
    {311, RtlUnicodeToMultiByteSize, "RtlUnicodeToMultiByteSize"},
    {313, RtlUpcaseUnicodeChar, "RtlUpcaseUnicodeChar"},
    {314, RtlUpcaseUnicodeString, "RtlUpcaseUnicodeString"},
    {315, RtlUpcaseUnicodeToMultiByteN, "RtlUpcaseUnicodeToMultiByteN"},
    {316, RtlUpperChar, "RtlUpperChar"},
    {317, RtlUpperString, "RtlUpperString"},
    {318, RtlUshortByteSwap, "RtlUshortByteSwap"},
    {320, RtlZeroMemory, "RtlZeroMemory"},
};

}  // namespace

std::span<const KernelExportRow> rtl_string_exports() { return kRtlStringExports; }

}  // namespace kernel
