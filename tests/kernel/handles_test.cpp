// The guest handle table, the fixed handles, the named-object exports, the
// object-attributes conversion and the guest buffer check.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>
#include <string>

#include "guest/memory.h"
#include "guest/memory_layout.h"
#include "kernel/handles.h"
#include "kernel/nt_status.h"
#include "kernel_exports_fixture.h"
#include "platform/sync.h"

using namespace guest;
using namespace kernel;
using kernel_test::call_export;
using kernel_test::find_export;

namespace {

class HandlesTest : public kernel_test::KernelExportsFixture {
protected:
    KernelExport nt_close = find_export(handle_exports(), "NtClose");
    KernelExport nt_create_event = find_export(handle_exports(), "NtCreateEvent");
    KernelExport nt_create_mutant = find_export(handle_exports(), "NtCreateMutant");
    KernelExport nt_create_semaphore = find_export(handle_exports(), "NtCreateSemaphore");

    static constexpr uint32_t kOut = kScratch;

    // NtCreateEvent into kOut: the status and the guest handle written.
    std::pair<uint32_t, uint32_t> create_event() {
        st32(kOut, 0xCCCCCCCC);
        uint32_t status = call_export(nt_create_event, {kOut, 0, 0, 0});
        return {status, ld32(kOut)};
    }
};

TEST_F(HandlesTest, OneGuestHandlePerHostHandleAndBack) {
    platform::Handle a = platform::event_create(true, false);
    platform::Handle b = platform::event_create(true, false);
    uint32_t ga = kernel_handle_from_host(a);
    EXPECT_EQ(ga, kGuestHandleBase | 1);  // the table starts empty: lowest slot first
    EXPECT_EQ(kernel_handle_from_host(a), ga);
    uint32_t gb = kernel_handle_from_host(b);
    EXPECT_EQ(gb, kGuestHandleBase | 2);
    EXPECT_EQ(kernel_handle_to_host(ga), a);
    EXPECT_EQ(kernel_handle_to_host(gb), b);
    EXPECT_EQ(kernel_handle_from_host(0), 0u);
    EXPECT_EQ(kernel_handle_from_host(kHostInvalidHandle), 0u);
    EXPECT_EQ(kernel_handle_count(), 2u);
}

TEST_F(HandlesTest, ToHostOfValuesOutsideTheLiveTable) {
    kernel_handle_from_host(platform::event_create(true, false));  // slot 1 is live
    struct Case {
        uint32_t guest;
        platform::Handle host;
    } cases[] = {
        {0, 0},
        {kGuestHandleBase, 0},                 // slot 0 is never used
        {kGuestHandleBase | 0x4000, 0},        // past the table
        {kGuestHandleRangeEnd, 0},
        {kGuestHandleBase | 2, 0},             // free slot
        {kDvdDeviceHandle, kDvdDeviceHandle},  // fixed values come back as themselves
        {kDirectoryObjectHandle, kDirectoryObjectHandle},
        {0x47FFFFFF, 0x47FFFFFF},
        {0x49000000, 0x49000000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kernel_handle_to_host(c.guest), c.host) << std::hex << c.guest;
        // Whatever comes back for a value the table does not hold names no
        // host object: the host refuses it.
        if (c.host) {
            EXPECT_FALSE(platform::handle_valid(c.host)) << std::hex << c.guest;
        }
    }
}

// Create and close over the whole table in a seeded random order; every
// create must take the lowest free slot (checked against a set of free slots),
// a full table must fail the create with the object closed, and at the end
// no host object may be left behind.
TEST_F(HandlesTest, ChurnOverTheFullTable) {
    const uint32_t live_before = platform::handle_live_count();
    std::set<uint32_t> free_slots;
    for (uint32_t s = 1; s < kKernelHandleSlots; ++s) free_slots.insert(s);

    testing::internal::CaptureStderr();
    for (uint32_t s = 1; s < kKernelHandleSlots; ++s) {
        auto [status, handle] = create_event();
        ASSERT_EQ(status, kStatusSuccess);
        ASSERT_EQ(handle, kGuestHandleBase | s);
        free_slots.erase(s);
    }
    EXPECT_EQ(platform::handle_live_count(), live_before + kKernelHandleSlots - 1);

    // Full: the create fails, writes handle 0 and leaves no object behind.
    auto [full_status, full_handle] = create_event();
    EXPECT_EQ(full_status, kStatusInsufficientResources);
    EXPECT_EQ(full_handle, 0u);
    EXPECT_EQ(platform::handle_live_count(), live_before + kKernelHandleSlots - 1);
    st32(kOut, 0xCCCCCCCC);
    EXPECT_EQ(call_export(nt_create_semaphore, {kOut, 0, 1, 2}), kStatusInsufficientResources);
    EXPECT_EQ(ld32(kOut), 0u);
    EXPECT_EQ(call_export(nt_create_mutant, {kOut, 0, 0}), kStatusInsufficientResources);
    EXPECT_EQ(platform::handle_live_count(), live_before + kKernelHandleSlots - 1);

    std::mt19937 rng(20240611);
    for (int step = 0; step < 40000; ++step) {
        bool close = free_slots.empty() || (free_slots.size() < kKernelHandleSlots - 1 && rng() % 2 == 0);
        if (close) {
            uint32_t slot = 1 + rng() % (kKernelHandleSlots - 1);
            // Closing a free slot is a harmless success too.
            ASSERT_EQ(call_export(nt_close, {kGuestHandleBase | slot}), kStatusSuccess);
            free_slots.insert(slot);
        } else {
            auto [status, handle] = create_event();
            ASSERT_EQ(status, kStatusSuccess);
            ASSERT_EQ(handle, kGuestHandleBase | *free_slots.begin()) << "step " << step;
            free_slots.erase(free_slots.begin());
        }
    }
    EXPECT_EQ(kernel_handle_count(), kKernelHandleSlots - 1 - free_slots.size());
    close_all_handles();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("  [BRIDGE] handle table full\n"), std::string::npos);
    EXPECT_EQ(kernel_handle_count(), 0u);
    EXPECT_EQ(platform::handle_live_count(), live_before);
}

TEST_F(HandlesTest, CloseTakesTheHostObjectOnceAndIgnoresOtherValues) {
    const uint32_t live_before = platform::handle_live_count();
    auto [status, handle] = create_event();
    ASSERT_EQ(status, kStatusSuccess);
    platform::Handle host = kernel_handle_to_host(handle);
    ASSERT_TRUE(platform::handle_valid(host));
    for (uint32_t value : {0u, kDvdDeviceHandle, kSymbolicLinkHandle, kDirectoryObjectHandle, kUnstartedThreadHandle,
                           kGuestHandleBase, kGuestHandleBase | 0x4000, 0x12345678u})
        EXPECT_EQ(call_export(nt_close, {value}), kStatusSuccess) << std::hex << value;
    EXPECT_TRUE(platform::handle_valid(host));
    EXPECT_EQ(call_export(nt_close, {handle}), kStatusSuccess);
    EXPECT_FALSE(platform::handle_valid(host));
    EXPECT_EQ(call_export(nt_close, {handle}), kStatusSuccess);
    EXPECT_EQ(platform::handle_live_count(), live_before);
}

TEST_F(HandlesTest, CloseForgetsAnAsynchronousFileHandle) {
    ASSERT_TRUE(kernel_async_file_add(0x48000123));
    EXPECT_TRUE(kernel_async_file_contains(0x48000123));
    call_export(nt_close, {0x48000123});
    EXPECT_FALSE(kernel_async_file_contains(0x48000123));
}

TEST_F(HandlesTest, FixedHandlesOfDirectoriesAndLinks) {
    st32(kOut, 0);
    EXPECT_EQ(call_export(find_export(handle_exports(), "NtCreateDirectoryObject"), {kOut, 0}), kStatusSuccess);
    EXPECT_EQ(ld32(kOut), kDirectoryObjectHandle);
    EXPECT_EQ(call_export(find_export(handle_exports(), "NtOpenSymbolicLinkObject"), {kOut, 0}), kStatusSuccess);
    EXPECT_EQ(ld32(kOut), kSymbolicLinkHandle);
    EXPECT_EQ(call_export(find_export(handle_exports(), "NtOpenSymbolicLinkObject"), {0, 0}), kStatusSuccess);
    EXPECT_EQ(kernel_handle_count(), 0u);
}

TEST_F(HandlesTest, CreatesReportTheHostLayersStatus) {
    // A semaphore whose initial count passes its maximum is refused; nothing
    // is written.
    st32(kOut, 0xCCCCCCCC);
    EXPECT_FALSE(nt_success(call_export(nt_create_semaphore, {kOut, 0, 3, 2})));
    EXPECT_EQ(ld32(kOut), 0xCCCCCCCCu);
    EXPECT_EQ(call_export(nt_create_semaphore, {kOut, 0, 1, 2}), kStatusSuccess);
    EXPECT_EQ(platform::handle_kind(kernel_handle_to_host(ld32(kOut))), platform::HandleKind::Semaphore);
    EXPECT_EQ(call_export(nt_create_mutant, {kOut, 0, 1}), kStatusSuccess);
    EXPECT_EQ(platform::handle_kind(kernel_handle_to_host(ld32(kOut))), platform::HandleKind::Mutant);
    // The mutant belongs to this thread: it can release it once.
    EXPECT_TRUE(platform::mutant_release(kernel_handle_to_host(ld32(kOut))));
    EXPECT_FALSE(platform::mutant_release(kernel_handle_to_host(ld32(kOut))));

    // A handle pointer outside guest memory fails before anything is made.
    const uint32_t live = platform::handle_live_count();
    testing::internal::CaptureStderr();
    EXPECT_EQ(call_export(nt_create_event, {0x100, 0, 0, 0}), kStatusAccessViolation);
    EXPECT_EQ(call_export(nt_create_mutant, {0xFFFFFFFE, 0, 0}), kStatusAccessViolation);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(platform::handle_live_count(), live);
}

TEST_F(HandlesTest, ReferenceByNameFindsNothing) {
    KernelExport by_name = find_export(handle_exports(), "ObReferenceObjectByName");
    EXPECT_EQ(call_export(by_name, {0, 0, 0, 0, kOut}), kStatusInvalidParameter);
    const char text[] = "\\Device\\Harddisk0";
    copy_in(kScratch + 0x100, text, sizeof text);
    st16(kScratch + 0x40, sizeof text - 1);
    st16(kScratch + 0x42, sizeof text);
    st32(kScratch + 0x44, kScratch + 0x100);
    st32(kOut, 0xCCCCCCCC);
    testing::internal::CaptureStderr();
    EXPECT_EQ(call_export(by_name, {kScratch + 0x40, 0, 0, 0, kOut}), kStatusObjectNameNotFound);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(ld32(kOut), 0u);
    ctx().ecx = 0x1234;
    EXPECT_EQ(call_export(find_export(handle_exports(), "ObfReferenceObject"), {}), 0u);
    EXPECT_EQ(call_export(find_export(handle_exports(), "ObfDereferenceObject"), {}), 0u);
}

TEST_F(HandlesTest, GuestBufferCheckEdges) {
    const uint32_t ram = static_cast<uint32_t>(xbox_GetRamSize());
    struct Case {
        uint32_t address;
        uint32_t length;
        int32_t ok;
    } cases[] = {
        {0, 0, 1},  // length 0 passes anywhere
        {0xFFFFFFFF, 0, 1},
        {4095, 1, 0},
        {4096, 1, 1},
        {ram - 4, 4, 1},
        {ram - 4, 5, 0},
        {ram, 1, 0},
        {0x80000000, 0x8000000, 1},  // the whole contiguous window
        {0x87FFFFF0, 16, 1},
        {0x87FFFFF0, 17, 0},
        {0x7FFFFFFF, 2, 0},
        {0xFFFFFFF0, 0x20, 0},  // wraps to 0x10 in 32 bits
        {0x80000000, 0xFFFFFFFF, 0},
        {0x1000, 0xFFFFFFFF, 0},
    };
    // Names are remembered for the process: each run has a name of its own.
    static char names[16][32];
    static int run = 0;
    char* name = names[run++ % 16];
    std::snprintf(name, 32, "GuestBufferCheckEdges%d", run % 1000);
    testing::internal::CaptureStderr();
    int failures = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(kernel_check_guest_buffer(c.address, c.length, name), c.ok)
            << std::hex << c.address << " + " << c.length;
        failures += c.ok ? 0 : 1;
    }
    std::string log = testing::internal::GetCapturedStderr();
    // One report for this name, for the first failure (or, once the list of
    // names is full, one for every failure).
    std::string first = std::string("  [KERNEL] ") + name +
                        ": buffer 0x00000FFF length 1 is not mapped guest memory; returning STATUS_ACCESS_VIOLATION\n";
    EXPECT_EQ(log.substr(0, first.size()), first);
    int lines = static_cast<int>(std::count(log.begin(), log.end(), '\n'));
    EXPECT_TRUE(lines == 1 || lines == failures) << log;
}

TEST_F(HandlesTest, BufferReportsRememberSixteenNames) {
    // Names compare by identity: each of these arrays is its own name, and a
    // repeated run takes names no earlier run has used.
    static char pool[8][17][12];
    static int run = 0;
    char (*names)[12] = pool[run++ % 8];
    for (int i = 0; i < 17; ++i) std::snprintf(names[i], 12, "n%d.%d", run % 100, i);
    auto reports = [&](int i) {
        testing::internal::CaptureStderr();
        kernel_check_guest_buffer(0, 4, names[i]);
        return !testing::internal::GetCapturedStderr().empty();
    };
    for (int i = 0; i < 17; ++i) EXPECT_TRUE(reports(i)) << i;
    // The list holds at most 16 names (other tests of this program may have
    // taken some): the names it took stay quiet, the rest report every time.
    std::vector<bool> again;
    for (int i = 0; i < 17; ++i) again.push_back(reports(i));
    EXPECT_TRUE(again.back());
    for (int i = 1; i < 17; ++i) EXPECT_TRUE(!again[i - 1] || again[i]) << "names after a reporting one report too";
}

TEST_F(HandlesTest, ObjectAttributesConversion) {
    const uint32_t record = kScratch + 0x200;
    const uint32_t name = kScratch + 0x240;
    const uint32_t text = kScratch + 0x280;
    copy_in(text, "ab\0cd", 5);
    platform::Handle root_host = platform::event_create(true, false);
    const uint32_t root_guest = kernel_handle_from_host(root_host);

    struct Case {
        const char* what;
        uint32_t root;
        uint16_t length, maximum;
        uint32_t buffer;
        platform::Handle want_root;
        const char* want_name;  // null: no name
    } cases[] = {
        {"embedded NUL ends the name", 0, 5, 6, text, 0, "ab"},
        {"maximum below length", 0, 5, 4, text, 0, nullptr},
        {"empty name", 0, 0, 0, text, 0, ""},
        {"no buffer", 0, 2, 2, 0, 0, nullptr},
        {"buffer in the first page", 0, 2, 2, 4095, 0, nullptr},
        {"buffer past RAM", 0, 2, 2, static_cast<uint32_t>(xbox_GetRamSize()) - 1, 0, nullptr},
        {"object-directory root", kObjectDirectoryPseudoHandle, 2, 2, text, 0, "ab"},
        {"table root", root_guest, 2, 2, text, root_host, "ab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        st32(record, c.root);
        st32(record + 4, name);
        st32(record + 8, 0x40);
        st16(name, c.length);
        st16(name + 2, c.maximum);
        st32(name + 4, c.buffer);
        XboxObjectAttributes a;
        XboxAnsiString s;
        ASSERT_TRUE(kernel_guest_object_attributes(record, &a, &s));
        EXPECT_EQ(a.root_directory, c.want_root);
        EXPECT_EQ(a.attributes, 0u);
        ASSERT_EQ(a.object_name, &s);
        if (!c.want_name) {
            EXPECT_EQ(s.buffer, nullptr);
            EXPECT_EQ(s.length, 0);
            EXPECT_EQ(s.maximum_length, 1);
        } else {
            ASSERT_NE(s.buffer, nullptr);
            EXPECT_STREQ(s.buffer, c.want_name);
            EXPECT_EQ(s.length, std::strlen(c.want_name));
            EXPECT_EQ(s.maximum_length, std::strlen(c.want_name) + 1);
        }
    }
    XboxObjectAttributes a;
    XboxAnsiString s;
    ASSERT_TRUE(kernel_guest_object_attributes(0, &a, &s));
    EXPECT_EQ(a.root_directory, 0u);
    EXPECT_EQ(s.buffer, nullptr);
    EXPECT_EQ(s.maximum_length, 1);
    // A record that is not guest memory is refused, never read.
    EXPECT_FALSE(kernel_guest_object_attributes(0xFFFFFFF8, &a, &s));
    EXPECT_FALSE(kernel_guest_object_attributes(0x10, &a, &s));
}

}  // namespace
