// Until the audio processor model exists nothing serves its registers: every
// trapped access is left to the caller.
#include "audio/apu_trap.h"

bool apu_trap_access(void* context, void* host_address, uint32_t guest_address, bool write) {
    (void)context;
    (void)host_address;
    (void)guest_address;
    (void)write;
    return false;
}
