#include "platform/large_alloc.h"

#include <sys/mman.h>

namespace platform {

void* large_alloc_zeroed(size_t size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
#ifdef MADV_HUGEPAGE
    madvise(p, size, MADV_HUGEPAGE);  // advice only: failure leaves normal pages
#endif
    return p;
}

void large_free(void* p, size_t size) {
    if (p) munmap(p, size);
}

}  // namespace platform
