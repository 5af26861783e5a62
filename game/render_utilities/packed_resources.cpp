// Packed resource files.
#include "game/render_utilities/packed_resources.h"

#include <atomic>
#include <cstdio>

#include "game/frame_loop_tasks_maths/c_runtime.h"
#include "game/frame_loop_tasks_maths/library_calls.h"
#include "game/render_utilities/d3d_entries.h"
#include "game/render_utilities/packed_file_access.h"
#include "game/unwritten.h"

namespace game::render_utilities {
using namespace guest;

namespace {

constexpr uint32_t kFirstHeaderType = 3;
constexpr uint32_t kHeaderTypeCount = 7;
constexpr uint32_t kCursorBeforeFirst = 0xffffffff;
constexpr uint32_t kLastHeaderWord = kPackedEndWord - 1;
constexpr uint32_t kProtectData = 4;

// A resource header of a type without a size would keep a walk in place for
// ever: the walk ends there instead, reported once.
void report_sizeless_header(uint32_t header) {
    static std::atomic<bool> reported{false};
    if (reported.exchange(true)) return;
    std::fprintf(stderr, "[RENDER] packed resource header 0x%08X has a type without a size: the walk ends there\n",
                 header);
    std::fflush(stderr);
}

}  // namespace

uint32_t next_user_block(uint32_t info) {
    uint32_t cursor = ld32(info + kInfoUserBlockCursor);
    if (cursor == kCursorBeforeFirst) {
        cursor = ld32(info + kInfoFirstUserBlock);
    } else if (cursor == 0) {
        return 0;
    } else {
        const uint32_t next = cursor + kPackedUserBlockBody + ld32(cursor + kPackedUserBlockLength);
        cursor = static_cast<int32_t>(ld32(next)) >= 0 ? 0 : next;
    }
    st32(info + kInfoUserBlockCursor, cursor);
    return cursor;
}

uint32_t resource_header_size(GuestContext& c, uint32_t header, uint32_t ret_addr) {
    c.ecx = header;
    call(c, GetResourceHeaderSize, ret_addr);
    return c.eax;
}

uint32_t next_resource(GuestContext& c, uint32_t info, uint32_t ret_addr) {
    const uint32_t saved_esi = c.esi;
    c.esi = info;
    call(c, GetNextPackedResource, ret_addr);
    c.esi = saved_esi;
    return c.eax;
}

uint32_t new_packed_file(GuestContext& c, uint32_t file, uint32_t ret_addr) {
    push32(c, kPackedObjectSize);
    call(c, frame_loop_tasks_maths::OperatorNew, ret_addr);
    c.esp += 4;  // the argument
    const uint32_t object = c.eax;
    if (object == 0) return 0;
    const uint32_t saved_esi = c.esi;
    c.esi = object;
    c.eax = file;
    call(c, InitPackedResourceFile, ret_addr);
    c.esi = saved_esi;
    return object;
}

void delete_packed_file(GuestContext& c, uint32_t object, uint32_t ret_addr) {
    c.ecx = object;
    push32(c, 1);
    frame_loop_tasks_maths::call_stdcall(c, ld32(ld32(object + kPackedObjectClass)), ret_addr, 4);
}

GUEST_FUNCTION(GetResourceHeaderSize) {
    call_dispatch(c, xdk_direct3d::kD3DResource_GetTypeAddress, kGetResourceHeaderSizeAddress);
    const uint32_t t = c.eax - kFirstHeaderType;
    if (t >= kHeaderTypeCount) {
        c.eax = 0;
        return ret(c);
    }
    const uint32_t target = ld32(kHeaderSizeJumpTable + 4 * t);
    switch (target) {
        case kHeaderSizeCase20: c.eax = 20; break;
        case kHeaderSizeCase12: c.eax = 12; break;
        case kHeaderSizeCase24: c.eax = 24; break;
        default:
            c.eax = t;
            return jump_dispatch(c, c.seh_ebp, target);
    }
    ret(c);
}

GUEST_FUNCTION(ResolvePackedResource) {
    constexpr uint32_t r = kResolvePackedResourceAddress;
    const uint32_t file = c.eax;
    const uint32_t info = c.edi;
    st32(info + kInfoFile, file);
    const uint32_t magic = ld32(file);
    if (magic != kPackedMagicUnresolved && magic != kPackedMagicResolved) {
        st32(info + kInfoResolved, 0);
        c.eax = info;
        return ret(c);
    }
    const uint32_t data_base = file + ld32(file + kPackedHeaderSize);
    uint32_t position = file + kPackedEntries;
    st32(info + kInfoFirstUserBlock, 0);
    st32(info + kInfoFirstResource, 0);
    st32(info + kInfoUserBlockCursor, kCursorBeforeFirst);
    st32(info + kInfoResourceCursor, kCursorBeforeFirst);
    if (ld32(position) == kPackedUserBlockMark) {
        st32(info + kInfoFirstUserBlock, position);
        while (ld32(position) == kPackedUserBlockMark)
            position += ld32(position + kPackedUserBlockLength) + kPackedUserBlockBody;
    }
    const bool has_headers = ld32(position) <= kLastHeaderWord;
    if (has_headers) st32(info + kInfoFirstResource, position);
    if (magic == kPackedMagicUnresolved && has_headers) {
        // The game inlines the size switch here (its copy of the table); the
        // routine serves the same sizes.
        for (uint32_t h = position; ld32(h) <= kLastHeaderWord;) {
            const uint32_t common = ld32(h + kResourceCommon);
            uint32_t data = data_base + ld32(h + kResourceData);
            if ((common & kResourceIndexBufferMask) == kResourceKindIndexBuffer) {
                st32(h + kResourceCommon, kResolvedIndexBufferCommon);
                st32(h + kResourceLock, 0);
            } else if ((common & kResourceKindMask) != kResourceKindPushBuffer) {
                data &= kPhysicalAddressMask;
            }
            st32(h + kResourceData, data);
            const uint32_t size = resource_header_size(c, h, r);
            if (size == 0) {
                report_sizeless_header(h);
                break;  // Mended: a header type without a size keeps the walk in place for ever -> the walk ends
            }
            h += size;
        }
    }
    st32(file, kPackedMagicResolved);
    st32(info + kInfoResolved, 1);
    c.eax = info;
    ret(c);
}

GUEST_FUNCTION(GetNextPackedResource) {
    const uint32_t info = c.esi;
    uint32_t cursor = ld32(info + kInfoResourceCursor);
    if (cursor == kCursorBeforeFirst) {
        cursor = ld32(info + kInfoFirstResource);
    } else if (cursor == 0) {
        c.eax = 0;
        return ret(c);
    } else {
        const uint32_t size = resource_header_size(c, cursor, kGetNextPackedResourceAddress);
        if (size == 0) {
            report_sizeless_header(cursor);
            cursor = 0;  // Mended: a header type without a size answers the same header for ever -> the end
        } else {
            cursor += size;
            if (ld32(cursor) > kLastHeaderWord) cursor = 0;
        }
    }
    st32(info + kInfoResourceCursor, cursor);
    c.eax = cursor;
    ret(c);
}

GUEST_FUNCTION(InitPackedResourceFile) {
    const uint32_t object = c.esi;
    st32(object + kPackedObjectClass, kPackedResourceFileClass);
    const uint32_t saved_edi = c.edi;
    c.edi = object + kPackedObjectInfo;
    call(c, ResolvePackedResource, kInitPackedResourceFileAddress);
    c.edi = saved_edi;
    st32(object + kPackedObjectUserBlock, next_user_block(object + kPackedObjectInfo));
    c.eax = object;
    ret(c);
}

GUEST_FUNCTION(DestroyPackedResourceFile) {
    st32(c.ecx + kPackedObjectClass, kPackedResourceFileClass);
    ret(c);
}

GUEST_FUNCTION(DeletePackedResourceFile) {
    const uint32_t object = c.ecx;
    const uint32_t flags = arg32(c, 1);
    call(c, DestroyPackedResourceFile, kDeletePackedResourceFileAddress);
    if (flags & 1) {
        push32(c, object);
        call(c, frame_loop_tasks_maths::OperatorDelete, kDeletePackedResourceFileAddress);
        c.esp += 4;  // the argument
    }
    c.eax = object;
    ret(c, 4);
}

GUEST_FUNCTION(PreparePackedResourceData) {
    constexpr uint32_t r = kPreparePackedResourceDataAddress;
    const uint32_t file = c.edi;
    const uint32_t object = new_packed_file(c, file, r);
    if (object == 0) {
        c.eax = 0;  // Mended: a failed operator new constructs the object at guest 0 -> nothing is done
        return ret(c);
    }
    const uint32_t block = ld32(object + kPackedObjectUserBlock);
    uint32_t address = file + ld32(file + kPackedHeaderSize);
    uint32_t count = ld32(file + kPackedTotalSize) - ld32(file + kPackedHeaderSize);
    // Mended: a file without user blocks reads the range words at guest 28 -> the whole data area
    if (block != 0 && ld32(block + kFirstBlockDataOffset) != 0) {
        address = file + ld32(block + kFirstBlockDataOffset);
        count = ld32(block + kFirstBlockDataBytes);
    }
    push32(c, kProtectData);
    push32(c, count);
    push32(c, address);
    frame_loop_tasks_maths::call_stdcall(c, xdk_system::kSetPhysicalProtectionAddress, r, 12);
    delete_packed_file(c, object, r);
    ret(c);
}

}  // namespace game::render_utilities
