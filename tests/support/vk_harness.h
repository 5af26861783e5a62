// The Vulkan test harness every Vulkan test uses: Mesa's software device
// (lavapipe) chosen through the loader's driver-file variables, the
// validation layer with synchronization validation on, a debug sink that
// fails the test on any validation error, a headless shared device made by
// the program's own set-up, and readback of buffers and images.
//
// Lavapipe tests run in the normal build only: the sanitizer build skips them
// (the software driver is far too slow there and its own allocations are not
// ours to check).
#pragma once

#include <volk.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

struct VkRendererState;

namespace vkh {

// True in a build with AddressSanitizer.
bool sanitizer_build();

// Points the loader at lavapipe (VK_DRIVER_FILES and VK_ICD_FILENAMES) and
// checks that the validation layer is installed. False, with the reason, when
// either is missing or this is the sanitizer build.
bool lavapipe_ready(std::string* why);

// Every validation warning/error seen since the last take (messages of
// severity ERROR only when errors_only).
void install_debug_sink();
std::vector<std::string> take_messages(bool errors_only = true);

// A test that runs on the program's own shared device, set up headless on
// lavapipe with validation. SetUp skips cleanly when lavapipe cannot be used;
// TearDown tears the device down and fails the test on any validation error.
class VulkanTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs the set-up; false when it failed (the error text in *error).
    bool start_device(std::string* error = nullptr);

    // Copies bytes out of a buffer (through a host-visible staging copy).
    std::vector<uint8_t> read_buffer(VkBuffer buffer, VkDeviceSize offset, VkDeviceSize size);
    // Copies a 2D colour image (mip 0, layer 0, in the given layout, which it
    // keeps) into tightly packed rows of bytes_per_pixel.
    std::vector<uint8_t> read_image(VkImage image, VkImageLayout layout, uint32_t width, uint32_t height,
                                    uint32_t bytes_per_pixel);

    VkRendererState* r = nullptr;
};

}  // namespace vkh
