#include "d3d/shader_objects.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "d3d/front_end.h"
#include "guest/memory.h"
#include "platform/env.h"

namespace d3d {

std::unordered_map<uint32_t, std::shared_ptr<const gpu::VertexShader>> d3d_vertex_shaders;
std::unordered_map<uint32_t, std::shared_ptr<const gpu::PixelShader>> d3d_pixel_shaders;
uint32_t d3d_program_slots[kProgramSlots][4];
PendingCreate d3d_pending_create;

namespace {

constexpr uint32_t kDefinitionWords = 60;
constexpr uint32_t kDefinitionBytes = kDefinitionWords * 4;
// The library's pixel-shader object holds the definition at +12.
constexpr uint32_t kPixelShaderDefinitionOffset = 12;

// Bytes of one declared element by its data-type byte.
uint32_t element_size(uint32_t d) {
    switch (d & 0xF) {
    case 0:
    case 6:
        return 4;
    case 1:
    case 5:
        return 2 * (d >> 4);
    case 4:
        return d >> 4;
    default:
        return 4 * (d >> 4);
    }
}

void store_kelvin(uint32_t method, uint32_t value) { d3d_state.kelvin_method(method) = value; }

uint32_t pack_register(uint32_t r) {
    const float* c = d3d_state.ps_constant[r];
    return pack(c[0], c[1], c[2], c[3]);
}

}  // namespace

void d3d_shader_objects_reset() {
    d3d_vertex_shaders.clear();
    d3d_pixel_shaders.clear();
    std::memset(d3d_program_slots, 0, sizeof d3d_program_slots);
    d3d_pending_create = {};
}

uint32_t pack(float r, float g, float b, float a) {
    auto channel = [](float x) -> uint32_t {
        if (!(x >= 0.0f)) return 0;  // negative, and NaN
        return static_cast<uint32_t>(std::min(x, 1.0f) * 255.0f + 0.5f);
    };
    return channel(a) << 24 | channel(r) << 16 | channel(g) << 8 | channel(b);
}

void d3d_layout_declaration(gpu::VertexShader& s) {
    s.input.fill(gpu::VertexInput{});
    s.stride.fill(0);
    s.constants.clear();
    const std::vector<uint32_t>& t = s.declaration;
    // Constant values stop before the end token.
    const size_t limit = (!t.empty() && t.back() == kDeclarationEnd) ? t.size() - 1 : t.size();
    uint32_t a = 0, c = 0;
    for (size_t i = 0; i < t.size() && t[i] != kDeclarationEnd; ++i) {
        const uint32_t w = t[i];
        const uint32_t type = w >> 29;
        if (type == 4) {
            const uint32_t n = (w >> 25) & 0xF;
            bool cut = false;
            for (uint32_t j = 0; j < n; ++j) {
                const size_t first = i + 1 + 4 * size_t(j);
                if (first + 4 > limit) {
                    cut = true;
                    break;
                }
                gpu::VertexConstant k;
                k.reg = (w & 0xFF) + j;
                std::memcpy(k.value, &t[first], 16);
                s.constants.push_back(k);
            }
            if (cut) break;
            i += 4 * size_t(n);
        } else if (type == 2) {
            if (w & (1u << 28)) {
                const uint32_t count = (w >> 16) & 0xFF;
                a += (w & (1u << 27)) ? count : count * 4;
            } else {
                const uint32_t r = w & 0xF;
                const uint32_t d = (w >> 16) & 0xFF;
                if (d != 0x02) {
                    s.input[r] = {c, a, d};
                    a += element_size(d);
                }
            }
        } else if (type == 1 && !(w & (1u << 28))) {
            s.stride[c] = std::max(s.stride[c], a);
            c = w & 0xF;
            a = s.stride[c];
        }
    }
    s.stride[c] = std::max(s.stride[c], a);
}

void d3d_vertex_shader_create_begin(uint32_t declaration, uint32_t function, uint32_t handle_out) {
    d3d_pending_create = {declaration, function, handle_out};
}

void d3d_vertex_shader_create_end() {
    const PendingCreate p = d3d_pending_create;
    if (p.handle_out == 0) return;
    if (!d3d_guest_span(p.handle_out, 4, "CreateVertexShader handle")) return;
    const uint32_t handle = guest::ld32(p.handle_out);
    if (handle == 0) return;

    auto s = std::make_shared<gpu::VertexShader>();
    if (p.declaration != 0) {
        for (uint32_t i = 0; i < kMaxDeclarationTokens; ++i) {
            const uint32_t at = p.declaration + 4 * i;
            if (!d3d_guest_span(at, 4, "CreateVertexShader declaration")) return;
            const uint32_t w = guest::ld32(at);
            s->declaration.push_back(w);
            if (w == kDeclarationEnd) break;
        }
    }
    if (p.function != 0) {
        if (!d3d_guest_span(p.function, 4, "CreateVertexShader function")) return;
        const uint32_t w = guest::ld32(p.function);
        s->program_type = static_cast<uint16_t>(w & 0xFFFF);
        const uint32_t n = w >> 16;
        if (n > 0) {
            if (!d3d_guest_span(p.function + 4, uint64_t(n) * 16, "CreateVertexShader program")) return;
            s->program.resize(size_t(n) * 4);
            guest::copy_out(s->program.data(), p.function + 4, size_t(n) * 16);
        }
        if (platform::env_get("VLK_D3D_VPLOG")) {
            uint32_t first[4] = {};
            if (n > 0) std::copy_n(s->program.begin(), 4, first);
            std::fprintf(stderr, "[VP] func %08X n %u first %08X %08X %08X %08X\n", p.function, n, first[0],
                         first[1], first[2], first[3]);
        }
    }
    d3d_layout_declaration(*s);
    s->handle = handle;
    d3d_vertex_shaders[handle] = std::move(s);
}

void d3d_set_vertex_shader(uint32_t handle) {
    d3d_state.vertex_shader_handle = handle;
    d3d_state.vertex_shader.reset();
    if (handle & 1) {
        auto it = d3d_vertex_shaders.find(handle);
        if (it != d3d_vertex_shaders.end()) d3d_state.vertex_shader = it->second;
    }
}

void d3d_load_vertex_shader(uint32_t handle, uint32_t first_slot) {
    auto it = d3d_vertex_shaders.find(handle);
    if (it == d3d_vertex_shaders.end() || first_slot >= kProgramSlots) return;
    const std::vector<uint32_t>& program = it->second->program;
    const size_t instructions = program.size() / 4;
    for (size_t i = 0; i < instructions && first_slot + i < kProgramSlots; ++i)
        std::memcpy(d3d_program_slots[first_slot + i], &program[4 * i], 16);
}

void d3d_select_vertex_shader(uint32_t handle, uint32_t first_slot) {
    auto s = std::make_shared<gpu::VertexShader>();
    auto it = d3d_vertex_shaders.find(handle);
    if (it != d3d_vertex_shaders.end()) {
        s->declaration = it->second->declaration;
        s->input = it->second->input;
        s->stride = it->second->stride;
    }
    s->program_type = kSlotProgramType;
    for (uint32_t slot = first_slot; slot < kProgramSlots; ++slot) {
        s->program.insert(s->program.end(), d3d_program_slots[slot], d3d_program_slots[slot] + 4);
        if (d3d_program_slots[slot][3] & 1) break;  // the program's last instruction
    }
    s->handle = handle;
    d3d_state.vertex_shader = std::move(s);
    d3d_state.vertex_shader_handle = handle | 1;
}

void d3d_pixel_shader_create_begin(uint32_t definition, uint32_t handle_out) {
    d3d_pending_create = {definition, 0, handle_out};
}

void d3d_pixel_shader_create_end() {
    const PendingCreate p = d3d_pending_create;
    if (p.handle_out == 0 || p.declaration == 0) return;
    if (!d3d_guest_span(p.handle_out, 4, "CreatePixelShader handle")) return;
    const uint32_t handle = guest::ld32(p.handle_out);
    if (handle == 0) return;
    if (!d3d_guest_span(p.declaration, kDefinitionBytes, "CreatePixelShader definition")) return;
    auto s = std::make_shared<gpu::PixelShader>();
    s->handle = handle;
    guest::copy_out(s->definition.data(), p.declaration, kDefinitionBytes);
    d3d_pixel_shaders[handle] = std::move(s);
}

void d3d_set_pixel_shader(uint32_t handle) {
    const uint32_t at = handle + kPixelShaderDefinitionOffset;
    if (handle != 0 && !d3d_guest_span(at, kDefinitionBytes, "SetPixelShader definition")) return;
    d3d_state.pixel_shader.reset();
    if (handle == 0) return;

    std::array<uint32_t, kDefinitionWords> def;
    guest::copy_out(def.data(), at, kDefinitionBytes);
    std::shared_ptr<const gpu::PixelShader>& slot = d3d_pixel_shaders[handle];
    if (!slot || slot->definition != def) {
        // The game may have changed the definition in place: a new object,
        // leaving the old one to whoever still holds it.
        auto s = std::make_shared<gpu::PixelShader>();
        s->handle = handle;
        s->definition = def;
        slot = std::move(s);
    }
    d3d_state.pixel_shader = slot;

    for (uint32_t i = 0; i < 8; ++i) {
        store_kelvin(0x260 + 4 * i, def[i]);
        store_kelvin(0xA60 + 4 * i, def[10 + i]);
        store_kelvin(0xA80 + 4 * i, def[18 + i]);
        store_kelvin(0xAA0 + 4 * i, def[26 + i]);
        store_kelvin(0xAC0 + 4 * i, def[34 + i]);
        store_kelvin(0x1E40 + 4 * i, def[45 + i]);
    }
    store_kelvin(0x288, def[8]);
    store_kelvin(0x28C, def[9]);
    store_kelvin(0x17F8, def[42]);
    store_kelvin(0x1E20, def[43]);
    store_kelvin(0x1E24, def[44]);
    store_kelvin(0x1E60, def[53]);
    d3d_state.render_state[gpu::kRsPsTextureModes] = def[54];
    store_kelvin(0x1E74, def[55]);
    store_kelvin(0x1E78, def[56]);
}

void d3d_set_pixel_shader_constant(uint32_t first, uint32_t count, uint32_t data) {
    if (first < 16 && count > 0) {
        const uint32_t n = std::min<uint32_t>(count, 16 - first);
        if (!d3d_guest_span(data, uint64_t(n) * 16, "SetPixelShaderConstant data")) return;
        guest::copy_out(d3d_state.ps_constant[first], data, size_t(n) * 16);
    }
    const gpu::PixelShader* ps = d3d_state.pixel_shader.get();
    if (!ps) return;
    const uint64_t end = uint64_t(first) + count;
    const uint64_t m = std::min<uint64_t>(end, 8);
    const uint32_t w57 = ps->definition[57], w58 = ps->definition[58], w59 = ps->definition[59];
    for (uint32_t i = 0; i < 8; ++i) {
        const uint32_t k0 = (w57 >> (4 * i)) & 0xF;
        if (first <= k0 && k0 < m) store_kelvin(0xA60 + 4 * i, pack_register(k0));
        const uint32_t k1 = (w58 >> (4 * i)) & 0xF;
        if (first <= k1 && k1 < m) store_kelvin(0xA80 + 4 * i, pack_register(k1));
    }
    const uint32_t e0 = w59 & 0xF, e1 = (w59 >> 4) & 0xF;
    if (first <= e0 && e0 < end && e0 < 8) store_kelvin(0x1E20, pack_register(e0));
    if (first <= e1 && e1 < end && e1 < 8) store_kelvin(0x1E24, pack_register(e1));
}

}  // namespace d3d
