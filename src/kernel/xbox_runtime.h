// Host layer of the kernel: the run-time library's time-field conversion, its
// "rip" report, counted-string equality, initialisation and conversion, the
// memory scan, the status-to-error mapping and formatted printing. The first
// layer passes host addresses of the guest's records.
//
// The 8-bit code page of the conversions is UTF-8 (the program's own text and
// paths are UTF-8); 16-bit strings are UTF-16 in the host's byte order.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "kernel/xbox_records.h"

// The kernel's time-fields record: eight signed 16-bit fields, weekday last
// (0 Sunday .. 6 Saturday).
struct XboxTimeFields {
    int16_t year;
    int16_t month;
    int16_t day;
    int16_t hour;
    int16_t minute;
    int16_t second;
    int16_t milliseconds;
    int16_t weekday;
};
static_assert(sizeof(XboxTimeFields) == 16, "the kernel's time-fields record");

// A counted 16-bit string in host memory (lengths in bytes).
struct XboxUnicodeString {
    uint16_t length = 0;
    uint16_t maximum_length = 0;
    char16_t* buffer = nullptr;
};

// Time fields (1601-01-01 .. 30827-12-31, month 1..12, a day of that month,
// hour < 24, minute < 60, second < 60, milliseconds < 1000; the weekday is not
// read) to 100-ns units since 1601-01-01. 1 with *time written; 0 for a null
// argument or a field out of range, *time untouched.
uint32_t xbox_RtlTimeFieldsToTime(const XboxTimeFields* fields, int64_t* time);
// The reverse, weekday filled in. A negative time or a null argument gives 0
// (the fields, when given, all zero); 1 otherwise.
uint32_t xbox_RtlTimeToTimeFields(const int64_t* time, XboxTimeFields* fields);

// ERROR [RTL] "RtlRip: api - message: reason" (a null string prints "?").
void xbox_RtlRip(const char* api, const char* message, const char* reason);

// 1 when both lengths are equal and the bytes match (ASCII case folded when
// case_insensitive is non-zero), else 0 (also for a null string or buffer with
// a non-zero length).
uint8_t xbox_RtlEqualString(const XboxAnsiString* a, const XboxAnsiString* b, uint8_t case_insensitive);

// Points the counted string at text: length = strlen (at most 0xFFFE),
// maximum = length + 1; a null text gives 0, 0, null.
void xbox_RtlInitAnsiString(XboxAnsiString* string, const char* text);
// length = 2 x characters (at most 0xFFFC), maximum = length + 2.
void xbox_RtlInitUnicodeString(XboxUnicodeString* string, const char16_t* text);

// 8-bit to 16-bit. With allocate, a zeroed pool block of 2 x source length + 2
// bytes becomes the destination's buffer (0xC0000017 when refused; free it
// with xbox_ExFreePool); without, a destination maximum below that size gives
// 0x80000005. 0xC000000D for null arguments or a source too long for a 16-bit
// string; 0xC0000001 when no character results (an empty source). Otherwise
// length = 2 x characters, terminated, 0.
uint32_t xbox_RtlAnsiStringToUnicodeString(XboxUnicodeString* destination, const XboxAnsiString* source,
                                           uint8_t allocate);
// 16-bit to 8-bit, the same way: the allocation is the converted size + 1;
// without allocate 0x80000005 when the destination's maximum is not above the
// converted size. Terminated.
uint32_t xbox_RtlUnicodeStringToAnsiString(XboxAnsiString* destination, const XboxUnicodeString* source,
                                           uint8_t allocate);

// The number of leading bytes, in whole 32-bit words, equal to value (length
// rounded down to a multiple of 4 when all match). Null memory gives 0.
size_t xbox_RtlCompareMemoryUlong(const void* memory, size_t length, uint32_t value);

// The Win32 error number of an NT status; an unmapped status gives 317 with a
// WARN record.
uint32_t xbox_RtlNtStatusToDosError(uint32_t status);

// The C library's formatted printing into buffer; the result is its own.
int xbox_RtlSnprintf(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int xbox_RtlVsnprintf(char* buffer, size_t size, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
int xbox_RtlSprintf(char* buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));
int xbox_RtlVsprintf(char* buffer, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
