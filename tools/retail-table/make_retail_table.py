#!/usr/bin/env python3
"""Writes src/app/retail_table.cpp from a retail default.xbe.

    tools/retail-table/make_retail_table.py path/to/default.xbe [-o src/app/retail_table.cpp]

The table holds the file's size and 64-bit FNV-1a digest and, for each of its 16
sections in header order, the name, the raw size and the digest of the raw
bytes. The file is read with the published XBE layout (little-endian): magic
"XBEH" at 0, base address at 0x104, section count at 0x11C, section headers'
address at 0x120; 56-byte section headers with the raw address at 12, the raw
size at 16 and the name's address at 20.
"""
import argparse
import struct
import sys

NAMES = [".text", "D3DX", "DSOUND", "XONLINE", "XNET", "PSFD00", "XGRPH", "D3D", "XPP", ".rdata", ".data",
         "DOLBY", "XON_RD", "$$XTIMAGE", "$$XSIMAGE", ".XTLID"]
FNV_BASIS = 0xcbf29ce484222325
FNV_PRIME = 0x100000001b3
MASK = (1 << 64) - 1


def fnv1a64(data):
    h = FNV_BASIS
    for b in data:
        h = ((h ^ b) * FNV_PRIME) & MASK
    return h


def fail(message):
    sys.exit("make_retail_table: " + message)


def u32(data, offset):
    if offset + 4 > len(data):
        fail("field at 0x%x lies past the end of the file" % offset)
    return struct.unpack_from("<I", data, offset)[0]


def c_string(data, offset):
    end = data.find(b"\0", offset)
    if offset >= len(data) or end < 0:
        fail("section name at 0x%x lies past the end of the file" % offset)
    return data[offset:end].decode("ascii", "replace")


def c_literal(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("xbe")
    ap.add_argument("-o", "--output", help="file to write (default: standard output)")
    args = ap.parse_args()
    with open(args.xbe, "rb") as f:
        data = f.read()
    if len(data) < 384 or data[:4] != b"XBEH":
        fail("%s is not an XBE" % args.xbe)
    if len(data) > 0x3FFFFFF:
        fail("%s is larger than the check reads (64 MiB - 1)" % args.xbe)
    base = u32(data, 0x104)
    count = u32(data, 0x11C)
    headers = u32(data, 0x120)
    if count != len(NAMES):
        fail("%s has %d sections, not %d" % (args.xbe, count, len(NAMES)))
    if headers < base:
        fail("section headers' address 0x%x lies below the base address 0x%x" % (headers, base))
    headers -= base
    rows = []
    for i in range(count):
        h = headers + i * 56
        raw_address = u32(data, h + 12)
        raw_size = u32(data, h + 16)
        name_address = u32(data, h + 20)
        if raw_address + raw_size > len(data):
            fail("section %d reaches past the end of the file" % i)
        name = c_string(data, name_address - base) if name_address >= base else ""
        if name != NAMES[i]:
            print("make_retail_table: warning: section %d is named %r, expected %r" % (i, name, NAMES[i]),
                  file=sys.stderr)
        rows.append((NAMES[i], raw_size, fnv1a64(data[raw_address:raw_address + raw_size])))

    out = []
    out.append("// The expected retail default.xbe. Written by tools/retail-table/make_retail_table.py")
    out.append("// from the retail file; regenerate it with that tool rather than editing it.")
    out.append('#include "app/retail_table.h"')
    out.append("")
    out.append("const RetailTable kRetailTable = {")
    out.append("    true,")
    out.append("    %du," % len(data))
    out.append("    0x%016xull," % fnv1a64(data))
    out.append("    {")
    for name, size, digest in rows:
        out.append("        {%s, %du, 0x%016xull}," % (c_literal(name), size, digest))
    out.append("    },")
    out.append("};")
    text = "\n".join(out) + "\n"
    if args.output:
        with open(args.output, "w") as f:
            f.write(text)
    else:
        sys.stdout.write(text)


if __name__ == "__main__":
    main()
