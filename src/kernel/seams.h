// The kernel's part of start-up: it fills the guest core's seams that lead to
// the kernel (the resolver of synthetic kernel-import addresses, the import
// table the memory layout finds in the executable). Called once by main
// before the memory layout is built, and by tests that need the kernel's
// services.
#pragma once

void kernel_install_seams();
