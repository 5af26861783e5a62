// The C runtime's routines: float-to-integer conversion, random numbers, the
// allocation operators, floor, arc cosine and the sort.
#include "game/frame_loop_tasks_maths/c_runtime.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <tuple>
#include <utility>

#include "game/unwritten.h"
#include "guest/translated.h"
#include "guest/x87_math.h"

namespace game::frame_loop_tasks_maths {
using namespace guest;

namespace {

// The runtime keeps the seed in each thread's own data; guest threads are
// host threads (fibers share their thread's), so a host thread-local is that
// per-thread word.
thread_local uint32_t t_rand_seed = 1;

}  // namespace

// The routine switches the control word to truncation, stores ST(0) as a
// 64-bit integer (fistp) and restores the control word; its frame and
// temporaries live below esp and leave nothing behind.
GUEST_FUNCTION(_ftol) {
    double v = fpop(c);
    uint64_t result = 0x8000000000000000ull;
    if (v > -9223372036854775809.0 && v < 9223372036854775808.0)
        result = static_cast<uint64_t>(static_cast<int64_t>(v));
    c.eax = static_cast<uint32_t>(result);
    c.edx = static_cast<uint32_t>(result >> 32);
    ret(c);
}

GUEST_FUNCTION(srand) {
    t_rand_seed = arg32(c, 1);
    ret(c);
}

GUEST_FUNCTION(rand) {
    t_rand_seed = t_rand_seed * kRandMultiplier + kRandIncrement;
    c.eax = (t_rand_seed >> 16) & kRandMax;
    ret(c);
}

// Both operators hand over to the runtime's heap, which returns to their
// caller.
GUEST_FUNCTION(OperatorNew) {
    return jump_dispatch(c, c.seh_ebp, kmallocAddress);
}

GUEST_FUNCTION(OperatorDelete) {
    return jump_dispatch(c, c.seh_ebp, kfreeAddress);
}

GUEST_FUNCTION(floor) {
    const double x = ldd(arg_slot(c, 1));
    fpush(c, x87_frndint(x, ld16(kFloorControlWord)));
    ret(c);
}

GUEST_FUNCTION(acos) {
    const double x = fst(c, 0);
    const double sum = x87_arith(c, 1.0 + x, 1.0, x);
    const double difference = x87_arith(c, 1.0 - x, 1.0, x);
    const double product = x87_arith(c, sum * difference, sum, difference);
    const double root = x87_result(c, x87_fsqrt(product));
    fst(c, 0) = x87_fpatan(root, x);
    ret(c);
}

namespace {

// The sort: quicksort with a median-of-three pivot, insertion sort for short
// runs. Every scan is bounded by its run, so a comparator that answers
// inconsistently cannot take it outside the array.
class GuestSort {
public:
    GuestSort(GuestContext& c, uint32_t base, uint32_t width, uint32_t compare)
        : c_(c), base_(base), width_(width), compare_(compare) {}

    void sort(int64_t count) {
        std::array<std::pair<int64_t, int64_t>, 64> pending;
        size_t depth = 0;
        int64_t lo = 0, hi = count - 1;
        for (;;) {
            while (hi - lo + 1 > kShortRun) {
                const int64_t j = partition(lo, hi);
                // The longer side waits, the shorter is sorted first, so at
                // most log2(count) runs wait.
                if (j - lo < hi - j) {
                    pending[depth++] = {j + 1, hi};
                    hi = j - 1;
                } else {
                    pending[depth++] = {lo, j - 1};
                    lo = j + 1;
                }
            }
            insertion_sort(lo, hi);
            if (depth == 0) break;
            std::tie(lo, hi) = pending[--depth];
        }
    }

private:
    static constexpr int64_t kShortRun = 8;

    uint32_t at(int64_t i) const { return base_ + static_cast<uint32_t>(i) * width_; }

    // The comparator on elements i and j: negative, zero or positive.
    int32_t compare(int64_t i, int64_t j) {
        push32(c_, at(j));
        push32(c_, at(i));
        call_dispatch(c_, compare_, kqsortAddress);
        c_.esp += 8;  // the arguments
        return static_cast<int32_t>(c_.eax);
    }

    void swap(int64_t i, int64_t j) {
        if (i == j) return;
        std::array<uint8_t, 256> a, b;
        for (uint32_t done = 0; done < width_;) {
            const uint32_t n = std::min<uint32_t>(width_ - done, a.size());
            copy_out(a.data(), at(i) + done, n);
            copy_out(b.data(), at(j) + done, n);
            copy_in(at(i) + done, b.data(), n);
            copy_in(at(j) + done, a.data(), n);
            done += n;
        }
    }

    // Puts the median of the first, middle and last element first as the
    // pivot, parts the rest around it and puts the pivot between the parts;
    // answers its place.
    int64_t partition(int64_t lo, int64_t hi) {
        const int64_t mid = lo + (hi - lo) / 2;
        if (compare(mid, lo) < 0) swap(mid, lo);
        if (compare(hi, mid) < 0) {
            swap(hi, mid);
            if (compare(mid, lo) < 0) swap(mid, lo);
        }
        swap(lo, mid);
        int64_t i = lo, j = hi + 1;
        for (;;) {
            do i++;
            while (i <= hi && compare(i, lo) < 0);
            do j--;
            while (j > lo && compare(lo, j) < 0);
            if (i >= j) break;
            swap(i, j);
        }
        swap(lo, j);
        return j;
    }

    void insertion_sort(int64_t lo, int64_t hi) {
        for (int64_t i = lo + 1; i <= hi; i++)
            for (int64_t j = i; j > lo && compare(j - 1, j) > 0; j--) swap(j - 1, j);
    }

    GuestContext& c_;
    uint32_t base_, width_, compare_;
};

}  // namespace

GUEST_FUNCTION(qsort) {
    const uint32_t base = arg32(c, 1);
    const uint32_t count = arg32(c, 2);
    const uint32_t width = arg32(c, 3);
    const uint32_t compare = arg32(c, 4);
    if (count >= 2 && width != 0) GuestSort(c, base, width, compare).sort(count);
    ret(c);
}

}  // namespace game::frame_loop_tasks_maths
