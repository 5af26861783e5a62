// The host layer's run-time library calls.
#include "kernel/xbox_runtime.h"

#include <cstdio>
#include <cstring>

#include "kernel/kernel_layer.h"
#include "kernel/nt_status.h"
#include "kernel/xbox_pool.h"

namespace {

constexpr uint32_t kStatusBufferOverflow = 0x80000005;

constexpr int64_t kTicksPerMillisecond = 10'000;
constexpr int64_t kTicksPerDay = 86'400'000LL * kTicksPerMillisecond;
// Days from 1601-01-01 (a Monday) to 1970-01-01.
constexpr int64_t kDays1601To1970 = 134'774;

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int64_t y, int m) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
int64_t days_from_civil(int64_t y, int m, int d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void civil_from_days(int64_t z, int64_t* y, int* m, int* d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *y = yoe + era * 400 + (*m <= 2);
}

char fold(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 character at s[i] (i < n) and advances i. A byte that does
// not start a well-formed sequence (overlong forms, surrogates and values above
// 0x10FFFF included) gives the replacement character and advances by one.
char32_t decode_utf8(const uint8_t* s, size_t n, size_t* i) {
    const uint8_t b = s[*i];
    if (b < 0x80) {
        ++*i;
        return b;
    }
    int extra = 0;
    char32_t cp = 0, min = 0;
    if ((b & 0xE0) == 0xC0) extra = 1, cp = b & 0x1F, min = 0x80;
    else if ((b & 0xF0) == 0xE0) extra = 2, cp = b & 0x0F, min = 0x800;
    else if ((b & 0xF8) == 0xF0) extra = 3, cp = b & 0x07, min = 0x10000;
    if (extra == 0 || n - *i <= static_cast<size_t>(extra)) {
        ++*i;
        return kReplacement;
    }
    for (int k = 1; k <= extra; ++k) {
        const uint8_t c = s[*i + k];
        if ((c & 0xC0) != 0x80) {
            ++*i;
            return kReplacement;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++*i;
        return kReplacement;
    }
    *i += 1 + extra;
    return cp;
}

// UTF-16 units of the UTF-8 text; written to out when given.
size_t utf8_to_utf16(const uint8_t* s, size_t n, char16_t* out) {
    size_t units = 0;
    for (size_t i = 0; i < n;) {
        const char32_t cp = decode_utf8(s, n, &i);
        if (cp >= 0x10000) {
            if (out) {
                out[units] = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
                out[units + 1] = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
            }
            units += 2;
        } else {
            if (out) out[units] = static_cast<char16_t>(cp);
            ++units;
        }
    }
    return units;
}

// UTF-8 bytes of the UTF-16 text (an unpaired surrogate becomes the
// replacement character); written to out when given.
size_t utf16_to_utf8(const char16_t* s, size_t n, uint8_t* out) {
    size_t bytes = 0;
    auto put = [&](uint8_t b) {
        if (out) out[bytes] = b;
        ++bytes;
    };
    for (size_t i = 0; i < n; ++i) {
        char32_t cp = s[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = kReplacement;
        }
        if (cp < 0x80) {
            put(static_cast<uint8_t>(cp));
        } else if (cp < 0x800) {
            put(static_cast<uint8_t>(0xC0 | (cp >> 6)));
            put(static_cast<uint8_t>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            put(static_cast<uint8_t>(0xE0 | (cp >> 12)));
            put(static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F)));
            put(static_cast<uint8_t>(0x80 | (cp & 0x3F)));
        } else {
            put(static_cast<uint8_t>(0xF0 | (cp >> 18)));
            put(static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F)));
            put(static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F)));
            put(static_cast<uint8_t>(0x80 | (cp & 0x3F)));
        }
    }
    return bytes;
}

struct StatusError {
    uint32_t status, error;
};
constexpr StatusError kStatusErrors[] = {
    {0x00000000, 0},    {0x00000103, 997},  {0x80000005, 234},  {0x80000006, 18},   {0xC0000001, 31},
    {0xC0000002, 120},  {0xC0000008, 6},    {0xC000000D, 87},   {0xC000000F, 2},    {0xC0000034, 2},
    {0xC0000011, 38},   {0xC0000017, 8},    {0xC0000021, 1455}, {0xC0000022, 5},    {0xC0000035, 183},
    {0xC000003A, 3},    {0xC000009A, 1450}, {0xC00000BB, 50},   {0xC0000120, 1223},
};
constexpr uint32_t kUnmappedError = 317;  // ERROR_MR_MID_NOT_FOUND

}  // namespace

uint32_t xbox_RtlTimeFieldsToTime(const XboxTimeFields* f, int64_t* time) {
    if (!f || !time) return 0;
    if (f->year < 1601 || f->year > 30827 || f->month < 1 || f->month > 12 || f->day < 1 ||
        f->day > days_in_month(f->year, f->month) || f->hour < 0 || f->hour > 23 || f->minute < 0 ||
        f->minute > 59 || f->second < 0 || f->second > 59 || f->milliseconds < 0 || f->milliseconds > 999)
        return 0;
    const int64_t days = days_from_civil(f->year, f->month, f->day) + kDays1601To1970;
    const int64_t ms = ((f->hour * 60LL + f->minute) * 60 + f->second) * 1000 + f->milliseconds;
    *time = days * kTicksPerDay + ms * kTicksPerMillisecond;
    return 1;
}

uint32_t xbox_RtlTimeToTimeFields(const int64_t* time, XboxTimeFields* f) {
    if (!f) return 0;
    if (!time || *time < 0) {
        std::memset(f, 0, sizeof *f);
        return 0;
    }
    const int64_t days = *time / kTicksPerDay;
    int64_t ms = (*time % kTicksPerDay) / kTicksPerMillisecond;
    int64_t y;
    int m, d;
    civil_from_days(days - kDays1601To1970, &y, &m, &d);
    f->year = static_cast<int16_t>(y);
    f->month = static_cast<int16_t>(m);
    f->day = static_cast<int16_t>(d);
    f->milliseconds = static_cast<int16_t>(ms % 1000);
    ms /= 1000;
    f->second = static_cast<int16_t>(ms % 60);
    ms /= 60;
    f->minute = static_cast<int16_t>(ms % 60);
    f->hour = static_cast<int16_t>(ms / 60);
    f->weekday = static_cast<int16_t>((days + 1) % 7);  // 1601-01-01 was a Monday
    return 1;
}

void xbox_RtlRip(const char* api, const char* message, const char* reason) {
    xbox_Log(kXboxLogError, "RTL", "RtlRip: %s - %s: %s", api ? api : "?", message ? message : "?",
             reason ? reason : "?");
}

uint8_t xbox_RtlEqualString(const XboxAnsiString* a, const XboxAnsiString* b, uint8_t case_insensitive) {
    if (!a || !b || a->length != b->length) return 0;
    if (a->length == 0) return 1;
    if (!a->buffer || !b->buffer) return 0;
    for (uint16_t i = 0; i < a->length; ++i) {
        const char x = a->buffer[i], y = b->buffer[i];
        if (case_insensitive ? fold(x) != fold(y) : x != y) return 0;
    }
    return 1;
}

void xbox_RtlInitAnsiString(XboxAnsiString* string, const char* text) {
    if (!string) return;
    if (!text) {
        *string = XboxAnsiString{};
        return;
    }
    const size_t n = std::strlen(text);
    string->length = static_cast<uint16_t>(n < 0xFFFE ? n : 0xFFFE);
    string->maximum_length = static_cast<uint16_t>(string->length + 1);
    string->buffer = const_cast<char*>(text);
}

void xbox_RtlInitUnicodeString(XboxUnicodeString* string, const char16_t* text) {
    if (!string) return;
    if (!text) {
        *string = XboxUnicodeString{};
        return;
    }
    size_t n = 0;
    while (text[n] && n < 0x7FFE) ++n;
    string->length = static_cast<uint16_t>(2 * n < 0xFFFC ? 2 * n : 0xFFFC);
    string->maximum_length = static_cast<uint16_t>(string->length + 2);
    string->buffer = const_cast<char16_t*>(text);
}

uint32_t xbox_RtlAnsiStringToUnicodeString(XboxUnicodeString* destination, const XboxAnsiString* source,
                                           uint8_t allocate) {
    if (!destination || !source || (source->length && !source->buffer)) return kernel::kStatusInvalidParameter;
    const size_t size = 2 * static_cast<size_t>(source->length) + 2;
    if (size > 0xFFFF) return kernel::kStatusInvalidParameter;
    const auto* text = reinterpret_cast<const uint8_t*>(source->buffer);
    const size_t units = utf8_to_utf16(text, source->length, nullptr);
    if (units == 0) return kernel::kStatusUnsuccessful;
    if (allocate) {
        auto* buffer = static_cast<char16_t*>(xbox_ExAllocatePool(size));
        if (!buffer) return kernel::kStatusNoMemory;
        destination->buffer = buffer;
        destination->maximum_length = static_cast<uint16_t>(size);
    } else if (destination->maximum_length < size || !destination->buffer) {
        return kStatusBufferOverflow;
    }
    utf8_to_utf16(text, source->length, destination->buffer);
    destination->buffer[units] = 0;
    destination->length = static_cast<uint16_t>(2 * units);
    return kernel::kStatusSuccess;
}

uint32_t xbox_RtlUnicodeStringToAnsiString(XboxAnsiString* destination, const XboxUnicodeString* source,
                                           uint8_t allocate) {
    if (!destination || !source || (source->length && !source->buffer)) return kernel::kStatusInvalidParameter;
    const size_t count = utf16_to_utf8(source->buffer, source->length / 2, nullptr);
    if (count == 0) return kernel::kStatusUnsuccessful;
    if (count + 1 > 0xFFFF) return kernel::kStatusInvalidParameter;
    if (allocate) {
        auto* buffer = static_cast<char*>(xbox_ExAllocatePool(count + 1));
        if (!buffer) return kernel::kStatusNoMemory;
        destination->buffer = buffer;
        destination->maximum_length = static_cast<uint16_t>(count + 1);
    } else if (destination->maximum_length <= count || !destination->buffer) {
        return kStatusBufferOverflow;
    }
    utf16_to_utf8(source->buffer, source->length / 2, reinterpret_cast<uint8_t*>(destination->buffer));
    destination->buffer[count] = 0;
    destination->length = static_cast<uint16_t>(count);
    return kernel::kStatusSuccess;
}

size_t xbox_RtlCompareMemoryUlong(const void* memory, size_t length, uint32_t value) {
    if (!memory) return 0;
    const auto* p = static_cast<const uint8_t*>(memory);
    size_t matched = 0;
    while (matched + 4 <= length) {
        uint32_t word;
        std::memcpy(&word, p + matched, 4);
        if (word != value) break;
        matched += 4;
    }
    return matched;
}

uint32_t xbox_RtlNtStatusToDosError(uint32_t status) {
    for (const StatusError& e : kStatusErrors)
        if (e.status == status) return e.error;
    xbox_Log(kXboxLogWarn, "RTL", "RtlNtStatusToDosError: unmapped status 0x%08X", status);
    return kUnmappedError;
}

int xbox_RtlSnprintf(char* buffer, size_t size, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(buffer, size, format, ap);
    va_end(ap);
    return n;
}

int xbox_RtlVsnprintf(char* buffer, size_t size, const char* format, va_list args) {
    return std::vsnprintf(buffer, size, format, args);
}

int xbox_RtlSprintf(char* buffer, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    const int n = std::vsprintf(buffer, format, ap);
    va_end(ap);
    return n;
}

int xbox_RtlVsprintf(char* buffer, const char* format, va_list args) { return std::vsprintf(buffer, format, args); }
