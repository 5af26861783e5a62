// Host layer of the kernel: the object manager. There is no object namespace
// behind it: lookups by name find nothing, and references are not counted.
#pragma once

#include <cstdint>

#include "kernel/xbox_records.h"

// 0xC000000D for a null out; otherwise *object = null and 0xC0000034 (not
// found), with a WARN record naming the object.
uint32_t xbox_ObReferenceObjectByName(const XboxAnsiString* name, uint32_t attributes, void* object_type,
                                      void* parse_context, void** object);
// 0xC000000D for a null out; a handle of 0 or all ones gives *object = null
// and 0xC0000008; any other handle is its own object, 0.
uint32_t xbox_ObReferenceObjectByHandle(platform::Handle handle, void* object_type, void** object);
void xbox_ObfReferenceObject(void* object);
void xbox_ObfDereferenceObject(void* object);
