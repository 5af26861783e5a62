// Symbols through dladdr, modules through dl_iterate_phdr, threads from
// /proc/self/task, and other threads' stacks through a real-time signal whose
// handler runs backtrace() on the interrupted thread.
#include "platform/symbols.h"

#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/process.h"
#include "platform/time.h"

namespace platform {

namespace {

const char* after_slash(const char* path) {
    const char* slash = path ? std::strrchr(path, '/') : nullptr;
    return slash ? slash + 1 : (path ? path : "");
}

void copy_cut(char* dst, size_t capacity, const char* src) {
    std::strncpy(dst, src, capacity - 1);
    dst[capacity - 1] = '\0';
}

}  // namespace

bool symbol_lookup(uintptr_t address, SymbolInfo* out) {
    *out = SymbolInfo{};
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(address), &info) == 0) return false;
    const char* module = info.dli_fname;
    // The main program reports the name it was started with; take the real one.
    std::string exe;
    if (module == nullptr || module[0] == '\0') {
        exe = executable_path();
        module = exe.c_str();
    }
    copy_cut(out->module, sizeof out->module, after_slash(module));
    out->module_offset = address - reinterpret_cast<uintptr_t>(info.dli_fbase);
    if (info.dli_sname != nullptr && info.dli_saddr != nullptr) {
        copy_cut(out->name, sizeof out->name, info.dli_sname);
        out->offset = address - reinterpret_cast<uintptr_t>(info.dli_saddr);
    }
    return true;
}

namespace {

struct ModuleWalk {
    ModuleInfo* out;
    size_t capacity;
    size_t count;
    std::string exe;
};

int add_module(dl_phdr_info* info, size_t, void* data) {
    auto* walk = static_cast<ModuleWalk*>(data);
    if (walk->count >= walk->capacity) return 1;
    uintptr_t lo = UINTPTR_MAX, hi = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        lo = std::min<uintptr_t>(lo, info->dlpi_addr + ph.p_vaddr);
        hi = std::max<uintptr_t>(hi, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
    }
    if (hi <= lo) return 0;
    ModuleInfo& m = walk->out[walk->count++];
    m.base = lo;
    m.size = hi - lo;
    const char* name = info->dlpi_name;
    if (name == nullptr || name[0] == '\0') name = walk->count == 1 ? walk->exe.c_str() : "?";
    copy_cut(m.name, sizeof m.name, after_slash(name));
    return 0;
}

}  // namespace

size_t module_list(ModuleInfo* out, size_t capacity) {
    ModuleWalk walk{out, capacity, 0, executable_path()};
    if (capacity == 0) return 0;
    dl_iterate_phdr(add_module, &walk);
    return walk.count;
}

size_t process_thread_ids(uint32_t* out, size_t capacity) {
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return 0;
    size_t n = 0;
    while (dirent* e = readdir(dir)) {
        if (n >= capacity) break;
        char* end = nullptr;
        unsigned long tid = std::strtoul(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || tid == 0) continue;
        out[n++] = static_cast<uint32_t>(tid);
    }
    closedir(dir);
    std::sort(out, out + n);
    return n;
}

namespace {

constexpr int kMaxFrames = 64;
// Frames of the handler itself and of the signal return trampoline.
constexpr int kHandlerFrames = 2;

// One request at a time (g_request_mutex). The handler answers only when it
// runs on the requested thread; a late answer to an abandoned request carries
// an old token and is ignored.
std::mutex g_request_mutex;
std::atomic<uint32_t> g_request_tid{0};
std::atomic<uint64_t> g_request_token{0};
std::atomic<uint64_t> g_answer_token{0};
void* g_answer[kMaxFrames + kHandlerFrames];
std::atomic<int> g_answer_count{0};
int g_signal = 0;

void backtrace_handler(int, siginfo_t*, void*) {
    const int saved_errno = errno;
    const uint64_t token = g_request_token.load(std::memory_order_acquire);
    if (static_cast<uint32_t>(syscall(SYS_gettid)) == g_request_tid.load(std::memory_order_acquire) &&
        g_answer_token.load(std::memory_order_acquire) != token) {
        int n = backtrace(g_answer, kMaxFrames + kHandlerFrames);
        g_answer_count.store(n, std::memory_order_relaxed);
        g_answer_token.store(token, std::memory_order_release);
    }
    errno = saved_errno;
}

bool install_backtrace_signal() {
    static const bool ok = [] {
        // The first backtrace() loads the unwinder; do it here, not in a handler.
        void* warm[4];
        backtrace(warm, 4);
        g_signal = SIGRTMIN + 4;
        struct sigaction sa {};
        sa.sa_sigaction = backtrace_handler;
        sa.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        return sigaction(g_signal, &sa, nullptr) == 0;
    }();
    return ok;
}

}  // namespace

size_t thread_backtrace(uint32_t tid, uintptr_t* frames, size_t capacity, uint32_t timeout_ms) {
    if (capacity == 0 || tid == static_cast<uint32_t>(syscall(SYS_gettid))) return 0;
    if (!install_backtrace_signal()) return 0;
    std::lock_guard<std::mutex> lock(g_request_mutex);
    const uint64_t token = g_request_token.load(std::memory_order_relaxed) + 1;
    g_request_tid.store(tid, std::memory_order_release);
    g_request_token.store(token, std::memory_order_release);
    if (syscall(SYS_tgkill, getpid(), tid, g_signal) != 0) return 0;
    const uint64_t deadline = tick_count_ms() + timeout_ms;
    while (g_answer_token.load(std::memory_order_acquire) != token) {
        if (tick_count_ms() >= deadline) {
            g_request_tid.store(0, std::memory_order_release);
            return 0;
        }
        sleep_us(200);
    }
    const int n = g_answer_count.load(std::memory_order_relaxed);
    size_t count = 0;
    for (int i = kHandlerFrames; i < n && count < capacity; ++i)
        frames[count++] = reinterpret_cast<uintptr_t>(g_answer[i]);
    return count;
}

}  // namespace platform
