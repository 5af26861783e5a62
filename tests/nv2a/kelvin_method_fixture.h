// A device with the 3D object bound on subchannel 0, a way to hand a header's
// words to the method dispatch as the pusher does, and a renderer that
// records the calls the method handlers make (with the batch as the renderer
// saw it at the call).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "nv2a/device.h"
#include "nv2a/kelvin_context.h"
#include "nv2a/pgraph_method.h"
#include "nv2a/renderer.h"

namespace kelvin_test {

inline constexpr uint32_t kKelvinInstance = 0x3000;  // PRAMIN address of the 3D object

// One renderer call: its name, its value argument, and the batch state then.
struct Call {
    std::string name;
    uint32_t value = 0;
    uint32_t ranges = 0;
    std::vector<int32_t> starts, counts;
    uint32_t elements = 0;
    uint64_t dma_color = 0;
    uint32_t clip_x = 0;
};

// Hands a header's words on subchannel 0 to the dispatcher the way the pusher
// does: each call takes at least one word, an increasing header moves on to
// the method after the words taken. Returns what each call consumed.
inline std::vector<uint64_t> send_words(NV2ADevice* dev, uint32_t method, std::vector<uint32_t> words,
                                        bool increasing = true) {
    std::vector<uint64_t> takes;
    size_t i = 0;
    std::lock_guard<std::mutex> lock(dev->kelvin.pgraph_lock);
    while (i < words.size()) {
        const uint32_t left = uint32_t(words.size() - i);
        const int32_t consumed = pgraph_method(dev, 0, method, words[i], &words[i], left, left, increasing);
        if (consumed < 1) {
            ADD_FAILURE() << "dispatch took " << consumed << " words";
            break;
        }
        takes.push_back(uint64_t(consumed));
        i += uint32_t(consumed);
        if (increasing) method += 4 * uint32_t(consumed);
    }
    return takes;
}

inline std::vector<Call>* g_calls = nullptr;
inline KelvinContext* g_kelvin = nullptr;

inline void record(const char* name, uint32_t value = 0) {
    if (!g_calls) return;
    Call c;
    c.name = name;
    c.value = value;
    if (g_kelvin) {
        c.ranges = g_kelvin->draw_arrays_length;
        c.starts.assign(g_kelvin->draw_arrays_start, g_kelvin->draw_arrays_start + c.ranges);
        c.counts.assign(g_kelvin->draw_arrays_count, g_kelvin->draw_arrays_count + c.ranges);
        c.elements = g_kelvin->inline_elements_length;
        c.dma_color = g_kelvin->dma_color;
        c.clip_x = g_kelvin->surface_layout.clip_x;
    }
    g_calls->push_back(c);
}

inline const RendererOps kRecordingRenderer = [] {
    RendererOps ops{};
    ops.id = 1;
    ops.name = "Recording";
    ops.clear_report_value = [](NV2ADevice*) { record("clear_report_value"); };
    ops.clear_surface = [](NV2ADevice*, uint32_t p) { record("clear_surface", p); };
    ops.draw_begin = [](NV2ADevice*, KelvinContext*) { record("draw_begin"); };
    ops.draw_end = [](NV2ADevice*, KelvinContext*, uint32_t primitive) { record("draw_end", primitive); };
    ops.flip_stall = [](NV2ADevice*) { record("flip_stall"); };
    ops.flush_draw = [](NV2ADevice*, uint32_t) { record("flush_draw"); };
    ops.get_report = [](NV2ADevice*, uint32_t p) { record("get_report", p); };
    ops.flush = [](NV2ADevice*) { record("flush"); };
    ops.surface_update = [](NV2ADevice*, bool, bool, bool) { record("surface_update"); };
    return ops;
}();

class KelvinMethodTest : public ::testing::Test {
protected:
    void SetUp() override {
        ram_.assign(1u << 20, 0);
        pramin_.assign(nv2a::kPraminSize, 0);
        dev_ = std::make_unique<NV2ADevice>();
        Nv2aDeviceSetup setup;
        setup.ram = ram_.data();
        setup.ram_size = ram_.size();
        setup.ramin = pramin_.data();
        nv2a_device_reset(dev_.get(), setup);
        kelvin = &dev_->kelvin;
        ASSERT_TRUE(kelvin_alloc_inline_buffers(kelvin));
        const uint32_t object[4] = {0x97, 0, 0, 0};
        std::memcpy(pramin_.data() + kKelvinInstance, object, sizeof object);
        send(0, {kKelvinInstance});
        kelvin->renderer = &kRecordingRenderer;
        g_calls = &calls;
        g_kelvin = kelvin;
        std::memcpy(bound_, kelvin->pgraph_regs, sizeof bound_);
        pgraph_dirty_clear(kelvin);
    }
    void TearDown() override {
        g_calls = nullptr;
        g_kelvin = nullptr;
        for (VertexAttribute& a : kelvin->vertex_attributes) {
            std::free(a.inline_buffer);
            a.inline_buffer = nullptr;
        }
    }

    // The header's words through the dispatcher (send_words).
    std::vector<uint64_t> send(uint32_t method, std::vector<uint32_t> words, bool increasing = true) {
        return send_words(dev_.get(), method, std::move(words), increasing);
    }
    void send1(uint32_t method, uint32_t word) { send(method, {word}); }

    uint32_t reg(uint32_t r) const { return kelvin->pgraph_regs[r]; }
    // Registers (byte addresses) whose change bit is set.
    std::vector<uint32_t> dirty_registers() const {
        std::vector<uint32_t> out;
        for (uint32_t r = 0; r < pgraph::kRegisterBytes; r += 4)
            if (kelvin_reg_dirty(kelvin, r)) out.push_back(r);
        return out;
    }
    // Registers that differ from their value right after binding.
    std::vector<uint32_t> changed_registers() const {
        std::vector<uint32_t> out;
        for (uint32_t r = 0; r < pgraph::kRegisterBytes; r += 4)
            if (reg(r) != bound_[r]) out.push_back(r);
        return out;
    }
    // Back to the registers right after binding, nothing marked.
    void fresh_registers() {
        std::memcpy(kelvin->pgraph_regs, bound_, sizeof bound_);
        pgraph_dirty_clear(kelvin);
    }
    std::vector<std::string> call_names() const {
        std::vector<std::string> out;
        for (const Call& c : calls) out.push_back(c.name);
        return out;
    }

    std::vector<uint8_t> ram_, pramin_;
    std::unique_ptr<NV2ADevice> dev_;
    KelvinContext* kelvin = nullptr;
    uint32_t bound_[pgraph::kRegisterBytes] = {};
    std::vector<Call> calls;
};

inline uint32_t bits_of(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}
inline float float_of(uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

}  // namespace kelvin_test
