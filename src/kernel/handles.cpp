// First layer: the guest handle table and the exports that create, name and
// close kernel objects.
#include "kernel/handles.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "guest/memory.h"
#include "guest/memory_layout.h"
#include "guest/layout_addresses.h"
#include "guest/translated.h"
#include "kernel/thunk_target.h"
#include "kernel/exports.h"
#include "kernel/nt_status.h"
#include "kernel/xbox_files.h"
#include "kernel/xbox_object_manager.h"
#include "kernel/xbox_sync.h"

using namespace guest;
using namespace kernel;

namespace {

// --- The table ---
//
// Lookups (kernel_handle_to_host) read one entry without a lock. Allocation
// and release take the lock: guest threads call exports one at a time under
// the virtual CPU, but it may be switched off, and host threads (the audio
// mixer's notifications) hand out handles too.

constexpr uint32_t kBitmapWords = kKernelHandleSlots / 64;

std::atomic<uint64_t> g_entries[kKernelHandleSlots];
std::mutex g_table_lock;
uint64_t g_used[kBitmapWords] = {1};                  // bit s set: slot s taken (slot 0 never given out)
std::unordered_map<platform::Handle, uint32_t> g_slot_of;  // host handle -> slot
uint32_t g_live = 0;

uint32_t lowest_free_slot_locked() {
    for (uint32_t w = 0; w < kBitmapWords; ++w)
        if (~g_used[w]) return w * 64 + static_cast<uint32_t>(__builtin_ctzll(~g_used[w]));
    return 0;
}

// Frees a slot; the host handle it held (0 when it was free).
platform::Handle release_slot(uint32_t slot) {
    std::lock_guard<std::mutex> lk(g_table_lock);
    platform::Handle host = g_entries[slot].exchange(0, std::memory_order_acq_rel);
    if (!host) return 0;
    auto it = g_slot_of.find(host);
    if (it != g_slot_of.end() && it->second == slot) g_slot_of.erase(it);
    g_used[slot / 64] &= ~(uint64_t{1} << (slot % 64));
    --g_live;
    return host;
}

// --- Asynchronous file handles ---

std::atomic<uint32_t> g_async_files[kAsyncFileHandleSlots];

// --- Buffer reports ---

constexpr int kReportedNames = 16;
std::mutex g_report_lock;
const char* g_reported[kReportedNames];
int g_reported_count = 0;

thread_local std::unique_ptr<char[]> t_name_buffer;

char* name_buffer() {
    if (!t_name_buffer) t_name_buffer.reset(new char[kNameBufferBytes]);
    return t_name_buffer.get();
}

uint32_t arg(uint32_t index) { return ld32(ctx().esp + 4 * index); }

}  // namespace

uint32_t kernel_handle_from_host(platform::Handle host) {
    if (host == 0 || host == kHostInvalidHandle) return 0;
    {
        std::lock_guard<std::mutex> lk(g_table_lock);
        auto it = g_slot_of.find(host);
        if (it != g_slot_of.end()) return kGuestHandleBase | it->second;
        uint32_t slot = lowest_free_slot_locked();
        if (slot != 0) {
            g_used[slot / 64] |= uint64_t{1} << (slot % 64);
            g_entries[slot].store(host, std::memory_order_release);
            g_slot_of.emplace(host, slot);
            ++g_live;
            return kGuestHandleBase | slot;
        }
    }
    std::fputs("  [BRIDGE] handle table full\n", stderr);
    std::fflush(stderr);
    return 0;
}

platform::Handle kernel_handle_to_host(uint32_t guest) {
    if (guest >= kGuestHandleBase && guest <= kGuestHandleRangeEnd) {
        uint32_t slot = guest & 0xFFFFFF;
        if (slot == 0 || slot >= kKernelHandleSlots) return 0;
        return g_entries[slot].load(std::memory_order_acquire);
    }
    return guest;
}

uint32_t kernel_handle_count() {
    std::lock_guard<std::mutex> lk(g_table_lock);
    return g_live;
}

uint32_t kernel_publish_handle(platform::Handle host, uint32_t handle_out) {
    uint32_t guest = kernel_handle_from_host(host);
    uint32_t status = kStatusSuccess;
    if (guest == 0 && host != 0 && host != kHostInvalidHandle) {
        // No guest handle can name it: the object would only leak.
        platform::handle_close(host);
        status = kStatusInsufficientResources;
    }
    if (handle_out) st32(handle_out, guest);
    return status;
}

bool kernel_async_file_add(uint32_t guest_handle) {
    if (guest_handle == 0) return false;
    for (auto& e : g_async_files) {
        uint32_t expected = 0;
        if (e.compare_exchange_strong(expected, guest_handle)) return true;
    }
    return false;
}

bool kernel_async_file_contains(uint32_t guest_handle) {
    if (guest_handle == 0) return false;
    for (auto& e : g_async_files)
        if (e.load(std::memory_order_relaxed) == guest_handle) return true;
    return false;
}

bool kernel_guest_span_ok(uint32_t address, uint64_t length) {
    if (length == 0) return true;
    if (address <= 4095) return false;
    const XboxMemoryLayout& l = xbox_Layout();
    if (l.base && range_within(address, length, 0, l.ram_size)) return true;
    return l.contiguous && range_within(address, length, kContiguousBase, uint64_t(kContiguousBase) + kContiguousSize);
}

int32_t kernel_check_guest_buffer(uint32_t address, uint32_t length, const char* export_name) {
    if (kernel_guest_span_ok(address, length)) return 1;
    bool print = true;
    {
        std::lock_guard<std::mutex> lk(g_report_lock);
        for (int i = 0; i < g_reported_count; ++i)
            if (g_reported[i] == export_name) print = false;
        if (print && g_reported_count < kReportedNames) g_reported[g_reported_count++] = export_name;
    }
    if (print) {
        std::fprintf(stderr,
                     "  [KERNEL] %s: buffer 0x%08X length %u is not mapped guest memory; returning "
                     "STATUS_ACCESS_VIOLATION\n",
                     export_name, address, length);
        std::fflush(stderr);
    }
    return 0;
}

bool kernel_guest_object_attributes(uint32_t record, XboxObjectAttributes* out, XboxAnsiString* name_out) {
    *name_out = XboxAnsiString{0, 1, nullptr};
    *out = XboxObjectAttributes{platform::kNullHandle, name_out, 0};
    if (record == 0) return true;
    if (!kernel_guest_span_ok(record, 12)) return false;
    uint32_t root = ld32(record);
    uint32_t name = ld32(record + 4);
    if (root != 0 && root != kObjectDirectoryPseudoHandle) out->root_directory = kernel_handle_to_host(root);
    if (name == 0 || !kernel_guest_span_ok(name, 8)) return true;
    uint16_t length = ld16(name);
    uint16_t maximum = ld16(name + 2);
    uint32_t buffer = ld32(name + 4);
    if (buffer == 0 || maximum < length) return true;
    if (length != 0 && !kernel_guest_span_ok(buffer, length)) return true;
    char* text = name_buffer();
    copy_out(text, buffer, length);
    text[length] = '\0';
    size_t n = std::strlen(text);
    name_out->buffer = text;
    name_out->length = static_cast<uint16_t>(n);
    name_out->maximum_length = static_cast<uint16_t>(n + 1);
    return true;
}

// --- Exports ---

namespace kernel {
namespace {

// Guest handle pointers are checked before anything is created, so a bad one
// leaves no object behind.
bool handle_pointer_ok(uint32_t pointer, const char* name) {
    return pointer == 0 || kernel_check_guest_buffer(pointer, 4, name);
}

void NtClose() {
    GuestContext& c = ctx();
    uint32_t handle = arg(0);
    if (kernel_call_log_window_open()) {
        std::fprintf(stderr, "  [KERNEL] NtClose: handle=0x%08X\n", handle);
        std::fflush(stderr);
    }
    c.eax = kStatusSuccess;
    for (auto& e : g_async_files) {
        uint32_t expected = handle;
        if (handle != 0 && e.compare_exchange_strong(expected, 0)) break;
    }
    if (handle == 0 || handle == kDirectoryObjectHandle || handle == kSymbolicLinkHandle) return;
    if (handle < kGuestHandleBase || handle > kGuestHandleRangeEnd) return;
    uint32_t slot = handle & 0xFFFFFF;
    if (slot == 0 || slot >= kKernelHandleSlots) return;
    platform::Handle host = release_slot(slot);
    if (host == 0 || host == kHostInvalidHandle) return;
    // A folder's directory listing in progress ends with its handle.
    if (platform::handle_kind(host) == platform::HandleKind::File) xbox_ForgetDirectoryHandle(host);
    platform::handle_close(host);
}

void NtCreateEvent() {
    GuestContext& c = ctx();
    uint32_t handle_ptr = arg(0);
    uint32_t type = arg(2);
    uint32_t initial = arg(3) & 0xFF;
    if (!handle_pointer_ok(handle_ptr, "NtCreateEvent")) {
        c.eax = kStatusAccessViolation;
        return;
    }
    // The second layer ignores object attributes; the guest's record is not read.
    platform::Handle host = platform::kNullHandle;
    uint32_t status = xbox_NtCreateEvent(&host, nullptr, type, static_cast<uint8_t>(initial));
    if (handle_ptr) {
        uint32_t published = kernel_publish_handle(host, handle_ptr);
        if (nt_success(status)) status = published;
    } else if (host) {
        platform::handle_close(host);  // nobody could name it
    }
    std::fprintf(stderr,
                 "  [BRIDGE] NtCreateEvent: handle_ptr=0x%08X type=%u init=%u \xE2\x86\x92 status=0x%08X "
                 "handle=0x%08X\n",
                 handle_ptr, type, initial, status, static_cast<uint32_t>(host));
    std::fflush(stderr);
    c.eax = status;
}

void NtCreateMutant() {
    GuestContext& c = ctx();
    uint32_t handle_ptr = arg(0);
    uint32_t attributes = arg(1);
    uint8_t initial_owner = static_cast<uint8_t>(arg(2));
    XboxObjectAttributes host_attributes;
    XboxAnsiString host_name;
    if (!handle_pointer_ok(handle_ptr, "NtCreateMutant") ||
        !kernel_guest_object_attributes(attributes, &host_attributes, &host_name)) {
        c.eax = kStatusAccessViolation;
        return;
    }
    platform::Handle host = platform::kNullHandle;
    uint32_t status = xbox_NtCreateMutant(&host, attributes ? &host_attributes : nullptr, initial_owner);
    if (nt_success(status)) {
        if (handle_ptr)
            status = kernel_publish_handle(host, handle_ptr);
        else
            platform::handle_close(host);
    }
    c.eax = status;
}

void NtCreateSemaphore() {
    GuestContext& c = ctx();
    uint32_t handle_ptr = arg(0);
    int32_t initial = static_cast<int32_t>(arg(2));
    int32_t maximum = static_cast<int32_t>(arg(3));
    if (!handle_pointer_ok(handle_ptr, "NtCreateSemaphore")) {
        c.eax = kStatusAccessViolation;
        return;
    }
    platform::Handle host = platform::kNullHandle;
    uint32_t status = xbox_NtCreateSemaphore(&host, nullptr, initial, maximum);
    if (nt_success(status)) {
        if (handle_ptr)
            status = kernel_publish_handle(host, handle_ptr);
        else
            platform::handle_close(host);
    }
    c.eax = status;
}

void write_fixed_handle(uint32_t value, const char* name) {
    GuestContext& c = ctx();
    uint32_t handle_ptr = arg(0);
    if (!handle_pointer_ok(handle_ptr, name)) {
        c.eax = kStatusAccessViolation;
        return;
    }
    if (handle_ptr) st32(handle_ptr, value);
    c.eax = kStatusSuccess;
}

void NtCreateDirectoryObject() { write_fixed_handle(kDirectoryObjectHandle, "NtCreateDirectoryObject"); }
void NtOpenSymbolicLinkObject() { write_fixed_handle(kSymbolicLinkHandle, "NtOpenSymbolicLinkObject"); }

constexpr char kObReferenceObjectByName[] = "ObReferenceObjectByName";

void ObReferenceObjectByName() {
    GuestContext& c = ctx();
    uint32_t name = arg(0);
    uint32_t object_ptr = arg(4);
    if (name == 0) {
        c.eax = kStatusInvalidParameter;
        return;
    }
    if (!kernel_check_guest_buffer(name, 8, kObReferenceObjectByName) ||
        !handle_pointer_ok(object_ptr, kObReferenceObjectByName)) {
        c.eax = kStatusAccessViolation;
        return;
    }
    uint16_t length = ld16(name);
    uint32_t buffer = ld32(name + 4);
    if (buffer != 0 && !kernel_check_guest_buffer(buffer, length, kObReferenceObjectByName)) {
        c.eax = kStatusAccessViolation;
        return;
    }
    XboxAnsiString host_name{length, ld16(name + 2),
                             buffer ? reinterpret_cast<char*>(host_ptr(buffer)) : nullptr};
    void* object = nullptr;
    uint32_t status = xbox_ObReferenceObjectByName(&host_name, 0, nullptr, nullptr, &object);
    if (object_ptr) st32(object_ptr, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(object)));
    c.eax = status;
}

void ObfReferenceObject() { ctx().eax = kStatusSuccess; }
void ObfDereferenceObject() { ctx().eax = kStatusSuccess; }

constexpr KernelExportRow kHandleExports[] = {
    {187, NtClose, "NtClose"},
    {188, NtCreateDirectoryObject, "NtCreateDirectoryObject"},
    {189, NtCreateEvent, "NtCreateEvent"},
    {192, NtCreateMutant, "NtCreateMutant"},
    {193, NtCreateSemaphore, "NtCreateSemaphore"},
    {203, NtOpenSymbolicLinkObject, "NtOpenSymbolicLinkObject"},
    {247, ObReferenceObjectByName, "ObReferenceObjectByName"},
    {250, ObfDereferenceObject, "ObfDereferenceObject"},
    {251, ObfReferenceObject, "ObfReferenceObject"},
};

}  // namespace

std::span<const KernelExportRow> handle_exports() { return kHandleExports; }

}  // namespace kernel
