// The PFIFO pusher: command decoding, errors, runs split by put, the recording
// gate, the drawing skip path, object binding through RAMHT, and the stalls
// (flip, software method, context switch) released from another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "nv2a/device.h"
#include "nv2a/pusher.h"
#include "nv2a/renderer.h"
#include "support/push_buffer_builder.h"

namespace {

using testing_support::DmaObject;
using testing_support::PushBufferBuilder;
using namespace pfifo;

constexpr uint32_t kRamBytes = 4u << 20;
constexpr uint32_t kPushBufferAddress = 0x100000;  // guest physical
constexpr uint32_t kPushBufferInstance = 0x2000;          // PRAMIN address of the push buffer's DMA object
constexpr uint32_t kRamhtConfig = 0x00000010;      // base 0x1000 (4 KB units: 1), size code 0

struct Call {
    uint32_t subchannel, method, parameter, count, available;
    bool increasing;
    uint32_t word;  // the word the parameter pointer names
};

// The recording dispatcher: every call is kept; the result comes from a
// script when one is set, else 1.
struct Recorder {
    std::mutex mutex;
    std::vector<Call> calls;
    std::function<int32_t(const Call&)> result;
};
Recorder* g_recorder = nullptr;

int32_t record(NV2ADevice*, uint32_t subchannel, uint32_t method, uint32_t parameter, const uint32_t* words,
               uint32_t count, uint32_t available, bool increasing) {
    Call c{subchannel, method, parameter, count, available, increasing, words[0]};
    std::lock_guard<std::mutex> lock(g_recorder->mutex);
    g_recorder->calls.push_back(c);
    return g_recorder->result ? g_recorder->result(c) : 1;
}

class PusherTest : public ::testing::Test {
protected:
    void SetUp() override {
        ram_.assign(kRamBytes, 0);
        pramin_.assign(nv2a::kPraminSize, 0);
        dev_ = std::make_unique<NV2ADevice>();
        Nv2aDeviceSetup setup;
        setup.ram = ram_.data();
        setup.ram_size = ram_.size();
        setup.ramin = pramin_.data();
        nv2a_device_reset(dev_.get(), setup);
        uint32_t* r = regs();
        r[kPushAccess] = 1;
        r[kDmaPush] = kDmaPushAccess;
        r[kPullAccess] = 1;
        r[pfifo::kDmaInstance] = kPushBufferInstance / 16;
        r[pfifo::kRamhtConfig] = kRamhtConfig;
        r[kChannelMode] = 1;
        pgraph(0x720) = 1;
        dma_object(kPushBufferAddress, 0xFFFF);
        recorder_.calls.clear();
        recorder_.result = nullptr;
        g_recorder = &recorder_;
        nv2a_set_method_dispatch(record);
        pgraph_vk_set_external_presenter(false);
        nv2a_pfifo_gate.store(0);
    }
    void TearDown() override {
        nv2a_pfifo_stop(dev_.get());
        nv2a_set_method_dispatch(nullptr);
        pgraph_vk_set_external_presenter(false);
        nv2a_pfifo_gate.store(0);
        g_recorder = nullptr;
    }

    uint32_t* regs() { return dev_->pfifo.regs; }
    uint32_t& pgraph(uint32_t reg) { return dev_->kelvin.pgraph_regs[reg]; }
    void dma_object(uint32_t address, uint32_t limit) {
        testing_support::write_dma_object(pramin_.data(), kPushBufferInstance, DmaObject{0x3D, 0, address, limit});
    }
    void load(const PushBufferBuilder& pb) { pb.write_to(ram_.data() + kPushBufferAddress); }
    void pass(uint32_t put) {
        std::lock_guard<std::mutex> lock(dev_->pfifo.lock);
        regs()[kDmaPut] = put;
        nv2a_pfifo_run_pass(dev_.get());
    }
    uint32_t get() { return regs()[kDmaGet]; }
    uint32_t error() { return regs()[kDmaState] >> 29; }
    uint32_t count_left() { return (regs()[kDmaState] >> 18) & 0x7FF; }
    bool suspended() { return (regs()[kDmaPush] & kDmaPushSuspended) != 0; }
    std::vector<Call> calls() {
        std::lock_guard<std::mutex> lock(recorder_.mutex);
        return recorder_.calls;
    }
    std::vector<uint32_t> methods() {
        std::vector<uint32_t> m;
        for (const Call& c : calls()) m.push_back(c.method);
        return m;
    }
    std::vector<uint32_t> parameters() {
        std::vector<uint32_t> p;
        for (const Call& c : calls()) p.push_back(c.parameter);
        return p;
    }

    std::vector<uint8_t> ram_, pramin_;
    std::unique_ptr<NV2ADevice> dev_;
    Recorder recorder_;
};

TEST_F(PusherTest, IncreasingAndNonIncreasingMethodsReachDispatchWithTheirParameters) {
    PushBufferBuilder pb;
    pb.method(2, 0x1800, {11, 12, 13}).method_ni(0, 0x1818, {21, 22});
    load(pb);
    pass(pb.end());
    EXPECT_EQ(get(), pb.end());
    EXPECT_EQ(error(), 0u);
    EXPECT_EQ(methods(), (std::vector<uint32_t>{0x1800, 0x1804, 0x1808, 0x1818, 0x1818}));
    EXPECT_EQ(parameters(), (std::vector<uint32_t>{11, 12, 13, 21, 22}));
    const std::vector<Call> c = calls();
    EXPECT_EQ(c[0].subchannel, 2u);
    EXPECT_TRUE(c[0].increasing);
    EXPECT_FALSE(c[3].increasing);
    // count: parameters left of the method; available: words written before put.
    EXPECT_EQ(c[0].count, 3u);
    EXPECT_EQ(c[0].available, 6u);
    EXPECT_EQ(c[3].count, 2u);
    EXPECT_EQ(c[3].available, 2u);
    EXPECT_EQ(regs()[kDataCount], 2u);
    EXPECT_EQ(regs()[kDataShadow], 22u);
    EXPECT_EQ(regs()[kCommandShadow], PushBufferBuilder::header(0, 0x1818, 2, true));
    EXPECT_EQ(regs()[kCacheStatus] & kCacheEmpty, kCacheEmpty);
}

TEST_F(PusherTest, DispatchRunsUnderThePgraphLockAndThePassEndsHoldingThePfifoLock) {
    PushBufferBuilder pb;
    for (uint32_t i = 0; i < 200; ++i) pb.method(0, 0x300 + 4 * (i % 8), {i});
    load(pb);
    int pfifo_free = 0;
    recorder_.result = [&](const Call&) {
        // Other threads may take the PFIFO lock (register writes, the
        // vertical blank) while methods run.
        if (dev_->pfifo.lock.try_lock()) {
            dev_->pfifo.lock.unlock();
            ++pfifo_free;
        }
        return 1;
    };
    std::unique_lock<std::mutex> lock(dev_->pfifo.lock);
    regs()[kDmaPut] = pb.end();
    nv2a_pfifo_run_pass(dev_.get());
    EXPECT_EQ(pfifo_free, 200);
    EXPECT_EQ(get(), pb.end());
    // Back with the caller: the PFIFO lock is held, the PGRAPH lock free.
    bool pfifo_taken = true, pgraph_taken = false;
    std::thread([&] {
        pfifo_taken = dev_->pfifo.lock.try_lock();
        if (pfifo_taken) dev_->pfifo.lock.unlock();
        pgraph_taken = dev_->kelvin.pgraph_lock.try_lock();
        if (pgraph_taken) dev_->kelvin.pgraph_lock.unlock();
    }).join();
    EXPECT_FALSE(pfifo_taken);
    EXPECT_TRUE(pgraph_taken);
}

// Each command word kind: where get ends, the error code, and whether the
// pusher was suspended.
struct CommandCase {
    const char* name;
    std::function<void(PushBufferBuilder&)> build;
    uint32_t put;
    uint32_t subroutine;  // cell 0x124C before the pass
    uint32_t want_get;
    uint32_t want_error;
    std::vector<uint32_t> want_methods;
    uint32_t want_jump_shadow;
};

TEST_F(PusherTest, CommandWordsMoveGetAndRecordErrors) {
    const uint32_t target = 0x200;
    const std::vector<CommandCase> cases = {
        {"jump to put ends the pass cleanly", [](PushBufferBuilder& b) { b.jump(0x200); }, 0x200, 0, 0x200, 0, {},
         4},
        {"jump then a method",
         [](PushBufferBuilder& b) { b.method(0, 0x100, {1}).jump(0x200).at(0x200).method(0, 0x104, {2}); }, 0x208, 0,
         0x208, 0, {0x100, 0x104}, 12},
        {"old-style jump", [](PushBufferBuilder& b) { b.old_jump(0x200).at(0x200).method(0, 0x300, {7}); }, 0x208, 0,
         0x208, 0, {0x300}, 4},
        {"call and return",
         [](PushBufferBuilder& b) {
             b.call(0x200).method(0, 0x104, {2}).at(0x200).method(0, 0x100, {1}).ret();
         },
         0xC, 0, 0xC, 0, {0x100, 0x104}, 0},
        {"call inside a subroutine", [](PushBufferBuilder& b) { b.method(0, 0x100, {1}).call(0x200); }, 0x200,
         0x41, 8, 1, {0x100}, 0},
        {"return without a call", [](PushBufferBuilder& b) { b.ret().method(0, 0x100, {1}); }, 0xC, 0, 4, 3, {}, 0},
        {"reserved command", [](PushBufferBuilder& b) { b.word(0x80000000).method(0, 0x100, {1}); }, 0xC, 0, 4, 4,
         {}, 0},
        {"reserved: header with bit 16", [](PushBufferBuilder& b) { b.word(0x00050100).data(1); }, 8, 0, 4, 4, {},
         0},
    };
    (void)target;
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        PushBufferBuilder pb;
        c.build(pb);
        load(pb);
        regs()[kSubroutine] = c.subroutine;
        pass(c.put);
        EXPECT_EQ(get(), c.want_get);
        EXPECT_EQ(error(), c.want_error);
        EXPECT_EQ(suspended(), c.want_error != 0);
        EXPECT_EQ(methods(), c.want_methods);
        EXPECT_EQ(regs()[kJumpShadow], c.want_jump_shadow);
        TearDown();
    }
}

TEST_F(PusherTest, CallAndReturnKeepTheSubroutineWord) {
    PushBufferBuilder pb;
    pb.call(0x400).at(0x400).method(0, 0x100, {1});
    load(pb);
    pass(0x408);  // stop inside the subroutine
    EXPECT_EQ(regs()[kSubroutine], 4u | 1u);
    PushBufferBuilder back(0x408);
    back.ret();
    load(back);
    pass(4);  // the return comes back to the word after the call, which is put
    EXPECT_EQ(get(), 4u);
    EXPECT_EQ(regs()[kSubroutine], 4u);  // bit 0 cleared, the address kept
    EXPECT_EQ(error(), 0u);
}

TEST_F(PusherTest, ASuspendedPusherReadsNothingUntilTheErrorIsCleared) {
    PushBufferBuilder pb;
    pb.word(0xFFFFFFFF).method(0, 0x100, {1});
    load(pb);
    pass(pb.end());
    ASSERT_TRUE(suspended());
    EXPECT_EQ(get(), 4u);
    pass(pb.end());
    EXPECT_TRUE(calls().empty());
    // The game clears the error and the suspended bit through the registers.
    regs()[kDmaState] = 0;
    regs()[kDmaPush] = kDmaPushAccess;
    // A halted pusher reads nothing either.
    dev_->pfifo.halt = 1;
    pass(pb.end());
    EXPECT_TRUE(calls().empty());
    dev_->pfifo.halt = 0;
    pass(pb.end());
    EXPECT_EQ(methods(), (std::vector<uint32_t>{0x100}));
}

TEST_F(PusherTest, GetAtTheObjectsLimitIsAProtectionError) {
    dma_object(kPushBufferAddress, 0x10);
    PushBufferBuilder pb;
    pb.method_ni(0, 0x100, {1, 2, 3, 4, 5, 6});
    load(pb);
    pass(pb.end());
    EXPECT_EQ(error(), 6u);
    EXPECT_EQ(get(), 0x10u);  // unchanged at the faulting offset
    EXPECT_EQ(calls().size(), 3u);
    EXPECT_TRUE(suspended());
}

TEST_F(PusherTest, ADmaObjectReachingPastRamIsClippedToIt) {
    // The object starts 8 bytes before the end of RAM and claims 4 GB: the
    // words beyond RAM are a protection error, never read.
    const uint32_t address = kRamBytes - 8;
    dma_object(address, 0xFFFFFFFF);
    const Nv2aDmaMapping map = nv2a_dma_map(dev_.get(), kPushBufferInstance);
    EXPECT_EQ(map.host, ram_.data() + address);
    EXPECT_LE(uint64_t(address) + map.limit + 3, uint64_t(kRamBytes));
    PushBufferBuilder pb;
    pb.header_only(0, 0x100, 4, true).data(0x55);
    pb.write_to(ram_.data() + address);
    pass(0x40);
    EXPECT_EQ(error(), 6u);
    EXPECT_EQ(get(), 8u);
    EXPECT_EQ(parameters(), (std::vector<uint32_t>{0x55}));
    // The dispatch was never told of words past the end of RAM.
    EXPECT_EQ(calls()[0].available, 1u);

    // An object wholly outside RAM maps nothing readable; one outside PRAMIN
    // maps nothing at all.
    dma_object(kRamBytes + 0x1000, 0x100);
    EXPECT_EQ(nv2a_dma_map(dev_.get(), kPushBufferInstance).limit, 0u);
    EXPECT_EQ(nv2a_dma_map(dev_.get(), nv2a::kPraminSize - 8).host, nullptr);
}

TEST_F(PusherTest, DmaLoadGivesTheObjectsFields) {
    testing_support::write_dma_object(pramin_.data(), 0x3000, DmaObject{0x3D, 2, 0x03456789, 0x1FFF});
    const Nv2aDmaObject obj = nv2a_dma_load(dev_.get(), 0x3000);
    EXPECT_EQ(obj.dma_class, 0x3Du);
    EXPECT_EQ(obj.target, 2u);
    EXPECT_EQ(obj.address, 0x03456789u);
    EXPECT_EQ(obj.limit, 0x1FFFu);
}

TEST_F(PusherTest, ARunSplitByPutResumesWithTheCountLeft) {
    PushBufferBuilder pb;
    std::vector<uint32_t> params;
    for (uint32_t i = 0; i < 10; ++i) params.push_back(100 + i);
    pb.method(0, 0x1000, params);
    load(pb);
    // The dispatch takes everything it is offered at once.
    recorder_.result = [](const Call& c) { return int32_t(std::min(c.count, c.available)); };
    pass(4 + 4 * 4);  // header + 4 parameters
    EXPECT_EQ(get(), 20u);
    EXPECT_EQ(count_left(), 6u);
    EXPECT_EQ(regs()[kDmaState] & kStateMethodMask, 0x1010u);
    pass(pb.end());
    EXPECT_EQ(get(), pb.end());
    EXPECT_EQ(count_left(), 0u);
    const std::vector<Call> c = calls();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].method, 0x1000u);
    EXPECT_EQ(c[0].available, 4u);
    EXPECT_EQ(c[1].method, 0x1010u);
    EXPECT_EQ(c[1].parameter, 104u);
    EXPECT_EQ(c[1].count, 6u);
    EXPECT_EQ(regs()[kDataCount], 10u);
}

TEST_F(PusherTest, TheMethodFieldWrapsAt2048Words) {
    PushBufferBuilder pb;
    pb.method(0, 0x1FFC, {1, 2});
    load(pb);
    pass(8);
    EXPECT_EQ(methods(), (std::vector<uint32_t>{0x1FFC}));
    EXPECT_EQ(regs()[kDmaState] & kStateMethodMask, 0u);
    EXPECT_EQ(count_left(), 1u);
}

TEST_F(PusherTest, DispatchResultsZeroAndNegative) {
    PushBufferBuilder pb;
    pb.method(0, 0x200, {1, 2});
    load(pb);
    int calls_so_far = 0;
    // First call: 0 (retry at once); second: -1 (end the pass); then 1.
    recorder_.result = [&](const Call&) {
        ++calls_so_far;
        return calls_so_far == 1 ? 0 : calls_so_far == 2 ? -1 : 1;
    };
    pass(pb.end());
    EXPECT_EQ(get(), 4u);  // nothing consumed yet
    EXPECT_EQ(calls().size(), 2u);
    pass(pb.end());
    EXPECT_EQ(get(), pb.end());
    EXPECT_EQ(parameters(), (std::vector<uint32_t>{1, 1, 1, 2}));
}

TEST_F(PusherTest, MethodsBelow0x100HoldThePusherWithoutAnError) {
    PushBufferBuilder pb;
    pb.method(0, 0x80, {5}).method(0, 0x100, {6});
    load(pb);
    pass(pb.end());
    EXPECT_EQ(get(), 4u);
    EXPECT_EQ(error(), 0u);
    EXPECT_FALSE(suspended());
    EXPECT_TRUE(calls().empty());
}

TEST_F(PusherTest, PullAccessAndFifoAccessGateDispatch) {
    PushBufferBuilder pb;
    pb.method(0, 0x100, {1});
    load(pb);
    regs()[kPullAccess] = 0;
    pass(pb.end());
    EXPECT_EQ(get(), 4u);
    regs()[kPullAccess] = 1;
    pgraph(0x720) = 0;
    pass(pb.end());
    EXPECT_EQ(get(), 4u);  // no FIFO access: nothing is read
    EXPECT_TRUE(calls().empty());
    pgraph(0x720) = 1;
    pass(pb.end());
    EXPECT_EQ(get(), pb.end());
    EXPECT_EQ(calls().size(), 1u);
}

TEST_F(PusherTest, TheGateHoldsThePusherAtItsPosition) {
    PushBufferBuilder pb;
    pb.method(0, 0x100, {1}).method(0, 0x104, {2}).method(0, 0x108, {3});
    load(pb);
    nv2a_pfifo_gate.store(kPfifoGateActive | 8);
    pass(pb.end());
    EXPECT_EQ(get(), 8u);
    EXPECT_EQ(methods(), (std::vector<uint32_t>{0x100}));
    nv2a_pfifo_gate.store(kPfifoGateActive | 16);
    pass(pb.end());
    EXPECT_EQ(get(), 16u);
    nv2a_pfifo_gate.store(0);  // gate off: DMA put again
    pass(pb.end());
    EXPECT_EQ(get(), pb.end());
    EXPECT_EQ(methods(), (std::vector<uint32_t>{0x100, 0x104, 0x108}));
}

TEST_F(PusherTest, TheSkipPathConsumesDrawingMethodsWithoutDispatch) {
    pgraph_vk_set_external_presenter(true);
    PushBufferBuilder pb;
    // Non-increasing, 10 parameters in the skip set, only 4 written before put.
    pb.header_only(0, 0x1818, 10, true);
    for (uint32_t i = 0; i < 10; ++i) pb.data(0x500 + i);
    load(pb);
    pass(4 + 4 * 4);
    EXPECT_EQ(get(), 20u);
    EXPECT_EQ(count_left(), 6u);
    EXPECT_EQ(regs()[kDataShadow], 0x503u);
    EXPECT_TRUE(calls().empty());
    pass(pb.end());
    EXPECT_EQ(count_left(), 0u);
    EXPECT_TRUE(calls().empty());

    // Increasing: a run of skip-set methods is consumed in one step, the first
    // method outside the set is dispatched.
    PushBufferBuilder inc(pb.end());
    inc.method(0, 0x288, {1, 2, 3});     // 0x288, 0x28C skipped; 0x290 dispatched
    inc.method(0, 0x17FC, {4});          // begin/end: always dispatched
    inc.method(1, 0x1818, {5});          // another subchannel: dispatched
    load(inc);
    pass(inc.end());
    EXPECT_EQ(methods(), (std::vector<uint32_t>{0x290, 0x17FC, 0x1818}));
    EXPECT_EQ(parameters(), (std::vector<uint32_t>{3, 4, 5}));

    // Without the external presenter everything is dispatched.
    pgraph_vk_set_external_presenter(false);
    PushBufferBuilder off(inc.end());
    off.method(0, 0x1818, {6});
    load(off);
    pass(off.end());
    EXPECT_EQ(methods().back(), 0x1818u);
    EXPECT_EQ(parameters().back(), 6u);
}

TEST_F(PusherTest, TheSkipPathEdgesFollowTheSet) {
    pgraph_vk_set_external_presenter(true);
    // Method address, and whether it is consumed without dispatch.
    const struct {
        uint32_t method;
        bool skipped;
    } cases[] = {
        {0x25C, false}, {0x260, true},  {0x28C, true},  {0x290, false}, {0x3BC, false}, {0x3C0, true},
        {0x3CC, true},  {0x3D0, false}, {0x43C, false}, {0x440, true},  {0x7BC, true},  {0x7C0, false},
        {0x9CC, false}, {0x9D0, true},  {0x13FC, true}, {0x1400, false}, {0x171C, false}, {0x1720, true},
        {0x17BC, true}, {0x17C0, false}, {0x17E0, true}, {0x17E8, true}, {0x17EC, false}, {0x17FC, false},
        {0x1800, true}, {0x1BFC, true}, {0x1C00, false}, {0x1E3C, false}, {0x1E40, true}, {0x1E60, true},
        {0x1E64, false},
    };
    PushBufferBuilder pb;
    for (const auto& c : cases) pb.method(0, c.method, {c.method});
    load(pb);
    pass(pb.end());
    std::vector<uint32_t> want;
    for (const auto& c : cases)
        if (!c.skipped) want.push_back(c.method);
    EXPECT_EQ(methods(), want);
    EXPECT_EQ(get(), pb.end());
}

TEST_F(PusherTest, BindingAnObjectStoresItsEngineAndPassesItsInstance) {
    const uint32_t handle = 0xBEEF0001;
    const uint32_t instance = 0x4560;
    // PGRAPH already works for channel 0: no context switch.
    pgraph(0x144) = 0x10000;
    pgraph(0x148) = 0;
    testing_support::write_ramht_entry(pramin_.data(), kRamhtConfig, 0, handle,
                                       testing_support::ramht_context(instance, 2, 0));
    PushBufferBuilder pb;
    pb.method(3, 0x000, {handle}).method(3, 0x184, {handle});
    load(pb);
    pass(pb.end());
    EXPECT_EQ(get(), pb.end());
    EXPECT_EQ((regs()[kEngines] >> 12) & 3u, 2u);  // subchannel 3: bits 12..13
    EXPECT_EQ(regs()[kPullEngine] & 3u, 2u);
    EXPECT_EQ(methods(), (std::vector<uint32_t>{0x000, 0x184}));
    EXPECT_EQ(parameters(), (std::vector<uint32_t>{instance, instance}));
}

TEST_F(PusherTest, RamhtLookupHashesHandleAndChannel) {
    // Slots worked out by hand from the hash: XOR of the handle's 11-bit
    // (11 + s bits) chunks, then the channel shifted by s + 7.
    const struct {
        uint32_t config, channel, handle, slot;
    } cases[] = {
        {0x00000010, 0, 0x12345678, 0x0BA},
        {0x00000010, 3, 0xBEEF0001, 0x69A},
        {0x00020020, 1, 0x0000CAFE, 0x8F8},
        {0x00010030, 31, 0xFFFFFFFF, 0x1FFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.handle);
        regs()[pfifo::kRamhtConfig] = c.config;
        regs()[kChannelId] = c.channel;
        const uint32_t base = ((c.config >> 4) & 0x1F) * 4096;
        const uint32_t context = 0xA5000000u | c.slot;
        std::memcpy(&pramin_[base + c.slot * 8 + 4], &context, 4);
        EXPECT_EQ(nv2a_ramht_lookup(dev_.get(), c.handle), context);
        EXPECT_EQ(testing_support::ramht_slot(c.config, c.channel, c.handle), c.slot);
    }
}

// --- Stalls released from another thread (the pusher thread runs) ---

class PusherThreadTest : public PusherTest {
protected:
    void SetUp() override {
        PusherTest::SetUp();
        nv2a_configured_renderer = kRendererNull;
        nv2a_device_ptr.store(dev_.get());
        nv2a_pfifo_start(dev_.get());
    }
    void TearDown() override {
        PusherTest::TearDown();
        nv2a_device_ptr.store(nullptr);
    }
    void put(uint32_t p) {
        std::lock_guard<std::mutex> lock(dev_->pfifo.lock);
        regs()[kDmaPut] = p;
        nv2a_pfifo_kick(dev_.get());
    }
    // Waits until the pusher's get reaches a value (or 2 s pass).
    bool get_reaches(uint32_t want) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard<std::mutex> lock(dev_->pfifo.lock);
                if (regs()[kDmaGet] == want) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    // Gives the pusher time to run while it must stay put.
    bool stays_at(uint32_t want) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        std::lock_guard<std::mutex> lock(dev_->pfifo.lock);
        return regs()[kDmaGet] == want;
    }
};

TEST_F(PusherThreadTest, AKickedPusherRunsToPut) {
    PushBufferBuilder pb;
    pb.method(0, 0x100, {1}).method(0, 0x104, {2});
    load(pb);
    put(pb.end());
    EXPECT_TRUE(get_reaches(pb.end()));
    EXPECT_EQ(methods(), (std::vector<uint32_t>{0x100, 0x104}));
}

TEST_F(PusherThreadTest, AFlipStallEndsWhenTheReadBufferAdvances) {
    {
        std::lock_guard<std::mutex> lock(dev_->kelvin.pgraph_lock);
        pgraph(0x710) = 0x20000000;  // modulo 2, write and read buffer 0
        dev_->kelvin.waiting_for_flip = 1;
    }
    PushBufferBuilder pb;
    pb.method(0, 0x100, {1});
    load(pb);
    put(pb.end());
    EXPECT_TRUE(stays_at(4));
    EXPECT_TRUE(calls().empty());
    // The game's interrupt handler flips: PGRAPH 0x71C advances the read buffer.
    std::thread([&] { nv2a_device_write(dev_.get(), 0x400000 + 0x71C, 2, 4); }).join();
    EXPECT_TRUE(get_reaches(pb.end()));
    EXPECT_EQ(dev_->kelvin.waiting_for_flip, 0);
    EXPECT_EQ(methods(), (std::vector<uint32_t>{0x100}));
}

TEST_F(PusherThreadTest, ASoftwareMethodStallEndsWhenItsInterruptIsCleared) {
    {
        std::lock_guard<std::mutex> lock(dev_->kelvin.pgraph_lock);
        dev_->kelvin.waiting_for_nop = 1;
        dev_->kelvin.pgraph_intr = 1u << 20;
    }
    PushBufferBuilder pb;
    pb.method(0, 0x100, {1});
    load(pb);
    put(pb.end());
    EXPECT_TRUE(stays_at(0));
    std::thread([&] { nv2a_device_write(dev_.get(), 0x400100, 1u << 20, 4); }).join();
    EXPECT_TRUE(get_reaches(pb.end()));
    EXPECT_EQ(methods(), (std::vector<uint32_t>{0x100}));
}

TEST_F(PusherThreadTest, AContextSwitchRaisesItsInterruptAndWaitsForTheGame) {
    const uint32_t handle = 0x11;
    // The object belongs to channel 5; PGRAPH works for channel 0.
    testing_support::write_ramht_entry(pramin_.data(), kRamhtConfig, 0, handle,
                                       testing_support::ramht_context(0x1230, 1, 5));
    PushBufferBuilder pb;
    pb.method(1, 0x000, {handle}).method(1, 0x300, {9});
    load(pb);
    put(pb.end());
    EXPECT_TRUE(stays_at(4));
    {
        std::lock_guard<std::mutex> lock(dev_->kelvin.pgraph_lock);
        EXPECT_EQ(dev_->kelvin.waiting_for_context_switch, 1);
        EXPECT_NE(dev_->kelvin.pgraph_intr & (1u << 12), 0u);
        EXPECT_EQ((pgraph(0x704) >> 20) & 0x1F, 5u);
    }
    EXPECT_TRUE(calls().empty());
    // The game switches PGRAPH to the channel and clears the interrupt.
    std::thread([&] {
        {
            std::lock_guard<std::mutex> lock(dev_->kelvin.pgraph_lock);
            pgraph(0x144) = 0x10000;
            pgraph(0x148) = 5u << 24;
        }
        nv2a_device_write(dev_.get(), 0x400100, 1u << 12, 4);
    }).join();
    EXPECT_TRUE(get_reaches(pb.end()));
    EXPECT_EQ(methods(), (std::vector<uint32_t>{0x000, 0x300}));
    EXPECT_EQ(parameters()[0], 0x1230u);
}

TEST_F(PusherThreadTest, TheGateReleasesThePusherFromAnotherThread) {
    PushBufferBuilder pb;
    pb.method(0, 0x100, {1}).method(0, 0x104, {2});
    load(pb);
    nv2a_pfifo_set_gate(true, 8);
    put(pb.end());
    EXPECT_TRUE(get_reaches(8));
    EXPECT_TRUE(stays_at(8));
    EXPECT_EQ(nv2a_pfifo_get_put(), pb.end());
    std::thread([&] { nv2a_pfifo_set_gate(false, 0); }).join();
    EXPECT_TRUE(get_reaches(pb.end()));
}

}  // namespace
