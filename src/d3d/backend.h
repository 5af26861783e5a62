// The interface between the renderer front end and whatever draws. The front
// end holds exactly one back end (d3d::d3d_backend) and calls it only under
// its recursive mutex. The operations are declared in their slot order; the
// base class gives the defaults of the optional ones.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "d3d/gpu_state.h"

namespace gpu {

// 16 bytes of per-draw game context.
struct DrawContext {
    uint32_t node_word = 0;    // the value taken from the game's stack at the draw (0 = none)
    int32_t object_row = -1;   // 0..63, or -1
    uint8_t model_flag = 0;    // the first vertex stream lies inside the remembered model
    uint8_t widescreen = 0;    // the game draws in its own widescreen mode
    uint8_t menu_state = 0;    // the game's menu state code
    uint8_t pad = 0;
    float hud_scale_x = 1.0f;  // horizontal scale of HUD pictures
};
static_assert(sizeof(DrawContext) == 16, "the draw context is 16 bytes");

// The runtime's overlay pictures of one frame. An empty picture means it did
// not change since the last capture.
struct OverlayCapture {
    int32_t quick_menu_scale = 0;
    int32_t quick_menu_open = 0;
    std::vector<uint32_t> quick_menu;  // 384 x 312 or empty
    uint8_t fps_on = 0;
    std::vector<uint32_t> fps;  // rows of 1024 pixels (0x20000 words) or empty
    uint8_t fps_has_width = 0;
    uint8_t notice_shown = 0;
    std::vector<uint32_t> notice;  // rows of 1024 pixels (0x20000 words) or empty
    int32_t notice_width = 0;
    int32_t notice_height = 0;
    int32_t aim_mode = 0;
    std::vector<uint32_t> aim;  // 64 x 64 or empty
};

class Backend {
public:
    // Slots 0 and 1.
    virtual ~Backend() = default;
    // Slot 2: the game's screen context for a draw, clear or end of frame.
    virtual void ReadDrawContext(const State& state, DrawContext* out) = 0;
    // Slot 3: the runtime's overlay pictures of the frame being recorded.
    virtual void CaptureOverlays(OverlayCapture* out) = 0;
    // Slot 4: use this context instead of reading one.
    virtual void SetDrawContext(const DrawContext* context) = 0;
    // Slot 5: use these overlay pictures at the next end of frame.
    virtual void SetOverlays(const OverlayCapture* overlays) = 0;
    // Slot 6: called once, first, with 640 x 480; false = cannot draw.
    virtual bool Init(uint32_t width, uint32_t height) = 0;
    // Slot 7: rects is null when count is 0; colour is 0xAARRGGBB.
    virtual void Clear(const State& state, uint32_t count, const Rect* rects, uint32_t flags, uint32_t color,
                       float z, uint32_t stencil) = 0;
    // Slot 8: indices null = a non-indexed draw. Everything is read during the
    // call; the index array is valid only during it.
    virtual void Draw(const State& state, uint32_t primitive, uint32_t start, uint32_t count,
                      const uint16_t* indices) = 0;
    // Slot 9: source_rects and dest_points may be null.
    virtual void CopyRects(const SurfaceWords* source, const SurfaceWords* destination, uint32_t count,
                           const Rect* source_rects, const Point* dest_points) = 0;
    // Slot 10: ends one game frame.
    virtual void EndFrame(const SurfaceWords* render_target) = 0;
    // Slots 11 to 14: unused by the renderer.
    virtual void Spare11() {}
    virtual void Spare12() {}
    virtual uint32_t Spare13() { return 0; }
    virtual void Spare14() {}
    // Slot 15: submit the drawing recorded so far.
    virtual void Flush() = 0;
    // Slot 16: 256 red, 256 green, then 256 blue bytes.
    virtual void SetGammaRamp(const uint8_t* ramp) = 0;
    // Slot 17: increments serial and returns the new value.
    virtual uint32_t NextSerial() { return static_cast<uint32_t>(++serial); }
    // Slots 18 to 21: unused by the renderer.
    virtual uint32_t Spare18() { return 0; }
    virtual void Spare19() {}
    virtual uint32_t Spare20() { return 0; }
    virtual void Spare21() {}
    // Slot 22: called after every Swap hook, outside the front end's mutex;
    // returns when the game may go on.
    virtual void WaitFrameDrawn() {}
    // Slots 23 and 24: the game's occlusion query; report_slot is the guest
    // address of the 16-byte report.
    virtual void BeginVisibilityTest() = 0;
    virtual void EndVisibilityTest(uint32_t report_slot) = 0;
    // Slots 25 to 32: for the replay into the drawing back end.
    virtual void BeginInterpolatedPicture(bool begin) = 0;
    virtual void InvalidatePictures() = 0;
    virtual void SetPresentTime(int64_t micros) = 0;
    virtual uint32_t SelectPicture(uint32_t n) = 0;
    virtual uint32_t SetPicturesPerFrame(uint32_t n) = 0;
    virtual void SetInterpolation(bool on) = 0;
    virtual void PresentAt(int64_t micros) = 0;
    virtual void PresentRepeated(uint32_t count, uint64_t interval_us) = 0;

    int32_t serial = 0;
};

}  // namespace gpu

namespace d3d {

// The front end's one back end (empty until start-up made one, or when
// start-up failed).
extern std::unique_ptr<gpu::Backend> d3d_backend;

}  // namespace d3d
