// The shared fixture of the renderer's tests: guest memory from a synthetic
// executable, builders of the Direct3D library's resource records (their data
// in the contiguous window), the library's state arrays and a device object,
// a helper that calls a hook thunk as the game would (with a stub as the
// library routine), and a recording back end that keeps a deep copy of the
// state every call reads.
//
//   class MyTest : public testing_support::D3dFixture {};
//   TEST_F(MyTest, X) {
//       uint32_t rt = surface(640, 480, 0x07);
//       HookCallResult r = call_hook(d3d::kHookSetRenderTarget, {rt, 0});
//       d3d::d3d_draw(5, 0, 3, nullptr);
//       const BackendCall& d = backend().last(BackendCall::kDraw);
//       EXPECT_EQ(d.state->viewport.width, 640u);
//   }
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "d3d/backend.h"
#include "d3d/gpu_state.h"
#include "guest/context.h"
#include "support/memory_layout_fixture.h"
#include "support/scoped_env.h"

namespace testing_support {

// One call a RecordingBackend received, with everything it was given copied.
struct BackendCall {
    enum Kind {
        kReadDrawContext,
        kCaptureOverlays,
        kSetDrawContext,
        kSetOverlays,
        kInit,
        kClear,
        kDraw,
        kCopyRects,
        kEndFrame,
        kFlush,
        kSetGammaRamp,
        kWaitFrameDrawn,
        kBeginVisibilityTest,
        kEndVisibilityTest,
        kBeginInterpolatedPicture,
        kInvalidatePictures,
        kSetPresentTime,
        kSelectPicture,
        kSetPicturesPerFrame,
        kSetInterpolation,
        kPresentAt,
        kPresentRepeated,
    };
    Kind kind = kInit;
    // Draw, Clear, ReadDrawContext: the state as the call saw it, its shaders
    // copied too (never the live objects).
    std::shared_ptr<const gpu::State> state;
    // Draw.
    uint32_t primitive = 0, start = 0, count = 0;
    bool indexed = false;
    std::vector<uint16_t> indices;  // the first `count` indices of an indexed draw
    // Clear.
    std::vector<gpu::Rect> rects;
    bool rects_given = false;
    uint32_t flags = 0, color = 0, stencil = 0;
    float z = 0;
    // CopyRects, EndFrame (source = the render target).
    gpu::SurfaceWords source{}, destination{};
    std::vector<gpu::Rect> source_rects;  // empty when none was given
    std::vector<gpu::Point> dest_points;  // empty when none was given
    // SetGammaRamp: the 768 bytes.
    std::vector<uint8_t> ramp;
    // Init (width, height), EndVisibilityTest (report slot), the replay slots.
    uint32_t a = 0, b = 0;
    int64_t time = 0;
};

// A back end that records every call. Init answers init_result.
class RecordingBackend : public gpu::Backend {
public:
    bool init_result = true;
    std::vector<BackendCall> calls;

    size_t count(BackendCall::Kind k) const;
    // The last call of a kind (fails the test and returns a blank call when none).
    const BackendCall& last(BackendCall::Kind k) const;
    // The calls of one kind, in order.
    std::vector<const BackendCall*> of(BackendCall::Kind k) const;

    void ReadDrawContext(const gpu::State& state, gpu::DrawContext* out) override;
    void CaptureOverlays(gpu::OverlayCapture* out) override;
    void SetDrawContext(const gpu::DrawContext* context) override;
    void SetOverlays(const gpu::OverlayCapture* overlays) override;
    bool Init(uint32_t width, uint32_t height) override;
    void Clear(const gpu::State& state, uint32_t count, const gpu::Rect* rects, uint32_t flags, uint32_t color,
               float z, uint32_t stencil) override;
    void Draw(const gpu::State& state, uint32_t primitive, uint32_t start, uint32_t count,
              const uint16_t* indices) override;
    void CopyRects(const gpu::SurfaceWords* source, const gpu::SurfaceWords* destination, uint32_t count,
                   const gpu::Rect* source_rects, const gpu::Point* dest_points) override;
    void EndFrame(const gpu::SurfaceWords* render_target) override;
    void Flush() override;
    void SetGammaRamp(const uint8_t* ramp) override;
    void WaitFrameDrawn() override;
    void BeginVisibilityTest() override;
    void EndVisibilityTest(uint32_t report_slot) override;
    void BeginInterpolatedPicture(bool begin) override;
    void InvalidatePictures() override;
    void SetPresentTime(int64_t micros) override;
    uint32_t SelectPicture(uint32_t n) override;
    uint32_t SetPicturesPerFrame(uint32_t n) override;
    void SetInterpolation(bool on) override;
    void PresentAt(int64_t micros) override;
    void PresentRepeated(uint32_t count, uint64_t interval_us) override;

    // A copy of the state that shares nothing with the live one.
    static std::shared_ptr<const gpu::State> deep_copy(const gpu::State& s);

private:
    BackendCall& add(BackendCall::Kind k);
};

// What a hooked call left behind.
struct HookCallResult {
    guest::GuestContext after;  // the context after the call returned
    uint32_t esp_before = 0;    // esp before the return address was pushed
    bool library_ran = false;   // the stub library routine was called
};

class D3dFixture : public MemoryLayoutFixture {
protected:
    // Guest addresses the fixture uses.
    static constexpr uint32_t kReturnAddress = 0x00123456;  // the caller the thunks return to
    static constexpr uint32_t kStackBytes = 0x10000;

    // Builds the layout, resets the renderer (state, shader tables, front
    // end, hooks, start-up, draw-time globals), installs a RecordingBackend as
    // d3d_backend, marks the renderer started (VLK_RENDERER=d3d) and builds
    // the take list from the environment in force.
    void SetUp() override;
    void TearDown() override;

    // The installed mock; after drop_backend() a detached one that no call
    // reaches.
    RecordingBackend& backend() { return *backend_; }
    // Leaves the renderer without a back end (calls arrive before start-up
    // made one, or after it failed).
    void drop_backend();

    // --- resource records (records on the guest heap, data in the contiguous window)
    // A guest block of n bytes (zeroed) on the heap, or the contiguous arena.
    uint32_t heap_bytes(uint32_t n, const void* init = nullptr);
    uint32_t contiguous_bytes(uint32_t n, const void* init = nullptr);
    // A linear pitch surface (common word of a surface, size word set).
    uint32_t surface(uint32_t width, uint32_t height, uint32_t format_code);
    // A swizzled texture of 2^log_w x 2^log_h texels (size word 0).
    uint32_t texture(uint32_t log_w, uint32_t log_h, uint32_t format_code, uint32_t levels = 1);
    // A vertex buffer whose data holds the given bytes.
    uint32_t vertex_buffer(const void* data, uint32_t n);
    // The game's push-buffer object: data word at +4 (physical address),
    // size in bytes at +12. size_override replaces the stored size.
    uint32_t push_buffer(const std::vector<uint32_t>& words, int64_t size_override = -1);
    // The library's pixel-shader object: the definition at +12.
    uint32_t pixel_shader_object(const std::array<uint32_t, 60>& definition);

    // --- the library's state arrays and device object
    void set_render_state(uint32_t n, uint32_t value);  // n = 92..165
    // Simple render state k (0..91): its Kelvin encoding word and value.
    void set_simple_render_state(uint32_t k, uint32_t encoding, uint32_t value);
    void set_stage_state(uint32_t stage, uint32_t k, uint32_t value);  // k = 0..31
    void set_vs_constant(uint32_t reg, float x, float y, float z, float w);
    // Makes the device object and stores its address in the library's word.
    uint32_t make_device();
    uint32_t device() const { return device_; }
    // A matrix at a device offset (kDeviceView, ...), and the material.
    void set_device_matrix(uint32_t offset, const float m[16]);
    void set_device_material(const gpu::Material& m);

    // --- calling hooks
    // Calls the thunk of hook `index` as the game does: args are the call's
    // arguments in order; those the row carries in a register are put there,
    // the others are pushed as stack arguments 1, 2, ... The library routine is
    // a stub that returns with eax = stub_eax, releasing stub_bytes (-1: the
    // row's stack bytes, or 4 per stack argument when the row gives none).
    HookCallResult call_hook(int index, std::initializer_list<uint32_t> args, int32_t stub_bytes = -1,
                             uint32_t stub_eax = 0x5A5A5A5A);
    // The guest stack top the calls start from.
    uint32_t stack_top() const { return stack_top_; }

    static uint32_t f2u(float f);

private:
    void build_layout();

    RecordingBackend* backend_ = nullptr;
    RecordingBackend detached_;
    ScopedEnv env_;
    uint32_t device_ = 0;
    uint32_t stack_top_ = 0;
};

// The fixture with the settings store kept apart from the user's: a scratch
// settings folder, the settings file not read, and the store reset before and
// after every test.
class D3dSettingsFixture : public D3dFixture {
protected:
    void SetUp() override;
    void TearDown() override;

    TempFolder settings_dir_;
    ScopedEnv settings_env_;
};

}  // namespace testing_support
