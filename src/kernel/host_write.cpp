#include "kernel/host_write.h"

#include <atomic>

namespace {
std::atomic<KernelHostWriteHook> g_host_write_hook{nullptr};
}

void kernel_set_host_write_hook(KernelHostWriteHook hook) { g_host_write_hook.store(hook, std::memory_order_release); }

void kernel_host_write(void* host_address, size_t length) {
    if (length == 0) return;
    if (KernelHostWriteHook hook = g_host_write_hook.load(std::memory_order_acquire)) hook(host_address, length);
}
