// The Null renderer (id 0): the model runs with no host drawing. Every method
// is still handled and every register, fence and hand-shake behaves, but
// nothing is drawn: reports are written at once with the value 0, and the
// display-update and sync requests complete at the pusher's next pass.
#include "nv2a/device.h"
#include "nv2a/renderer.h"

namespace {

void null_init(NV2ADevice* dev, RendererError**) { dev->kelvin.vk_renderer = nullptr; }

void nothing(NV2ADevice*) {}
void nothing_parameter(NV2ADevice*, uint32_t) {}
void nothing_kelvin(NV2ADevice*, KelvinContext*) {}
void nothing_draw_end(NV2ADevice*, KelvinContext*, uint32_t) {}
void nothing_surface(NV2ADevice*, bool, bool, bool) {}

void null_get_report(NV2ADevice* dev, uint32_t parameter) { pgraph_write_report(dev, parameter, 0); }

void complete(Nv2aHandshake& h) {
    h.requested.store(0);
    std::lock_guard<std::mutex> lock(h.lock);
    h.done = 1;
    h.cond.notify_all();
}

// Called by the pusher with the PFIFO lock held.
void null_process_pending(NV2ADevice* dev) {
    KelvinContext& k = dev->kelvin;
    if (!k.display_update.requested.load() && !k.sync.requested.load()) return;
    dev->pfifo.lock.unlock();
    k.pgraph_lock.lock();
    if (k.display_update.requested.load()) complete(k.display_update);
    if (k.sync.requested.load()) complete(k.sync);
    k.pgraph_lock.unlock();
    dev->pfifo.lock.lock();
}

}  // namespace

const RendererOps nv2a_null_renderer = {
    kRendererNull,
    "Null",
    nullptr,            // early_init
    null_init,          // init
    nullptr,            // finalize
    nothing,            // clear_report_value
    nothing_parameter,  // clear_surface
    nothing_kelvin,     // draw_begin
    nothing_draw_end,   // draw_end
    nothing,            // flip_stall
    nothing_parameter,  // flush_draw
    null_get_report,    // get_report
    nothing,            // image_blit
    nothing,            // spare 14
    nothing,            // spare 15
    nothing,            // spare 16
    nothing,            // spare 17
    null_process_pending,
    nothing,            // flush
    nullptr,            // empty slot
    nothing_surface,    // surface_update
    nullptr,            // spare 22
    nullptr,            // spare 23
    nullptr,            // spare 24
    nullptr,            // shader_table
};
