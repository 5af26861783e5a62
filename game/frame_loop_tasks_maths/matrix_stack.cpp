// The matrix stack: reset, push, push of the base matrix, pop.
#include "game/frame_loop_tasks_maths/matrix_stack.h"

#include <cstdio>

#include "game/frame_loop_tasks_maths/base_matrix.h"
#include "game/frame_loop_tasks_maths/current_matrix.h"
#include "game/frame_loop_tasks_maths/maths_constants.h"
#include "game/frame_loop_tasks_maths/matrix.h"
#include "game/frame_loop_tasks_maths/matrix_copy.h"
#include "guest/translated.h"

namespace game::frame_loop_tasks_maths {
using namespace guest;

namespace {

bool g_full_reported = false;
bool g_empty_reported = false;

// True when a 64-byte entry at address `entry` lies inside the stack storage.
// The game's routines have no such test: a ninth push writes over the scratch
// matrices and then CurrentMatrix and BaseMatrix, and a pop of an empty stack
// moves the pointer above the storage so that the next push overwrites
// whatever follows it.
bool entry_inside_stack(int64_t entry) {
    return entry >= kMatrixStack && entry + kMatrixSize <= kMatrixStackEnd;
}

// Steps 1 and 2 of a push: lower MatrixStackPointer by one entry and save
// CurrentMatrix there. A push onto a full (or corrupted) stack is reported once
// and leaves the pointer and memory alone. Returns MatrixStackPointer.
uint32_t save_current_matrix(GuestContext& c) {
    uint32_t pointer = ld32(kMatrixStackPointer);
    int64_t top = int64_t(pointer) - kMatrixSize;
    if (!entry_inside_stack(top)) {
        // Mended: a push onto a full stack writes below the storage -> reported once, no change
        if (!g_full_reported) {
            g_full_reported = true;
            std::fprintf(stderr,
                         "[MATHS] matrix stack overflow: push at MatrixStackPointer 0x%08X ignored "
                         "(%u entries at most)\n",
                         pointer, kMatrixStackDepth);
            std::fflush(stderr);
        }
        return pointer;
    }
    st32(kMatrixStackPointer, static_cast<uint32_t>(top));
    copy_matrix(c, static_cast<uint32_t>(top), kCurrentMatrix);
    return static_cast<uint32_t>(top);
}

}  // namespace

void ResetMatrixStackReports() {
    g_full_reported = false;
    g_empty_reported = false;
}

GUEST_FUNCTION(ResetMatrixStack) {
    for (uint32_t r = 0; r < 4; r++)
        for (uint32_t col = 0; col < 4; col++)
            if (r != col) st32(kBaseMatrix + matrix_element(r, col), 0);
    st32(kMatrixStackLimit, kMatrixStack);
    st32(kMatrixStackBase, kMatrixStackEnd);
    st32(kMatrixStackPointer, kMatrixStackEnd);
    for (uint32_t d = 4; d-- > 0;) st32(kBaseMatrix + matrix_element(d, d), ld32(kUnitConstant));
    copy_matrix(c, kCurrentMatrix, kBaseMatrix);
    c.eax = kBaseMatrix;
    c.ecx = kCurrentMatrix;
    ret(c);
}

GUEST_FUNCTION(PushMatrix) {
    uint32_t source = arg32(c, 1);
    c.ecx = save_current_matrix(c);
    if (source != 0) copy_matrix(c, kCurrentMatrix, source);
    c.eax = source;
    ret(c, 4);
}

GUEST_FUNCTION(PushBaseMatrix) {
    c.ecx = save_current_matrix(c);
    copy_matrix(c, kCurrentMatrix, kBaseMatrix);
    c.eax = kBaseMatrix;
    ret(c);
}

GUEST_FUNCTION(PopMatrix) {
    int64_t count = static_cast<int32_t>(c.eax);
    uint32_t pointer = ld32(kMatrixStackPointer);
    // The entries above the one to load are dropped unread; a count of 0 or
    // less pops one entry.
    int64_t entry = pointer;
    if (count - 1 > 0) entry += int64_t(kMatrixSize) * (count - 1);
    uint32_t entry32 = static_cast<uint32_t>(entry);
    if (!entry_inside_stack(entry)) {
        // Mended: a pop past the bottom loads and points above the storage -> reported once, no change
        if (!g_empty_reported) {
            g_empty_reported = true;
            std::fprintf(stderr,
                         "[MATHS] matrix stack underflow: pop of %d entries at MatrixStackPointer 0x%08X ignored\n",
                         count > 1 ? static_cast<int>(count) : 1, pointer);
            std::fflush(stderr);
        }
    } else {
        st32(kMatrixStackPointer, entry32 + kMatrixSize);
        copy_matrix(c, kCurrentMatrix, entry32);
    }
    c.eax = entry32;
    c.ecx = entry32;
    ret(c);
}


}  // namespace game::frame_loop_tasks_maths
