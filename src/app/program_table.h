// The program's guest function table: every game library's rows, then the
// runtime's overrides of guest functions, in a fixed order.
#pragma once

namespace guest {
class GuestTable;
}

namespace app {

// Appends the whole program's rows and overrides to table.
void program_table_build(guest::GuestTable& table);

// Builds the program's table and installs it (guest::guest_table_install).
void program_table_install();

}  // namespace app
