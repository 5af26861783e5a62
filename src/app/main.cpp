// The program's entry: start-up runs every step in its fixed order
// (app/boot/startup.h) and returns only when the run ends early.
#include "app/boot/startup.h"
#include "app/program_table.h"

int main(int argc, char** argv) { return startup_run(argc, argv, app::program_table_install); }
