// PGRAPH method dispatch: every method the pusher dispatches arrives here.
// It keeps the per-subchannel object binding in the PGRAPH registers, copies
// the bound object's words into 0x14C..0x15C, serves the small classes 0x12,
// 0x44, 0x62 (2D surfaces) and 0x9F (image blit) itself, hands Kelvin (0x97)
// methods to the Kelvin method table and folds a draw-arrays / end / begin /
// draw-arrays sequence into one batch. Also the method diagnostics switched by
// NV2A_METHOD_STATS, NV2A_CLEAR_LOG, NV2A_WATCH and NV2A_NANWATCH, and the
// clear-value conversions the renderers' clear_surface uses.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

struct NV2ADevice;
struct KelvinContext;

// The dispatch the pusher calls with the PGRAPH lock held: the number of
// parameter words consumed (>= 1 normally; a Kelvin handler may make it 0 or
// negative, which the pusher takes as "retry").
int32_t pgraph_method(NV2ADevice* dev, uint32_t subchannel, uint32_t method, uint32_t parameter,
                      const uint32_t* words, uint32_t count, uint32_t available, bool increasing);
// Installs pgraph_method as the pusher's dispatch.
void pgraph_method_install();

// Whether any diagnostics variable is set: read once from the environment and
// cached for the process (shared by the dispatcher and the Kelvin run drivers).
bool pgraph_diag_enabled();
// The diagnostics of one method word (class, method, parameter).
void pgraph_method_diag(uint32_t object_class, uint32_t method, uint32_t parameter);

// The clear colour of register 0x186C for the current surface colour format
// (returned); `rgba` gets red, green, blue, alpha in 0..1.
uint32_t pgraph_clear_color(const KelvinContext* kelvin, float rgba[4]);
// The depth and stencil clear values of register 0x1A88 for the zeta format.
void pgraph_clear_depth(const KelvinContext* kelvin, float* depth, uint32_t* stencil);

// A length cut at the first enabled PFB tile region whose limit lies strictly
// inside start .. start + length.
uint32_t pfb_clip_to_tile(const NV2ADevice* dev, uint32_t start, uint32_t length);

// --- Diagnostics state, for tests ---

// Configuration of the diagnostics, normally taken once from the environment.
struct PgraphDiagConfig {
    bool stats = false;
    int32_t clear_log = 0;
    std::string watch;       // comma-separated method addresses, any C base
    int32_t nan_watch = 0;
};
// Replaces the diagnostics state (enabled switch, budgets, watch list, counts)
// with `config`, the output stream and the clock (null: the monotonic clock in
// milliseconds); the last report time starts at the clock's current value.
void pgraph_diag_configure_for_test(const PgraphDiagConfig& config, std::FILE* out, uint64_t (*clock_ms)());
// Back to undecided: the next use reads the environment again.
void pgraph_diag_reset_for_test();
