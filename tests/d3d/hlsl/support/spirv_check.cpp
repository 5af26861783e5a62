#include "support/spirv_check.h"

#include <spirv_cross/spirv_cross_c.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "d3d/hlsl/compile.h"

namespace spirv_check {

bool sanitizer_build() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#else
    return false;
#endif
}

int run_command(const std::string& command, std::string& output) {
    output.clear();
    FILE* f = popen((command + " 2>&1").c_str(), "r");
    if (f == nullptr) return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) output.append(buf, n);
    const int status = pclose(f);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool have_tool(const char* name) {
    std::string out;
    return run_command(std::string("command -v ") + name, out) == 0;
}

std::string temp_file(const char* suffix) {
    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/vlk_spirv_XXXXXX" + suffix;
    std::vector<char> buf(path.begin(), path.end());
    buf.push_back('\0');
    const int fd = mkstemps(buf.data(), static_cast<int>(std::char_traits<char>::length(suffix)));
    if (fd < 0) return {};
    close(fd);
    return std::string(buf.data());
}

namespace {

struct Context {
    spvc_context ctx = nullptr;
    ~Context() {
        if (ctx) spvc_context_destroy(ctx);
    }
};

std::string with_text(const std::string& message, const std::string& hlsl) {
    return message + "\n--- shader text ---\n" + hlsl;
}

// spirv-val over the module; empty when it accepts (or the tool is missing).
std::string validate(const std::vector<uint32_t>& words) {
    static const bool have = have_tool("spirv-val");
    if (!have) return {};
    const std::string path = temp_file(".spv");
    if (path.empty()) return "cannot make a temporary file";
    {
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(words.size() * 4));
    }
    std::string out;
    const int rc = run_command("spirv-val --target-env vulkan1.1 '" + path + "'", out);
    std::remove(path.c_str());
    if (rc != 0) return "spirv-val rejects the module (" + std::to_string(rc) + "): " + out;
    return {};
}

struct Range {
    spvc_resource_type type;
    const char* name;
    uint32_t lo, hi;  // allowed bindings; lo > hi: the kind is not allowed
};

std::string inspect(const std::vector<uint32_t>& words, const Expect& expect) {
    Context c;
    if (spvc_context_create(&c.ctx) != SPVC_SUCCESS) return "spirv-cross: no context";
    spvc_parsed_ir ir = nullptr;
    if (spvc_context_parse_spirv(c.ctx, words.data(), words.size(), &ir) != SPVC_SUCCESS)
        return std::string("spirv-cross cannot parse the module: ") + spvc_context_get_last_error_string(c.ctx);
    spvc_compiler comp = nullptr;
    if (spvc_context_create_compiler(c.ctx, SPVC_BACKEND_NONE, ir, SPVC_CAPTURE_MODE_TAKE_OWNERSHIP, &comp) !=
        SPVC_SUCCESS)
        return "spirv-cross: no compiler";

    const spvc_entry_point* entries = nullptr;
    size_t entry_count = 0;
    spvc_compiler_get_entry_points(comp, &entries, &entry_count);
    if (entry_count != 1) return "expected one entry point, found " + std::to_string(entry_count);
    if (std::string(entries[0].name) != "main") return std::string("entry point is \"") + entries[0].name + "\"";
    const SpvExecutionModel model = expect.vertex ? SpvExecutionModelVertex : SpvExecutionModelFragment;
    if (entries[0].execution_model != model) return "entry point of the wrong stage";

    spvc_resources res = nullptr;
    if (spvc_compiler_create_shader_resources(comp, &res) != SPVC_SUCCESS) return "spirv-cross: no resources";

    const Range ranges[] = {
        {SPVC_RESOURCE_TYPE_UNIFORM_BUFFER, "uniform buffer", 0, 1},
        {SPVC_RESOURCE_TYPE_SEPARATE_IMAGE, "separate image", 2, 5},
        {SPVC_RESOURCE_TYPE_SEPARATE_SAMPLERS, "separate sampler", 6, 9},
        {SPVC_RESOURCE_TYPE_STORAGE_BUFFER, "storage buffer", 1, 0},
        {SPVC_RESOURCE_TYPE_STORAGE_IMAGE, "storage image", 1, 0},
        {SPVC_RESOURCE_TYPE_SAMPLED_IMAGE, "combined image sampler", 1, 0},
        {SPVC_RESOURCE_TYPE_PUSH_CONSTANT, "push constant block", 1, 0},
        {SPVC_RESOURCE_TYPE_SUBPASS_INPUT, "subpass input", 1, 0},
        {SPVC_RESOURCE_TYPE_ATOMIC_COUNTER, "atomic counter", 1, 0},
        {SPVC_RESOURCE_TYPE_ACCELERATION_STRUCTURE, "acceleration structure", 1, 0},
    };
    for (const Range& r : ranges) {
        const spvc_reflected_resource* list = nullptr;
        size_t n = 0;
        spvc_resources_get_resource_list_for_type(res, r.type, &list, &n);
        for (size_t i = 0; i < n; ++i) {
            const std::string what = std::string(r.name) + " " + list[i].name;
            if (r.lo > r.hi) return what + " is not allowed";
            const unsigned set = spvc_compiler_get_decoration(comp, list[i].id, SpvDecorationDescriptorSet);
            const unsigned binding = spvc_compiler_get_decoration(comp, list[i].id, SpvDecorationBinding);
            if (set != 0) return what + " in set " + std::to_string(set);
            if (binding < r.lo || binding > r.hi)
                return what + " at binding " + std::to_string(binding) + ", outside " + std::to_string(r.lo) +
                       ".." + std::to_string(r.hi);
        }
    }

    if (expect.vertex) {
        const spvc_reflected_resource* list = nullptr;
        size_t n = 0;
        spvc_resources_get_resource_list_for_type(res, SPVC_RESOURCE_TYPE_STAGE_INPUT, &list, &n);
        std::vector<uint32_t> got;
        for (size_t i = 0; i < n; ++i) got.push_back(spvc_compiler_get_decoration(comp, list[i].id, SpvDecorationLocation));
        std::vector<uint32_t> want = expect.input_locations;
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        if (got != want) {
            std::ostringstream s;
            s << "vertex input locations {";
            for (uint32_t v : got) s << ' ' << v;
            s << " }, expected {";
            for (uint32_t v : want) s << ' ' << v;
            s << " }";
            return s.str();
        }
    }

    const spvc_reflected_builtin_resource* outs = nullptr;
    size_t nouts = 0;
    spvc_resources_get_builtin_resource_list_for_type(res, SPVC_BUILTIN_RESOURCE_TYPE_STAGE_OUTPUT, &outs, &nouts);
    bool point_size = false;
    for (size_t i = 0; i < nouts; ++i) point_size |= outs[i].builtin == SpvBuiltInPointSize;
    if (point_size != expect.point_size)
        return expect.point_size ? "no PointSize output" : "an unexpected PointSize output";
    return {};
}

}  // namespace

::testing::AssertionResult CompilesAndValidates(const std::string& hlsl, const Expect& expect,
                                                std::vector<uint32_t>* spirv_out) {
    std::vector<uint32_t> words;
    std::string log;
    if (!gpu::CompileHlslToSpirv(hlsl, expect.vertex, words, log))
        return ::testing::AssertionFailure() << with_text("compile failed:\n" + log, gpu::RewriteHlslForVulkan(hlsl));
    if (std::string e = validate(words); !e.empty())
        return ::testing::AssertionFailure() << with_text(e, gpu::RewriteHlslForVulkan(hlsl));
    if (std::string e = inspect(words, expect); !e.empty())
        return ::testing::AssertionFailure() << with_text(e, gpu::RewriteHlslForVulkan(hlsl));
    if (spirv_out) *spirv_out = std::move(words);
    return ::testing::AssertionSuccess();
}

}  // namespace spirv_check
