// The host-write hook: every host write into guest memory that does not go
// through translated code (file and device reads into guest buffers) tells the
// hook first. The GPU's dirty tracking installs it: it write-protects guest
// pages it has uploaded, and a read(2) into such a page fails with EFAULT
// instead of faulting, so the tracker must learn of the write (and lift the
// protection) before it happens. No hook installed: nothing to tell.
#pragma once

#include <cstddef>

using KernelHostWriteHook = void (*)(void* host_address, size_t length);

// Installs the hook (null removes it). Set once at start-up, before guest code
// runs.
void kernel_set_host_write_hook(KernelHostWriteHook hook);
// Tells the installed hook, if any, that [host_address, host_address + length)
// is about to be written by the host. Nothing for length 0.
void kernel_host_write(void* host_address, size_t length);
