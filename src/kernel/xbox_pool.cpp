// Pool blocks of the host layer: calloc'd blocks kept in a registry with their
// sizes.
#include "kernel/xbox_pool.h"

#include <cstdlib>
#include <mutex>
#include <unordered_map>

namespace {

struct Pool {
    std::mutex lock;
    std::unordered_map<const void*, size_t> blocks;
};

Pool& pool() {
    static Pool p;
    return p;
}

}  // namespace

void* xbox_ExAllocatePool(size_t size) {
    void* block = std::calloc(size ? size : 1, 1);
    if (!block) return nullptr;
    Pool& p = pool();
    std::lock_guard<std::mutex> guard(p.lock);
    try {
        p.blocks.emplace(block, size);
    } catch (...) {
        std::free(block);
        return nullptr;
    }
    return block;
}

void* xbox_ExAllocatePoolWithTag(size_t size, uint32_t /*tag*/) { return xbox_ExAllocatePool(size); }

void xbox_ExFreePool(void* block) {
    if (!block) return;
    Pool& p = pool();
    {
        std::lock_guard<std::mutex> guard(p.lock);
        if (p.blocks.erase(block) == 0) return;
    }
    std::free(block);
}

size_t xbox_ExQueryPoolBlockSize(const void* block) {
    if (!block) return 0;
    Pool& p = pool();
    std::lock_guard<std::mutex> guard(p.lock);
    auto it = p.blocks.find(block);
    return it == p.blocks.end() ? 0 : it->second;
}
