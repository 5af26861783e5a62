// HLSL text to SPIR-V for the renderer's descriptor set layout. The generators
// and the passes write Direct3D-style HLSL (register clauses, ATTR semantics,
// 1.#INF); the rewrites move it onto the Vulkan bindings (constant buffer bN
// at binding N, textures t0..t3 at 2..5, samplers s0..s3 at 6..9, ATTRn at
// input location n) and glslang compiles it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace gpu {

// The four rewrites, in order: 1.#INF to asfloat(0x7F800000); constant
// buffer register clauses to bindings; texture and sampler register clauses
// (single digit, one line) to bindings; ATTRn inputs to locations. A pure
// function of the text.
std::string RewriteHlslForVulkan(const std::string& hlsl);

// Rewrites and compiles one shader with entry point "main" (vertex stage when
// vertex is true, else fragment): HLSL for Vulkan 1.1, SPIR-V 1.3. True with
// spirv filled; false with spirv empty and log holding the shader's info log
// followed by the program's (when a program was made). Safe from any thread:
// glslang runs under one process-wide mutex, so callers need no lock of
// their own.
bool CompileHlslToSpirv(const std::string& hlsl, bool vertex, std::vector<uint32_t>& spirv, std::string& log);

}  // namespace gpu
