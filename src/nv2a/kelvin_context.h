// The graphics engine's 3D state inside the device record: the PGRAPH lock,
// the PGRAPH register file with one change bit per 32-bit register, the
// interrupt words, the stall flags the pusher reads, the transform constants
// that the register-data interface (RDI) reaches, the hand-shakes through
// which other threads ask the renderer for work, and the active renderer.
//
// Only the members the register model, the pusher and the renderer registry
// use are here; the method handlers add theirs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

struct NV2ADevice;
struct RendererOps;

namespace pgraph {
inline constexpr uint32_t kRegisterBytes = 0x2000;      // register A lives in cell A
inline constexpr uint32_t kDirtyWords = kRegisterBytes / 4 / 32;

inline constexpr uint32_t kIntr = 0x100;
inline constexpr uint32_t kIntrEnable = 0x140;
inline constexpr uint32_t kChannelContext = 0x148;      // bits 24..28: current channel
inline constexpr uint32_t kTrappedAddress = 0x704;
inline constexpr uint32_t kFlipBuffers = 0x710;         // 20..22 write, 24..26 read, 28..30 modulo
inline constexpr uint32_t kFifoAccess = 0x720;          // bit 0: FIFO access on
inline constexpr uint32_t kRdiIndex = 0x750;            // 16..24 select, 2..12 word address (bytes)
inline constexpr uint32_t kRdiData = 0x754;
inline constexpr uint32_t kChannelContextPointer = 0x784;
inline constexpr uint32_t kChannelContextTrigger = 0x788;
inline constexpr uint32_t kIncrementFlip = 0x71C;       // bit 1: advance the read buffer

inline constexpr uint32_t kIntrContextSwitch = 1u << 12;
inline constexpr uint32_t kIntrSoftwareMethod = 1u << 20;

// Selects of the register-data interface that reach the transform constants.
inline constexpr uint32_t kRdiSelectConstants = 0xCC;
inline constexpr uint32_t kRdiSelectConstantsAlt = 0x17;
inline constexpr uint32_t kConstantSlots = 192;
}  // namespace pgraph

// A request served by the renderer on the pusher thread: the requester clears
// `done` under `lock`, then raises the request; the renderer clears the
// request, sets `done` under `lock` and broadcasts `cond`.
struct Nv2aHandshake {
    std::atomic<uint8_t> requested{0};
    std::mutex lock;
    std::condition_variable cond;
    uint8_t done = 0;  // under `lock`
};

// A render target of the surface methods (colour or zeta).
struct SurfaceTarget {
    uint8_t renderer_byte = 0;       // owned by the renderer
    uint8_t buffer_dirty = 0;
    uint8_t write_enabled_cache = 0;
    uint32_t pitch = 0;              // bytes per line
    uint64_t offset = 0;             // offset of the surface in its DMA object
};

// The surface layout, compared and copied as one 40-byte block by renderers.
struct SurfaceLayout {
    uint32_t z_float = 0;            // floating-point depth (copied by the renderer from 0x1990 bit 29)
    uint32_t color_format = 0;
    uint32_t zeta_format = 0;
    uint32_t log_width = 0;
    uint32_t log_height = 0;
    uint32_t clip_x = 0;
    uint32_t clip_y = 0;
    uint32_t clip_width = 0;
    uint32_t clip_height = 0;
    uint32_t anti_aliasing = 0;
};
static_assert(sizeof(SurfaceLayout) == 40);

namespace kelvin_limits {
inline constexpr uint32_t kAttributes = 16;
inline constexpr uint32_t kInlineCapacity = 0x7FFFF;   // words of the inline array / elements, vertices of a buffer
inline constexpr uint32_t kDrawArraysCapacity = 1250;  // ranges of a batch
inline constexpr uint32_t kProgramSlots = 136;
inline constexpr uint32_t kLights = 8;
inline constexpr uint32_t kTextureStages = 4;
}  // namespace kelvin_limits

// One vertex attribute (0 position, 1 weight, 2 normal, 3 diffuse, 4
// specular, 5 fog coordinate, 9..12 texture coordinates 0..3).
struct VertexAttribute {
    uint8_t dma_select = 0;          // 1: vertex DMA B
    uint64_t offset = 0;             // 31 bits used
    float inline_value[4] = {};      // current immediate-mode value
    uint32_t format = 0;             // type code 0..7
    uint32_t component_size = 0;     // bytes
    uint32_t component_count = 0;
    uint32_t stride = 0;             // bytes
    float (*inline_buffer)[4] = nullptr;  // one value per emitted vertex (kInlineCapacity)
    uint8_t inline_buffer_populated = 0;
    // Bytes owned by the renderer.
    uint8_t renderer_bytes[32] = {};
};

// The 3D state of the graphics engine. Renderers read these fields directly,
// so their widths and order are fixed.
struct KelvinContext {
    std::mutex pgraph_lock;  // held while methods run; taken after the PFIFO lock
    std::mutex render_lock;
    uint32_t pgraph_intr = 0;
    uint32_t pgraph_intr_en = 0;
    uint32_t flip_count = 0;          // increment-write-buffer methods (0x012C)
    uint64_t object_handle = 0;       // last parameter of method 0x0000

    uint64_t dma_color = 0, dma_zeta = 0;
    SurfaceTarget surface_color, surface_zeta;
    uint32_t surface_type = 0;        // 1 linear, 2 swizzled
    SurfaceLayout surface_layout;
    uint64_t dma_a = 0, dma_b = 0;    // texture DMA objects
    uint8_t texture_dirty[kelvin_limits::kTextureStages] = {};
    uint8_t texture_matrix_enable[kelvin_limits::kTextureStages] = {};
    uint64_t dma_semaphore = 0;
    // Instance address (in PRAMIN) of the DMA object the reports are written to.
    uint64_t dma_report = 0;
    uint8_t zpass_pixel_count_enable = 0;
    uint64_t dma_vertex_a = 0, dma_vertex_b = 0;
    uint32_t primitive_mode = 0;      // primitive of the open begin/end pair; 0 = none

    float launch_input[4] = {};
    uint32_t program[kelvin_limits::kProgramSlots][4] = {};
    uint8_t program_dirty = 0;
    // Transform constants as raw 32-bit words (192 slots of x, y, z, w), with
    // one change flag per slot.
    uint32_t constants[pgraph::kConstantSlots][4] = {};
    uint8_t constants_dirty[pgraph::kConstantSlots] = {};
    float ltctxa[26][4] = {};
    uint8_t ltctxa_dirty[26] = {};
    float ltctxb[52][4] = {};
    uint8_t ltctxb_dirty[52] = {};
    float ltc1[20][4] = {};
    uint8_t ltc1_dirty[20] = {};
    float material_alpha = 0;
    float light_infinite_half_vector[kelvin_limits::kLights][3] = {};
    float light_infinite_direction[kelvin_limits::kLights][3] = {};
    float light_local_position[kelvin_limits::kLights][3] = {};
    float light_local_attenuation[kelvin_limits::kLights][3] = {};
    float specular_params[6] = {};
    float specular_power = 0;
    float back_specular_params[6] = {};
    float back_specular_power = 0;
    float point_params[8] = {};

    VertexAttribute vertex_attributes[kelvin_limits::kAttributes];
    uint16_t compressed_attributes = 0;  // bit i: attribute i is packed 11:11:10

    uint32_t inline_array_length = 0;
    uint32_t inline_array[kelvin_limits::kInlineCapacity] = {};
    uint32_t inline_elements_length = 0;
    uint32_t inline_elements[kelvin_limits::kInlineCapacity] = {};
    uint32_t inline_buffer_length = 0;
    uint32_t draw_arrays_length = 0;
    uint32_t draw_arrays_min_start = 0;
    uint32_t draw_arrays_max_end = 0;
    int32_t draw_arrays_start[kelvin_limits::kDrawArraysCapacity] = {};
    int32_t draw_arrays_count[kelvin_limits::kDrawArraysCapacity] = {};
    uint8_t draw_arrays_prevent_connect = 0;

    uint32_t pgraph_regs[pgraph::kRegisterBytes] = {};
    // Bit A/4 of the set (word A/128, bit (A/4) mod 32) is set when register A
    // changed; renderers test and clear it.
    uint32_t pgraph_dirty[pgraph::kDirtyWords] = {};

    // Stall flags read by the pusher (under the PGRAPH lock).
    uint8_t waiting_for_nop = 0;
    uint8_t waiting_for_flip = 0;
    uint8_t waiting_for_context_switch = 0;

    // Raised by the vertical-blank thread under the PFIFO lock: update the display.
    Nv2aHandshake display_update;
    // Raised by a render-options change: perform a full sync.
    Nv2aHandshake sync;

    uint32_t surface_scale = 1;       // kept by the Vulkan renderer (at least 1)
    uint32_t draw_time = 0;           // the Vulkan renderer's drawing clock

    // The small classes served by the dispatcher itself: 0x12 (beta factor),
    // 0x62 (2D surfaces) and 0x9F (image blit).
    uint64_t factor_object = 0;
    uint32_t factor_value = 0;
    uint64_t surfaces_2d_object = 0;
    uint64_t surfaces_2d_dma_source = 0;
    uint64_t surfaces_2d_dma_dest = 0;
    uint32_t surfaces_2d_color_format = 0;
    uint32_t surfaces_2d_source_pitch = 0;
    uint32_t surfaces_2d_dest_pitch = 0;
    uint64_t surfaces_2d_source_offset = 0;
    uint64_t surfaces_2d_dest_offset = 0;
    uint64_t blit_object = 0;
    uint64_t blit_surfaces_object = 0;
    uint32_t blit_operation = 0;
    uint32_t blit_in_x = 0, blit_in_y = 0;
    uint32_t blit_out_x = 0, blit_out_y = 0;
    uint32_t blit_width = 0, blit_height = 0;

    const RendererOps* renderer = nullptr;  // the active renderer
    void* vk_renderer = nullptr;            // the Vulkan renderer's state, when it runs
    NV2ADevice* device = nullptr;           // the record this context lives in
};

// Allocates the per-attribute inline buffers (PGRAPH start-up; tests). Safe to
// call again: buffers already there are kept. Returns false when memory runs out.
bool kelvin_alloc_inline_buffers(KelvinContext* kelvin);

// Stores a register; a changed value sets the register's change bit, an
// unchanged one leaves it alone. Register addresses are byte addresses
// below 0x2000 (larger ones are ignored).
void kelvin_set_reg(KelvinContext* kelvin, uint32_t reg, uint32_t value);
bool kelvin_reg_dirty(const KelvinContext* kelvin, uint32_t reg);
// Zeroes the whole change bitmap (the renderer has taken over the changes).
void pgraph_dirty_clear(KelvinContext* kelvin);

// The register-data interface into the transform constants. `address` counts
// 32-bit words, four per slot, and word 0 of a slot is its w component (word 3
// its x). Selects other than 0xCC and 0x17 read 0 (with a line) and ignore
// writes; addresses past the 192 slots read 0 and ignore writes. A write that
// changes a word marks its slot.
uint32_t kelvin_rdi_read(KelvinContext* kelvin, uint32_t select, uint32_t address);
void kelvin_rdi_write(KelvinContext* kelvin, uint32_t select, uint32_t address, uint32_t value);

// The frame profile: the PGRAPH write that advances the flip read buffer
// notes the completed flip; the flips per second are measured over windows of
// at least 250 ms.
void nv2a_profile_flip_done();
void nv2a_profile_flip_done_at(int64_t now_us);  // with the time given (tests)
struct Nv2aFlipProfile {
    int64_t last_flip_us;
    uint32_t flips_per_second;
    int64_t window_start_us;
    uint64_t window_flips;
};
Nv2aFlipProfile nv2a_profile_flips();
void nv2a_profile_reset();

// Per-frame counters kept by the handlers and the renderers (printed without
// their "NV2A_PROF_" prefix).
enum Nv2aProfCounter : uint32_t {
    NV2A_PROF_FINISH_VERTEX_BUFFER_DIRTY,
    NV2A_PROF_FINISH_SURFACE_CREATE,
    NV2A_PROF_FINISH_SURFACE_DOWN,
    NV2A_PROF_FINISH_NEED_BUFFER_SPACE,
    NV2A_PROF_FINISH_FRAMEBUFFER_DIRTY,
    NV2A_PROF_FINISH_PRESENTING,
    NV2A_PROF_FINISH_FLIP_STALL,
    NV2A_PROF_FINISH_FLUSH,
    NV2A_PROF_FINISH_STALLED,
    NV2A_PROF_CLEAR,
    NV2A_PROF_QUEUE_SUBMIT,
    NV2A_PROF_QUEUE_SUBMIT_AUX,
    NV2A_PROF_PIPELINE_NOTDIRTY,
    NV2A_PROF_PIPELINE_GEN,
    NV2A_PROF_PIPELINE_BIND,
    NV2A_PROF_PIPELINE_RENDERPASSES,
    NV2A_PROF_BEGIN_ENDS,
    NV2A_PROF_DRAW_ARRAYS,
    NV2A_PROF_INLINE_BUFFERS,
    NV2A_PROF_INLINE_ARRAYS,
    NV2A_PROF_INLINE_ELEMENTS,
    NV2A_PROF_QUERY,
    NV2A_PROF_SHADER_GEN,
    NV2A_PROF_SHADER_BIND,
    NV2A_PROF_SHADER_BIND_NOTDIRTY,
    NV2A_PROF_SHADER_UBO_DIRTY,
    NV2A_PROF_SHADER_UBO_NOTDIRTY,
    NV2A_PROF_ATTR_BIND,
    NV2A_PROF_TEX_UPLOAD,
    NV2A_PROF_GEOM_BUFFER_UPDATE_1,
    NV2A_PROF_GEOM_BUFFER_UPDATE_2,
    NV2A_PROF_GEOM_BUFFER_UPDATE_3,
    NV2A_PROF_GEOM_BUFFER_UPDATE_4,
    NV2A_PROF_GEOM_BUFFER_UPDATE_4_NOTDIRTY,
    NV2A_PROF_SURF_SWIZZLE,
    NV2A_PROF_SURF_CREATE,
    NV2A_PROF_SURF_DOWNLOAD,
    NV2A_PROF_SURF_UPLOAD,
    NV2A_PROF_SURF_TO_TEX,
    NV2A_PROF_SURF_TO_TEX_FALLBACK,
    NV2A_PROF_QUEUE_SUBMIT_1,
    NV2A_PROF_QUEUE_SUBMIT_2,
    NV2A_PROF_QUEUE_SUBMIT_3,
    NV2A_PROF_QUEUE_SUBMIT_4,
    NV2A_PROF_QUEUE_SUBMIT_5,
    NV2A_PROF__COUNT
};
static_assert(NV2A_PROF__COUNT == 45);

// One frame: its time in milliseconds, then the 45 counters.
struct Nv2aFrameRecord {
    uint32_t frame_ms;
    uint32_t counters[NV2A_PROF__COUNT];
};
static_assert(sizeof(Nv2aFrameRecord) == 46 * 4);

inline constexpr uint32_t kNv2aProfileRing = 300;
// The frame records: the one being counted and the last 300 completed ones;
// the last completed one is ring[(index + 299) % 300].
struct Nv2aFrameProfile {
    uint32_t flip_counter;
    Nv2aFrameRecord current;
    Nv2aFrameRecord ring[kNv2aProfileRing];
    uint32_t index;
};
extern Nv2aFrameProfile nv2a_frame_profile;

inline void nv2a_profile_inc(Nv2aProfCounter counter) { nv2a_frame_profile.current.counters[counter] += 1; }
// Closes the current frame (method 0x0130): its time since the last flip in
// whole ms goes into the record, the record into the ring, and a new one starts.
void nv2a_profile_flip_stall();
void nv2a_profile_flip_stall_at(int64_t now_us);  // with the time given (tests)
// The counter's name without "NV2A_PROF_" ("?" past the last one).
const char* nv2a_profile_counter_name(uint32_t index);
