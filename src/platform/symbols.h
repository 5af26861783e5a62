// Symbols, modules and the stacks of other threads, for crash and hang
// reports. Symbol names come from the dynamic symbol table (dladdr): functions
// the executable does not export have no name, only a module and an offset.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

struct SymbolInfo {
    char name[256] = {};       // "" when no symbol covers the address
    uintptr_t offset = 0;      // address - symbol start
    char module[256] = {};     // file name of the module, after the last '/'; "" when none
    uintptr_t module_offset = 0;  // address - module load base
};
// False when no loaded module holds the address (out is cleared).
bool symbol_lookup(uintptr_t address, SymbolInfo* out);

struct ModuleInfo {
    uintptr_t base = 0;  // lowest loaded address
    uintptr_t size = 0;  // span of the loaded segments
    char name[64] = {};  // file name after the last '/', cut to 63 characters
};
// The loaded modules (the executable first), at most capacity. Returns how many.
size_t module_list(ModuleInfo* out, size_t capacity);

// The kernel thread ids of the process's threads, at most capacity.
size_t process_thread_ids(uint32_t* out, size_t capacity);

// The return addresses of another thread's stack, innermost first (the
// interrupted instruction first), at most capacity. The thread is stopped for
// the moment it takes to walk its stack (a signal whose handler unwinds from
// the interrupted frame). 0 when the thread is the caller, has gone, blocks the
// signal (it is handling a trap) or does not answer within timeout_ms.
size_t thread_backtrace(uint32_t tid, uintptr_t* frames, size_t capacity, uint32_t timeout_ms);

}  // namespace platform
