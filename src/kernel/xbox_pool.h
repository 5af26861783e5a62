// Host layer of the kernel: pool blocks. Zeroed host blocks with a registry of
// what was handed out: freeing or sizing an address that is no live block is
// refused, so a number from elsewhere can never free foreign memory.
#pragma once

#include <cstddef>
#include <cstdint>

// A zeroed block of size bytes (at least 1 is taken), or null.
void* xbox_ExAllocatePool(size_t size);
// The same; the tag is not kept.
void* xbox_ExAllocatePoolWithTag(size_t size, uint32_t tag);
// Frees a block of the two calls above; null and any other address are ignored.
void xbox_ExFreePool(void* block);
// The size asked for the live block that starts at block; 0 for null or any
// other address.
size_t xbox_ExQueryPoolBlockSize(const void* block);
