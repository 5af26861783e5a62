// A fixture for kernel tests that need guest memory, the kernel's seams and the
// thunk bridge: it builds the memory layout from a small executable importing
// the given ordinals, rewrites the import slots and makes dispatched calls
// through them the way translated code does. Every switch the bridge and the
// second layer read from the environment is cleared first (the call log's
// budget is set to 0 so calls print nothing unless a test asks).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "kernel/exports.h"
#include "support/memory_layout_fixture.h"

namespace kernel_testing {

// Return address the fixture's calls push (inside the executable's code).
inline constexpr uint32_t kReturnAddress = 0x11234;

class BridgeFixture : public testing_support::MemoryLayoutFixture {
protected:
    void SetUp() override;
    void TearDown() override;

    // Builds the layout from an executable that imports ordinals (the words
    // 0x80000000 | ordinal). Returns the guest address of its import table, 0
    // when the layout failed. image_hook may change the built image first.
    uint32_t load(const std::vector<uint32_t>& ordinals,
                  void (*image_hook)(std::vector<uint8_t>& image, uint32_t table_offset) = nullptr);
    // kernel_thunk_bridge_init with its lines captured.
    std::string init_bridge();

    // A dispatched call of the synthetic address of slot: the arguments pushed
    // right to left (args[0] ends at the lowest address), then the return
    // address. Returns esp after the call minus esp before the arguments were
    // pushed (0 when the callee removed exactly its arguments).
    int64_t call_slot(uint32_t slot, std::initializer_list<uint32_t> args, uint32_t ret = kReturnAddress);

    // Puts fn in place of an ordinal's export until the test ends.
    void plant(uint32_t ordinal, kernel::KernelExport fn);

    // Sets (or with null removes) an environment variable for this test.
    static void set_env(const char* name, const char* value);

private:
    std::vector<std::pair<uint32_t, kernel::KernelExport>> planted_;
};

}  // namespace kernel_testing
