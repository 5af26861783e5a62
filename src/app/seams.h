// The shell's part of start-up: it fills the guest core's seams that lead to
// the shell's device models (the USB host controllers' register pages).
// Called once by main, after the other subsystems' install functions.
#pragma once

void app_install_seams();
