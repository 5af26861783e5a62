#include "audio/seams.h"

#include "audio/apu_thread.h"
#include "audio/apu_trap.h"
#include "guest/memory_layout.h"

void audio_install_seams() {
    // The audio processor's register trap: with RECOMP_AC97_READY the memory
    // layout closes the APU registers and sends their faults here, where the
    // model (once the boot thread started it) serves them.
    memory_layout_hooks().apu_access = audio::apu_trap_access;
    // The model's voice processor, outputs and thread.
    audio::apu_install_engine();
}
