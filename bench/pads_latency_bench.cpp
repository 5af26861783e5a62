// How long a key press takes to reach the game: from a synthetic SDL key
// event (with the keyboard state it stands for) until the emulated USB
// controller's service thread, polling every 4 ms, has written the changed
// 20-byte input report into the guest's transfer buffer. The guest's USB
// library is played by a schedule in guest memory and an interrupt handler
// that re-queues the report transfer; everything from SDL to the buffer is the
// runtime's own path. Presses and releases alternate, each after a random
// pause so the samples fall at every point of the poll period. Reported as
// counters in milliseconds (median, 99th percentile, maximum over 200
// samples; target 8 ms), with the most service passes one sample waited for
// (1 when every change was carried by the first pass after the event).
#include <SDL.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/controls.h"
#include "app/input_report.h"
#include "app/keyboard_mouse.h"
#include "app/sdl_pads.h"
#include "app/usb_ohci.h"
#include "guest/context.h"
#include "guest/memory.h"
#include "guest/memory_layout.h"
#include "platform/env.h"
#include "support/xbe_builder.h"

using testing_support::XbeBuilder;

namespace {

constexpr uint32_t kHcca = 0x00300000;
constexpr uint32_t kEd = 0x00310000;
constexpr uint32_t kTd = 0x00310040;
constexpr uint32_t kTail = 0x00310080;
constexpr uint32_t kBuffer = 0x00320000;
constexpr int kSamples = 200;

std::atomic_ref<uint32_t> word(uint32_t address) {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(guest::host_ptr(address)));
}
void put(uint32_t address, uint32_t value) { word(address).store(value, std::memory_order_release); }
uint32_t get(uint32_t address) { return word(address).load(std::memory_order_acquire); }

void queue_transfer() {
    put(kTd, (2u << 19) | (0xFu << 28));  // IN, not accessed
    put(kTd + 4, kBuffer);
    put(kTd + 8, kTail);
    put(kTd + 12, kBuffer + 31);
    put(kEd + 8, kTd);
}

// The guest's interrupt handler: re-queues the report transfer once retired
// and acknowledges. Runs when the line goes high (the virtual CPU's route) or
// when the service thread calls it directly.
std::mutex g_isr_mutex;
int32_t guest_isr(uint32_t line) {
    if (line != kUsbControllerLine[0]) return 0;
    thread_local bool inside = false;  // the acknowledgement lowers the line from within
    if (inside) return 1;
    inside = true;
    {
        std::lock_guard lock(g_isr_mutex);
        const uint32_t status = usb_register_read(0, kHcInterruptStatus, 4);
        if ((status & kOhciWritebackDoneHead) && (get(kEd + 8) & ~0xFu) == kTail) queue_transfer();
        usb_register_write(0, kHcInterruptStatus, status, 4);
    }
    inside = false;
    return 1;
}
void guest_interrupt_line(uint32_t line, int32_t level) {
    if (level != 0) guest_isr(line);
}
void no_op() {}

uint8_t g_keys[512];

// The analog A byte of the report in guest memory (Space is the jump, the
// game's A).
uint8_t report_a() { return uint8_t(get(kBuffer + 4)); }

std::string g_error;
bool fail(const char* why) {
    g_error = why;
    return false;
}

bool set_up() {
    static const bool ok = [] {
        static char config[] = "/tmp/vlk-pads-bench-XXXXXX";
        if (!::mkdtemp(config)) return fail("no temporary folder");
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(config, ec);
        });
        ::setenv("VLK_CONFIG_DIR", config, 1);
        ::setenv("RECOMP_USB", "1", 1);
        for (const char* v : {"RECOMP_KEYBOARD", "RECOMP_PAD_HOST", "RECOMP_PAD_PRESS", "RECOMP_PAD_SCRIPT",
                              "RECOMP_PAD_LIVE", "RECOMP_INPUT_DIAG", "RECOMP_USB_HC", "RECOMP_USB_PORT"})
            ::unsetenv(v);
        platform::env_reset_cache();
        std::fflush(stderr);
        if (!std::freopen("/dev/null", "w", stderr)) return fail("stderr");
        memory_layout_hooks().start_headless = no_op;
        memory_layout_hooks().stop_headless = no_op;
        XbeBuilder b;
        b.add_section(".text", 0x11000, 0x1000, std::vector<uint8_t>(0x1000, 0xCC), XbeBuilder::kExecutable);
        b.tls(std::vector<uint8_t>(16, 0), 16);  // the service thread needs a TIB of its own
        const std::vector<uint8_t> image = b.build();
        guest::ctx() = guest::kContextTemplate;
        if (xbox_MemoryLayoutInit(image.data(), image.size()) != 1) return fail("no guest memory");

        SDL_SetHint(SDL_HINT_VIDEODRIVER, "dummy");
        if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_JOYSTICK | SDL_INIT_EVENTS) != 0) return fail(SDL_GetError());
        pad_host_start();
        pad_host_hooks().keyboard_state = [] { return static_cast<const uint8_t*>(g_keys); };
        pad_host_hooks().mouse_buttons = [] { return 0u; };

        for (uint32_t i = 0; i < 32; ++i) put(kHcca + 4 * i, kEd);
        put(kEd, 0 | (1u << 7) | (32u << 16));  // address 0, endpoint 1
        put(kEd + 4, kTail);
        put(kEd + 12, 0);
        queue_transfer();
        usb_hooks().raise_irq = guest_interrupt_line;
        usb_hooks().call_isr = guest_isr;
        usb_start();
        if (!usb_is_aperture_address(kUsbControllerBase[0])) return fail("the USB model did not start");
        usb_register_write(0, kHcHCCA, kHcca, 4);
        usb_register_write(0, kHcInterruptEnable,
                           kOhciMasterInterruptEnable | kOhciRootHubStatusChange | kOhciWritebackDoneHead, 4);
        usb_register_write(0, kHcControl, kOhciStateOperational | kOhciPeriodicListEnable, 4);
        // The pad arrives on the first operational pass; its reports follow.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (get(kBuffer + 0) != 0x1400u) {
            if (std::chrono::steady_clock::now() > end) return fail("no report reached guest memory");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }();
    return ok;
}

void push_key(bool down) {
    g_keys[SDL_SCANCODE_SPACE] = down ? 1 : 0;
    SDL_Event e;
    std::memset(&e, 0, sizeof e);
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.key.keysym.scancode = SDL_SCANCODE_SPACE;
    SDL_PushEvent(&e);
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
    return v[i];
}

void BM_PadsKeyToGuestReport(benchmark::State& state) {
    if (!set_up()) return state.SkipWithError(g_error.c_str());
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> pause_us(0, 5000);
    std::vector<double> all;
    uint32_t max_passes = 0;
    for (auto _ : state) {
        std::vector<double> ms;
        bool down = report_a() == 0;
        for (int i = 0; i < kSamples; ++i, down = !down) {
            std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
            const uint8_t want = down ? 255 : 0;
            const uint32_t frame_before = get(kHcca + 0x80);
            const auto start = std::chrono::steady_clock::now();
            push_key(down);
            const auto give_up = start + std::chrono::seconds(1);
            auto now = start;
            while (report_a() != want && now < give_up) {
                std::this_thread::yield();
                now = std::chrono::steady_clock::now();
            }
            now = std::chrono::steady_clock::now();
            if (now >= give_up) return state.SkipWithError("the report did not change within 1 s");
            ms.push_back(std::chrono::duration<double, std::milli>(now - start).count());
            // Service passes begun in between (each moves the frame number by 4).
            max_passes = std::max(max_passes, ((get(kHcca + 0x80) - frame_before) & 0xFFFF) / 4);
        }
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
        double total = 0;
        for (double v : ms) total += v;
        state.SetIterationTime(total / 1000.0 / kSamples);
        all.insert(all.end(), ms.begin(), ms.end());
    }
    state.counters["median_ms"] = percentile(all, 0.5);
    state.counters["p99_ms"] = percentile(all, 0.99);
    state.counters["max_ms"] = *std::max_element(all.begin(), all.end());
    state.counters["samples"] = double(all.size());
    state.counters["max_passes"] = double(max_passes);
}
BENCHMARK(BM_PadsKeyToGuestReport)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
