#include "kernel/seams.h"

#include "guest/dispatch.h"
#include "guest/memory_layout.h"
#include "kernel/thunk_target.h"

void kernel_install_seams() {
    guest::kernel_thunk_resolver = kernel_thunk_target;
    memory_layout_hooks().set_thunk_table = kernel_set_thunk_table;
}
