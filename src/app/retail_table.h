// The expected retail default.xbe: its whole-file size and digest and, for each
// of its 16 sections in header order, the name (for messages), the raw size and
// the digest of the raw bytes. Digests are 64-bit FNV-1a.
//
// retail_table.cpp is written by tools/retail-table from a retail default.xbe.
// Until it has been generated the table is empty (filled == false, every size
// and digest 0), so the check refuses every file; VLK_ANY_XBE still runs one.
#pragma once

#include <cstdint>

inline constexpr int kRetailSectionCount = 16;

struct RetailSection {
    const char* name;
    uint32_t raw_size;
    uint64_t digest;
};

struct RetailTable {
    bool filled;             // false: no retail file was available when the program was built
    uint32_t file_size;      // whole default.xbe
    uint64_t file_digest;    // FNV-1a of the whole file
    RetailSection sections[kRetailSectionCount];
};

// The table built into the program.
extern const RetailTable kRetailTable;
