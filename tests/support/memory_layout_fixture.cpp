#include "support/memory_layout_fixture.h"

#include <utility>

#include "guest/context.h"
#include "guest/memory_layout.h"
#include "support/xbe_builder.h"

namespace testing_support {

namespace {
void no_op() {}
void no_thunks(uint32_t, uint32_t) {}
}  // namespace

void MemoryLayoutFixture::SetUp() {
    MemoryLayoutHooks& h = memory_layout_hooks();
    h.set_thunk_table = no_thunks;
    if (!(keep_ & kKeepHeadless)) {
        h.start_headless = no_op;
        h.stop_headless = no_op;
    }
    if (!(keep_ & kKeepMemoryWatch)) {
        h.arm_memory_watch = no_op;
        h.disarm_memory_watch = no_op;
    }
    guest::ctx() = guest::kContextTemplate;
}

void MemoryLayoutFixture::TearDown() {
    xbox_MemoryLayoutShutdown();
    memory_layout_reset_hooks();
    xbox_SetRamSize(0);
}

int32_t MemoryLayoutFixture::init_layout(const std::vector<uint8_t>& image, std::string* log) {
    ::testing::internal::CaptureStderr();
    const int32_t r = xbox_MemoryLayoutInit(image.empty() ? nullptr : image.data(), image.size());
    std::string out = ::testing::internal::GetCapturedStderr();
    if (log) *log = std::move(out);
    return r;
}

std::vector<uint8_t> MemoryLayoutFixture::code_page_image() {
    XbeBuilder b;
    b.add_section(".text", 0x11000, 0x1000, std::vector<uint8_t>(0x1000, 0xCC), XbeBuilder::kExecutable);
    return b.build();
}

}  // namespace testing_support
