// A fixture for tests that build the guest memory layout from a synthetic
// executable: the layout's side effects that a test does not examine are
// replaced by no-ops, and every test ends with the layout torn down.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

// Side effects of the layout a test keeps (bits); the others become no-ops.
enum LayoutKeep : unsigned {
    kKeepNone = 0,
    kKeepHeadless = 1u << 0,     // the headless thread is started and stopped
    kKeepMemoryWatch = 1u << 1,  // the memory watch is armed and disarmed
};

class MemoryLayoutFixture : public ::testing::Test {
protected:
    explicit MemoryLayoutFixture(unsigned keep = kKeepNone) : keep_(keep) {}

    // The thunk table hook, and the headless and watch hooks not kept, made
    // no-ops; the calling thread's context reset to the template.
    void SetUp() override;
    // The layout shut down, its hooks restored, the RAM size override cleared.
    void TearDown() override;

    // Builds the layout from image with stderr captured; the init's result,
    // the captured text in *log when given.
    static int32_t init_layout(const std::vector<uint8_t>& image, std::string* log = nullptr);
    // The usual synthetic executable: one page of breakpoints (0xCC) at 0x11000.
    static std::vector<uint8_t> code_page_image();

private:
    unsigned keep_;
};

}  // namespace testing_support
