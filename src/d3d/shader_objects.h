// The front end's shader objects: the vertex and pixel shaders the game
// creates and selects by handle, kept as host objects in two tables, and a
// mirror of the console's 136-slot vertex-program memory. Every function here
// runs under the front end's mutex on the game thread; the hook handler calls
// them with the call's arguments already taken from its registers and stack.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "d3d/gpu_state.h"

namespace d3d {

inline constexpr uint32_t kProgramSlots = 136;
inline constexpr uint32_t kDeclarationEnd = 0xFFFFFFFFu;
inline constexpr uint32_t kMaxDeclarationTokens = 1024;
inline constexpr uint16_t kSlotProgramType = 0x2078;

// Keyed by the library's handle (the maps keep their default maximum load
// factor of 1.0); entries are replaced, never removed.
extern std::unordered_map<uint32_t, std::shared_ptr<const gpu::VertexShader>> d3d_vertex_shaders;
extern std::unordered_map<uint32_t, std::shared_ptr<const gpu::PixelShader>> d3d_pixel_shaders;
extern uint32_t d3d_program_slots[kProgramSlots][4];

// The arguments of the last create call, kept from before the library code
// to after it.
struct PendingCreate {
    uint32_t declaration = 0;  // or the pixel shader's definition
    uint32_t function = 0;
    uint32_t handle_out = 0;
};
extern PendingCreate d3d_pending_create;

// Empties both tables, the slots and the pending create (start-up, tests).
void d3d_shader_objects_reset();

// Fills input, stride and constants of a shader from its declaration.
void d3d_layout_declaration(gpu::VertexShader& shader);

// D3DDevice_CreateVertexShader: before (declaration, function, handle output
// from stack arguments 1..3) and after the library code.
void d3d_vertex_shader_create_begin(uint32_t declaration, uint32_t function, uint32_t handle_out);
void d3d_vertex_shader_create_end();
// D3DDevice_SetVertexShader (stack argument 1).
void d3d_set_vertex_shader(uint32_t handle);
// D3DDevice_LoadVertexShader (eax = handle, stack argument 1 = first slot).
void d3d_load_vertex_shader(uint32_t handle, uint32_t first_slot);
// D3DDevice_SelectVertexShader (eax = handle, ebx = first slot).
void d3d_select_vertex_shader(uint32_t handle, uint32_t first_slot);

// D3DDevice_CreatePixelShader: before (definition, handle output from stack
// arguments 1 and 2) and after the library code.
void d3d_pixel_shader_create_begin(uint32_t definition, uint32_t handle_out);
void d3d_pixel_shader_create_end();
// D3DDevice_SetPixelShader (eax = handle).
void d3d_set_pixel_shader(uint32_t handle);
// D3DDevice_SetPixelShaderConstant (ecx = first register, eax = count, stack
// argument 1 = guest address of the float4 values).
void d3d_set_pixel_shader_constant(uint32_t first, uint32_t count, uint32_t data);

// A colour as the combiners take it: each channel clamped to 0..1, scaled to
// 0..255 and rounded; 0xAARRGGBB.
uint32_t pack(float r, float g, float b, float a);

}  // namespace d3d
