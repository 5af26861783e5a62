// The push-buffer executor of the headless mode: a software model of the
// Kelvin 3D object, fed method by method by the push-buffer scanner when
// RECOMP_PB_EXEC is set. It keeps its own copy of the 3D state (the GPU model
// does not run in this mode), clears and draws straight into the game's colour
// surface in guest memory, writes reports, counts flips and traces frames.
//
// All of it runs on the headless monitor thread; the raster workers read the
// state only inside one triangle. The state is one process-wide record that
// tests may fill by hand (pbexec_State) before calling the draw, raster and
// dump entries directly.
#pragma once

#include <cstddef>
#include <cstdint>

// Surface set-up (methods 0x0200..0x0214, 0x1D8C, 0x1D90).
struct PbSurface {
    uint32_t colour_offset = 0;  // raw GPU address (translate with pbexec_GuestAddress)
    uint32_t zeta_offset = 0;    // raw
    uint16_t pitch = 0;          // colour pitch in bytes
    uint32_t format = 0;         // bits 0..3 colour format, 4..7 zeta format
    uint16_t clip_x = 0, clip_width = 0;
    uint16_t clip_y = 0, clip_height = 0;
    uint32_t colour_clear = 0;  // A8R8G8B8
    uint32_t zeta_clear = 0;    // zeta/stencil clear value
};

struct PbFlip {
    uint32_t read = 0, write = 0, modulo = 0;
    uint32_t count = 0;  // flip increments (method 0x012C)
};

// Raster state, values as the game sends them.
struct PbRasterState {
    uint32_t blend_enable = 0;
    uint32_t blend_src = 0, blend_dst = 0;  // OpenGL factor values
    uint32_t blend_colour = 0;              // A8R8G8B8
    uint32_t blend_equation = 0;            // OpenGL equation values (0x8006..)
    uint32_t depth_test = 0;
    uint32_t depth_func = 0;  // 0x0200..0x0207
    uint32_t depth_write = 0;
    // One byte per channel: 0..7 blue, 8..15 green, 16..23 red, 24..31 alpha;
    // a channel is enabled when bit 0 of its byte is set.
    uint32_t colour_mask = 0;
    uint32_t pass_count_enable = 0;
    uint32_t pass_counter = 0;
    uint32_t report_sequence = 0;
};

struct PbFogState {
    uint32_t mode = 0;
    uint32_t colour = 0;     // A8R8G8B8
    uint32_t params[2] = {};  // float bits; fog enable is combiner word 59
};

// The register-combiner words, in the layout of the Vulkan renderer's
// combiner words (stage words per stage, final combiner, control).
struct PbCombinerState {
    static constexpr int kColourIn = 0;       // 0..7
    static constexpr int kAlphaIn = 8;        // 8..15
    static constexpr int kColourOut = 16;     // 16..23
    static constexpr int kAlphaOut = 24;      // 24..31
    static constexpr int kConstant0 = 32;     // 32..39
    static constexpr int kConstant1 = 40;     // 40..47
    static constexpr int kFinal0 = 48;        // final-combiner word 0 (1 at 49)
    static constexpr int kFinalConstant0 = 50;  // final constant 0 (1 at 51)
    static constexpr int kControl = 52;       // low byte: number of stages
    static constexpr int kShaderProgram = 53;  // texture-shader program, 5 bits per stage
    static constexpr int kControlWritten = 54;  // 1 once method 0x1E60 arrived
    static constexpr int kClipPlaneMode = 55;  // 4 bits per stage
    static constexpr int kAlphaTestEnable = 56;
    static constexpr int kAlphaFunc = 57;
    static constexpr int kAlphaRef = 58;  // low byte used
    static constexpr int kFogEnable = 59;
    static constexpr int kWords = 60;
    uint32_t w[kWords] = {};
};

// One texture stage (methods 0x1B00 + 0x40 * i .. 0x1B3C + 0x40 * i).
struct PbTextureStage {
    uint32_t address = 0;  // translated guest address of the image
    uint32_t width = 0, height = 0, pitch = 0;
    uint8_t format = 0;       // colour format
    uint8_t address_u = 0;    // 1 = wrap, anything else clamps
    uint8_t address_v = 0;
    uint32_t palette = 0;     // translated, 64-byte aligned
    uint8_t mip_levels = 0;
    uint32_t filter = 0;
    bool cube = false;
    bool valid = false;
};

struct PbVertexArray {
    uint32_t offset = 0;  // translated guest address (an inline-buffer byte offset for inline draws)
    uint8_t type = 0;     // 4 bits
    uint8_t size = 0;     // components, 4 bits
    uint32_t stride = 0;  // bytes, 8 bits
};

inline constexpr uint32_t kPbMaxIndices = 4096;
inline constexpr uint32_t kPbInlineWords = 65536;
inline constexpr uint32_t kPbMaxImmediateVertices = 1024;
inline constexpr uint32_t kPbImmediateVertexWords = 64;  // 16 float4 per immediate vertex
inline constexpr uint32_t kPbProgramSlots = 136;
inline constexpr uint32_t kPbConstantSlots = 192;

struct PbPrimitive {
    uint32_t primitive = 0;  // 0 outside begin/end, else 1..10
    uint16_t indices[kPbMaxIndices] = {};
    uint32_t index_count = 0;
    uint32_t inline_words[kPbInlineWords] = {};
    uint32_t inline_count = 0;  // words held
    uint32_t immediate_count = 0;  // immediate vertices held (in inline_words, 64 words each)
    float immediate[16][4] = {};   // the current immediate attribute values
    bool inline_offsets = false;   // attribute offsets refer to the inline buffer
};

struct PbTransform {
    uint32_t program[kPbProgramSlots][4] = {};
    uint32_t program_slot = 0, program_word = 0;  // load cursor
    uint32_t program_start = 0;
    uint32_t constants[kPbConstantSlots][4] = {};  // float bits
    uint32_t constant_slot = 0, constant_word = 0;  // load cursor
    uint32_t constant_write_enable = 0;
    uint32_t execution_mode = 0;  // the program path when (mode & 3) == 2
};

inline constexpr uint32_t kPbDepthSide = 1024;  // a depth buffer is 1024 x 1024 floats
inline constexpr int kPbDepthBufferCount = 4;

struct PbDepthBuffers {
    struct Entry {
        uint32_t zeta_offset = 0;
        float* buffer = nullptr;  // kPbDepthSide * kPbDepthSide, rows of 1024
    };
    Entry entries[kPbDepthBufferCount];
    uint32_t misses = 0;  // picks the entry a miss takes (misses mod 4)
};

inline constexpr uint32_t kPbUnhandledEntries = 2048;

struct PbUnhandled {
    struct Entry {
        uint32_t method = 0, count = 0, last = 0;
    };
    Entry entries[kPbUnhandledEntries];
    uint32_t count = 0;  // entries in use
    uint32_t total = 0;  // unhandled method words
};

// The surface that counts as the frame's picture (chosen by the rasteriser).
struct PbPresentedSurface {
    uint32_t address = 0;  // raw colour offset (0: none recorded)
    uint32_t pitch = 0;
    uint32_t x = 0, y = 0, width = 0, height = 0;
    uint32_t bytes_per_pixel = 0;
    bool flip_since = false;  // a flip happened: the next drawn surface replaces this one
};

// Statistics of the executor, the draws and the rasteriser, printed by the
// report. Every field only grows for the run.
struct PbExecStats {
    // Executor.
    uint32_t colour_clears = 0;
    uint32_t draws_at_last_flip = 0;  // draws counted at the previous flip
    // Draws.
    uint32_t draws = 0;
    uint32_t draws_with_coords = 0;  // first position not (0, 0, 0)
    // Range of those first positions: +-1e30 (empty) from the first method.
    float first_x_min = 0, first_x_max = 0, first_y_min = 0, first_y_max = 0;
    uint32_t indices_drawn = 0;
    uint32_t batches_not_screen_space = 0;
    uint32_t batches_textured = 0;
    uint32_t batches_no_texcoords = 0;
    uint32_t batches_texcoords_no_stage = 0;
    uint32_t program_batches = 0;
    uint32_t program_vertices = 0;
    uint32_t blend_pairs[16] = {};  // src << 16 | (dst & 0xFFFF), first 16 distinct
    uint32_t blend_pair_count = 0;
    uint32_t array_formats[16] = {};  // attribute << 8 | size << 4 | type, first 16 distinct
    uint32_t array_format_count = 0;
    // Rasteriser.
    uint32_t triangles = 0;               // triangles rasterised
    uint32_t triangles_off_surface = 0;   // fully off the surface
    uint32_t triangles_behind_eye = 0;
    uint32_t triangles_degenerate = 0;    // degenerate or NaN
    uint32_t program_off_surface = 0;
    uint32_t program_drawn = 0;
    uint64_t program_pixels_written = 0;
    uint64_t program_pixels_depth_failed = 0;
    uint64_t pixels_written = 0;  // pixels handed to the pixel writer
    uint32_t brightest = 0;       // the colour with the largest low 24 bits
    bool program_range_set = false;  // the ranges below hold a vertex
    float program_x_min = 0, program_x_max = 0;
    float program_y_min = 0, program_y_max = 0;
    float program_z_min = 0, program_z_max = 0;
};

struct PbExecState {
    bool started = false;  // the first method set the initial values
    PbSurface surface;
    PbFlip flip;
    PbRasterState raster;
    PbFogState fog;
    PbCombinerState combiner;
    PbTextureStage stages[4];
    PbVertexArray arrays[16];
    PbPrimitive prim;
    PbTransform transform;
    PbDepthBuffers depth;
    PbUnhandled unhandled;
    // The last value of each of stage 0's 16 words 0x1B00..0x1B3C.
    uint32_t stage0_words[16] = {};
    bool stage0_written[16] = {};
    PbPresentedSurface presented;
    PbExecStats stats;
    // Flip bookkeeping.
    bool dumping_flips = false;  // the last flip dumped the framebuffer (RECOMP_FB_DUMP_FLIPS)
    bool flipped_once = false;   // a flip stall has been seen
    // One-shot and verbose bookkeeping.
    bool refusal_printed = false;
    bool raster_test_printed = false;
    uint32_t clear_colours[8] = {};  // the first eight distinct clear colours
    uint32_t clear_colour_count = 0;
    uint32_t verbose_counts[7] = {};  // methods 0x0200, 0x0204, 0x0208, 0x020C, 0x0210, 0x1D90, 0x1D94
    uint32_t verbose_flips = 0;
    int frame_trace = 0;  // 0 idle, 1 tracing, 2 done
};

// The one executor state (zero until the first method; tests may fill it).
PbExecState& pbexec_State();

// Executes one method word, in push-buffer order.
void pbexec_Method(uint32_t subchannel, uint32_t method, uint32_t parameter);

// The guest address a GPU address is read and written at: a + 0x80000000 when
// its page is committed in the contiguous section or it lies in the loaded
// image (below 128 MB); the address unchanged otherwise. Every caller still
// checks the range with xbox_IsMappedRange before touching it.
uint32_t pbexec_GuestAddress(uint32_t gpu_address);
// Host pointer of [guest, guest + n) when it is all mapped guest memory, else
// null (64-bit sums: no wrap-around).
uint8_t* pbexec_HostRange(uint32_t guest, uint64_t n);

// Bytes per pixel of the current colour surface: formats 1..10 give
// 2, 2, 2, 4, 4, 4, 4, 4, 1, 2; others pitch / clip width (0 for width 0).
uint32_t SurfaceBytesPerPixel();

// True when [start, start + span) overlaps the loaded executable image
// (nothing overlaps while no image range is recorded or the span is 0).
bool pbexec_OverlapsImage(uint32_t start, uint64_t span);

// The depth buffer of the current zeta offset (found, or taken over from the
// entry a miss picks and filled with 3.4e38), or null when it cannot be
// allocated.
float* pbexec_DepthBuffer();

// Program and constant store for the vertex-program interpreter.
// The constant slot of an index (slot 0 for 192 or more).
uint32_t* swvsh_Constant(uint32_t index);
void pbexec_StoreConstantWord(uint32_t slot, uint32_t word, uint32_t value);
void pbexec_StoreConstantSlot(uint32_t slot, const uint32_t value[4]);
void pbexec_StoreProgramSlot(uint32_t slot, const uint32_t value[4]);

// The layout builders of the end of a primitive: they set up a temporary
// attribute layout over the inline buffer, call pbexec_Draw and restore the
// arrays.
void pbexec_DrawImmediate();
void pbexec_DrawInline();

// Switches the draws and the rasteriser print by: a frame is being traced
// (RECOMP_FRAME_TRACE), RECOMP_PB_EXEC_VERBOSE.
bool pbexec_FrameTraced();
bool pbexec_Verbose();

// Back to the state before the first method (tests): depth buffers freed,
// cached switches forgotten.
void pbexec_Reset();
