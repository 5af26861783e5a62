#include "support/d3d_fixture.h"

#include <cstring>

#include "app/settings.h"
#include "d3d/d3d_startup.h"
#include "d3d/draw.h"
#include "d3d/front_end.h"
#include "d3d/hooks.h"
#include "d3d/shader_objects.h"
#include "guest/guest_heap.h"
#include "guest/memory.h"
#include "guest/translated.h"
#include "platform/env.h"
#include "support/xbe_builder.h"

namespace testing_support {

// ---------------------------------------------------------------- recording back end

BackendCall& RecordingBackend::add(BackendCall::Kind k) {
    calls.emplace_back();
    calls.back().kind = k;
    return calls.back();
}

size_t RecordingBackend::count(BackendCall::Kind k) const {
    size_t n = 0;
    for (const BackendCall& c : calls) n += c.kind == k;
    return n;
}

const BackendCall& RecordingBackend::last(BackendCall::Kind k) const {
    for (auto it = calls.rbegin(); it != calls.rend(); ++it)
        if (it->kind == k) return *it;
    ADD_FAILURE() << "the back end received no call of kind " << int(k);
    static const BackendCall blank;
    return blank;
}

std::vector<const BackendCall*> RecordingBackend::of(BackendCall::Kind k) const {
    std::vector<const BackendCall*> out;
    for (const BackendCall& c : calls)
        if (c.kind == k) out.push_back(&c);
    return out;
}

std::shared_ptr<const gpu::State> RecordingBackend::deep_copy(const gpu::State& s) {
    auto copy = std::make_shared<gpu::State>(s);
    if (s.vertex_shader) copy->vertex_shader = std::make_shared<gpu::VertexShader>(*s.vertex_shader);
    if (s.pixel_shader) copy->pixel_shader = std::make_shared<gpu::PixelShader>(*s.pixel_shader);
    return copy;
}

void RecordingBackend::ReadDrawContext(const gpu::State& state, gpu::DrawContext* out) {
    add(BackendCall::kReadDrawContext).state = deep_copy(state);
    if (out) *out = gpu::DrawContext{};
}
void RecordingBackend::CaptureOverlays(gpu::OverlayCapture* out) {
    add(BackendCall::kCaptureOverlays);
    if (out) *out = gpu::OverlayCapture{};
}
void RecordingBackend::SetDrawContext(const gpu::DrawContext*) { add(BackendCall::kSetDrawContext); }
void RecordingBackend::SetOverlays(const gpu::OverlayCapture*) { add(BackendCall::kSetOverlays); }

bool RecordingBackend::Init(uint32_t width, uint32_t height) {
    BackendCall& c = add(BackendCall::kInit);
    c.a = width;
    c.b = height;
    return init_result;
}

void RecordingBackend::Clear(const gpu::State& state, uint32_t count, const gpu::Rect* rects, uint32_t flags,
                             uint32_t color, float z, uint32_t stencil) {
    BackendCall& c = add(BackendCall::kClear);
    c.state = deep_copy(state);
    c.count = count;
    c.rects_given = rects != nullptr;
    if (rects) c.rects.assign(rects, rects + count);
    c.flags = flags;
    c.color = color;
    c.z = z;
    c.stencil = stencil;
}

void RecordingBackend::Draw(const gpu::State& state, uint32_t primitive, uint32_t start, uint32_t count,
                            const uint16_t* indices) {
    BackendCall& c = add(BackendCall::kDraw);
    c.state = deep_copy(state);
    c.primitive = primitive;
    c.start = start;
    c.count = count;
    c.indexed = indices != nullptr;
    if (indices) c.indices.assign(indices, indices + count);
}

void RecordingBackend::CopyRects(const gpu::SurfaceWords* source, const gpu::SurfaceWords* destination,
                                 uint32_t count, const gpu::Rect* source_rects, const gpu::Point* dest_points) {
    BackendCall& c = add(BackendCall::kCopyRects);
    if (source) c.source = *source;
    if (destination) c.destination = *destination;
    c.count = count;
    if (source_rects) c.source_rects.assign(source_rects, source_rects + count);
    if (dest_points) c.dest_points.assign(dest_points, dest_points + count);
}

void RecordingBackend::EndFrame(const gpu::SurfaceWords* render_target) {
    BackendCall& c = add(BackendCall::kEndFrame);
    if (render_target) c.source = *render_target;
}

void RecordingBackend::Flush() { add(BackendCall::kFlush); }

void RecordingBackend::SetGammaRamp(const uint8_t* ramp) {
    BackendCall& c = add(BackendCall::kSetGammaRamp);
    if (ramp) c.ramp.assign(ramp, ramp + 768);
}

void RecordingBackend::WaitFrameDrawn() { add(BackendCall::kWaitFrameDrawn); }
void RecordingBackend::BeginVisibilityTest() { add(BackendCall::kBeginVisibilityTest); }
void RecordingBackend::EndVisibilityTest(uint32_t report_slot) { add(BackendCall::kEndVisibilityTest).a = report_slot; }
void RecordingBackend::BeginInterpolatedPicture(bool begin) { add(BackendCall::kBeginInterpolatedPicture).a = begin; }
void RecordingBackend::InvalidatePictures() { add(BackendCall::kInvalidatePictures); }
void RecordingBackend::SetPresentTime(int64_t micros) { add(BackendCall::kSetPresentTime).time = micros; }
uint32_t RecordingBackend::SelectPicture(uint32_t n) {
    add(BackendCall::kSelectPicture).a = n;
    return n;
}
uint32_t RecordingBackend::SetPicturesPerFrame(uint32_t n) {
    add(BackendCall::kSetPicturesPerFrame).a = n;
    return n;
}
void RecordingBackend::SetInterpolation(bool on) { add(BackendCall::kSetInterpolation).a = on; }
void RecordingBackend::PresentAt(int64_t micros) { add(BackendCall::kPresentAt).time = micros; }
void RecordingBackend::PresentRepeated(uint32_t count, uint64_t interval_us) {
    BackendCall& c = add(BackendCall::kPresentRepeated);
    c.a = count;
    c.time = static_cast<int64_t>(interval_us);
}

// ---------------------------------------------------------------- the fixture

namespace {

// The stub library routine of call_hook: counts, answers, releases.
int g_stub_calls = 0;
uint32_t g_stub_bytes = 0;
uint32_t g_stub_eax = 0;

void stub_library() {
    guest::GuestContext& c = guest::ctx();
    ++g_stub_calls;
    c.eax = g_stub_eax;
    guest::ret(c, g_stub_bytes);
}

void reset_renderer() {
    d3d::d3d_startup_reset_for_tests();
    d3d::d3d_front_end_reset_for_tests();
    d3d::d3d_hooks_reset_for_tests();
    d3d::d3d_draw_reset();
    d3d::d3d_shader_objects_reset();
    d3d::d3d_state.reset();
    d3d::d3d_backend.reset();
    for (int i = 0; i < d3d::kD3dHookCount; ++i) d3d::d3d_hook_set_library(i, nullptr);
}

}  // namespace

uint32_t D3dFixture::f2u(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

void D3dFixture::build_layout() {
    XbeBuilder b;
    b.add_section(".text", 0x11000, 0x1000, std::vector<uint8_t>(0x1000, 0xC3), XbeBuilder::kExecutable);
    ASSERT_EQ(init_layout(b.build()), 1);
    stack_top_ = heap_bytes(kStackBytes) + kStackBytes - 64;
}

void D3dFixture::SetUp() {
    MemoryLayoutFixture::SetUp();
    env_.set("VLK_RENDERER", "d3d");
    reset_renderer();
    build_layout();
    auto b = std::make_unique<RecordingBackend>();
    backend_ = b.get();
    d3d::d3d_backend = std::move(b);
    // Started: the take list of the environment in force, no start-up run.
    d3d::d3d_initialised = 1;
    d3d::d3d_build_take_list();
}

void D3dFixture::drop_backend() {
    d3d::d3d_backend.reset();
    backend_ = &detached_;
}

void D3dFixture::TearDown() {
    reset_renderer();
    backend_ = nullptr;
    MemoryLayoutFixture::TearDown();
}

uint32_t D3dFixture::heap_bytes(uint32_t n, const void* init) {
    const uint32_t a = xbox_HeapAlloc(n, 16);
    EXPECT_NE(a, 0u) << "guest heap exhausted";
    if (a && init) guest::copy_in(a, init, n);
    return a;
}

uint32_t D3dFixture::contiguous_bytes(uint32_t n, const void* init) {
    const uint32_t a = xbox_ContigAlloc(n, 4096);
    EXPECT_NE(a, 0u) << "contiguous arena exhausted";
    if (a && init) guest::copy_in(a, init, n);
    return a;
}

namespace {
// Resource records: common, data (physical address), lock, format, size.
constexpr uint32_t kCommonSurface = 0x00050001;
constexpr uint32_t kCommonTexture = 0x00040001;
constexpr uint32_t kCommonVertexBuffer = 0x00000001;

uint32_t record(uint32_t at, uint32_t common, uint32_t data, uint32_t format, uint32_t size) {
    guest::st32(at, common);
    guest::st32(at + 4, data & 0x7FFFFFFF);
    guest::st32(at + 8, 0);
    guest::st32(at + 12, format);
    guest::st32(at + 16, size);
    return at;
}
}  // namespace

uint32_t D3dFixture::surface(uint32_t width, uint32_t height, uint32_t format_code) {
    const uint32_t pitch = ((width * 4 + 63) / 64) * 64;
    const uint32_t data = contiguous_bytes(pitch * height);
    const uint32_t size = ((width - 1) & 0xFFF) | ((height - 1) & 0xFFF) << 12 | ((pitch / 64 - 1) & 0xFF) << 24;
    // Dimension 2, one level.
    const uint32_t format = 0x00010029 | (format_code & 0xFF) << 8;
    return record(heap_bytes(20), kCommonSurface, data, format, size);
}

uint32_t D3dFixture::texture(uint32_t log_w, uint32_t log_h, uint32_t format_code, uint32_t levels) {
    const uint32_t data = contiguous_bytes((4u << log_w) << log_h);
    const uint32_t format =
        0x29 | (format_code & 0xFF) << 8 | (levels & 0xF) << 16 | (log_w & 0xF) << 20 | (log_h & 0xF) << 24;
    return record(heap_bytes(20), kCommonTexture, data, format, 0);
}

uint32_t D3dFixture::vertex_buffer(const void* data, uint32_t n) {
    const uint32_t d = contiguous_bytes(n, data);
    return record(heap_bytes(20), kCommonVertexBuffer, d, 0, 0);
}

uint32_t D3dFixture::push_buffer(const std::vector<uint32_t>& words, int64_t size_override) {
    const uint32_t bytes = static_cast<uint32_t>(words.size() * 4);
    const uint32_t d = contiguous_bytes(bytes ? bytes : 4, words.data());
    const uint32_t object = heap_bytes(32);
    guest::st32(object, 0x00000001);
    guest::st32(object + 4, d & 0x7FFFFFFF);
    guest::st32(object + 12, size_override >= 0 ? static_cast<uint32_t>(size_override) : bytes);
    return object;
}

uint32_t D3dFixture::pixel_shader_object(const std::array<uint32_t, 60>& definition) {
    const uint32_t o = heap_bytes(12 + 240);
    guest::copy_in(o + 12, definition.data(), 240);
    return o;
}

void D3dFixture::set_render_state(uint32_t n, uint32_t value) {
    ASSERT_TRUE(n >= 92 && n <= 165);
    guest::st32(d3d::kRenderStatesHigh + 4 * (n - 92), value);
}

void D3dFixture::set_simple_render_state(uint32_t k, uint32_t encoding, uint32_t value) {
    ASSERT_LT(k, 92u);
    guest::st32(d3d::kRenderStateMethods + 4 * k, encoding);
    guest::st32(d3d::kRenderStatesLow + 4 * k, value);
}

void D3dFixture::set_stage_state(uint32_t stage, uint32_t k, uint32_t value) {
    ASSERT_TRUE(stage < 4 && k < 32);
    guest::st32(d3d::kTextureStageStates + 128 * stage + 4 * k, value);
}

void D3dFixture::set_vs_constant(uint32_t reg, float x, float y, float z, float w) {
    ASSERT_LT(reg, 192u);
    const float v[4] = {x, y, z, w};
    guest::copy_in(d3d::kVertexConstants + 16 * reg, v, 16);
}

uint32_t D3dFixture::make_device() {
    if (device_ == 0) {
        device_ = heap_bytes(0x1000);
        guest::st32(d3d::kDevicePointer, device_);
    }
    return device_;
}

void D3dFixture::set_device_matrix(uint32_t offset, const float m[16]) {
    guest::copy_in(make_device() + offset, m, 64);
}

void D3dFixture::set_device_material(const gpu::Material& m) {
    guest::copy_in(make_device() + d3d::kDeviceMaterial, &m, sizeof m);
}

HookCallResult D3dFixture::call_hook(int index, std::initializer_list<uint32_t> args, int32_t stub_bytes,
                                     uint32_t stub_eax) {
    HookCallResult r;
    const d3d::D3dHookRow& row = d3d::D3dHookTable[index];
    guest::GuestContext& c = guest::ctx();
    std::vector<uint32_t> stack;
    int k = 0;
    for (uint32_t v : args) {
        const char* reg = k < 3 ? row.reg[k] : nullptr;
        ++k;
        if (!reg) {
            stack.push_back(v);
            continue;
        }
        const std::string name = reg;
        if (name == "eax") c.eax = v;
        else if (name == "ecx") c.ecx = v;
        else if (name == "edx") c.edx = v;
        else if (name == "ebx") c.ebx = v;
        else if (name == "esi") c.esi = v;
        else if (name == "edi") c.edi = v;
        else if (name == "ebp") c.ebp = v;
        else ADD_FAILURE() << "unknown register " << name;
    }
    c.esp = stack_top_;
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) guest::push32(c, *it);
    r.esp_before = c.esp;

    g_stub_calls = 0;
    g_stub_eax = stub_eax;
    g_stub_bytes = stub_bytes >= 0 ? static_cast<uint32_t>(stub_bytes)
                   : row.stack_bytes >= 0 ? static_cast<uint32_t>(row.stack_bytes)
                                          : static_cast<uint32_t>(4 * stack.size());
    d3d::d3d_hook_set_library(index, stub_library);
    guest::call(c, d3d::d3d_hook_thunk_fn(index), kReturnAddress);
    d3d::d3d_hook_set_library(index, nullptr);
    r.library_ran = g_stub_calls > 0;
    r.after = c;
    return r;
}

void D3dSettingsFixture::SetUp() {
    D3dFixture::SetUp();
    settings_env_.set("VLK_CONFIG_DIR", settings_dir_.path().c_str());
    settings_env_.set("VLK_NO_SETTINGS", "");
    settings_reset();
}

void D3dSettingsFixture::TearDown() {
    settings_reset();
    D3dFixture::TearDown();
}

}  // namespace testing_support
