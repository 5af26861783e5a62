// The guest formatter: parses each conversion itself and formats only
// rebuilt, known-safe host formats through the host's C formatter.
#include "kernel/guest_format.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "guest/memory.h"
#include "kernel/handles.h"
#include "kernel/rtl_strings.h"

namespace kernel {
namespace {

constexpr size_t kScratchBytes = 512;
// A width or precision larger than this cannot show in the scratch buffer.
constexpr int kMaxField = 4096;

struct ArgReader {
    uint32_t at;
    uint32_t word() {
        uint32_t v = kernel_guest_span_ok(at, 4) ? guest::ld32(at) : 0;
        at += 4;
        return v;
    }
    uint64_t quad() {
        at = (at + 7) & ~7u;
        uint64_t v = kernel_guest_span_ok(at, 8) ? guest::ld64(at) : 0;
        at += 8;
        return v;
    }
};

struct Output {
    char* dest;
    size_t limit;  // size - 1
    size_t pos = 0;
    bool full() const { return pos >= limit; }
    void put(char c) {
        if (pos < limit) dest[pos++] = c;
    }
    void put(const char* s, size_t n) {
        for (size_t i = 0; i < n && pos < limit; ++i) dest[pos++] = s[i];
    }
};

bool is_flag(char c) { return c == ' ' || c == '#' || c == '+' || c == '-' || c == '0'; }

int read_number(const char*& p) {
    int v = 0;
    while (*p >= '0' && *p <= '9') {
        if (v < kMaxField) v = v * 10 + (*p - '0');
        ++p;
    }
    return v > kMaxField ? kMaxField : v;
}

}  // namespace

size_t guest_vsnprintf(char* dest, size_t size, const char* format, uint32_t args) {
    if (size == 0 || dest == nullptr) return 0;
    Output out{dest, size - 1};
    ArgReader ap{args};
    const char* p = format ? format : "";
    char scratch[kScratchBytes];
    while (*p && !out.full()) {
        if (*p != '%') {
            out.put(*p++);
            continue;
        }
        if (p[1] == '%') {
            out.put('%');
            p += 2;
            continue;
        }
        ++p;
        std::string flags;
        while (is_flag(*p) && flags.size() < 7) flags += *p++;
        int width = -1;
        if (*p == '*') {
            ++p;
            int32_t w = static_cast<int32_t>(ap.word());
            if (w < 0) {
                flags += '-';
                w = w == INT32_MIN ? kMaxField : -w;
            }
            width = w > kMaxField ? kMaxField : w;
        } else if (*p >= '0' && *p <= '9') {
            width = read_number(p);
        }
        int precision = -1;
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                ++p;
                int32_t v = static_cast<int32_t>(ap.word());
                precision = v < 0 ? 0 : (v > kMaxField ? kMaxField : v);
            } else {
                precision = read_number(p);
            }
        }
        const char* length = "";
        bool wide = false;
        if (p[0] == 'h' && p[1] == 'h') {
            length = "hh";
            p += 2;
        } else if (p[0] == 'h') {
            length = "h";
            p += 1;
        } else if (p[0] == 'l' && p[1] == 'l') {
            wide = true;
            p += 2;
        } else if (p[0] == 'l') {
            p += 1;
        } else if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
            wide = true;
            p += 3;
        } else if (p[0] == 'q') {
            wide = true;
            p += 1;
        }
        char conv = *p;
        if (conv == '\0') {
            out.put('%');
            break;
        }
        ++p;

        // The rebuilt host format: flags, width, precision, then the length
        // and conversion chosen below.
        std::string host = "%" + flags;
        if (width >= 0) host += std::to_string(width);
        if (precision >= 0) host += "." + std::to_string(precision);
        int n = 0;
        switch (conv) {
            case 'd':
            case 'i':
                if (wide) {
                    host += "ll";
                    host += conv;
                    n = std::snprintf(scratch, sizeof scratch, host.c_str(), static_cast<long long>(ap.quad()));
                } else {
                    host += length;
                    host += conv;
                    n = std::snprintf(scratch, sizeof scratch, host.c_str(), static_cast<int32_t>(ap.word()));
                }
                break;
            case 'u':
            case 'o':
            case 'x':
            case 'X':
                if (wide) {
                    host += "ll";
                    host += conv;
                    n = std::snprintf(scratch, sizeof scratch, host.c_str(),
                                      static_cast<unsigned long long>(ap.quad()));
                } else {
                    host += length;
                    host += conv;
                    n = std::snprintf(scratch, sizeof scratch, host.c_str(), ap.word());
                }
                break;
            case 'c':
                host += 'c';
                n = std::snprintf(scratch, sizeof scratch, host.c_str(), static_cast<int>(ap.word() & 0xFF));
                break;
            case 'e':
            case 'E':
            case 'f':
            case 'g':
            case 'G': {
                uint64_t bits = ap.quad();
                double d;
                std::memcpy(&d, &bits, sizeof d);
                host += conv;
                n = std::snprintf(scratch, sizeof scratch, host.c_str(), d);
                break;
            }
            case 's': {
                uint32_t s = ap.word();
                std::string text;
                if (s == 0) {
                    text = "(null)";
                } else {
                    uint32_t max = precision >= 0 ? static_cast<uint32_t>(precision) : kMaxCountedChars;
                    uint32_t len = guest_strlen8(s, max);
                    text.assign(reinterpret_cast<const char*>(guest::host_ptr(s)), len);
                }
                host += 's';
                n = std::snprintf(scratch, sizeof scratch, host.c_str(), text.c_str());
                break;
            }
            case 'p':
                n = std::snprintf(scratch, sizeof scratch, flags.find('#') != std::string::npos ? "%#08x" : "%08x",
                                  ap.word());
                break;
            case 'n': {
                uint32_t target = ap.word();
                if (target != 0 && kernel_check_guest_buffer(target, 4, "guest_vsnprintf"))
                    guest::st32(target, static_cast<uint32_t>(out.pos));
                continue;
            }
            default:
                out.put('%');
                out.put(conv);
                continue;
        }
        if (n > 0) out.put(scratch, static_cast<size_t>(n) < kScratchBytes ? static_cast<size_t>(n) : kScratchBytes - 1);
    }
    dest[out.pos] = '\0';
    return out.pos;
}

}  // namespace kernel
