// Draw assembly: before every draw the front end copies the Direct3D
// library's own state arrays (guest memory) into d3d_state, derives the
// viewport constants and calls the back end's Draw. Also the user-pointer
// draw's substitute vertex buffer, the push-buffer draws and the push-buffer
// dump. All of it runs on the game thread under the front end's mutex, except
// d3d_push_dump, which the hook entry calls before the renderer sees the call.
#pragma once

#include <cstdint>

namespace d3d {

// The library's data read at every draw (this game's build).
inline constexpr uint32_t kRenderStatesHigh = 0x3D8548;   // 74 words: render states 92..165
inline constexpr uint32_t kRenderStatesLow = 0x3D83D8;    // 92 words: render states 0..91
inline constexpr uint32_t kRenderStateMethods = 0x3E9278; // 92 words: their Kelvin encodings
inline constexpr uint32_t kTextureStageStates = 0x3D5D10; // 4 stages of 32 words
inline constexpr uint32_t kVertexConstants = 0x3D8678;    // 192 x 16 bytes
inline constexpr uint32_t kDevicePointer = 0x3D83C8;      // the device object's address, 0 before it exists
inline constexpr uint32_t kLowRenderStateCount = 92;
inline constexpr uint32_t kHighRenderStateCount = 74;
inline constexpr uint32_t kCopiedStageStates = 22;
// Offsets in the device object.
inline constexpr uint32_t kDeviceView = 0xC60;
inline constexpr uint32_t kDeviceProjection = 0xCA0;
inline constexpr uint32_t kDeviceTexture0 = 0xCE0;  // + 64 i, i = 0..3
inline constexpr uint32_t kDeviceWorld0 = 0xDE0;    // + 64 i, i = 0..3
inline constexpr uint32_t kDeviceMaterial = 0xF00;  // 68 bytes

// The Kelvin methods of push-buffer draws.
inline constexpr uint32_t kMethodBeginEnd = 0x17FC;
inline constexpr uint32_t kMethodIndex16 = 0x1800;  // two 16-bit indices per word
inline constexpr uint32_t kMethodIndex32 = 0x1808;  // one index per word
inline constexpr uint32_t kMaxReportedMethods = 64;

// The first word of the substitute vertex-buffer resource of
// D3DDevice_DrawVerticesUP (d3d_up_buffer, front_end.h).
inline constexpr uint32_t kUpBufferWord0 = 0x80000001u;  // top bit: user data

// Copies the library's state arrays into d3d_state, applies the diagnostic
// overrides, sets vertex constants 58 and 59 from the viewport and, with a
// back end, calls its Draw. indices (16-bit, host memory) null = not indexed.
// When the library's arrays (or the device object) are not mapped guest
// memory the draw is dropped with a log line.
void d3d_draw(uint32_t primitive, uint32_t start, uint32_t count, const uint16_t* indices);

// D3DDevice_DrawIndexedVertices with the index array at a guest address:
// the array (count indices) must be mapped, else the draw is dropped.
void d3d_draw_indexed(uint32_t primitive, uint32_t count, uint32_t indices_address);

// D3DDevice_DrawVerticesUP (stack arguments: primitive, vertex count, guest
// address of the vertex data, stride). Draws through the substitute buffer
// bound as stream 0, then restores stream 0. Nothing without a back end, with
// a count or stride of 0, or when the guest heap has no room for the buffer
// (then logged once and tried again at the next such draw).
void d3d_draw_vertices_up(uint32_t primitive, uint32_t count, uint32_t data, uint32_t stride);

// D3DDevice_RunPushBuffer: turns the index data of the game's recorded push
// buffer (object = the call's first argument) into draws. Methods other than
// begin/end and the index methods are reported once each (64 at most per run).
void d3d_run_push_buffer(uint32_t object);

// VLK_D3D_PUSHDUMP = N: prints the first N D3DDevice_RunPushBuffer calls'
// buffers (their first 4 KB) from the calling thread's guest stack.
void d3d_push_dump();

// Tests: rereads the environment switches of the draw, forgets the reported
// push-buffer methods, the fog log, the dump count and the substitute buffer.
void d3d_draw_reset();

}  // namespace d3d
