// The game heap against a model of its free list written here: a map of free
// blocks by address (the address-ordered ring), the rover, and the blocks
// handed out, with the caller's pointer found as the next multiple of the
// alignment above the header.
#include "game/frame_loop_tasks_maths/game_heap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "guest/memory.h"
#include "support/game_harness.h"
#include "support/heap_setup.h"

namespace {

using namespace game::frame_loop_tasks_maths;
using namespace testing_support;
using heap_test::create_heap;

constexpr uint32_t kHeap = 0x600000;
constexpr uint32_t kRegion = 0xc000;
// The watched range: the heap's region and a margin on each side.
constexpr uint32_t kWatchLo = kHeap - 0x1000;
constexpr uint32_t kWatchHi = kHeap + 0x40000;

struct Allocation {
    uint32_t pointer = 0;  // the caller's pointer, 0 when the heap had no room
    uint32_t header = 0;
    uint32_t units = 0;
    uint32_t padding = 0;
};

class HeapModel {
public:
    HeapModel(uint32_t heap, uint32_t region) : heap_(heap), region_(region), rover_(heap + 16) {
        free_[heap + 16] = 0;  // the sentinel
        free_[heap + 32] = region / 16 - 2;
    }

    // Alignment a multiple of 16 (or below 16).
    Allocation alloc(uint64_t size, uint32_t align) {
        const uint64_t a = std::max<uint32_t>(align, 16);
        const uint64_t need = (size + a - 1) / 16 + 1;
        auto it = std::next(free_.find(rover_));
        for (size_t turn = 0; turn < free_.size(); turn++) {
            if (it == free_.end()) it = free_.begin();
            if (it->second >= need) {
                Allocation out;
                out.units = static_cast<uint32_t>(need);
                rover_ = previous(it)->first;
                if (it->second == need) {
                    out.header = it->first;
                    free_.erase(it);
                } else {
                    it->second -= out.units;
                    out.header = it->first + 16 * it->second;
                }
                out.pointer = static_cast<uint32_t>((out.header + 16 + a - 1) / a * a);
                out.padding = (out.pointer - out.header - 16) / 16;
                return out;
            }
            ++it;
        }
        return {};
    }

    void free(const Allocation& a) {
        auto above = free_.upper_bound(a.header);
        auto below = std::prev(above);  // the sentinel lies below every block
        uint32_t header = a.header, units = a.units;
        if (above != free_.end() && header + 16 * units == above->first) {
            units += above->second;
            free_.erase(above);
        }
        if (below->second != 0 && below->first + 16 * below->second == header) {
            below->second += units;
        } else {
            free_[header] = units;
        }
        rover_ = below->first;
    }

    std::vector<std::pair<uint32_t, uint32_t>> blocks() const { return {free_.begin(), free_.end()}; }
    uint32_t rover() const { return rover_; }

private:
    std::map<uint32_t, uint32_t>::iterator previous(std::map<uint32_t, uint32_t>::iterator it) {
        return it == free_.begin() ? std::prev(free_.end()) : std::prev(it);
    }

    uint32_t heap_, region_, rover_;
    std::map<uint32_t, uint32_t> free_;
};

// The guest's free list from the sentinel round to it again (at most 10000
// blocks), with the sizes.
std::vector<std::pair<uint32_t, uint32_t>> guest_free_list(uint32_t heap) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    uint32_t p = heap + 16;
    do {
        out.emplace_back(p, guest::ld32(p + 4));
        p = guest::ld32(p);
    } while (p != heap + 16 && out.size() < 10000);
    return out;
}

class GameHeapTest : public ::testing::Test {
protected:
    GameHarness h{kWatchLo, kWatchHi};

    void SetUp() override {
        fill_random(kWatchLo, kWatchHi - kWatchLo, 7);  // whatever the region held before
        create_heap(kHeap, kRegion);
    }

    // AllocHeapBlock as the game calls it; the heap's region is all it may
    // write.
    static uint32_t alloc(uint32_t size, uint32_t align, uint32_t heap = kHeap, uint32_t region = kRegion) {
        GameCall call(AllocHeapBlock);
        call.reg(Reg::ECX, size).reg(Reg::EAX, align).stack_arg(heap);
        call.may_change({Reg::EAX, Reg::ECX, Reg::EDX}).may_write(heap, region);
        EXPECT_TRUE(call.run());
        return call.after().eax;
    }

    static void free(uint32_t pointer, uint32_t heap = kHeap, uint32_t region = kRegion) {
        GameCall call(FreeHeapBlock);
        call.reg(Reg::EAX, pointer).reg(Reg::EDI, heap);
        call.may_change({Reg::EAX, Reg::ECX, Reg::EDX}).may_write(heap, region);
        EXPECT_TRUE(call.run());
    }

    static std::vector<std::pair<uint32_t, uint32_t>> fresh_list() {
        return {{kHeap + 16, 0}, {kHeap + 32, kRegion / 16 - 2}};
    }
};

TEST_F(GameHeapTest, FirstAllocationTakesTheTopOfAFreshHeap) {
    GameCall call(AllocHeapBlock);
    call.reg(Reg::ECX, 12).reg(Reg::EAX, 0).stack_arg(kHeap);
    call.may_change({Reg::EAX, Reg::ECX, Reg::EDX})
        .expect_written_u32(kHeap + 32 + 4, {3068})                    // the free block shrinks
        .expect_written_u32(kHeap + kRegion - 32 + 4, {2, 0})          // size and padding of the new block
        .expect_written_u32(kHeap, {kHeap + 16});                      // rover: the sentinel
    ASSERT_TRUE(call.run());
    EXPECT_EQ(call.after().eax, kHeap + kRegion - 16);
    EXPECT_EQ(guest_free_list(kHeap), (std::vector<std::pair<uint32_t, uint32_t>>{{kHeap + 16, 0}, {kHeap + 32, 3068}}));
}

// Alignment 64 on a header at 16 mod 64: two padding units, the padding record
// before the data, and the free finds the header again.
TEST_F(GameHeapTest, AlignmentPadsWithAPaddingRecordThatFreeSeesThrough) {
    // 40 bytes at alignment 64 need 7 units; the top 7 units of the region
    // start at 16 mod 64.
    const uint32_t header = kHeap + kRegion - 7 * 16;
    ASSERT_EQ(header % 64, 16u);
    const uint32_t p = alloc(40, 64);
    EXPECT_EQ(p, header + 48);
    EXPECT_EQ(p % 64, 0u);
    EXPECT_EQ(guest::ld32(header + 4), 7u);       // the block keeps its whole size
    EXPECT_EQ(guest::ld32(header + 8), 2u);       // and its padding
    EXPECT_EQ(guest::ld32(header + 32 + 4), 5u);  // the padding record: size without the padding
    EXPECT_EQ(guest::ld32(header + 32 + 8), 2u);
    EXPECT_EQ(guest::ld32(p - 8), 2u);
    free(p);
    EXPECT_EQ(guest_free_list(kHeap), fresh_list());
}

// Three blocks freed in every order merge back into the one free block.
TEST_F(GameHeapTest, FreeingThreeBlocksInAnyOrderLeavesOneBlock) {
    std::array<int, 3> order = {0, 1, 2};
    do {
        SCOPED_TRACE(::testing::Message() << order[0] << order[1] << order[2]);
        create_heap(kHeap, kRegion);
        const uint32_t blocks[3] = {alloc(100, 0), alloc(20, 0), alloc(300, 32)};
        for (int i : order) free(blocks[i]);
        EXPECT_EQ(guest_free_list(kHeap), fresh_list());
    } while (std::next_permutation(order.begin(), order.end()));
}

// A freed block between two blocks in use goes back alone; an allocation of
// exactly its size takes it whole off the list; freed again it merges with
// free neighbours on both sides.
TEST_F(GameHeapTest, ExactFitUnlinksAndFreeMergesBothWays) {
    const uint32_t top = alloc(16, 0), middle = alloc(48, 0), low = alloc(16, 0);
    free(middle);
    const uint32_t first_units = kRegion / 16 - 2 - 2 - 4 - 2;
    EXPECT_EQ(guest_free_list(kHeap), (std::vector<std::pair<uint32_t, uint32_t>>{
                                          {kHeap + 16, 0}, {kHeap + 32, first_units}, {middle - 16, 4}}));
    EXPECT_EQ(alloc(48, 0), middle);
    EXPECT_EQ(guest_free_list(kHeap), (std::vector<std::pair<uint32_t, uint32_t>>{
                                          {kHeap + 16, 0}, {kHeap + 32, first_units}}));
    free(top);
    free(low);  // merges with the first block below it
    free(middle);  // between two free blocks: all one again
    EXPECT_EQ(guest_free_list(kHeap), fresh_list());
}

// No block large enough: 0, and nothing written (the rover included). A size
// near 4 GiB must not wrap into a small request.
TEST_F(GameHeapTest, RequestsLargerThanEveryBlockFailAndChangeNothing) {
    alloc(100, 0);
    for (uint32_t size : {kRegion - 64, 0x10000u, 0xfffffff0u, 0xffffffffu}) {
        for (uint32_t align : {0u, 4096u}) {
            SCOPED_TRACE(::testing::Message() << size << " align " << align);
            GameCall call(AllocHeapBlock);
            call.reg(Reg::ECX, size).reg(Reg::EAX, align).stack_arg(kHeap);
            call.may_change({Reg::EAX, Reg::ECX, Reg::EDX});  // no memory at all
            ASSERT_TRUE(call.run());
            EXPECT_EQ(call.after().eax, 0u);
        }
    }
}

// Freeing 0, a pointer outside the block area, or a block whose header is
// already on the free list changes nothing.
TEST_F(GameHeapTest, FreeIgnoresZeroOutsidePointersAndFreeHeaders) {
    const uint32_t p = alloc(64, 0);
    alloc(64, 0);
    free(p);
    for (uint32_t pointer : {0u, kHeap + 32, kHeap + 47, kHeap + kRegion + 1, 0xfffffff0u, p}) {
        SCOPED_TRACE(pointer);
        GameCall call(FreeHeapBlock);
        call.reg(Reg::EAX, pointer).reg(Reg::EDI, kHeap).may_change({Reg::EAX, Reg::ECX, Reg::EDX});
        EXPECT_TRUE(call.run());
    }
}

// Long random runs of allocations and frees, compared step by step with the
// model: pointers, padding words, the free list and the rover; blocks in use
// never overlap and hold their caller's bytes.
TEST_F(GameHeapTest, RandomRunsFollowTheModel) {
    struct Live {
        Allocation a;
        uint32_t size;
        uint8_t tag;
    };
    constexpr uint32_t kBigRegion = 0x20000;
    create_heap(kHeap, kBigRegion);
    HeapModel model(kHeap, kBigRegion);
    std::mt19937 rng(2024);
    std::vector<Live> live;
    const uint32_t aligns[] = {0, 4, 16, 32, 48, 64, 256, 4096};
    for (int step = 0; step < 3000; step++) {
        SCOPED_TRACE(step);
        const bool allocate = live.empty() || rng() % 100 < 55;
        if (allocate) {
            const uint32_t size = rng() % 4 == 0 ? rng() % 8000 : rng() % 200;
            const uint32_t align = aligns[rng() % std::size(aligns)];
            const Allocation want = model.alloc(size, align);
            const uint32_t got = alloc(size, align, kHeap, kBigRegion);
            ASSERT_EQ(got, want.pointer);
            if (got != 0) {
                EXPECT_EQ(guest::ld32(want.header + 4), want.units);
                EXPECT_EQ(guest::ld32(want.header + 8), want.padding);
                EXPECT_EQ(guest::ld32(got - 8), want.padding);
                if (want.padding > 0) {
                    EXPECT_EQ(guest::ld32(got - 16 + 4), want.units - want.padding);
                }
                EXPECT_LE(uint64_t{got} + size, uint64_t{want.header} + 16 * want.units);
                const auto tag = static_cast<uint8_t>(step);
                guest::fill(got, tag, size);  // the caller's data
                live.push_back({want, size, tag});
            }
        } else {
            const size_t i = rng() % live.size();
            const Live gone = live[i];
            live.erase(live.begin() + static_cast<ptrdiff_t>(i));
            model.free(gone.a);
            free(gone.a.pointer, kHeap, kBigRegion);
        }
        ASSERT_EQ(guest_free_list(kHeap), model.blocks());
        ASSERT_EQ(guest::ld32(kHeap), model.rover());
    }
    // Blocks in use are disjoint and nothing wrote into another's data.
    std::sort(live.begin(), live.end(), [](const Live& x, const Live& y) { return x.a.header < y.a.header; });
    for (size_t i = 1; i < live.size(); i++)
        EXPECT_LE(live[i - 1].a.header + 16 * live[i - 1].a.units, live[i].a.header);
    for (const Live& l : live) {
        for (uint32_t k = 0; k < l.size; k++) {
            if (guest::ld8(l.a.pointer + k) != l.tag) {
                ADD_FAILURE() << "data of the block at " << l.a.pointer << " changed at byte " << k;
                break;
            }
        }
    }
}

}  // namespace
