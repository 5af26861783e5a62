// The software rasteriser of the headless push-buffer executor: fills
// triangles into the game's colour surface in guest memory, with a software
// depth buffer, alpha test, blending and colour mask, and spreads large
// triangles over worker threads (RECOMP_RASTER_THREADS). Two entries: a flat
// fill for screen-space triangles, and the full pipeline for transformed
// triangles (near-plane clipping, perspective-correct texture coordinates,
// fog, texture stages and register combiners). It also records which surface
// counts as the frame's picture (the executor's presented surface).
//
// Surface and depth memory are reached only after the whole span the clip
// rectangle covers passed the guest range check; a surface that fails it drops
// the triangle with a rate-limited line.
#pragma once

#include <cstdint>

struct TransformedVertex;

// Merges the calling thread's pending pixel tally (pixels written, brightest
// colour) into the executor's statistics; every triangle does it at its end.
void swr_FlushPixelTally();
// Triangles dropped because their surface is not all mapped guest memory.
uint32_t swr_UnmappedSurfaceDrops();

// Flat fill of a screen-space triangle: positions in pixels, one A8R8G8B8
// colour, optional texel coordinates of stage 0 per vertex (null: none).
// Both windings fill the same pixels; a pixel centre on an edge is inside.
void swr_FillTriangleScreen(const float position[3][2], uint32_t colour, const float (*texel)[2]);

// Clips a transformed triangle at the near plane (w = 0.001) and rasterises
// what is left (one or two triangles).
void swr_ClipTriangle(const TransformedVertex& a, const TransformedVertex& b, const TransformedVertex& c);

// Sets up and rasterises one transformed triangle (no clipping).
void swr_SetupTriangle(const TransformedVertex& a, const TransformedVertex& b, const TransformedVertex& c);

// The common pixel writer: clip rectangle, blending, colour mask, store as
// A8R8G8B8 (4 bytes per pixel) or R5G6B5 (2). Writes at the surface pointer the
// current triangle set (swr_BindSurface for a direct call).
void swr_WritePixel(uint32_t bytes_per_pixel, int32_t x, int32_t y, uint32_t colour);
// Checks the executor's colour surface and points the pixel writer at it:
// false (nothing bound) when it overlaps the loaded image or is not all mapped.
bool swr_BindSurface(uint32_t bytes_per_pixel);

// Blend factor (OpenGL enumerant) for source s, destination d and blend colour
// c (RGBA floats): the colour factor in out[0..2], the alpha factor in out[3].
void swr_BlendFactor(uint32_t factor, const float s[4], const float d[4], const float c[4], float out[4]);
// RGBA floats to A8R8G8B8: each channel clamped to [0, 1], then floor(x * 255 + 0.5).
uint32_t swr_PackColour(const float rgba[4]);

// Number of shading threads (the caller and its workers); starts the workers
// on first use.
uint32_t swr_RasterThreadCount();
// Rows of the last rasterised triangle that each thread shaded (index 0 is the
// calling thread; tests). Counts up to 16 threads.
const uint32_t* swr_LastRowsPerThread();

// Forgets the rasteriser's own counters and pending tallies (tests). The
// worker threads stay.
void swr_Reset();
