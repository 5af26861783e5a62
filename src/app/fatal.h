// The fatal stop for a GPU the renderers cannot use: the reason goes to the
// log and, when a display is there, into an error message box; then the
// process ends with exit code 1.
#pragma once

// Writes "[D3D] <explanation with the detail>" to stderr, shows the same text
// in a message box titled with the program's name when a display is
// available (DISPLAY or WAYLAND_DISPLAY set), flushes every stream and ends
// the process with exit code 1. A second caller, while the first is stopping,
// waits forever instead.
[[noreturn]] void ui_fatal_missing_vulkan13(const char* detail);
