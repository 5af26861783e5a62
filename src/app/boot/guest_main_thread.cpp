#include "app/boot/guest_main_thread.h"

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "app/boot/boot_services.h"
#include "app/boot/startup_state.h"
#include "app/folders.h"
#include "app/settings.h"
#include "guest/dispatch.h"
#include "guest/memory_layout.h"
#include "guest/translated.h"
#include "guest/vcpu.h"
#include "guest/watch.h"
#include "kernel/kernel_layer.h"
#include "kernel/storage_paths.h"
#include "kernel/thunk_target.h"
#include "nv2a/headless.h"
#include "platform/env.h"
#include "platform/files.h"

namespace {

// The process ends without running destructors: other threads (the device
// models, the kernel's timer thread) still use the program's globals.
[[noreturn]] void end_process(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

}  // namespace

bool boot_read_xbe(const char* game_folder, std::vector<uint8_t>* image) {
    const std::string path = std::string(game_folder) + "/default.xbe";
    bool ok = false;
    // Only a regular file: a folder opens too and reports a size of 2^63 - 1.
    std::FILE* f = platform::path_is_file(path.c_str()) ? std::fopen(path.c_str(), "rb") : nullptr;
    if (f) {
        long size = -1;
        if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
        if (size > 0 && std::fseek(f, 0, SEEK_SET) == 0) {
            try {
                image->assign(static_cast<size_t>(size), 0);
                ok = std::fread(image->data(), 1, image->size(), f) == image->size();
            } catch (const std::bad_alloc&) {
                ok = false;
            }
        }
        std::fclose(f);
    }
    if (!ok) {
        image->clear();
        image->shrink_to_fit();
        std::fprintf(stderr,
                     "Cannot read %s\nPut the extracted disc in a 'game' directory next to the executable, or pass "
                     "its path.\n",
                     path.c_str());
        return false;
    }
    std::printf("XBE loaded: %zu bytes\n", image->size());
    return true;
}

int boot_bring_up(const uint8_t* image, size_t size) {
    BootServices& services = boot_services();
    StartupState& state = startup_state();

    if (xbox_MemoryLayoutInit(image, size) != 1) {
        std::fprintf(stderr, "Failed to initialize the Xbox memory layout.\n");
        return 1;
    }
    std::printf("Xbox memory mapped. Offset: 0x%llX\n",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(xbox_GuestBase())));

    // Graphics: the GPU model, or without one the mirror that lets the game's
    // waits for the GPU complete.
    if (state.has_window) {
        GpuStartConfig config;
        config.null_renderer = state.null_renderer ? 1 : 0;
        if (services.nv2a_start_gpu(config) != 0) {
            std::fprintf(stderr, "Cannot start the GPU.\n");
            return 1;
        }
        state.gpu_started = true;
    } else {
        nv2a_add_fence_mirror(kD3dDeviceWord, kD3dDevicePutOffset, kD3dDeviceGetOffset);
    }

    // The emulated audio processor, only when DirectSound does not run on the host mixer.
    if (platform::env_exists("RECOMP_AC97_READY") && !services.dsound_engine_is_host()) {
        void* apu = services.apu_init(xbox_RamView());
        std::printf("[BOOT] emulated APU %s\n", apu ? "up" : "FAILED to initialise");
    }
    services.dsound_set_positional_mode(settings_get(SettingsOption::PositionalAudio));
    services.dsound_set_speaker_output(settings_get(SettingsOption::AudioOutput));
    services.dsound_mixer_set_guest_listener(kListenerPosition, kListenerOrientation);

    // The second kernel layer reads the import words before the bridge rewrites them.
    xbox_KernelLayerInit();

    char save[kStartupPathCapacity];
    save_folder_path(save, sizeof save);
    std::printf("Save directory: %s\n", save);
    services.patch_tidy_save_slots(save);
    xbox_InitPaths(state.game_dir, save);
    kernel_set_launch_page_folder(save);

    kernel_thunk_bridge_init();
    services.usb_start();

    guest::GuestContext& c = guest::ctx();
    c.esp = kBootStackPointer;
    if (guest::BuildFlatDispatch() == 0)
        std::fprintf(stderr, "[BOOT] flat dispatch unavailable; indirect calls will use the binary search\n");
    arm_exit_watchdog();
    arm_write_watch();

    std::printf("Entry point: 0x%08X, ESP: 0x%08X\nStarting game...\n", kGameEntryPoint, c.esp);
    services.ui_inject_runtime_texts();
    return 0;
}

void boot_enter_game() {
    guest::GuestContext& c = guest::ctx();
    // The boot has no caller in the guest: the entry routine returns to 0.
    guest::call_dispatch(c, kGameEntryPoint, 0);
}

uint32_t guest_main_thread(void*) {
    guest::vcpu_register_thread(0);
    // Lives for the whole run: the memory layout maps its header and sections.
    static std::vector<uint8_t> image;
    if (!boot_read_xbe(startup_state().game_dir, &image)) end_process(1);
    const int failure = boot_bring_up(image.data(), image.size());
    if (failure != 0) end_process(failure);
    boot_enter_game();
    std::printf("Game returned.\n");
    end_process(0);
}
