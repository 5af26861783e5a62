#include "kernel/xbox_object_manager.h"

#include "kernel/kernel_layer.h"
#include "kernel/nt_status.h"

uint32_t xbox_ObReferenceObjectByName(const XboxAnsiString* name, uint32_t /*attributes*/, void* /*object_type*/,
                                      void* /*parse_context*/, void** object) {
    if (!object) return kernel::kStatusInvalidParameter;
    *object = nullptr;
    bool named = name && name->buffer;
    xbox_Log(kXboxLogWarn, "OB", "ObReferenceObjectByName: '%.*s' (not found - stubbed)",
             named ? static_cast<int>(name->length) : 0, named ? name->buffer : "<null>");
    return kernel::kStatusObjectNameNotFound;
}

uint32_t xbox_ObReferenceObjectByHandle(platform::Handle handle, void* /*object_type*/, void** object) {
    if (!object) return kernel::kStatusInvalidParameter;
    if (handle == platform::kNullHandle || handle == ~platform::Handle{0}) {
        *object = nullptr;
        return kernel::kStatusInvalidHandle;
    }
    *object = reinterpret_cast<void*>(static_cast<uintptr_t>(handle));
    return kernel::kStatusSuccess;
}

void xbox_ObfReferenceObject(void* /*object*/) {}
void xbox_ObfDereferenceObject(void* /*object*/) {}
