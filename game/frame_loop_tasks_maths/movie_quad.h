// The movie frame quad and the quad shader set: the current movie frame drawn
// as one of two prepared screen quads chosen by the console's game region, and
// the shader set and constant table of the quad pass. The routines that call
// out also leave the XMM registers as their callees leave them.
#pragma once

#include <cstdint>

namespace game::frame_loop_tasks_maths {

inline constexpr uint32_t kDrawMovieQuadAddress = 0x327790;
inline constexpr uint32_t kInitQuadShaderConstantsAddress = 0x3277f0;
inline constexpr uint32_t kCreateQuadShaderSetAddress = 0x327970;

// i32 game data: negative follows the console's game region, 0 draws the
// first quad, any other value the second.
inline constexpr uint32_t kMovieRegionChoice = 0x42898c;
// The two movie quads (four 28-byte vertices each) and the movie frame
// texture the movie front end writes.
inline constexpr uint32_t kFirstMovieQuad = 0xbb58d8;
inline constexpr uint32_t kMovieFrameTexture = 0xbb5948;
inline constexpr uint32_t kSecondMovieQuad = 0xbb59d8;
// The console setting that holds the game region, and the region that selects
// the first quad.
inline constexpr uint32_t kGameRegionSetting = 0x104;
inline constexpr uint32_t kFirstQuadRegion = 2;

// The quad shader set (a shader-cache entry; 0 until created).
inline constexpr uint32_t kQuadShaderSet = 0xc06144;
// The quad constant table: 22 f32.
inline constexpr uint32_t kQuadConstants = 0xc0eb00;
inline constexpr uint32_t kQuadConstantCount = 22;
// f32 game data: the constant the second vector repeats.
inline constexpr uint32_t kQuadConstantA = 0x415074;
// The quad's vertex shader program (game data).
inline constexpr uint32_t kQuadVertexShaderProgram = 0x4523a8;
// The pixel-combiner definition's size.
inline constexpr uint32_t kPixelCombinerDefinitionSize = 240;

// No arguments. Draws the movie frame texture with the quad the region
// selects (DrawBlendedScreenQuad). EAX = 1; changes ECX, EDX.
void DrawMovieQuad();
// No arguments. Creates the quad shader set when there is none, then writes
// the constant table: (0, unit, 0, 0), (A, A, A, A), (half, half, 0, 0),
// (0, 0, 0, 0), (0, unit, unit, 0), 0, 0. Changes EAX, ECX, EDX.
void InitQuadShaderConstants();
// No arguments. Builds the vertex declaration and the pixel-combiner
// definition on the stack and gets the shader set from the shader cache
// (AcquireVertexShader); stores it in the quad shader set. EAX = 0; changes
// ECX, EDX.
void CreateQuadShaderSet();

}  // namespace game::frame_loop_tasks_maths
