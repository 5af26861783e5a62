// The audio subsystem's part of start-up: it fills the guest core's seams that
// lead to the audio side. Called once by main before the memory layout is
// built.
#pragma once

void audio_install_seams();
