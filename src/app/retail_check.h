// The check that a game folder's default.xbe is the retail build this program
// was made from. The exact file is accepted by its whole-file digest; a file
// whose header differs (a media patch) is accepted when all 16 sections match
// the retail ones byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>

#include "app/retail_table.h"

inline constexpr uint64_t kFnv1a64Basis = 0xcbf29ce484222325ull;
inline constexpr uint64_t kFnv1a64Prime = 0x100000001b3ull;

// 64-bit FNV-1a over size bytes, continuing from hash.
uint64_t fnv1a64(const void* data, size_t size, uint64_t hash = kFnv1a64Basis);

// Checks "<folder>/default.xbe": 0 accepted, 1 present but not the expected
// build (or not readable whole), -1 cannot be opened. Messages go to stderr.
// VLK_ANY_XBE is not read here: the callers decide what 1 means.
int xbe_check_retail(const char* folder);

// The table the check compares with: the built-in kRetailTable, or the one
// set here (tests inject a table made from a synthetic XBE). Null restores the
// built-in table. The table must outlive its use.
void xbe_check_set_table(const RetailTable* table);
const RetailTable& xbe_check_table();
