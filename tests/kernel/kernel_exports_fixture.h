// Calling first-layer kernel exports the way the bridge does, on a guest memory
// layout built from a small executable.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <vector>

#include "guest/context.h"
#include "guest/memory.h"
#include "kernel/exports.h"
#include "kernel/handles.h"
#include "support/memory_layout_fixture.h"
#include "support/xbe_builder.h"

namespace kernel_test {

// The export of a group by its kernel name (fails the test when missing).
inline kernel::KernelExport find_export(std::span<const kernel::KernelExportRow> rows, const char* name) {
    for (const auto& r : rows)
        if (std::strcmp(r.name, name) == 0) return r.fn;
    ADD_FAILURE() << "no export " << name;
    return [] {};
}

// Calls an export with its stack arguments at guest esp + 0, + 4, ... (the
// return address already popped, as the bridge leaves it) just below the
// calling thread's guest esp, and returns the guest eax. The export must leave
// esp alone.
inline uint32_t call_export(kernel::KernelExport fn, std::initializer_list<uint32_t> args) {
    guest::GuestContext& c = guest::ctx();
    const uint32_t saved = c.esp;
    const uint32_t base = (saved - 4 * static_cast<uint32_t>(args.size()) - 64) & ~15u;
    uint32_t a = base;
    for (uint32_t v : args) {
        guest::st32(a, v);
        a += 4;
    }
    c.esp = base;
    fn();
    EXPECT_EQ(c.esp, base) << "an export moved esp";
    c.esp = saved;
    return c.eax;
}

// A guest stack for a test thread (its context starts with esp 0).
inline void use_guest_stack(uint32_t top) {
    guest::ctx() = guest::kContextTemplate;
    guest::ctx().esp = top;
}

class KernelExportsFixture : public testing_support::MemoryLayoutFixture {
protected:
    void SetUp() override {
        MemoryLayoutFixture::SetUp();
        testing_support::XbeBuilder b;
        b.add_section(".text", 0x11000, 0x1000, std::vector<uint8_t>(16, 0xC3),
                      testing_support::XbeBuilder::kExecutable);
        ASSERT_EQ(init_layout(b.build()), 1);
        close_all_handles();
    }
    void TearDown() override {
        close_all_handles();
        MemoryLayoutFixture::TearDown();
    }

    // Empties the guest handle table (objects of earlier tests).
    static void close_all_handles() {
        kernel::KernelExport close = find_export(kernel::handle_exports(), "NtClose");
        for (uint32_t s = 1; s < kKernelHandleSlots && kernel_handle_count() != 0; ++s)
            call_export(close, {kGuestHandleBase | s});
    }

    // Scratch guest memory for records and out-values.
    static constexpr uint32_t kScratch = 0x200000;
};

}  // namespace kernel_test
