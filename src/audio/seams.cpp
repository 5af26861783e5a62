#include "audio/seams.h"

void audio_install_seams() {
    // The audio processor's register trap (MemoryLayoutHooks::apu_access) is
    // installed here once the audio processor model exists. Until then the
    // seam stays empty, and RECOMP_AC97_READY leaves the APU registers plain
    // memory instead of closing them with nothing to answer their faults.
}
