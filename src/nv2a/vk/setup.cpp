#include "nv2a/vk/setup.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "nv2a/device.h"
#include "nv2a/gpu_start.h"
#include "nv2a/renderer.h"
#include "nv2a/vk/gpu_memory.h"
#include "nv2a/vk/renderer_vk.h"
#include "nv2a/window.h"
#include "platform/env.h"

namespace {

constexpr uint32_t kVersion10 = VK_MAKE_API_VERSION(0, 1, 0, 0);
constexpr uint32_t kVersion12 = VK_MAKE_API_VERSION(0, 1, 2, 0);
constexpr uint32_t kVersion13 = VK_MAKE_API_VERSION(0, 1, 3, 0);
constexpr uint32_t kBelow11 = 0x400FFF;
constexpr uint32_t kBelow12 = 0x401FFF;
constexpr uint32_t kBelow13 = 0x402FFF;
constexpr uint32_t kNoFamily = 0xFFFFFFFFu;
constexpr const char* kValidationLayer = "VK_LAYER_KHRONOS_validation";
constexpr size_t kMissingSize = 256;

SharedVulkanDevice g_shared{};
std::atomic<int32_t> g_state{0};
char g_missing[kMissingSize] = "";
std::atomic<bool> g_feature_check_ran{false};
bool g_layers_in_use = false;
bool g_dynamic_rendering_ext = false;
bool g_sync2_ext = false;
bool g_push_descriptor = false;
std::mutex g_queue_mutex;
std::mutex g_hooks_mutex;
PgraphVkWindowHooks g_window{};
std::atomic<PgraphVkDebugSink> g_debug_sink{nullptr};

PgraphVkWindowHooks window_hooks() {
    std::lock_guard<std::mutex> hold(g_hooks_mutex);
    return g_window;
}

bool can_present(VkPhysicalDevice pd, uint32_t family) {
    const PgraphVkWindowHooks w = window_hooks();
    return w.can_present ? w.can_present(pd, family) : nv2a_vulkan_can_present(pd, family);
}

void print_result(VkResult res) { std::fprintf(stderr, "vk_result = %d\n", static_cast<int>(res)); }

bool has_extension(const std::vector<VkExtensionProperties>& list, const char* name) {
    for (const auto& e : list) {
        if (std::strcmp(e.extensionName, name) == 0) return true;
    }
    return false;
}

// Asks for an extension when it is offered; warns and leaves it out otherwise.
bool request_extension(std::vector<const char*>* enabled, const std::vector<VkExtensionProperties>& available,
                       const char* name) {
    if (!has_extension(available, name)) {
        std::fprintf(stderr, "Warning: extension not available: %s\n", name);
        return false;
    }
    enabled->push_back(name);
    return true;
}

VkBool32* feature_slot(VkPhysicalDeviceFeatures* f, size_t offset) {
    return reinterpret_cast<VkBool32*>(reinterpret_cast<unsigned char*>(f) + offset);
}

#define FEATURE_ROW(name, required) {#name, offsetof(VkPhysicalDeviceFeatures, name), required}

}  // namespace

const PgraphVkFeatureRow pgraph_vk_feature_rows[kPgraphVkFeatureRows] = {
    FEATURE_ROW(depthClamp, true),
    FEATURE_ROW(fillModeNonSolid, true),
    FEATURE_ROW(geometryShader, true),
    FEATURE_ROW(occlusionQueryPrecise, true),
    FEATURE_ROW(samplerAnisotropy, false),
    FEATURE_ROW(shaderClipDistance, true),
    FEATURE_ROW(shaderTessellationAndGeometryPointSize, true),
    FEATURE_ROW(wideLines, false),
    FEATURE_ROW(largePoints, false),
    FEATURE_ROW(textureCompressionBC, false),
};

#undef FEATURE_ROW

bool pgraph_vk_check_features(const VkPhysicalDeviceFeatures& supported, VkPhysicalDeviceFeatures* enabled,
                              char* missing, size_t missing_size) {
    bool all = true;
    size_t used = 0;
    if (missing && missing_size) missing[0] = '\0';
    VkPhysicalDeviceFeatures copy = supported;
    for (const PgraphVkFeatureRow& row : pgraph_vk_feature_rows) {
        const VkBool32 value = *feature_slot(&copy, row.offset);
        *feature_slot(enabled, row.offset) = value;
        if (!row.required || value == VK_TRUE) continue;
        if (missing && missing_size > used + 1) {
            const int n = std::snprintf(missing + used, missing_size - used, "%s%s", all ? "" : ", ", row.name);
            if (n > 0) used = std::min(missing_size - 1, used + static_cast<size_t>(n));
        }
        std::fprintf(stderr, "Error: Device does not support required feature %s\n", row.name);
        all = false;
    }
    return all;
}

int pgraph_vk_choose_device(const PgraphVkCandidate* candidates, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (candidates[i].suitable && candidates[i].type == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU) {
            return static_cast<int>(i);
        }
    }
    for (size_t i = 0; i < count; ++i) {
        if (candidates[i].suitable) return static_cast<int>(i);
    }
    return -1;
}

uint32_t pgraph_vk_pick_api_version(uint32_t loader_version, bool no13) {
    const uint32_t version = std::min(loader_version, no13 ? kVersion12 : kVersion13);
    return version <= kBelow11 ? 0 : version;
}

void pgraph_vk_set_window_hooks(const PgraphVkWindowHooks* hooks) {
    std::lock_guard<std::mutex> hold(g_hooks_mutex);
    g_window = hooks ? *hooks : PgraphVkWindowHooks{};
}

void pgraph_vk_set_debug_sink(PgraphVkDebugSink sink) { g_debug_sink.store(sink); }

VKAPI_ATTR VkBool32 VKAPI_CALL pgraph_vk_debug_message(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                       VkDebugUtilsMessageTypeFlagsEXT,
                                                       const VkDebugUtilsMessengerCallbackDataEXT* data, void*) {
    const char* text = data && data->pMessage ? data->pMessage : "";
    std::fprintf(stderr, "[vk] %s\n", text);
    if (PgraphVkDebugSink sink = g_debug_sink.load()) sink(severity, text);
    return VK_FALSE;
}

std::vector<VkExtensionProperties> pgraph_vk_device_extensions(VkPhysicalDevice physical_device) {
    uint32_t count = 0;
    std::vector<VkExtensionProperties> list;
    if (vkEnumerateDeviceExtensionProperties(physical_device, nullptr, &count, nullptr) != VK_SUCCESS) return list;
    list.resize(count);
    if (vkEnumerateDeviceExtensionProperties(physical_device, nullptr, &count, list.data()) < 0) list.clear();
    list.resize(std::min<size_t>(count, list.size()));
    return list;
}

uint32_t pgraph_vk_find_queue_family(VkPhysicalDevice physical_device) {
    uint32_t count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(physical_device, &count, nullptr);
    std::vector<VkQueueFamilyProperties> families(count);
    vkGetPhysicalDeviceQueueFamilyProperties(physical_device, &count, families.data());
    const VkQueueFlags want = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT;
    for (uint32_t i = 0; i < count; ++i) {
        if ((families[i].queueFlags & want) == want && can_present(physical_device, i)) return i;
    }
    return kNoFamily;
}

bool pgraph_vk_device_suitable(VkPhysicalDevice physical_device) {
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(physical_device, &props);
    if (props.apiVersion <= kBelow11) return false;
    if (pgraph_vk_find_queue_family(physical_device) == kNoFamily) return false;
    if (!has_extension(pgraph_vk_device_extensions(physical_device), VK_KHR_SWAPCHAIN_EXTENSION_NAME)) {
        std::fprintf(stderr, "required device extension not found: %s\n", VK_KHR_SWAPCHAIN_EXTENSION_NAME);
        return false;
    }
    return true;
}

uint32_t pgraph_vk_find_memory_type(VkPhysicalDevice physical_device, uint32_t type_bits,
                                    VkMemoryPropertyFlags required) {
    VkPhysicalDeviceMemoryProperties props;
    vkGetPhysicalDeviceMemoryProperties(physical_device, &props);
    for (uint32_t i = 0; i < props.memoryTypeCount; ++i) {
        if ((type_bits & (1u << i)) && (props.memoryTypes[i].propertyFlags & required) == required) return i;
    }
    return kNoFamily;
}

int32_t pgraph_vk_get_shared_device(SharedVulkanDevice* out) {
    const int32_t state = g_state.load(std::memory_order_acquire);
    if (state == 1 && out) *out = g_shared;
    return state;
}

void pgraph_vk_queue_lock() { g_queue_mutex.lock(); }
void pgraph_vk_queue_unlock() { g_queue_mutex.unlock(); }

const char* pgraph_vk_missing_features() { return g_feature_check_ran.load() ? g_missing : nullptr; }

void pgraph_vk_setup_reset() {
    g_state.store(0);
    g_shared = SharedVulkanDevice{};
    g_missing[0] = '\0';
    g_feature_check_ran.store(false);
    g_layers_in_use = false;
    g_dynamic_rendering_ext = false;
    g_sync2_ext = false;
    g_push_descriptor = false;
}

namespace {

// The set-up's steps; a failure returns its message.
std::string build_instance(VkRendererState* r) {
    // 1. The loader (the window system supplies no entry point here).
    if (volkInitialize() != VK_SUCCESS) return "volkInitialize failed";

    // 2. API version.
    if (!vkEnumerateInstanceVersion) return "Vulkan 1.1 or higher is required";
    uint32_t loader_version = kVersion10;
    if (vkEnumerateInstanceVersion(&loader_version) != VK_SUCCESS) loader_version = kVersion10;
    const uint32_t api = pgraph_vk_pick_api_version(loader_version, platform::env_exists("NV2A_VK_NO13"));
    if (api == 0) return "Vulkan 1.1 or higher is required";
    r->api_version = api;

    // 3. Application record.
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "vlk";
    app.applicationVersion = VK_MAKE_VERSION(0, 8, 0);
    app.pEngineName = "No Engine";
    app.engineVersion = VK_MAKE_VERSION(1, 0, 0);
    app.apiVersion = api;

    // 4. Instance extensions.
    const bool validation = nv2a_vk_validation != 0;
    uint32_t count = 0;
    vkEnumerateInstanceExtensionProperties(nullptr, &count, nullptr);
    std::vector<VkExtensionProperties> available(count);
    if (count) vkEnumerateInstanceExtensionProperties(nullptr, &count, available.data());
    available.resize(count);
    std::vector<const char*> extensions;
    if (validation) {
        r->debug_utils = request_extension(&extensions, available, VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
    }
    const PgraphVkWindowHooks window = window_hooks();
    uint32_t window_count = 0;
    const char* const* window_extensions = window.instance_extensions
                                               ? window.instance_extensions(&window_count)
                                               : nv2a_vulkan_instance_extensions(&window_count);
    // VK_KHR_swapchain, which every device gets, depends on VK_KHR_surface:
    // the instance has it even without a window (the window's list names it
    // too; it is asked for once).
    bool surface_listed = false;
    for (uint32_t i = 0; window_extensions && i < window_count; ++i) {
        if (std::strcmp(window_extensions[i], VK_KHR_SURFACE_EXTENSION_NAME) == 0) surface_listed = true;
    }
    if (!surface_listed) request_extension(&extensions, available, VK_KHR_SURFACE_EXTENSION_NAME);
    for (uint32_t i = 0; window_extensions && i < window_count; ++i) {
        request_extension(&extensions, available, window_extensions[i]);
    }
    if (!extensions.empty()) {
        std::fprintf(stderr, "Enabled instance extensions:\n");
        for (const char* e : extensions) std::fprintf(stderr, "- %s\n", e);
    }

    // 5. Validation layer with synchronization validation.
    g_layers_in_use = false;
    VkValidationFeatureEnableEXT sync_validation = VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT;
    VkValidationFeaturesEXT validation_features{};
    validation_features.sType = VK_STRUCTURE_TYPE_VALIDATION_FEATURES_EXT;
    validation_features.enabledValidationFeatureCount = 1;
    validation_features.pEnabledValidationFeatures = &sync_validation;
    if (validation) {
        uint32_t layer_count = 0;
        vkEnumerateInstanceLayerProperties(&layer_count, nullptr);
        std::vector<VkLayerProperties> layers(layer_count);
        if (layer_count) vkEnumerateInstanceLayerProperties(&layer_count, layers.data());
        layers.resize(layer_count);
        for (const auto& l : layers) {
            if (std::strcmp(l.layerName, kValidationLayer) == 0) g_layers_in_use = true;
        }
        if (g_layers_in_use) {
            std::fprintf(stderr, "Warning: Validation layers enabled. Expect performance impact.\n");
        } else {
            std::fprintf(stderr, "desired validation layer not found: %s\n", kValidationLayer);
            std::fprintf(stderr, "Warning: validation layers not available\n");
        }
    }

    // 6. The instance, its functions, the window's surface, the messenger.
    VkInstanceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    info.pNext = g_layers_in_use ? &validation_features : nullptr;
    info.pApplicationInfo = &app;
    info.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
    info.ppEnabledExtensionNames = extensions.data();
    info.enabledLayerCount = g_layers_in_use ? 1 : 0;
    info.ppEnabledLayerNames = g_layers_in_use ? &kValidationLayer : nullptr;
    char message[64];
    VkResult res = vkCreateInstance(&info, nullptr, &r->instance);
    if (res != VK_SUCCESS) {
        r->instance = VK_NULL_HANDLE;
        std::snprintf(message, sizeof message, "Failed to create instance (%d)", static_cast<int>(res));
        return message;
    }
    volkLoadInstance(r->instance);
    if (window.create_surface) {
        window.create_surface(r->instance);
    } else {
        nv2a_vulkan_create_surface(r->instance);
    }
    if (r->debug_utils) {
        VkDebugUtilsMessengerCreateInfoEXT m{};
        m.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
        m.messageSeverity =
            VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
        m.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                        VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
        m.pfnUserCallback = pgraph_vk_debug_message;
        res = vkCreateDebugUtilsMessengerEXT(r->instance, &m, nullptr, &r->debug_messenger);
        if (res != VK_SUCCESS) {
            r->debug_messenger = VK_NULL_HANDLE;
            print_result(res);
        }
    }

    // 7. The physical device.
    uint32_t device_count = 0;
    res = vkEnumeratePhysicalDevices(r->instance, &device_count, nullptr);
    if (res != VK_SUCCESS || device_count == 0) return "Failed to find GPUs with Vulkan support";
    std::vector<VkPhysicalDevice> devices(device_count);
    res = vkEnumeratePhysicalDevices(r->instance, &device_count, devices.data());
    if (res < 0 || device_count == 0) return "Failed to find GPUs with Vulkan support";
    devices.resize(device_count);
    std::fprintf(stderr, "Available physical devices:\n");
    std::vector<PgraphVkCandidate> candidates;
    for (VkPhysicalDevice pd : devices) {
        VkPhysicalDeviceProperties p;
        vkGetPhysicalDeviceProperties(pd, &p);
        std::fprintf(stderr, "- %s%s\n", p.deviceName, "");
        candidates.push_back({p.deviceType, pgraph_vk_device_suitable(pd)});
    }
    const int chosen = pgraph_vk_choose_device(candidates.data(), candidates.size());
    if (chosen < 0) return "Failed to find a suitable GPU";
    r->physical_device = devices[static_cast<size_t>(chosen)];
    vkGetPhysicalDeviceProperties(r->physical_device, &r->properties);
    if (r->properties.apiVersion < r->api_version) r->api_version = r->properties.apiVersion;
    const uint32_t drv = r->properties.driverVersion;
    std::fprintf(stderr, "Selected physical device: %s\n- Vendor: %x, Device: %x\n- Driver Version: %d.%d.%d\n",
                 r->properties.deviceName, r->properties.vendorID, r->properties.deviceID,
                 static_cast<int>(drv >> 22), static_cast<int>((drv >> 12) & 0x3FF), static_cast<int>(drv & 0xFFF));

    // 9-10. Queue family and device extensions.
    r->queue_family = pgraph_vk_find_queue_family(r->physical_device);
    const std::vector<VkExtensionProperties> device_available = pgraph_vk_device_extensions(r->physical_device);
    std::vector<const char*> device_extensions{VK_KHR_SWAPCHAIN_EXTENSION_NAME};
    r->custom_border_color =
        request_extension(&device_extensions, device_available, VK_EXT_CUSTOM_BORDER_COLOR_EXTENSION_NAME);
    r->memory_budget = request_extension(&device_extensions, device_available, VK_EXT_MEMORY_BUDGET_EXTENSION_NAME);
    g_push_descriptor =
        request_extension(&device_extensions, device_available, VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME);
    g_dynamic_rendering_ext = g_sync2_ext = false;
    if (r->api_version <= kBelow13) {
        if (r->api_version <= kBelow12) {
            request_extension(&device_extensions, device_available, VK_KHR_CREATE_RENDERPASS_2_EXTENSION_NAME);
            request_extension(&device_extensions, device_available, VK_KHR_DEPTH_STENCIL_RESOLVE_EXTENSION_NAME);
        }
        g_dynamic_rendering_ext =
            request_extension(&device_extensions, device_available, VK_KHR_DYNAMIC_RENDERING_EXTENSION_NAME);
        g_sync2_ext = request_extension(&device_extensions, device_available, VK_KHR_SYNCHRONIZATION_2_EXTENSION_NAME);
    }
    std::fprintf(stderr, "Enabled device extensions:\n");
    for (const char* e : device_extensions) std::fprintf(stderr, "- %s\n", e);

    // 11. One queue.
    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queue_info{};
    queue_info.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    queue_info.queueFamilyIndex = r->queue_family;
    queue_info.queueCount = 1;
    queue_info.pQueuePriorities = &priority;

    // 12. Core features.
    r->enabled_features = VkPhysicalDeviceFeatures{};
    VkPhysicalDeviceFeatures supported;
    vkGetPhysicalDeviceFeatures(r->physical_device, &supported);
    const bool features_ok = pgraph_vk_check_features(supported, &r->enabled_features, g_missing, kMissingSize);
    g_feature_check_ran.store(true);
    if (!features_ok) return "Device does not support required features";

    // 13. Dynamic rendering and synchronization2.
    void* chain = nullptr;
    bool dynamic_rendering = false;
    bool load_khr_commands = false;
    VkPhysicalDeviceVulkan13Features v13{};
    v13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
    VkPhysicalDeviceDynamicRenderingFeatures dr{};
    dr.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DYNAMIC_RENDERING_FEATURES;
    VkPhysicalDeviceSynchronization2Features s2{};
    s2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SYNCHRONIZATION_2_FEATURES;
    VkPhysicalDeviceFeatures2 query{};
    query.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    if (r->api_version >= kVersion13) {
        query.pNext = &v13;
        vkGetPhysicalDeviceFeatures2(r->physical_device, &query);
        const VkBool32 has_dr = v13.dynamicRendering, has_s2 = v13.synchronization2;
        v13 = VkPhysicalDeviceVulkan13Features{};
        v13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
        v13.dynamicRendering = has_dr;
        v13.synchronization2 = has_s2;
        chain = &v13;
        dynamic_rendering = has_dr && has_s2;
    } else if (g_dynamic_rendering_ext && g_sync2_ext) {
        dr.pNext = &s2;
        query.pNext = &dr;
        vkGetPhysicalDeviceFeatures2(r->physical_device, &query);
        if (dr.dynamicRendering && s2.synchronization2) {
            dr.pNext = &s2;
            s2.pNext = nullptr;
            chain = &dr;
            load_khr_commands = true;
            dynamic_rendering = true;
        }
    }

    // 14. Custom border colours at the head of the chain.
    VkPhysicalDeviceCustomBorderColorFeaturesEXT border{};
    border.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CUSTOM_BORDER_COLOR_FEATURES_EXT;
    if (r->custom_border_color) {
        border.customBorderColors = VK_TRUE;
        border.customBorderColorWithoutFormat = VK_FALSE;
        border.pNext = chain;
        chain = &border;
    }

    // 15. The device and its queue.
    VkDeviceCreateInfo device_info{};
    device_info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    device_info.pNext = chain;
    device_info.queueCreateInfoCount = 1;
    device_info.pQueueCreateInfos = &queue_info;
    device_info.enabledLayerCount = g_layers_in_use ? 1 : 0;
    device_info.ppEnabledLayerNames = g_layers_in_use ? &kValidationLayer : nullptr;
    device_info.enabledExtensionCount = static_cast<uint32_t>(device_extensions.size());
    device_info.ppEnabledExtensionNames = device_extensions.data();
    device_info.pEnabledFeatures = &r->enabled_features;
    res = vkCreateDevice(r->physical_device, &device_info, nullptr, &r->device);
    if (res != VK_SUCCESS) {
        r->device = VK_NULL_HANDLE;
        std::snprintf(message, sizeof message, "Failed to create logical device (%d)", static_cast<int>(res));
        return message;
    }
    volkLoadDevice(r->device);
    vkGetDeviceQueue(r->device, r->queue_family, 0, &r->queue);
    if (load_khr_commands) {
        vkCmdBeginRendering =
            reinterpret_cast<PFN_vkCmdBeginRendering>(vkGetDeviceProcAddr(r->device, "vkCmdBeginRenderingKHR"));
        vkCmdEndRendering =
            reinterpret_cast<PFN_vkCmdEndRendering>(vkGetDeviceProcAddr(r->device, "vkCmdEndRenderingKHR"));
        vkCmdPipelineBarrier2 =
            reinterpret_cast<PFN_vkCmdPipelineBarrier2>(vkGetDeviceProcAddr(r->device, "vkCmdPipelineBarrier2KHR"));
        std::fprintf(stderr, "Vulkan 1.3's dynamic rendering and synchronization2 through extensions (Vulkan %u.%u)\n",
                     VK_API_VERSION_MAJOR(r->api_version), VK_API_VERSION_MINOR(r->api_version));
    }

    // 16. The shared record.
    g_shared.instance = r->instance;
    g_shared.physical_device = r->physical_device;
    g_shared.device = r->device;
    g_shared.queue_family = r->queue_family;
    g_shared.queue = r->queue;
    g_shared.dynamic_rendering = dynamic_rendering ? 1 : 0;
    g_shared.push_descriptor = g_push_descriptor ? 1 : 0;
    g_shared.api_version = r->api_version;

    // 17. The GPU-memory layer.
    r->allocator = gpu_memory_create(r->physical_device, r->device, r->debug_utils != 0);
    if (!r->allocator) return "GPU memory set-up failed";
    return {};
}

}  // namespace

void pgraph_vk_init_instance(VkRendererState* r, RendererError** error) {
    if (!r) return;
    const std::string failure = build_instance(r);
    if (failure.empty()) {
        g_state.store(1, std::memory_order_release);
        return;
    }
    g_state.store(-1, std::memory_order_release);
    pgraph_vk_finalize_instance(r, nullptr);
    if (!error) {
        std::fprintf(stderr, "nv2a: Failed to initialize Vulkan renderer: %s\n", failure.c_str());
        return;
    }
    // The step's message, then the prefix before it.
    if (!*error) nv2a_error_set(error, "%s", failure.c_str());
    nv2a_error_prepend(error, "%s: ", "Failed to initialize Vulkan renderer");
}

void pgraph_vk_init_instance(NV2ADevice* dev, RendererError** error) {
    VkRendererState* r = pgraph_vk_state(dev);
    if (!r) {
        g_state.store(-1, std::memory_order_release);
        if (error) nv2a_error_set(error, "%s", "Failed to initialize Vulkan renderer");
        return;
    }
    pgraph_vk_init_instance(r, error);
}

void pgraph_vk_finalize_instance(VkRendererState* r, NV2ADevice* dev) {
    if (!r) return;
    if (r->device) {
        const PgraphVkWindowHooks window = window_hooks();
        if (window.presenter_destroy) window.presenter_destroy(dev);
        // Nothing may still run on the queue when the device goes.
        pgraph_vk_queue_lock();
        vkDeviceWaitIdle(r->device);
        pgraph_vk_queue_unlock();
    }
    gpu_memory_destroy(r->allocator);
    r->allocator = nullptr;
    if (r->device) vkDestroyDevice(r->device, nullptr);
    r->device = VK_NULL_HANDLE;
    r->queue = VK_NULL_HANDLE;
    if (r->debug_messenger) vkDestroyDebugUtilsMessengerEXT(r->instance, r->debug_messenger, nullptr);
    r->debug_messenger = VK_NULL_HANDLE;
    if (r->instance) vkDestroyInstance(r->instance, nullptr);
    r->instance = VK_NULL_HANDLE;
    r->physical_device = VK_NULL_HANDLE;
    // volk keeps the loader library loaded: this volk has no call that
    // unloads it, and a later set-up reloads the function slots anyway.
}

void pgraph_vk_finalize_instance(NV2ADevice* dev) { pgraph_vk_finalize_instance(pgraph_vk_state(dev), dev); }
