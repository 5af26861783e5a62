// The audio-processor switches that the host mixer and the shell reach
// (positional mode, pause flag) now belong to the audio processor model.
#pragma once

#include "audio/apu_state.h"
