// The check every shader-text sweep runs: compile through CompileHlslToSpirv,
// validate with spirv-val for Vulkan 1.1, and read the module back through the
// spirv-cross C interface to check the interface the renderer's descriptor
// set layout and vertex input expect.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace spirv_check {

struct Expect {
    bool vertex = false;
    // Vertex stage: the stage-input locations must be exactly these (any
    // order), the ATTR numbers of the text. Not checked for pixel shaders.
    std::vector<uint32_t> input_locations;
    // The PointSize built-in output must be present (true) or absent (false).
    bool point_size = false;

    static Expect Vertex(std::vector<uint32_t> locations, bool point_size = false) {
        return Expect{true, std::move(locations), point_size};
    }
    static Expect Pixel() { return Expect{false, {}, false}; }
};

// Compiles, validates and inspects the text. On success the SPIR-V words go to
// spirv_out when given. Checks: the compile succeeds; spirv-val accepts the
// module (skipped when the tool is missing); exactly one entry point, "main",
// of the expected stage; every resource in descriptor set 0; uniform buffers
// only at bindings 0..1, separate images only at 2..5, separate samplers only
// at 6..9, no other resource kind; vertex input locations as expected; the
// PointSize output as expected. The failure message carries the log and the
// text.
::testing::AssertionResult CompilesAndValidates(const std::string& hlsl, const Expect& expect,
                                                std::vector<uint32_t>* spirv_out = nullptr);

// True in the sanitizer build, where compile sweeps are skipped (glslang is
// slow there and not the code under test).
bool sanitizer_build();
// True when the program is on PATH.
bool have_tool(const char* name);
// Runs a shell command, returning its exit status; its output (stdout and
// stderr) goes to output.
int run_command(const std::string& command, std::string& output);
// A fresh file name in the temporary folder with the given suffix (the file is
// created empty; the caller removes it).
std::string temp_file(const char* suffix);

}  // namespace spirv_check

// Skips the current test in the sanitizer build.
#define SPIRV_SWEEP_NORMAL_BUILD_ONLY()                                                       \
    do {                                                                                      \
        if (::spirv_check::sanitizer_build()) GTEST_SKIP() << "compile sweeps run in the normal build only"; \
    } while (0)
