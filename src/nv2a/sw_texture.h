// Texturing and pixel colour of the headless software renderer: texels read
// straight from guest memory for a texture stage of the push-buffer executor
// (address modes, swizzled and linear layouts, palettes, YUV and DXT blocks
// with a per-thread block cache), nearest and bilinear sampling, the
// texture-shader stage modes of the program path, and the register combiners
// with the final combiner, evaluated per pixel in float.
//
// Every entry takes the stage or combiner words it reads, so tests and other
// renderers can call it on a hand-built state; the executor's own state is
// pbexec_State(). Raster worker threads call all of this at once: the DXT
// block cache and the decoded combiner program (its constants unpacked once
// per distinct combiner state) are per thread, everything else is only read.
#pragma once

#include <cstdint>

#include "nv2a/sw_draw.h"  // SwFloat4

struct PbTextureStage;
struct PbCombinerState;

// Texture colour formats the software path treats as swizzled (0x00..0x0B,
// 0x0D, 0x19, 0x1A, 0x21..0x23, 0x26..0x29, 0x32..0x34, 0x38..0x3C,
// 0x42..0x53, 0x64, 0x7B and up); all others are linear.
bool swr_IsSwizzledFormat(uint32_t format);
// DXT1 (0x0C), DXT3 (0x0E), DXT5 (0x0F).
bool swr_IsCompressedFormat(uint32_t format);

// Texel (u, v) of a stage as A8R8G8B8, its image starting byte_offset bytes
// after the stage's address (a cube face; else 0). Coordinates wrap (address
// mode 1) or clamp. False when the stage is not valid, the format is not one
// the software path decodes, a P8 stage has no palette, or the texel's bytes
// (its block, its palette entry) are not mapped guest memory.
bool swr_FetchTexel(const PbTextureStage& stage, uint32_t byte_offset, int32_t u, int32_t v, uint32_t* out);

// Samples a stage at (s, t) (normalised for swizzled and compressed formats,
// texels for linear ones), nearest or bilinear by the filter word, base level
// only. A texel that cannot be fetched counts as (1, 1, 1, 1). RGBA in x..w.
void swr_SampleStage(const PbTextureStage& stage, uint32_t byte_offset, float s, float t, SwFloat4* out);

// Bilinear weights of a sample at (s, t) in texels: the top-left texel
// (x, y) and the fractions fx, fy (the sample is the mix of (x, y), (x+1, y),
// (x, y+1), (x+1, y+1) by (1-fx)(1-fy), fx(1-fy), (1-fx)fy, fx fy).
void swr_BilinearWeights(float s, float t, int32_t* x, int32_t* y, float* fx, float* fy);
// True when the filter word asks for bilinear filtering (magnification field
// 2, or minification 2, 4 or 6).
bool swr_IsBilinear(uint32_t filter);

// A8R8G8B8 to floats in 0..1 (x red, y green, z blue, w alpha).
SwFloat4 swr_UnpackColour(uint32_t argb);

// Bytes one cube face of the stage takes (its mipmap chain rounded up to a
// multiple of 128); face f starts f times this after the stage's address.
uint32_t swr_CubeFaceBytes(const PbTextureStage& stage);

// One texture-shader stage of the program path: mode is the stage's 5-bit
// field of the stage program, clip_bits its 4-bit clip-plane nibble, coord
// (s, t, r, q) its perspective-correct coordinates. Writes the stage's texture
// result; false when a clip-plane stage (mode 5) discards the pixel.
bool swr_TextureShaderStage(const PbTextureStage& stage, uint32_t mode, uint32_t clip_bits, const SwFloat4& coord,
                            SwFloat4* out);
// The four stages of the executor's state (stage program combiner word 53,
// clip-plane modes word 55): results in out[0..3]; false when one discards.
bool swr_TextureStages(const SwFloat4 coords[4], SwFloat4 out[4]);

// The register combiners and the final combiner on the given words: inputs
// are the diffuse and specular colours, the fog register (fog colour, factor
// in alpha) and the four texture results; the pixel colour, clamped to 0..1,
// goes to *out.
void swr_RunCombinersOn(const PbCombinerState& combiner, const SwFloat4& diffuse, const SwFloat4& specular,
                        const SwFloat4& fog, const SwFloat4 textures[4], SwFloat4* out);
// The same on the executor's combiner words.
void swr_RunCombiners(const SwFloat4& diffuse, const SwFloat4& specular, const SwFloat4& fog,
                      const SwFloat4 textures[4], SwFloat4* out);

// The texture stages and combiners of one program-path pixel, prepared once
// per triangle: each stage's texel source (decoded format, layout, swizzle
// shape, the host pointers of an image and palette that are mapped whole) and
// the decoded combiner program. Shading a pixel with it gives exactly what
// swr_TextureStages followed by swr_RunCombiners give. The object belongs to
// the thread that prepared it and stays valid until that thread prepares the
// next one; other threads may shade with it meanwhile (read only).
struct SwPixelProgram;
// Prepares the executor's stages and combiner words.
const SwPixelProgram* swr_PreparePixelProgram();
// Prepares the given four stages and combiner words (stage program word 53,
// clip-plane modes word 55). The stages are read again while shading (cube
// maps, palettes of images not mapped whole): they must outlive the program.
const SwPixelProgram* swr_PreparePixelProgramOn(const PbTextureStage stages[4], const PbCombinerState& combiner);
// Texture stages then combiners for one pixel: coords are the four stages'
// perspective-correct coordinates; false (out untouched) when a clip-plane
// stage discards the pixel.
bool swr_ShadePixel(const SwPixelProgram& program, const SwFloat4 coords[4], const SwFloat4& diffuse,
                    const SwFloat4& specular, const SwFloat4& fog, SwFloat4* out);
// The same in two steps, so that a row can combine its pixels four at a
// time: the texture stages of one pixel into lane `lane` of a batch (false
// when a clip-plane stage discards it), then the combiners of the batch's
// first `count` lanes. The batch holds each value as [channel][lane]
// (channels red, green, blue, alpha).
struct SwCombinerBatch {
    static constexpr int kLanes = 4;
    float diffuse[4][kLanes] = {}, specular[4][kLanes] = {}, fog[4][kLanes] = {};
    float textures[4][4][kLanes] = {};  // [stage][channel][lane]
    float out[4][kLanes] = {};          // the pixel colours, clamped to 0..1
};
// swr_BeginBatch fills the lanes of the stages without a mode, once per
// batch and program; swr_ShadeTextures then writes only the other stages.
void swr_BeginBatch(const SwPixelProgram& program, SwCombinerBatch* batch);
bool swr_ShadeTextures(const SwPixelProgram& program, const SwFloat4 coords[4], SwCombinerBatch* batch, int lane);
void swr_CombineBatch(const SwPixelProgram& program, SwCombinerBatch* batch, int count);

// A stage-0 texel source prepared once per triangle for repeated
// swr_FetchTexel calls at byte offset 0 (the program path without combiners,
// the textured flat fill).
struct SwTexelFetcher;
// Prepares it on the calling thread (valid until its next call there).
const SwTexelFetcher* swr_PrepareTexelFetcher(const PbTextureStage& stage);
// The same texel swr_FetchTexel(stage, 0, u, v, out) gives.
bool swr_FetchPrepared(const SwTexelFetcher& fetcher, int32_t u, int32_t v, uint32_t* out);

// Forgets the calling thread's block cache and decoded combiner program
// (tests, benchmarks).
void swr_ResetTextureCaches();
