// The expected retail default.xbe. Written by tools/retail-table/make_retail_table.py
// from the retail file; regenerate it with that tool rather than editing it.
//
// No retail file was available when this table was written: it is empty, so
// the check refuses every default.xbe (VLK_ANY_XBE runs one anyway).
#include "app/retail_table.h"

const RetailTable kRetailTable = {
    false,
    0,
    0x0000000000000000ull,
    {
        {".text", 0, 0x0000000000000000ull},
        {"D3DX", 0, 0x0000000000000000ull},
        {"DSOUND", 0, 0x0000000000000000ull},
        {"XONLINE", 0, 0x0000000000000000ull},
        {"XNET", 0, 0x0000000000000000ull},
        {"PSFD00", 0, 0x0000000000000000ull},
        {"XGRPH", 0, 0x0000000000000000ull},
        {"D3D", 0, 0x0000000000000000ull},
        {"XPP", 0, 0x0000000000000000ull},
        {".rdata", 0, 0x0000000000000000ull},
        {".data", 0, 0x0000000000000000ull},
        {"DOLBY", 0, 0x0000000000000000ull},
        {"XON_RD", 0, 0x0000000000000000ull},
        {"$$XTIMAGE", 0, 0x0000000000000000ull},
        {"$$XSIMAGE", 0, 0x0000000000000000ull},
        {".XTLID", 0, 0x0000000000000000ull},
    },
};
