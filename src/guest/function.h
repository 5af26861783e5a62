// One definition per guest function. A translated function is written once:
//
//   // in the owner's header (constants and declarations only):
//   inline constexpr uint32_t kPushMatrixAddress = 0x54C20;
//   void PushMatrix();
//
//   // in the library's .cpp:
//   GUEST_FUNCTION(PushMatrix) {
//       ... c is the calling thread's GuestContext ...
//   }
//
// GUEST_FUNCTION yields the host function, its entry check (capture, coverage
// and test fakes see every call, direct or dispatched) and the function's table
// row, all from the one name and its k<Name>Address constant. The build scans
// each library's sources for GUEST_FUNCTION(...) and generates the library's
// registration function from the rows, so nothing else lists the function.
#pragma once

#include <cstdint>

#include "guest/context.h"

namespace guest {

// A row of the guest function table: a guest address and the host function
// that runs it. name is the function's own name, checked against the
// project's address/name table by the tests.
struct GuestFunctionEntry {
    uint32_t address;
    GuestFn fn;
    const char* name;
};

// A runtime replacement of a guest function: wins over the translation at the
// same address in the table (so every dispatched call reaches it). When the
// table is installed, *original receives the translation it replaced (null
// when there is none), so the replacement can still run the game's own code.
struct GuestOverride {
    uint32_t address;
    GuestFn fn;
    const char* name;
    GuestFn* original;
};

// The entry check's hook: called while capture_word is non-zero; 1 when the
// hook has run the function itself (capture replay, a test's fake), 0 to run
// the translation. Capture and coverage install theirs; a test fake recorder
// chains in front of it.
using EntryHook = int32_t (*)(uint32_t address);
extern EntryHook entry_hook;

namespace detail {
[[gnu::always_inline]] inline bool entry_taken(uint32_t address) {
    return __builtin_expect(capture_word != 0, 0) && entry_hook(address) != 0;
}
}  // namespace detail

}  // namespace guest

// Defines the host function Name for the guest function at k##Name##Address,
// its entry check and its table row. The body follows the macro and sees the
// calling thread's context as `c`.
#define GUEST_FUNCTION(Name)                                                              \
    static void Name##_guest_body(::guest::GuestContext& c);                              \
    void Name() {                                                                         \
        if (::guest::detail::entry_taken(k##Name##Address)) return;                       \
        Name##_guest_body(::guest::ctx());                                                \
    }                                                                                     \
    extern const ::guest::GuestFunctionEntry Name##_guest_row;                            \
    const ::guest::GuestFunctionEntry Name##_guest_row{k##Name##Address, &Name, #Name};  \
    static void Name##_guest_body([[maybe_unused]] ::guest::GuestContext& c)
