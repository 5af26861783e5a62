#include "nv2a/vk/renderer_vk.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "nv2a/device.h"
#include "nv2a/gpu_start.h"
#include "nv2a/kelvin_context.h"
#include "nv2a/pusher.h"
#include "nv2a/vk/setup.h"
#include "nv2a/vk/swapchain.h"
#include "platform/time.h"

namespace {

std::atomic<void (*)(void*)> g_present_hook{nullptr};
PgraphVkRenderSettings g_settings;

void print_result(VkResult res) { std::fprintf(stderr, "vk_result = %d\n", static_cast<int>(res)); }

// The renderer's own present, with the graphics-engine state as the
// presenter context.
void present(NV2ADevice* dev) {
    void (*hook)(void*) = g_present_hook.load();
    (hook ? hook : nv2a_present_renderer_picture)(&dev->kelvin);
}

void handshake_done(Nv2aHandshake& h) {
    h.requested.store(0);
    {
        std::lock_guard<std::mutex> hold(h.lock);
        h.done = 1;
    }
    h.cond.notify_all();
}

int32_t clamp_scale(int32_t v) { return std::clamp(v, 1, 10); }

}  // namespace

const RendererOps pgraph_vk_renderer = {
    kRendererVulkan,
    "Vulkan",
    nullptr,  // early_init
    pgraph_vk_init,
    pgraph_vk_finalize,
    nullptr,  // clear_report_value
    nullptr,  // clear_surface
    nullptr,  // draw_begin
    nullptr,  // draw_end
    nullptr,  // flip_stall
    nullptr,  // flush_draw
    nullptr,  // get_report
    nullptr,  // image_blit
    pgraph_vk_sync_request,
    pgraph_vk_sync_wait,
    nullptr,
    nullptr,
    pgraph_vk_process_pending,
    nullptr,  // flush
    nullptr,
    nullptr,  // surface_update
    nullptr,
    nullptr,
    nullptr,
    nullptr,  // shader_table
};

void pgraph_vk_register_renderer() { renderer_register(&pgraph_vk_renderer); }

PgraphVkRenderSettings& pgraph_vk_render_settings() { return g_settings; }

void pgraph_vk_set_present_hook(void (*hook)(void* context)) { g_present_hook.store(hook); }

VkRendererState* pgraph_vk_state(NV2ADevice* dev) {
    return dev ? static_cast<VkRendererState*>(dev->kelvin.vk_renderer) : nullptr;
}

void pgraph_vk_init(NV2ADevice* dev, RendererError** error) {
    if (!dev) {
        if (error) nv2a_error_set(error, "%s", "Failed to initialize Vulkan renderer");
        return;
    }
    auto* r = new VkRendererState();
    dev->kelvin.vk_renderer = r;
    pgraph_vk_init_instance(r, error);
    if (pgraph_vk_get_shared_device(nullptr) != 1) {
        // The set-up tore everything down; the registry falls back.
        dev->kelvin.vk_renderer = nullptr;
        delete r;
        return;
    }
    pgraph_vk_init_command_buffers(r);
}

void pgraph_vk_finalize(NV2ADevice* dev) {
    VkRendererState* r = pgraph_vk_state(dev);
    if (!r) return;
    pgraph_vk_finalize_command_buffers(r);
    pgraph_vk_finalize_instance(r, dev);
    dev->kelvin.vk_renderer = nullptr;
    delete r;
}

namespace {

VkCommandPool make_pool(VkRendererState* r) {
    VkCommandPoolCreateInfo pool{};
    pool.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    pool.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pool.queueFamilyIndex = r->queue_family;
    VkCommandPool out = VK_NULL_HANDLE;
    const VkResult res = vkCreateCommandPool(r->device, &pool, nullptr, &out);
    if (res != VK_SUCCESS) {
        print_result(res);
        return VK_NULL_HANDLE;
    }
    return out;
}

VkCommandBuffer make_buffer(VkRendererState* r, VkCommandPool pool) {
    VkCommandBufferAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    alloc.commandPool = pool;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 1;
    VkCommandBuffer out = VK_NULL_HANDLE;
    const VkResult res = vkAllocateCommandBuffers(r->device, &alloc, &out);
    if (res != VK_SUCCESS) {
        print_result(res);
        return VK_NULL_HANDLE;
    }
    return out;
}

}  // namespace

bool pgraph_vk_init_command_buffers(VkRendererState* r) {
    if (!r || !r->device) return false;
    // The auxiliary buffer has a pool of its own: a pool may be used by one
    // thread at a time, and the auxiliary buffer is recorded by other threads
    // (presentation, uploads) while the pusher records the main one.
    r->command_pool = make_pool(r);
    r->aux_command_pool = make_pool(r);
    if (r->command_pool) r->command_buffers[0] = make_buffer(r, r->command_pool);
    if (r->aux_command_pool) r->command_buffers[1] = make_buffer(r, r->aux_command_pool);
    r->command_buffer = r->command_buffers[0];
    r->aux_command_buffer = r->command_buffers[1];
    return r->command_buffer && r->aux_command_buffer;
}

void pgraph_vk_finalize_command_buffers(VkRendererState* r) {
    if (!r || !r->device) return;
    // Destroying a pool frees its buffers.
    if (r->command_pool) vkDestroyCommandPool(r->device, r->command_pool, nullptr);
    if (r->aux_command_pool) vkDestroyCommandPool(r->device, r->aux_command_pool, nullptr);
    r->command_pool = r->aux_command_pool = VK_NULL_HANDLE;
    r->command_buffers[0] = r->command_buffers[1] = VK_NULL_HANDLE;
    r->command_buffer = r->aux_command_buffer = VK_NULL_HANDLE;
}

VkCommandBuffer pgraph_vk_begin_aux_commands(VkRendererState* r) {
    if (!r || !r->aux_command_buffer) return VK_NULL_HANDLE;
    // Held until the submission in pgraph_vk_end_aux_commands has finished.
    r->aux_lock.lock();
    r->in_aux_command_buffer = 1;
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    const VkResult res = vkBeginCommandBuffer(r->aux_command_buffer, &begin);
    if (res != VK_SUCCESS) print_result(res);
    return r->aux_command_buffer;
}

VkCommandBuffer pgraph_vk_begin_aux_commands(NV2ADevice* dev) {
    return pgraph_vk_begin_aux_commands(pgraph_vk_state(dev));
}

void pgraph_vk_end_aux_commands(VkRendererState* r, VkCommandBuffer cmd) {
    if (!r || !cmd || cmd != r->aux_command_buffer || !r->in_aux_command_buffer) {
        std::fprintf(stderr, "nv2a: auxiliary commands ended without being begun\n");
        return;
    }
    VkResult res = vkEndCommandBuffer(cmd);
    if (res != VK_SUCCESS) print_result(res);
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmd;
    pgraph_vk_queue_lock();
    res = vkQueueSubmit(r->queue, 1, &submit, VK_NULL_HANDLE);
    if (res != VK_SUCCESS) print_result(res);
    res = vkQueueWaitIdle(r->queue);
    if (res != VK_SUCCESS) print_result(res);
    pgraph_vk_queue_unlock();
    r->in_aux_command_buffer = 0;
    r->aux_lock.unlock();
}

void pgraph_vk_end_aux_commands(NV2ADevice* dev, VkCommandBuffer cmd) {
    pgraph_vk_end_aux_commands(pgraph_vk_state(dev), cmd);
}

void pgraph_vk_process_pending(NV2ADevice* dev) {
    VkRendererState* r = pgraph_vk_state(dev);
    if (!r) return;
    KelvinContext& k = dev->kelvin;
    const int64_t deadline = present_deadline.load(std::memory_order_acquire);
    const bool deadline_passed = deadline != 0 && deadline <= static_cast<int64_t>(platform::monotonic_us());
    if (!r->downloads_pending && !r->download_dirty_pending && !k.display_update.requested.load() &&
        !k.sync.requested.load() && !deadline_passed) {
        return;
    }
    dev->pfifo.lock.unlock();
    {
        std::lock_guard<std::mutex> pgraph(k.pgraph_lock);
        if (deadline_passed) {
            present_deadline.store(0);
            present(dev);
        }
        // Downloads of surfaces: no host surfaces exist yet, so a request is
        // answered at once and its waiter never hangs.
        r->downloads_pending = 0;
        if (r->download_dirty_pending) {
            r->download_dirty_pending = 0;
            {
                std::lock_guard<std::mutex> hold(r->download_lock);
                r->download_dirty_complete = 1;
            }
            r->download_cond.notify_all();
        }
        if (k.display_update.requested.load()) {
            if (present_deadline.exchange(0) != 0) present(dev);
            present(dev);
            handshake_done(k.display_update);
        }
        if (k.sync.requested.load()) {
            g_settings.sampler_reset.store(0);
            for (auto& d : k.texture_dirty) d = 1;
            handshake_done(k.sync);
        }
    }
    dev->pfifo.lock.lock();
}

void pgraph_vk_sync_request(NV2ADevice* dev) {
    VkRendererState* r = pgraph_vk_state(dev);
    if (!r) return;
    r->download_dirty_pending = 1;
    std::lock_guard<std::mutex> hold(r->download_lock);
    r->download_dirty_complete = 0;
}

void pgraph_vk_sync_wait(NV2ADevice* dev) {
    VkRendererState* r = pgraph_vk_state(dev);
    if (!r) return;
    std::unique_lock<std::mutex> hold(r->download_lock);
    r->download_cond.wait(hold, [r] { return r->download_dirty_complete != 0; });
}

void pgraph_vk_set_render_options(NV2ADevice* dev, int32_t scale, int32_t anisotropy, int32_t shadow_scale) {
    scale = clamp_scale(scale);
    shadow_scale = clamp_scale(shadow_scale);
    if (scale == nv2a_scale && anisotropy == g_settings.anisotropy && shadow_scale == g_settings.shadow_scale) return;
    if (anisotropy != g_settings.anisotropy) g_settings.sampler_reset.store(1);
    nv2a_scale = scale;
    g_settings.anisotropy = anisotropy;
    g_settings.shadow_scale = shadow_scale;
    if (!dev) return;
    pgraph_vk_sync_request(dev);
    Nv2aHandshake& h = dev->kelvin.sync;
    {
        std::lock_guard<std::mutex> hold(h.lock);
        h.done = 0;
    }
    h.requested.store(1);
}
