// The audio processor model: its state record, register file and the register
// operations that the trapped-access decoder calls, the translation of the
// processor's physical addresses into guest memory, and its start and stop.
//
// The model exists only for the "apu" DirectSound engine with
// RECOMP_AC97_READY: the boot thread calls apu_boot_start, which keeps the
// record in the process-wide pointer (apu_current) that the register trap
// tests before it serves a fault. The register file holds one 32-bit cell per
// byte offset of the register part of the aperture (0x1001 is a cell of its
// own); byte and word accesses replace or return the whole cell.
//
// The voice processor, the APU thread's work and the outputs are reached
// through ApuSeams; until they are filled the APU thread only parks, so the
// start-up handshake and every register and method work without them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/sync.h"

namespace audio {

inline constexpr uint32_t kApuGuestBase = 0xFE800000;
inline constexpr uint32_t kApuApertureSize = 0x80000;  // 512 KB
inline constexpr uint32_t kApuRegisterCells = 0x20000;
inline constexpr uint32_t kApuMethodBase = 0x20000;
inline constexpr uint32_t kApuMethodEnd = 0x30000;
inline constexpr uint32_t kApuVoices = 256;
inline constexpr uint32_t kApuHrirEntries = 128;
inline constexpr uint32_t kApuHrirTaps = 31;
inline constexpr uint32_t kApuHrirFloats = 2 * kApuHrirTaps + 1;  // left, right, delay
inline constexpr uint32_t kApuDelayLine = 73;
inline constexpr uint32_t kApuListEnd = 0xFFFF;

// Register offsets the model gives meaning to.
inline constexpr uint32_t kApuIntrStatus = 0x1000;
inline constexpr uint32_t kApuIntrEnable = 0x1004;
inline constexpr uint32_t kApuFectl = 0x1100;
inline constexpr uint32_t kApuCurrentVoice = 0x1110;
inline constexpr uint32_t kApuAntecedent = 0x1118;
inline constexpr uint32_t kApuNotifierBase = 0x115C;
inline constexpr uint32_t kApuLastMethod = 0x1300;
inline constexpr uint32_t kApuLastParam = 0x1304;
inline constexpr uint32_t kApuFeMemAddress = 0x1324;
inline constexpr uint32_t kApuFeMemData = 0x1334;
inline constexpr uint32_t kApuFeNotify = 0x1504;
inline constexpr uint32_t kApuSectl = 0x2000;
inline constexpr uint32_t kApuTime = 0x200C;
inline constexpr uint32_t kApuVoiceBase = 0x202C;
inline constexpr uint32_t kApuSgeBase = 0x2030;
inline constexpr uint32_t kApuSegmentBase = 0x2034;
// Voice list n (1..3): top, current, next.
constexpr uint32_t apu_list_top(uint32_t n) { return 0x2054 + (n - 1) * 12; }
constexpr uint32_t apu_list_current(uint32_t n) { return apu_list_top(n) + 4; }
constexpr uint32_t apu_list_next(uint32_t n) { return apu_list_top(n) + 8; }

// One channel's filter state of a voice.
struct ApuFilterState {
    float cutoff, damping, input_gain, last_high_pass, band, low;
};

// A voice's filter and positional state.
struct ApuVoicePositional {
    ApuFilterState filter[2];
    uint32_t write_index;  // 0..72
    float left_delay[kApuDelayLine];
    float left_taps[kApuHrirTaps];
    float left_target[kApuHrirTaps];
    float right_delay[kApuDelayLine];
    float right_taps[kApuHrirTaps];
    float right_target[kApuHrirTaps];
    float delay;
    float target_delay;
};

// A voice's stream segment lists (methods 0x320, 0x35C).
struct ApuStreamLists {
    uint32_t base[2];   // list A, list B
    uint8_t count[2];
    uint8_t current;    // 0 or 1
    uint32_t segment;   // index within the current list
};

// The fetch side of a voice: the decoded block, history and resampling
// position. Voice on clears it.
struct ApuVoiceStreamState {
    float block[64][2];
    uint32_t block_frames;
    uint32_t block_next;
    float history[16][2];
    double fraction;
    uint32_t pending;
    uint8_t primed;
};

// An idle DSP (the global and encode processors): a ready byte and memory.
struct ApuDspRecord {
    uint8_t ready;
    uint8_t* memory;
    uint8_t bytes[256 * 1024];
};

struct MCPXAPUState {
    uint8_t stop;
    uint8_t irq_recompute;  // set by notifications; the APU thread recomputes
    platform::Handle thread;
    platform::CriticalSection lock;
    platform::ConditionVariable work;
    platform::ConditionVariable idle;
    uint8_t halted;  // 1 until the title starts the processor
    uint8_t parked;
    uint8_t* ram;    // the RAM view (guest address 0)
    ApuVoicePositional positional[kApuVoices];
    uint32_t current_stream_list;
    ApuStreamLists streams[kApuVoices];
    uint8_t headroom_3d;
    uint8_t bins_3d[4];
    uint8_t bin_headroom[32];
    uint32_t voice_lock[kApuVoices / 32];
    uint32_t hrir_entry;
    float hrir[kApuHrirEntries][kApuHrirFloats];
    uint32_t sge_index_a;
    uint32_t sge_index_b;
    ApuDspRecord gp_dsp;
    ApuDspRecord ep_dsp;
    uint32_t regs[kApuRegisterCells];
    uint32_t frame_counter;
    uint32_t busy_us;
    uint32_t frames_this_second;
    uint64_t second_mark_us;
    int64_t next_deadline_us;
    int16_t output_block[256][2];
    ApuVoiceStreamState stream_state[kApuVoices];
    // Positional processing (apu_set_positional_mode): on, and the level-only
    // variant.
    uint8_t positional_on;
    uint8_t positional_level_only;
};

// What Host audio III plugs in: the DSP records, the PCM voice table, the
// output and the APU thread's routine. Null entries are skipped; a null
// thread routine runs the stand-in that only parks.
struct ApuSeams {
    void (*dsp_init)(MCPXAPUState* state);
    void (*pcm_table_init)();  // once per process
    void (*output_start)(MCPXAPUState* state);
    uint32_t (*thread_main)(void* state);
    void (*sdl_pause)(bool paused);  // pauses and empties the queued output
    void (*waveout_stop)();
    // Voice off (method 0x128): the sample fetch's, with its notifier and
    // interrupt; without it the voice only loses its active bit.
    void (*voice_off)(MCPXAPUState* state, uint32_t voice);
    // Starts the APU thread (tests make it fail); vcpu_CreateThread by default.
    platform::Handle (*create_thread)(uint32_t (*routine)(void*), void* argument);
};
ApuSeams& apu_seams();
void apu_reset_seams();

// The model of this process, or null.
MCPXAPUState* apu_current();

// Creates the record and starts the (parking) APU thread; null on failure
// (nothing left behind). Publishes the record as apu_current.
MCPXAPUState* apu_init(uint8_t* ram);
// Stops the thread, frees the record and clears apu_current.
void apu_shutdown(MCPXAPUState* state);
// The boot thread's entry: apu_init, and when it fails while the register
// aperture is trapped, the trap is lifted (the registers become plain memory,
// one log line) so that the game's accesses do not each end in a crash.
void* apu_boot_start(uint8_t* ram);

// Register operations on offsets relative to 0xFE800000.
uint32_t apu_reg_read(MCPXAPUState* state, uint32_t offset);
void apu_reg_write(MCPXAPUState* state, uint32_t offset, uint32_t value);
void apu_reg_store(MCPXAPUState* state, uint32_t offset, uint32_t value);

// The interrupt recompute: status bit 4 from FECTL, bit 0 and the pending flag
// from enable and status, interrupt line 5 under the virtual CPU.
void apu_update_interrupt(MCPXAPUState* state);
// The process-wide interrupt-pending flag.
uint32_t apu_interrupt_pending();

// The model's lock, taken through the virtual-CPU-releasing wrapper.
void apu_lock(MCPXAPUState* state);
void apu_unlock(MCPXAPUState* state);
void apu_wake(MCPXAPUState* state);

// A physical address of the processor as a guest address: inside the loaded
// image, itself (low 28 bits); else, when its page is committed, the
// contiguous window 0x80000000 + the low 28 bits; else the low 26 bits.
uint32_t apu_phys_to_guest(uint32_t physical);
// The host address of n bytes at a physical address, or null when they do not
// lie in mapped guest memory (the shared range check).
uint8_t* apu_phys_to_host(MCPXAPUState* state, uint32_t physical, uint32_t n = 4);
// Guest words at a physical address; reads of unmapped memory give 0 (and
// false), writes there are dropped.
bool apu_phys_read32(MCPXAPUState* state, uint32_t physical, uint32_t* value);
bool apu_phys_write32(MCPXAPUState* state, uint32_t physical, uint32_t value);

// Positional processing for the model (0..3; on when non-zero, 2 = the
// level-only variant). Returns whether the mode is 2.
bool apu_set_positional_mode(int32_t mode);
int32_t apu_positional_mode();

// The one pause flag: set while the shell's settings menu is open. It pauses
// the audio processor's output and silences the host mixer alike.
void apu_set_paused(bool paused);
bool apu_paused();

}  // namespace audio
