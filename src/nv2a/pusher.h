// The PFIFO pusher: the thread that reads the game's push buffer from DMA get
// up to DMA put, decodes command words (jumps, calls, returns, method
// headers), resolves object handles through RAMHT and hands each method with
// its parameters to the PGRAPH dispatch. It stalls on flips, software methods
// and context switches, honours the recording gate of the host Direct3D
// renderer and, while that renderer presents, consumes drawing methods
// without dispatching them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

struct NV2ADevice;

namespace platform {
struct Thread;
}

// PFIFO register cells the pusher reads and writes (byte offsets within the
// PFIFO block; one 32-bit cell per byte offset).
namespace pfifo {
inline constexpr uint32_t kBlockSize = 0x2000;
inline constexpr uint32_t kRamhtConfig = 0x0210;   // bits 4..8 base / 4 KB, bits 16..17 size code
inline constexpr uint32_t kChannelMode = 0x0504;   // one bit per DMA channel
inline constexpr uint32_t kPushAccess = 0x1200;    // bit 0: pusher enabled
inline constexpr uint32_t kChannelId = 0x1204;     // bits 0..4: active channel
inline constexpr uint32_t kCacheStatus = 0x1214;   // bit 4: empty
inline constexpr uint32_t kDmaPush = 0x1220;       // bit 0 access, bit 12 suspended
inline constexpr uint32_t kDmaState = 0x1228;      // see below
inline constexpr uint32_t kDmaInstance = 0x122C;   // bits 0..15: DMA object address / 16
inline constexpr uint32_t kDmaPut = 0x1240;
inline constexpr uint32_t kDmaGet = 0x1244;
inline constexpr uint32_t kReference = 0x1248;
inline constexpr uint32_t kSubroutine = 0x124C;    // return address | 1 while active
inline constexpr uint32_t kPullAccess = 0x1250;    // bit 0: methods may be dispatched
inline constexpr uint32_t kPullEngine = 0x1254;    // bits 0..1
inline constexpr uint32_t kEngines = 0x1280;       // 2 bits per subchannel
inline constexpr uint32_t kDataCount = 0x12A0;
inline constexpr uint32_t kJumpShadow = 0x12A4;
inline constexpr uint32_t kCommandShadow = 0x12A8;
inline constexpr uint32_t kDataShadow = 0x12AC;

inline constexpr uint32_t kCacheEmpty = 0x10;
inline constexpr uint32_t kDmaPushAccess = 0x1;
inline constexpr uint32_t kDmaPushSuspended = 0x1000;

// DMA state word: bit 0 non-increasing; bits 2..12 method address; bits
// 13..15 subchannel; bits 18..28 remaining parameter count; bits 29..31 error.
inline constexpr uint32_t kStateNonIncreasing = 0x1;
inline constexpr uint32_t kStateMethodMask = 0x1FFC;
inline constexpr uint32_t kStateSubchannelShift = 13;
inline constexpr uint32_t kStateCountShift = 18;
inline constexpr uint32_t kStateCountMask = 0x7FF;
inline constexpr uint32_t kStateErrorShift = 29;
inline constexpr uint32_t kStateErrorFirst = 0x20000000;  // any state at or above holds an error

// Push-buffer error codes (DMA state bits 29..31).
enum PushError : uint32_t {
    kErrorNone = 0,
    kErrorCallInSubroutine = 1,
    kErrorReturnWithoutCall = 3,
    kErrorReservedCommand = 4,
    kErrorProtection = 6,
};
}  // namespace pfifo

// The pusher's state inside the device record: the PFIFO register cells, the
// PFIFO lock (taken before the PGRAPH lock whenever both are needed), the
// pusher's wake-up and idle conditions and its kick and halt flags.
struct PfifoPusher {
    uint32_t regs[pfifo::kBlockSize] = {};
    std::mutex lock;                  // guards the cells and the pusher's state
    std::condition_variable wake;     // the pusher sleeps on it with `lock`
    std::condition_variable idle;     // broadcast when a pass ends without new work
    uint8_t kick = 0;                 // set with every wake-up, cleared at the top of a pass
    uint8_t halt = 0;                 // while 1 the pusher reads no commands
    platform::Thread* thread = nullptr;  // "nv2a.pfifo_thread"
};

// Recording gate of the host Direct3D renderer: bit 32 set means the pusher
// takes bits 0..31 as its put pointer instead of DMA put.
extern std::atomic<uint64_t> nv2a_pfifo_gate;
inline constexpr uint64_t kPfifoGateActive = uint64_t{1} << 32;

// Monotonic microseconds at which the renderer wants the pusher awake (0 = none).
extern std::atomic<int64_t> present_deadline;

// Called before every USER register read with the device, the aperture
// offset and the size; installed by the host Direct3D renderer's recording
// back end (null: nothing is called).
using Nv2aGuestWaitHook = void (*)(NV2ADevice* dev, uint32_t offset, uint32_t size);
extern std::atomic<Nv2aGuestWaitHook> nv2a_guest_wait_hook;

// The pusher thread's body: selects and starts the renderer, then runs a pass
// whenever it is kicked (or the renderer's present deadline comes), until the
// device's exit_requested is set.
void nv2a_pfifo_thread(NV2ADevice* dev);
// Starts the body on the named thread "nv2a.pfifo_thread" (kept in
// dev->pfifo.thread).
void nv2a_pfifo_start(NV2ADevice* dev);
// Asks the thread to end, wakes it and waits for it (tests; the run's pusher
// lasts until the process ends).
void nv2a_pfifo_stop(NV2ADevice* dev);

// One pass of the command loop over the push buffer, when the pusher is
// enabled and not suspended: decode from DMA get towards put, dispatch, and
// suspend the pusher when an error was recorded. The caller holds the PFIFO
// lock (the pass swaps it for the PGRAPH lock while it dispatches and gives it
// back before it returns).
void nv2a_pfifo_run_pass(NV2ADevice* dev);

// Sets or clears the recording gate at a position and wakes the pusher.
// Nothing without a device.
void nv2a_pfifo_set_gate(bool flag, uint32_t position);

// DMA put, or 0 without a device.
uint32_t nv2a_pfifo_get_put();

// True while the pusher must not dispatch: a flip not yet done, a software
// method or a context switch pending, or PGRAPH FIFO access off. Called with
// the PGRAPH lock held or not (`pgraph_held`); takes it for the flip test
// when not held.
bool nv2a_pfifo_stalled(NV2ADevice* dev, bool pgraph_held = true);

// Raises the context-switch interrupt unless `channel` is the channel PGRAPH
// already works for. Called with the PGRAPH lock held.
void nv2a_context_switch_check(NV2ADevice* dev, uint32_t channel);

// RAMHT hash lookup: the context word of an object handle in the active channel.
uint32_t nv2a_ramht_lookup(NV2ADevice* dev, uint32_t handle);

// A DMA object in PRAMIN as the pusher maps it: the host pointer of its start
// and its limit (a get at or past it is a protection error), clipped so that
// every word below it lies inside the device's RAM. An instance address
// outside PRAMIN maps nothing (host null, limit 0).
struct Nv2aDmaMapping {
    uint8_t* host = nullptr;
    uint32_t limit = 0;
};
Nv2aDmaMapping nv2a_dma_map(NV2ADevice* dev, uint32_t instance_address);

// A DMA object's fields for the renderers.
struct Nv2aDmaObject {
    uint32_t dma_class = 0;
    uint32_t target = 0;
    uint32_t address = 0;
    uint32_t limit = 0;
};
Nv2aDmaObject nv2a_dma_load(NV2ADevice* dev, uint32_t instance_address);

// The method dispatch the pusher calls with the PGRAPH lock held: returns the
// number of parameters consumed (> 0), 0 to retry the same word at once, or a
// negative number to end the pass and retry on the next one. The default is
// pgraph_method (object binding, the small classes and the Kelvin method
// table); tests install their own.
using Nv2aMethodDispatch = int32_t (*)(NV2ADevice* dev, uint32_t subchannel, uint32_t method, uint32_t parameter,
                                       const uint32_t* words, uint32_t count, uint32_t available, bool increasing);
void nv2a_set_method_dispatch(Nv2aMethodDispatch dispatch);  // null restores pgraph_method

// Whether the host Direct3D renderer presents (the pusher then skips drawing
// methods). Set by that renderer once it borrows the shared device.
void pgraph_vk_set_external_presenter(bool on);
bool pgraph_vk_external_presenter();
