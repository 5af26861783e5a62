// The renderer's gate on the game's GPU frame-time routine: dispatched calls
// reach it; it runs the game's routine only while GPU-load measuring is on.
#include <gtest/gtest.h>

#include "app/settings.h"
#include "d3d/gpu_load_gate.h"
#include "guest/translated.h"
#include "platform/env.h"
#include "support/guest_memory.h"

namespace {

using namespace guest;

constexpr uint32_t kGpuFrameTimeLo = 0xD21690;
constexpr uint32_t kGpuFrameTimeHi = 0xD21694;
constexpr uint32_t kRetAddr = 0x00123456;

int g_game_runs = 0;

// The game's own routine: a recognisable result.
void GameGpuFrameDone() {
    GuestContext& c = ctx();
    g_game_runs++;
    c.eax = 0x77;
    c.edx = 0x88;
    ret(c);
}

TEST(GpuLoadGate, RunsTheGameRoutineOnlyWhileMeasuring) {
    testing_support::GuestMemory mem;
    GuestTable table;
    table.add({d3d::kGpuFrameDoneAddress, GameGpuFrameDone, "GpuFrameDone"});
    d3d::register_overrides(table);
    guest_table_install(table);
    ASSERT_EQ(LookupGuestFunction(d3d::kGpuFrameDoneAddress), d3d::GpuFrameDoneGate);

    struct {
        const char* env;  // VLK_GPU_LOAD, null: unset
        int option;       // the settings option
        bool runs_game;
    } cases[] = {
        {nullptr, 0, false}, {nullptr, 1, true}, {"1", 0, true},    {"7", 0, true},
        {"0", 1, false},     {"", 1, false},     {"abc", 1, false},
    };
    // The settings store would otherwise write the player's settings.ini.
    platform::env_set("VLK_NO_SETTINGS", "");
    GuestContext& c = ctx();
    uint32_t esp0 = c.esp;
    for (const auto& k : cases) {
        platform::env_set("VLK_GPU_LOAD", k.env);
        settings_set(SettingsOption::DetailUnderLoad, k.option);
        g_game_runs = 0;
        c.eax = c.edx = 0x55;
        st32(kGpuFrameTimeLo, 0x1111);
        st32(kGpuFrameTimeHi, 0x2222);
        call_dispatch(c, d3d::kGpuFrameDoneAddress, kRetAddr);
        std::string what = std::string(k.env ? k.env : "unset") + " " + std::to_string(k.option);
        EXPECT_EQ(c.esp, esp0) << what;
        if (k.runs_game) {
            EXPECT_EQ(g_game_runs, 1) << what;
            EXPECT_EQ(c.eax, 0x77u) << what;
            EXPECT_EQ(ld32(kGpuFrameTimeLo), 0x1111u) << what;
        } else {
            EXPECT_EQ(g_game_runs, 0) << what;
            EXPECT_EQ(c.eax, 0u) << what;
            EXPECT_EQ(c.edx, 0u) << what;
            EXPECT_EQ(ld32(kGpuFrameTimeLo), 0u) << what;
            EXPECT_EQ(ld32(kGpuFrameTimeHi), 0u) << what;
        }
    }
    platform::env_set("VLK_GPU_LOAD", nullptr);
    settings_set(SettingsOption::DetailUnderLoad, 0);
    platform::env_set("VLK_NO_SETTINGS", nullptr);
    guest_table_install(nullptr, 0);
}

}  // namespace
