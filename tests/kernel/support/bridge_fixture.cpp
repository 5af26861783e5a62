#include "support/bridge_fixture.h"

#include <gtest/gtest.h>

#include "guest/dispatch.h"
#include "guest/memory.h"
#include "guest/memory_layout.h"
#include "guest/translated.h"
#include "kernel/export_table.h"
#include "kernel/kernel_layer.h"
#include "kernel/seams.h"
#include "kernel/thunk_target.h"
#include "kernel/virtual_memory.h"
#include "kernel/xbox_io_manager.h"
#include "platform/env.h"
#include "support/xbe_builder.h"

namespace kernel_testing {

namespace {

constexpr const char* kSwitches[] = {
    "RECOMP_KERNEL_LOG_FROM", "RECOMP_KERNEL_LOG_BUDGET", "RECOMP_KERNEL_WATCH", "RECOMP_KERNEL_WATCH_ALL",
    "RECOMP_CMDLINE",         "RECOMP_LAUNCH_PAGE",       "XBOX_KERNEL_LOG",     "XBOX_LOG_LEVEL",
};

void clear_switches() {
    for (const char* name : kSwitches) platform::env_set(name, nullptr);
    platform::env_reset_cache();
}

}  // namespace

void BridgeFixture::SetUp() {
    MemoryLayoutFixture::SetUp();
    clear_switches();
    platform::env_set("RECOMP_KERNEL_LOG_BUDGET", "0");
    kernel_bridge_reset();
    xbox_KernelLayerReset();
    symbolic_link_reset();
    xbox_ResetContiguousPages();
    kernel_install_seams();
}

void BridgeFixture::TearDown() {
    for (auto it = planted_.rbegin(); it != planted_.rend(); ++it) kernel::kernel_replace_export(it->first, it->second);
    planted_.clear();
    MemoryLayoutFixture::TearDown();
    guest::kernel_thunk_resolver = nullptr;
    kernel_bridge_reset();
    xbox_KernelLayerReset();
    symbolic_link_reset();
    clear_switches();
}

uint32_t BridgeFixture::load(const std::vector<uint32_t>& ordinals,
                             void (*image_hook)(std::vector<uint8_t>& image, uint32_t table_offset)) {
    testing_support::XbeBuilder b;
    b.add_section(".text", 0x11000, 0x2000, std::vector<uint8_t>(16, 0xC3), testing_support::XbeBuilder::kExecutable);
    b.kernel_imports(ordinals);
    std::vector<uint8_t> image = b.build();
    if (image_hook) image_hook(image, b.layout().thunk_table);
    // The seam is set again after the fixture's no-op: the bridge takes the table.
    memory_layout_hooks().set_thunk_table = kernel_set_thunk_table;
    if (init_layout(image) != 1) return 0;
    return testing_support::XbeBuilder::kBaseAddress + b.layout().thunk_table;
}

std::string BridgeFixture::init_bridge() {
    ::testing::internal::CaptureStderr();
    kernel_thunk_bridge_init();
    return ::testing::internal::GetCapturedStderr();
}

int64_t BridgeFixture::call_slot(uint32_t slot, std::initializer_list<uint32_t> args, uint32_t ret) {
    guest::GuestContext& c = guest::ctx();
    const uint32_t esp0 = c.esp;
    std::vector<uint32_t> a(args);
    for (auto it = a.rbegin(); it != a.rend(); ++it) guest::push32(c, *it);
    guest::call_dispatch(c, kKernelSyntheticBase + 4 * slot, ret);
    return int64_t(c.esp) - int64_t(esp0);
}

void BridgeFixture::plant(uint32_t ordinal, kernel::KernelExport fn) {
    planted_.emplace_back(ordinal, kernel::kernel_replace_export(ordinal, fn));
}

void BridgeFixture::set_env(const char* name, const char* value) { platform::env_set(name, value); }

}  // namespace kernel_testing
