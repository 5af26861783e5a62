// HLSL to SPIR-V: the register-clause rewrites and glslang's C++ interface
// (its C interface cannot name the HLSL entry point, so a module made through
// it comes out nearly empty).
#include "d3d/hlsl/compile.h"

#include <mutex>
#include <string_view>

#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>
#include <glslang/MachineIndependent/localintermediate.h>
#include <glslang/SPIRV/GlslangToSpv.h>

namespace gpu {

namespace {

// glslang keeps process-wide tables: it is set up once and never runs on two
// threads at once.
std::once_flag g_glslang_once;
std::mutex g_glslang_mutex;

// SPIR-V rules and Vulkan rules: the messages of the link step.
constexpr EShMessages kLinkMessages = static_cast<EShMessages>(EShMsgSpvRules | EShMsgVulkanRules);
static_assert(kLinkMessages == 24);

}  // namespace

// The rewrites are four ECMAScript regular expressions, applied in order:
//   1. 1\.#INF                                            -> asfloat(0x7F800000)
//   2. cbuffer\s+(\w+)\s*:\s*register\(b(\d)\)            -> [[vk::binding($2)]] cbuffer $1
//   3. multiline ^(\s*)(\S[^\n:]*?)\s*:\s*register\(([ts])(\d)\);
//                                -> $1[[vk::binding(N + 2 for t, N + 6 for s)]] $2;
//   4. (\w+)\s+v(\d+)\s*:\s*ATTR(\d+);                    -> [[vk::location($3)]] $1 v$2 : ATTR$3;
// They are matched here by hand, with the same leftmost-match results: the
// library's matcher recurses once per character (long lines overflow the
// stack) and takes quadratic time on long words. Character classes are those
// of the C locale.
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

size_t skip_spaces(const std::string& t, size_t i) {
    while (i < t.size() && is_space(t[i])) ++i;
    return i;
}
size_t skip_words(const std::string& t, size_t i) {
    while (i < t.size() && is_word(t[i])) ++i;
    return i;
}
size_t skip_digits(const std::string& t, size_t i) {
    while (i < t.size() && is_digit(t[i])) ++i;
    return i;
}
bool literal_at(const std::string& t, size_t i, std::string_view lit) { return t.compare(i, lit.size(), lit) == 0; }

// 1: every 1.#INF.
std::string rewrite_infinities(const std::string& t) {
    static constexpr std::string_view kInf = "1.#INF";
    std::string out;
    out.reserve(t.size());
    size_t from = 0;
    for (size_t at = t.find(kInf); at != std::string::npos; at = t.find(kInf, from)) {
        out.append(t, from, at - from);
        out += "asfloat(0x7F800000)";
        from = at + kInf.size();
    }
    out.append(t, from, std::string::npos);
    return out;
}

// 2: constant buffer bN to binding N.
std::string rewrite_constant_buffers(const std::string& t) {
    static constexpr std::string_view kCbuffer = "cbuffer";
    std::string out;
    out.reserve(t.size() + 64);
    size_t from = 0;
    for (size_t at = t.find(kCbuffer); at != std::string::npos;) {
        size_t i = at + kCbuffer.size();
        const size_t spaces = skip_spaces(t, i);
        const size_t name = spaces;
        const size_t name_end = skip_words(t, name);
        i = skip_spaces(t, name_end);
        bool ok = spaces > at + kCbuffer.size() && name_end > name && i < t.size() && t[i] == ':';
        if (ok) {
            i = skip_spaces(t, i + 1);
            ok = literal_at(t, i, "register(b") && i + 11 < t.size() && is_digit(t[i + 10]) && t[i + 11] == ')';
        }
        if (!ok) {
            at = t.find(kCbuffer, at + 1);
            continue;
        }
        out.append(t, from, at - from);
        out += "[[vk::binding(";
        out += t[i + 10];
        out += ")]] cbuffer ";
        out.append(t, name, name_end - name);
        from = i + 12;
        at = t.find(kCbuffer, from);
    }
    out.append(t, from, std::string::npos);
    return out;
}

// 3: textures tN to binding N + 2 and samplers sN to N + 6, for a declaration
// that starts a line and ends with its register clause on that line.
std::string rewrite_resources(const std::string& t) {
    const size_t n = t.size();
    std::string out;
    out.reserve(n + 64);
    size_t from = 0;
    // The line start to try next: 0 or after a line terminator.
    auto next_line_start = [&](size_t i) -> size_t {
        for (; i < n; ++i)
            if (i == 0 || t[i - 1] == '\n' || t[i - 1] == '\r') return i;
        return n;
    };
    // The tail "\s*:\s*register([ts]N);" at e: the match end, or 0.
    size_t run_end = 0;  // end of the space run holding the last e looked at
    auto tail_at = [&](size_t e) -> size_t {
        size_t i = e < run_end ? run_end : (run_end = skip_spaces(t, e));
        if (i >= n || t[i] != ':') return 0;
        i = skip_spaces(t, i + 1);
        if (i + 12 < n && literal_at(t, i, "register(") && (t[i + 9] == 't' || t[i + 9] == 's') &&
            is_digit(t[i + 10]) && t[i + 11] == ')' && t[i + 12] == ';')
            return i + 13;
        return 0;
    };
    // A failed scan of [lo, hi] (hi the first newline or colon at or after lo,
    // or the end): a later scan that starts inside it fails the same way.
    size_t failed_lo = 1, failed_hi = 0;
    for (size_t p = next_line_start(0); p < n;) {
        const size_t q = skip_spaces(t, p);  // group 1: the indentation
        if (q >= n) break;
        // Group 2 is t[q] (not a space) and then as few characters (no
        // newline, no colon) as let the register clause follow.
        size_t match_end = 0, group2_end = 0;
        if (!(q + 1 >= failed_lo && q + 1 <= failed_hi)) {
            size_t e = q + 1;
            for (;; ++e) {
                if ((match_end = tail_at(e)) != 0) {
                    group2_end = e;
                    break;
                }
                if (e >= n || t[e] == '\n' || t[e] == ':') break;
            }
            if (match_end == 0) {
                failed_lo = q + 1;
                failed_hi = e;
            }
        }
        if (match_end == 0) {
            // Every line start up to q gives the same attempt.
            p = next_line_start(q + 1);
            continue;
        }
        const char kind = t[match_end - 4], digit = t[match_end - 3];
        out.append(t, from, q - from);  // the text before and the indentation
        out += "[[vk::binding(";
        out += std::to_string((digit - '0') + (kind == 't' ? 2 : 6));
        out += ")]] ";
        out.append(t, q, group2_end - q);
        out += ';';
        from = match_end;
        p = next_line_start(match_end);
    }
    out.append(t, from, std::string::npos);
    return out;
}

// 4: vertex input ATTRn to location n.
std::string rewrite_inputs(const std::string& t) {
    const size_t n = t.size();
    std::string out;
    out.reserve(n + 64);
    size_t from = 0;
    size_t p = 0;
    while (p < n) {
        // A match starts at a word start: a later start inside the word
        // would see the same rest of the text.
        if (!is_word(t[p]) || (p > 0 && is_word(t[p - 1]))) {
            ++p;
            continue;
        }
        const size_t type_end = skip_words(t, p);
        size_t i = skip_spaces(t, type_end);
        bool ok = i > type_end && i < n && t[i] == 'v';
        size_t reg = 0, reg_end = 0, attr = 0, attr_end = 0;
        if (ok) {
            reg = i + 1;
            reg_end = skip_digits(t, reg);
            i = skip_spaces(t, reg_end);
            ok = reg_end > reg && i < n && t[i] == ':';
        }
        if (ok) {
            i = skip_spaces(t, i + 1);
            ok = literal_at(t, i, "ATTR");
        }
        if (ok) {
            attr = i + 4;
            attr_end = skip_digits(t, attr);
            ok = attr_end > attr && attr_end < n && t[attr_end] == ';';
        }
        if (!ok) {
            p = type_end;
            continue;
        }
        const std::string_view type(t.data() + p, type_end - p);
        const std::string_view r(t.data() + reg, reg_end - reg);
        const std::string_view a(t.data() + attr, attr_end - attr);
        out.append(t, from, p - from);
        out += "[[vk::location(";
        out += a;
        out += ")]] ";
        out += type;
        out += " v";
        out += r;
        out += " : ATTR";
        out += a;
        out += ';';
        from = p = attr_end + 1;
    }
    out.append(t, from, std::string::npos);
    return out;
}

}  // namespace

std::string RewriteHlslForVulkan(const std::string& hlsl) {
    return rewrite_inputs(rewrite_resources(rewrite_constant_buffers(rewrite_infinities(hlsl))));
}

bool CompileHlslToSpirv(const std::string& hlsl, bool vertex, std::vector<uint32_t>& spirv, std::string& log) {
    spirv.clear();
    log.clear();
    const std::string text = RewriteHlslForVulkan(hlsl);

    std::lock_guard<std::mutex> lock(g_glslang_mutex);
    std::call_once(g_glslang_once, [] { glslang::InitializeProcess(); });

    const EShLanguage stage = vertex ? EShLangVertex : EShLangFragment;
    glslang::TShader shader(stage);
    const char* source = text.c_str();
    shader.setStrings(&source, 1);
    shader.setEntryPoint("main");
    shader.setEnvInput(glslang::EShSourceHlsl, stage, glslang::EShClientVulkan, 100);
    shader.setEnvClient(glslang::EShClientVulkan, glslang::EShTargetVulkan_1_1);
    shader.setEnvTarget(glslang::EShTargetSpv, glslang::EShTargetSpv_1_3);

    // Default version 100, no profile, not forced, not forward compatible,
    // no message flags; the preprocessed text is what gets parsed.
    const TBuiltInResource* resources = GetDefaultResources();
    glslang::TShader::ForbidIncluder includer;
    std::string preprocessed;
    if (!shader.preprocess(resources, 100, ENoProfile, false, false, EShMsgDefault, &preprocessed, includer)) {
        log = shader.getInfoLog();
        return false;
    }
    const char* parsed_source = preprocessed.c_str();
    shader.setStrings(&parsed_source, 1);
    if (!shader.parse(resources, 100, ENoProfile, false, false, EShMsgDefault, includer)) {
        log = shader.getInfoLog();
        return false;
    }

    glslang::TProgram program;
    program.addShader(&shader);
    if (!program.link(kLinkMessages)) {
        log = std::string(shader.getInfoLog()) + program.getInfoLog();
        return false;
    }

    // A text without "main" links with only a warning and would become a
    // module whose entry point does nothing: that is a failure here.
    const glslang::TIntermediate* intermediate = program.getIntermediate(stage);
    if (intermediate == nullptr || intermediate->getNumEntryPoints() < 1) {
        log = std::string(shader.getInfoLog()) + program.getInfoLog() + "ERROR: no entry point \"main\"\n";
        return false;
    }

    spv::SpvBuildLogger logger;
    glslang::SpvOptions options;
    options.validate = true;
    glslang::GlslangToSpv(*intermediate, spirv, &logger, &options);
    if (spirv.empty()) {
        log = std::string(shader.getInfoLog()) + program.getInfoLog() + logger.getAllMessages();
        return false;
    }
    return true;
}

}  // namespace gpu
