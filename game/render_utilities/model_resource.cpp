// Model resource accessors.
#include "game/render_utilities/model_resource.h"

#include <vector>

#include "game/render_utilities/model_access.h"
#include "guest/translated.h"

namespace game::render_utilities {
using namespace guest;

namespace {

// Sub-section 4 of section 7 (the position list), 0 when any step is absent.
uint32_t position_list(uint32_t r) {
    if (r == 0) return 0;
    const uint32_t extra = model_section(r, kSectionExtraData);
    if (extra == 0 || block_count(extra) <= kExtraPositionList) return 0;
    return block_entry(extra, kExtraPositionList);
}

uint32_t lower_bound_u16(uint32_t key_address, uint32_t first, uint32_t end) {
    const uint16_t key = ld16(key_address);
    uint32_t count = (end - first) >> 1;
    while (count >= 1) {
        const uint32_t half = count >> 1;
        if (ld16(first + 2 * half) < key) {
            first += 2 * half + 2;
            count = count - half - 1;
        } else {
            count = half;
        }
    }
    return first;
}

}  // namespace

GUEST_FUNCTION(GetResourcePositionCount) {
    const uint32_t list = position_list(c.eax);
    c.eax = list != 0 ? ld32(list + kPositionListCount) : 0;
    ret(c);
}

GUEST_FUNCTION(GetResourceEntryPosition) {
    const uint32_t out = arg32(c, 1);
    const uint32_t list = position_list(c.eax);
    if (list == 0) {
        c.eax = 0xffffffff;
        return ret(c);
    }
    const uint32_t entry = list + kPositionListEntries + kPositionEntrySize * c.ecx;
    for (uint32_t i = 0; i < 3; ++i) st32(out + 4 * i, ld32(entry + kPositionEntryXyz + 4 * i));
    c.eax = ld32(entry + kPositionEntryId);
    ret(c);
}

GUEST_FUNCTION(FindResourceEntryById) {
    const uint32_t r = c.eax;
    const uint32_t records = model_section(r, kSectionIdRecords);
    c.eax = 0;
    if (block_count(r) < 10 || records == 0) return ret(c);
    // The key goes in the argument slot, as a u16 the lower bound reads.
    const uint32_t key = arg_slot(c, 1);
    const uint32_t ids = block_extension(records);
    const uint32_t end = ids + 2 * block_count(records);
    c.eax = key;
    c.edx = ids;
    c.ecx = end;
    call(c, LowerBoundU16, kFindResourceEntryByIdAddress);
    const uint32_t found = c.eax;
    c.eax = 0;
    if (found == end || ld16(found) != ld16(key)) return ret(c);
    c.eax = block_entry(records, (found - ids) >> 1);
    ret(c);
}

GUEST_FUNCTION(LowerBoundU16) {
    c.eax = lower_bound_u16(c.eax, c.edx, c.ecx);
    ret(c);
}

GUEST_FUNCTION(ReadRandChunk) {
    const uint32_t r = c.eax;
    const uint32_t info = c.ecx;
    fill(info, 0, kRandInfoSize);
    c.eax = 0;
    const uint32_t extra = model_section(r, kSectionExtraData);
    if (block_count(r) <= kSectionExtraData || extra == 0) return ret(c);
    const uint32_t chunk = block_entry(extra, kExtraRandChunk);
    if (chunk == 0 || ld32(chunk + kBlockTag) != kRandTag || ld32(chunk + kBlockVersion) != kRandVersion) return ret(c);
    const uint32_t ext = block_extension(chunk);
    const uint32_t e0 = block_entry(chunk, 0);
    const uint32_t e1 = block_entry(chunk, 1);
    if (ext == 0 || e0 == 0 || e1 == 0) return ret(c);
    st32(info + 0, e0);
    st32(info + 4, e1);
    st32(info + 8, ld32(ext));
    st32(info + 12, ld32(ext + 4));
    c.eax = 1;
    ret(c);
}

// The walk keeps its own stack of (node, next child) instead of a guest
// frame per level: the callbacks see the same calls in the same order, and a
// deep hierarchy cannot exhaust a task fiber's guest stack.
GUEST_FUNCTION(WalkModelHierarchy) {
    constexpr uint32_t r_addr = kWalkModelHierarchyAddress;
    const uint32_t r = arg32(c, 1);
    const uint32_t index = arg32(c, 2);
    const uint32_t enter = arg32(c, 3);
    const uint32_t filter = arg32(c, 4);
    const uint32_t context = arg32(c, 5);
    const uint32_t saved[4] = {c.ebx, c.esi, c.edi, c.ebp};
    const uint32_t hierarchy = model_section(r, kSectionHierarchy);
    const auto node_of = [&](uint32_t i) -> uint32_t {
        if (hierarchy == 0) return 0;
        return static_cast<int32_t>(i) < 0 ? block_extension(hierarchy) : block_entry(hierarchy, i);
    };
    const auto callback = [&](uint32_t fn, uint32_t i) {
        push32(c, context);
        push32(c, i);
        call_dispatch(c, fn, r_addr);
        c.esp += 8;  // the arguments
    };
    struct Level {
        uint32_t node;
        int32_t next;
    };
    std::vector<Level> stack;
    callback(enter, index);
    if (uint32_t node = node_of(index); node != 0) stack.push_back({node, 0});
    while (!stack.empty()) {
        Level& top = stack.back();
        if (top.next >= lds16(top.node + kHierarchyChildCount)) {
            stack.pop_back();
            continue;
        }
        const uint32_t child = static_cast<uint32_t>(static_cast<int32_t>(lds16(top.node + kHierarchyChildren + 2 * top.next)));
        ++top.next;
        callback(filter, child);
        if (c.eax == 0) continue;
        callback(enter, child);
        if (uint32_t node = node_of(child); node != 0) stack.push_back({node, 0});
    }
    c.ebx = saved[0];
    c.esi = saved[1];
    c.edi = saved[2];
    c.ebp = saved[3];
    ret(c);
}

}  // namespace game::render_utilities
