// Software draws of the headless push-buffer executor: vertex attributes are
// fetched from the game's arrays in guest memory (or from the executor's
// inline buffer), taken either as screen-space positions (the fixed path) or
// run through the game's transform program by a software interpreter (the
// program path), split into triangles and handed to the software rasteriser
// (sw_raster.h). Its statistics go to the executor's PbExecStats.
//
// Everything here runs on the scanner's thread; the rasteriser it calls may
// spread one triangle over its worker threads.
#pragma once

#include <cstdint>

struct PbVertexArray;

// One float4 of the software path (x, y, z, w; red, green, blue, alpha for
// colours).
struct SwFloat4 {
    float x, y, z, w;
};

// A vertex after the transform program: its outputs o0 (position), o3, o4,
// o5, o9, o10, o11 and o12 in this order.
struct TransformedVertex {
    SwFloat4 position;
    SwFloat4 diffuse;
    SwFloat4 specular;
    SwFloat4 fog;
    SwFloat4 texcoord[4];
};
static_assert(sizeof(TransformedVertex) == 128);

// Draws the primitive the executor holds (its index list, or its inline or
// immediate layout while the inline flag is set).
void pbexec_Draw();

// One attribute of vertex `index` through an array record: false (out keeps
// {0, 0, 0, 1}) when the record has no size or stride, its type is unknown or
// its bytes are not readable guest memory (or lie past the inline words).
bool pbexec_FetchAttribute(const PbVertexArray& array, uint32_t index, float out[4]);
// Texture coordinates of vertex `index` (attribute 9, else the first float2
// array), in texels of stage 0.
bool pbexec_FetchTexcoord(uint32_t index, float* u, float* v);
// Colour of vertex `index` as A8R8G8B8; 0xFFFFFFFF when it cannot be fetched.
uint32_t pbexec_FetchVertexColour(uint32_t index);

// Runs the executor's transform program (from its start slot) on one vertex:
// inputs v0..v15, the outputs in *out. False when the start slot is past the
// store or the program runs past the last slot without a final instruction.
bool swvsh_Run(const float inputs[16][4], TransformedVertex* out);

// The interpreter on a given program store (136 slots of four words) and
// constant bank (192 float4 as float bits, written only when constant_write
// is set); the
// executor's entry above runs it on the executor's own state.
bool swvsh_RunProgram(const uint32_t (*program)[4], uint32_t start_slot, uint32_t (*constants)[4],
                      bool constant_write, const float inputs[16][4], TransformedVertex* out);

// The triangle split of a primitive: writes up to `capacity` triangles as
// index positions (three per triangle) and returns how many it wrote. Points
// and lines (1..4) and unknown primitives give none.
uint32_t swdraw_SplitTriangles(uint32_t primitive, uint32_t count, uint32_t (*triangles)[3], uint32_t capacity);

// 32-bit FNV-1a over the words of the program from start_slot up to its final
// instruction (or the last slot): the key of RECOMP_VSH_DUMP.
uint32_t swvsh_ProgramHash(const uint32_t (*program)[4], uint32_t start_slot);

// Forgets the printed programs and the draw-dump count (tests).
void swdraw_Reset();
