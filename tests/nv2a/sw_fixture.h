// A real guest memory layout with the headless executor's state reset and a
// colour surface at 64 MB (always inside the contiguous window), for the
// software draw and raster tests. The state is filled by hand: tests call the
// draw and raster entries directly.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "guest/memory_layout.h"
#include "kernel/virtual_memory.h"
#include "nv2a/headless.h"
#include "nv2a/pb_exec.h"
#include "nv2a/sw_draw.h"
#include "nv2a/sw_dump.h"
#include "nv2a/sw_raster.h"
#include "nv2a/sw_texture.h"
#include "platform/env.h"
#include "support/memory_layout_fixture.h"

namespace sw_test {

inline constexpr uint32_t kWindow = 0x80000000u;
inline constexpr uint32_t kSurface = 0x04000000u;  // physical; 64 MB and up is always committed
inline constexpr uint32_t kData = 0x05000000u;     // vertex arrays and textures
inline constexpr uint32_t kArgb = 8;               // surface colour formats: A8R8G8B8
inline constexpr uint32_t kRgb565 = 3;             // R5G6B5

inline float as_float(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}
inline uint32_t float_bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// A transformed vertex at screen (x, y, z) with w, one diffuse colour.
inline TransformedVertex vertex(float x, float y, float z = 0.0f, float w = 1.0f, SwFloat4 diffuse = {1, 1, 1, 1}) {
    TransformedVertex v{};
    v.position = {x, y, z, w};
    v.diffuse = diffuse;
    v.texcoord[0].w = v.texcoord[1].w = v.texcoord[2].w = v.texcoord[3].w = 1.0f;
    return v;
}

class SwFixture : public testing_support::MemoryLayoutFixture {
protected:
    void SetUp() override {
        MemoryLayoutFixture::SetUp();
        xbox_ResetContiguousPages();
        headless_reset();
        reset_all();
        ASSERT_EQ(init_layout(code_page_image()), 1);
    }
    void TearDown() override {
        reset_all();
        headless_reset();
        xbox_ResetContiguousPages();
        platform::env_reset_cache();
        MemoryLayoutFixture::TearDown();
    }
    static void reset_all() {
        pbexec_Reset();
        swdump_Reset();
        swr_Reset();
        swdraw_Reset();
    }

    // Host address of a physical address in the contiguous window.
    static uint8_t* host(uint32_t physical) { return xbox_GuestBase() + kWindow + physical; }

    // A width x height surface at kSurface, clip rectangle = the whole
    // surface, every byte 0 (or fill), colour mask all on.
    void surface(uint32_t format, uint32_t width, uint32_t height, uint8_t fill = 0) {
        PbExecState& st = pbexec_State();
        bpp_ = format == kArgb ? 4 : 2;
        width_ = width;
        height_ = height;
        st.surface.format = format;
        st.surface.pitch = static_cast<uint16_t>(width * bpp_);
        st.surface.clip_x = 0;
        st.surface.clip_y = 0;
        st.surface.clip_width = static_cast<uint16_t>(width);
        st.surface.clip_height = static_cast<uint16_t>(height);
        st.surface.colour_offset = kSurface;
        st.raster.colour_mask = 0x01010101;
        std::memset(host(kSurface), fill, static_cast<size_t>(width) * height * bpp_);
    }

    uint32_t pixel(uint32_t x, uint32_t y) const {
        uint32_t v = 0;
        std::memcpy(&v, host(kSurface) + (static_cast<size_t>(y) * width_ + x) * bpp_, bpp_);
        return v;
    }
    void set_pixel(uint32_t x, uint32_t y, uint32_t v) {
        std::memcpy(host(kSurface) + (static_cast<size_t>(y) * width_ + x) * bpp_, &v, bpp_);
    }
    std::vector<uint8_t> surface_bytes() const {
        const uint8_t* p = host(kSurface);
        return std::vector<uint8_t>(p, p + static_cast<size_t>(width_) * height_ * bpp_);
    }

    static std::string stderr_of(const std::function<void()>& f) {
        ::testing::internal::CaptureStderr();
        f();
        return ::testing::internal::GetCapturedStderr();
    }

    uint32_t bpp_ = 4, width_ = 0, height_ = 0;
};

}  // namespace sw_test
