// The first layer's debug print, string conversions, arithmetic, formatted
// printing, port-buffer reads and "rip" report. Guest text is scanned with a
// bound (0xFFFF characters, and never past mapped memory) and copied to the
// host before use; guest output ranges are checked before anything is
// written.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "guest/guest_heap.h"
#include "guest/memory_layout.h"
#include "guest/translated.h"
#include "kernel/exports.h"
#include "kernel/guest_format.h"
#include "kernel/handles.h"
#include "kernel/nt_status.h"
#include "kernel/rtl_strings.h"
#include "kernel/thunk_target.h"
#include "kernel/xbox_runtime.h"

namespace kernel {

namespace {

using namespace guest;

constexpr uint32_t kStatusNameTooLong = 0xC0000205;
constexpr uint32_t kDebugPrintLimit = 512;
constexpr uint32_t kUnboundedPrintSize = 65536;

uint32_t arg(uint32_t i) { return ld32(ctx().esp + 4 * i); }
void answer(uint32_t value) { ctx().eax = value; }
void answer64(uint64_t value) {
    ctx().eax = static_cast<uint32_t>(value);
    ctx().edx = static_cast<uint32_t>(value >> 32);
}

bool usable(uint32_t address, uint64_t length, const char* name) {
    if (address == 0) return false;
    if (length > UINT32_MAX) length = UINT32_MAX;
    return kernel_check_guest_buffer(address, static_cast<uint32_t>(length ? length : 1), name) != 0;
}

// Guest 8-bit text, at most max_chars characters, copied to the host.
std::string guest_text(uint32_t address, uint32_t max_chars = kMaxCountedChars) {
    const uint32_t n = guest_strlen8(address, max_chars);
    return n ? std::string(reinterpret_cast<const char*>(host_ptr(address)), n) : std::string();
}

// 8 DbgPrint(format, ...): the format text itself, without its arguments,
// while the call log is open.
void DbgPrint() {
    const uint32_t format = arg(0);
    if (format != 0 && kernel_call_log_window_open()) {
        const std::string text = guest_text(format, kDebugPrintLimit);
        std::fprintf(stderr, "%s\n", text.c_str());
        std::fflush(stderr);
    }
    answer(0);
}

struct CountedString {
    uint16_t length;
    uint16_t maximum;
    uint32_t buffer;
};
CountedString read_string(uint32_t record) { return {ld16(record), ld16(record + 2), ld32(record + 4)}; }

// A conversion's destination buffer from the heap: size bytes, written into
// the counted string at destination (MaximumLength and Buffer).
uint32_t allocate_buffer(uint32_t destination, uint32_t size, CountedString* dst) {
    if (size > 0xFFFF) return kStatusNameTooLong;
    dst->buffer = xbox_HeapAlloc(size, 16);
    if (!dst->buffer) return kStatusNoMemory;
    dst->maximum = static_cast<uint16_t>(size);
    st16(destination + 2, dst->maximum);
    st32(destination + 4, dst->buffer);
    return kStatusSuccess;
}

// 260 RtlAnsiStringToUnicodeString(destination, source, allocate): the 8-bit
// code page is UTF-8. The text is converted before any block is taken, so a
// refused conversion never leaks one.
void RtlAnsiStringToUnicodeString() {
    const uint32_t destination = arg(0), source = arg(1), allocate = arg(2);
    const char* name = "RtlAnsiStringToUnicodeString";
    if (!usable(destination, 8, name) || !usable(source, 8, name)) return answer(kStatusInvalidParameter);
    const CountedString src = read_string(source);
    if (src.buffer == 0 || !usable(src.buffer, src.length, name)) return answer(kStatusInvalidParameter);
    const uint32_t size = 2u * src.length + 2;
    std::vector<uint16_t> units(src.length + 1u);
    const size_t count = utf8_to_utf16(host_ptr(src.buffer), src.length, units.data(), src.length);
    if (count == 0) return answer(kStatusUnsuccessful);
    CountedString dst = read_string(destination);
    if (allocate) {
        if (const uint32_t status = allocate_buffer(destination, size, &dst); status != kStatusSuccess)
            return answer(status);
    } else {
        if (dst.maximum < size) return answer(kStatusNameTooLong);
        if (dst.buffer == 0 || !usable(dst.buffer, size, name)) return answer(kStatusInvalidParameter);
    }
    units[count] = 0;
    std::memcpy(host_ptr(dst.buffer), units.data(), 2 * (count + 1));
    st16(destination, static_cast<uint16_t>(2 * count));
    answer(kStatusSuccess);
}

// 308 RtlUnicodeStringToAnsiString(destination, source, allocate): UTF-16 to
// UTF-8; the size is the bytes the text needs plus a terminator.
void RtlUnicodeStringToAnsiString() {
    const uint32_t destination = arg(0), source = arg(1), allocate = arg(2);
    const char* name = "RtlUnicodeStringToAnsiString";
    if (!usable(destination, 8, name) || !usable(source, 8, name)) return answer(kStatusInvalidParameter);
    const CountedString src = read_string(source);
    if (src.buffer == 0 || !usable(src.buffer, src.length, name)) return answer(kStatusInvalidParameter);
    std::vector<uint16_t> units(src.length / 2u);
    std::memcpy(units.data(), host_ptr(src.buffer), 2 * units.size());
    const size_t needed = utf16_to_utf8(units.data(), units.size(), nullptr, 0);
    std::vector<uint8_t> bytes(needed + 1);
    const size_t count = utf16_to_utf8(units.data(), units.size(), bytes.data(), needed);
    if (count == 0) return answer(kStatusUnsuccessful);
    const uint32_t size = static_cast<uint32_t>(count + 1);
    CountedString dst = read_string(destination);
    if (allocate) {
        if (const uint32_t status = allocate_buffer(destination, size, &dst); status != kStatusSuccess)
            return answer(status);
    } else {
        if (count >= dst.maximum) return answer(kStatusNameTooLong);
        if (dst.buffer == 0 || !usable(dst.buffer, dst.maximum, name)) return answer(kStatusInvalidParameter);
    }
    bytes[count] = 0;
    std::memcpy(host_ptr(dst.buffer), bytes.data(), count + (count < dst.maximum ? 1 : 0));
    st16(destination, static_cast<uint16_t>(count));
    answer(kStatusSuccess);
}

// 281 RtlExtendedIntegerMultiply(multiplicand low, high, multiplier)
void RtlExtendedIntegerMultiply() {
    const int64_t multiplicand = static_cast<int64_t>((uint64_t{arg(1)} << 32) | arg(0));
    const int64_t multiplier = static_cast<int32_t>(arg(2));
    answer64(static_cast<uint64_t>(multiplicand) * static_cast<uint64_t>(multiplier));
}

// 282 RtlExtendedLargeIntegerDivide(dividend low, high, divisor, remainder out)
void RtlExtendedLargeIntegerDivide() {
    const uint64_t dividend = (uint64_t{arg(1)} << 32) | arg(0);
    const uint32_t divisor = arg(2), remainder = arg(3);
    const bool store = remainder != 0 && usable(remainder, 4, "RtlExtendedLargeIntegerDivide");
    if (divisor == 0) {
        if (store) st32(remainder, 0);
        return answer64(0);
    }
    if (store) st32(remainder, static_cast<uint32_t>(dividend % divisor));
    answer64(dividend / divisor);
}

// 283 RtlExtendedMagicDivide(dividend low, high, divisor, shift): the quotient
// of the plain division; writes nothing.
void RtlExtendedMagicDivide() {
    const uint64_t dividend = (uint64_t{arg(1)} << 32) | arg(0);
    const uint32_t divisor = arg(2);
    answer64(divisor ? dividend / divisor : 0);
}

// 285 RtlFillMemoryUlong(destination, length, pattern)
void RtlFillMemoryUlong() {
    const uint32_t destination = arg(0), words = arg(1) / 4, pattern = arg(2);
    if (words && usable(destination, uint64_t{words} * 4, "RtlFillMemoryUlong"))
        for (uint32_t i = 0; i < words; ++i) st32(destination + 4 * i, pattern);
    answer(0);
}

// 303 RtlRaiseStatus(status): reported and swallowed.
void RtlRaiseStatus() {
    std::fprintf(stderr, "  [KERNEL] RtlRaiseStatus: 0x%08X (swallowed)\n", arg(0));
    std::fflush(stderr);
    answer(0);
}

// 329..331 READ_PORT_BUFFER_UCHAR/USHORT/ULONG(port, buffer, count): no port
// is modelled, and an unmodelled port reads 0, so the buffer is zero-filled.
template <uint32_t Width>
void ReadPortBuffer() {
    const uint32_t port = arg(0), buffer = arg(1);
    const uint64_t bytes = uint64_t{arg(2)} * Width;
    if (port != 0 && bytes && usable(buffer, bytes, "READ_PORT_BUFFER"))
        std::memset(host_ptr(buffer), 0, static_cast<size_t>(bytes));
    answer(0);
}

// 352 RtlRip(api, message, reason)
void RtlRip() {
    const uint32_t a = arg(0), m = arg(1), r = arg(2);
    const std::string api = guest_text(a), message = guest_text(m), reason = guest_text(r);
    xbox_RtlRip(a ? api.c_str() : nullptr, m ? message.c_str() : nullptr, r ? reason.c_str() : nullptr);
    answer(0);
}

// The formatted printers: the guest format is copied to the host, the text is
// formatted into a host buffer and copied to the guest buffer, whose range is
// checked for the characters written and the terminator.
uint32_t print(uint32_t buffer, uint32_t size, uint32_t format, uint32_t args, const char* name) {
    if (buffer == 0 || format == 0 || size == 0) return 0;
    const std::string text = guest_text(format);
    std::vector<char> out(std::min(size, kUnboundedPrintSize));
    const size_t written = guest_vsnprintf(out.data(), out.size(), text.c_str(), args);
    if (!usable(buffer, written + 1, name)) return 0;
    std::memcpy(host_ptr(buffer), out.data(), written + 1);
    return static_cast<uint32_t>(written);
}

// 361 RtlSnprintf(buffer, size, format, ...)
void RtlSnprintf() { answer(print(arg(0), arg(1), arg(2), ctx().esp + 12, "RtlSnprintf")); }
// 362 RtlSprintf(buffer, format, ...)
void RtlSprintf() { answer(print(arg(0), kUnboundedPrintSize, arg(1), ctx().esp + 8, "RtlSprintf")); }
// 363 RtlVsnprintf(buffer, size, format, argument list)
void RtlVsnprintf() {
    if (arg(3) == 0) return answer(0);
    answer(print(arg(0), arg(1), arg(2), arg(3), "RtlVsnprintf"));
}
// 364 RtlVsprintf(buffer, format, argument list)
void RtlVsprintf() { answer(print(arg(0), kUnboundedPrintSize, arg(1), arg(2), "RtlVsprintf")); }

constexpr KernelExportRow kRows[] = {
    {8, DbgPrint, "DbgPrint"},
    {260, RtlAnsiStringToUnicodeString, "RtlAnsiStringToUnicodeString"},
    {281, RtlExtendedIntegerMultiply, "RtlExtendedIntegerMultiply"},
    {282, RtlExtendedLargeIntegerDivide, "RtlExtendedLargeIntegerDivide"},
    {283, RtlExtendedMagicDivide, "RtlExtendedMagicDivide"},
    {285, RtlFillMemoryUlong, "RtlFillMemoryUlong"},
    {303, RtlRaiseStatus, "RtlRaiseStatus"},
    {308, RtlUnicodeStringToAnsiString, "RtlUnicodeStringToAnsiString"},
    {329, ReadPortBuffer<1>, "READ_PORT_BUFFER_UCHAR"},
    {330, ReadPortBuffer<2>, "READ_PORT_BUFFER_USHORT"},
    {331, ReadPortBuffer<4>, "READ_PORT_BUFFER_ULONG"},
    {352, RtlRip, "RtlRip"},
    {361, RtlSnprintf, "RtlSnprintf"},
    {362, RtlSprintf, "RtlSprintf"},
    {363, RtlVsnprintf, "RtlVsnprintf"},
    {364, RtlVsprintf, "RtlVsprintf"},
};

}  // namespace

std::span<const KernelExportRow> rtl_number_exports() { return kRows; }

}  // namespace kernel
