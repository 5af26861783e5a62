// The register-clause rewrites and the HLSL compiler: the rewrite cases as one
// table, sample vertex and pixel texts through the shared sweep checker, the
// compile failure path, and glslangValidator's own reading of a sample.
#include "d3d/hlsl/compile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/spirv_check.h"

namespace {

using gpu::CompileHlslToSpirv;
using gpu::RewriteHlslForVulkan;

TEST(RewriteHlslForVulkan, Cases) {
    struct Case {
        const char* what;
        const char* in;
        const char* out;
    } cases[] = {
        {"no register clauses: unchanged", "float4 main(float4 p : SV_Position) : SV_Target {\n    return p;\n}\n",
         "float4 main(float4 p : SV_Position) : SV_Target {\n    return p;\n}\n"},
        {"infinities, several on one line", "static const float2 big = float2(1.#INF, -1.#INF);\n",
         "static const float2 big = float2(asfloat(0x7F800000), -asfloat(0x7F800000));\n"},
        {"the draw constants header", "cbuffer DC : register(b1) {\n",
         "[[vk::binding(1)]] cbuffer DC {\n"},
        {"constant buffer with loose spacing", "cbuffer   VC  :register(b0)\n{ float4 c[192]; };\n",
         "[[vk::binding(0)]] cbuffer VC\n{ float4 c[192]; };\n"},
        {"texture t0 and sampler s0", "Texture2D tex0 : register(t0);\nSamplerState smp0 : register(s0);\n",
         "[[vk::binding(2)]] Texture2D tex0;\n[[vk::binding(6)]] SamplerState smp0;\n"},
        {"texture t3 and sampler s3 on their own lines, indented",
         "  TextureCube tex3 : register(t3);\n\tSamplerComparisonState smp3 : register(s3);\n",
         "  [[vk::binding(5)]] TextureCube tex3;\n\t[[vk::binding(9)]] SamplerComparisonState smp3;\n"},
        {"a templated texture type", "Texture2D<float> tex1 : register(t1);\n",
         "[[vk::binding(3)]] Texture2D<float> tex1;\n"},
        {"two declarations on one line: only the one at the line start",
         "Texture2D tex0 : register(t0); SamplerState smp0 : register(s0);\n",
         "[[vk::binding(2)]] Texture2D tex0; SamplerState smp0 : register(s0);\n"},
        {"two-digit register stays as written", "Texture2D tex12 : register(t12);\n",
         "Texture2D tex12 : register(t12);\n"},
        {"another register letter stays as written", "RWTexture2D<float4> img : register(u1);\n",
         "RWTexture2D<float4> img : register(u1);\n"},
        {"a declaration spread over lines stays as written", "Texture2D tex0\n    : register(t0)\n    ;\n",
         "Texture2D tex0\n    : register(t0)\n    ;\n"},
        {"vertex input ATTR5", "    float4 v5 : ATTR5;\n", "    [[vk::location(5)]] float4 v5 : ATTR5;\n"},
        {"vertex input whose number differs from its ATTR", "    float3 v2 : ATTR11;\n",
         "    [[vk::location(11)]] float3 v2 : ATTR11;\n"},
        {"a name that is not vN is no vertex input", "    float4 pos : ATTR0;\n", "    float4 pos : ATTR0;\n"},
        {"all four in one text, in order",
         "cbuffer VC : register(b0) { float4 c[192]; };\nTexture2D tex2 : register(t2);\nSamplerState smp1 : "
         "register(s1);\nstruct VIn {\n    float4 v0 : ATTR0;\n};\nstatic const float k = 1.#INF;\n",
         "[[vk::binding(0)]] cbuffer VC { float4 c[192]; };\n[[vk::binding(4)]] Texture2D tex2;\n[[vk::binding(7)]] "
         "SamplerState smp1;\nstruct VIn {\n    [[vk::location(0)]] float4 v0 : ATTR0;\n};\nstatic const float k = "
         "asfloat(0x7F800000);\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(RewriteHlslForVulkan(c.in), c.out) << c.what;
}

// The four rewrites written as the regular expressions they are (ECMAScript,
// the third with the multiline flag): the reference the hand-written
// matcher must agree with.
std::string regex_reference(const std::string& hlsl) {
    static const std::regex inf(R"(1\.#INF)");
    static const std::regex cbuffer(R"(cbuffer\s+(\w+)\s*:\s*register\(b(\d)\))");
    static const std::regex resource(R"(^(\s*)(\S[^\n:]*?)\s*:\s*register\(([ts])(\d)\);)",
                                     std::regex::ECMAScript | std::regex::multiline);
    static const std::regex attr(R"((\w+)\s+v(\d+)\s*:\s*ATTR(\d+);)");
    std::string text = std::regex_replace(hlsl, inf, "asfloat(0x7F800000)");
    text = std::regex_replace(text, cbuffer, "[[vk::binding($2)]] cbuffer $1");
    std::string out;
    auto tail = text.cbegin();
    for (std::sregex_iterator it(text.cbegin(), text.cend(), resource), end; it != end; ++it) {
        const std::smatch& m = *it;
        out.append(tail, m[0].first);
        const int n = m[4].str()[0] - '0';
        out += m[1].str() + "[[vk::binding(" + std::to_string(m[3].str() == "t" ? n + 2 : n + 6) + ")]] " +
               m[2].str() + ";";
        tail = m[0].second;
    }
    out.append(tail, text.cend());
    return std::regex_replace(out, attr, "[[vk::location($3)]] $1 v$2 : ATTR$3;");
}

TEST(RewriteHlslForVulkan, AgreesWithTheRegularExpressions) {
    // Random texts from pieces that start, break and finish every pattern:
    // line starts of all kinds, colons and newlines inside declarations,
    // names glued to keywords, two-digit and foreign registers.
    const char* pieces[] = {
        "cbuffer", " ",  "  ",  "\n", "\r", "\t", "\r\n", ":", " : ", "register(", "register(b", "register(t",
        "register(s", "register(u", "b1", "t3", "s0", "1", "12", ")", ");", ";", "(", "ATTR", "ATTR5;", "v", "v7",
        "float4", "tex0", "_x", "x", "1.#INF", "1.#IN", "1.", "#INF", "DC", "Texture2D<float>", "[[a]]", "/", "\v",
    };
    const size_t count = sizeof pieces / sizeof pieces[0];
    std::mt19937 rng(2026);
    // How many texts each rewrite changed: every pattern must be met often.
    int changed[4] = {};
    auto tally = [&changed](const std::string& text) {
        const std::string r = regex_reference(text);
        changed[0] += text.find("1.#INF") != std::string::npos;
        changed[1] += r.find("cbuffer") != std::string::npos && r.find("]] cbuffer") != std::string::npos;
        changed[2] += r.find("[[vk::binding(") != std::string::npos && r.find("]] cbuffer") == std::string::npos;
        changed[3] += r.find("[[vk::location(") != std::string::npos;
    };
    for (int round = 0; round < 4000; ++round) {
        std::string text;
        const int n = 1 + static_cast<int>(rng() % 40);
        for (int i = 0; i < n; ++i) text += pieces[rng() % count];
        ASSERT_EQ(RewriteHlslForVulkan(text), regex_reference(text)) << "text: [" << text << "]";
        tally(text);
    }
    // Whole declarations in random surroundings.
    const char* lines[] = {
        "cbuffer DC : register(b1) {\n", "Texture2D tex0 : register(t0);\n", "  SamplerState smp3 :register(s3);\n",
        "    float4 v5 : ATTR5;\n", "float4 v1:ATTR12;", "x : register(t1);", "\n\n  \t", "a:b", "q = 1.#INF;\n",
    };
    const size_t nlines = sizeof lines / sizeof lines[0];
    for (int round = 0; round < 2000; ++round) {
        std::string text;
        const int n = 1 + static_cast<int>(rng() % 12);
        for (int i = 0; i < n; ++i) text += rng() % 3 ? lines[rng() % nlines] : pieces[rng() % count];
        ASSERT_EQ(RewriteHlslForVulkan(text), regex_reference(text)) << "text: [" << text << "]";
        tally(text);
    }
    for (int k = 0; k < 4; ++k) EXPECT_GT(changed[k], 100) << "rewrite " << k + 1 << " met too rarely";
}

TEST(RewriteHlslForVulkan, LongLinesAndRunsAreSafeAndLinear) {
    // Long words, long lines and long runs of blanks: no deep recursion and
    // no quadratic search (each text is about a megabyte).
    const size_t big = 1 << 20;
    const std::string texts[] = {
        std::string(big, 'a'),
        std::string(big, ' ') + "Texture2D tex0 : register(t0);\n",
        std::string(big, '\n') + "x",
        "Texture2D " + std::string(big, 'b') + " : register(t1);\n",
        "x" + std::string(big, ' ') + "y",
        std::string(big / 2, '\r') + std::string(big / 2, 'c'),
    };
    for (const std::string& t : texts) {
        const std::string out = RewriteHlslForVulkan(t);
        EXPECT_GE(out.size(), t.size() - 20);
    }
    EXPECT_EQ(RewriteHlslForVulkan(texts[3]), "[[vk::binding(3)]] Texture2D " + std::string(big, 'b') + ";\n");
}

// A vertex text shaped like the generators' output: both constant blocks, the
// four stages' textures and samplers, ATTR inputs with gaps.
const char* kVertexSample = R"(cbuffer VC : register(b0) { float4 c[192]; };
cbuffer DC : register(b1) {
    float4 surf;
    float4x4 wvp;
    float4 ext;
};
Texture2D tex0 : register(t0);
SamplerState smp0 : register(s0);
struct VIn {
    float4 v0 : ATTR0;
    float4 v3 : ATTR3;
    float4 v9 : ATTR9;
};
struct VOut {
    float4 pos : SV_Position;
    float4 col : COLOR0;
    float fogamt : TEXCOORD4;
};
VOut main(VIn i) {
    VOut o;
    o.pos = mul(wvp, i.v0) + c[3] * ext.x;
    o.col = i.v3 + i.v9 + tex0.SampleLevel(smp0, i.v9.xy, 0);
    o.fogamt = min(i.v0.w, 1.#INF);
    return o;
}
)";

const char* kPixelSample = R"(cbuffer DC : register(b1) {
    float4 surf;
    float4 pc[18];
};
Texture2D tex0 : register(t0);
SamplerState smp0 : register(s0);
Texture3D tex1 : register(t1);
SamplerState smp1 : register(s1);
TextureCube tex2 : register(t2);
SamplerState smp2 : register(s2);
Texture2D<float> tex3 : register(t3);
SamplerComparisonState smp3 : register(s3);
struct VOut {
    float4 pos : SV_Position;
    float4 col : COLOR0;
    float fogamt : TEXCOORD4;
};
float4 main(VOut i) : SV_Target {
    float4 outc = i.col * pc[0];
    outc += tex0.Sample(smp0, i.pos.xy * surf.zw);
    outc += tex1.Sample(smp1, i.col.xyz);
    outc += tex2.Sample(smp2, i.col.xyz);
    outc += tex3.SampleCmpLevelZero(smp3, i.col.xy, i.fogamt).xxxx;
    return outc;
}
)";

TEST(CompileHlslToSpirv, SampleTextsPassTheChecker) {
    EXPECT_TRUE(spirv_check::CompilesAndValidates(kVertexSample, spirv_check::Expect::Vertex({0, 3, 9})));
    EXPECT_TRUE(spirv_check::CompilesAndValidates(kPixelSample, spirv_check::Expect::Pixel()));
}

TEST(CompileHlslToSpirv, TheCheckerCatchesBadInterfaces) {
    // The checker is what every sweep leans on: it must refuse a wrong input
    // list, a missing PointSize and a resource outside its binding range.
    EXPECT_FALSE(spirv_check::CompilesAndValidates(kVertexSample, spirv_check::Expect::Vertex({0, 3})));
    EXPECT_FALSE(spirv_check::CompilesAndValidates(
        kVertexSample, spirv_check::Expect::Vertex({0, 3, 9}, true)));
    std::string t = kPixelSample;
    t.replace(t.find("register(b1)"), 12, "register(b4)");
    EXPECT_FALSE(spirv_check::CompilesAndValidates(t, spirv_check::Expect::Pixel()));
    std::string s = kPixelSample;
    // A two-digit register is left to glslang's own numbering: binding 12.
    s.replace(s.find("register(s2)"), 12, "register(s12)");
    EXPECT_FALSE(spirv_check::CompilesAndValidates(s, spirv_check::Expect::Pixel()));
}

TEST(CompileHlslToSpirv, FailuresReturnTheLogAndNoWords) {
    struct Case {
        const char* what;
        const char* text;
        bool vertex;
        const char* in_log;
    } cases[] = {
        {"syntax error", "float4 main( : SV_Target { return 0; }\n", false, "ERROR"},
        {"undeclared name", "float4 main() : SV_Target { return nothing; }\n", false, "nothing"},
        {"no entry point main", "float4 other() : SV_Target { return 0; }\n", true, "main"},
        {"two-digit register left as written is no error, but a bad type is",
         "Texture2D tex12 : register(t12);\nfloat4 main() : SV_Target { return tex12.Sample(1); }\n", false,
         "ERROR"},
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> words{1, 2, 3};
        std::string log = "stale";
        EXPECT_FALSE(CompileHlslToSpirv(c.text, c.vertex, words, log)) << c.what;
        EXPECT_TRUE(words.empty()) << c.what;
        EXPECT_NE(log.find(c.in_log), std::string::npos) << c.what << ": " << log;
    }
    // A good compile clears the log and gives a SPIR-V 1.3 module.
    std::vector<uint32_t> words;
    std::string log = "stale";
    EXPECT_TRUE(CompileHlslToSpirv(kPixelSample, false, words, log)) << log;
    EXPECT_TRUE(log.empty());
    ASSERT_GT(words.size(), 5u);
    EXPECT_EQ(words[0], 0x07230203u);  // the SPIR-V magic
    EXPECT_EQ(words[1], 0x00010300u);  // version 1.3
}

TEST(CompileHlslToSpirv, ConcurrentCallersGetTheSameModule) {
    // glslang runs under the compiler's own lock: threads compiling at once
    // each get the module a lone call gives.
    std::vector<uint32_t> want;
    std::string log;
    ASSERT_TRUE(CompileHlslToSpirv(kVertexSample, true, want, log)) << log;
    std::vector<std::vector<uint32_t>> got(4);
    std::vector<std::thread> threads;
    for (auto& g : got)
        threads.emplace_back([&g] {
            std::string l;
            for (int i = 0; i < 3; ++i) CompileHlslToSpirv(kVertexSample, true, g, l);
        });
    for (auto& t : threads) t.join();
    for (const auto& g : got) EXPECT_EQ(g, want);
}

TEST(CompileHlslToSpirv, GlslangValidatorAcceptsTheRewrittenSample) {
    // An independent reading: the command-line compiler takes the rewritten
    // texts with entry point main for Vulkan.
    if (!spirv_check::have_tool("glslangValidator")) GTEST_SKIP() << "glslangValidator is not installed";
    struct Sample {
        const char* text;
        const char* suffix;
    } samples[] = {{kVertexSample, ".vert"}, {kPixelSample, ".frag"}};
    for (const Sample& s : samples) {
        const std::string src = spirv_check::temp_file(s.suffix);
        const std::string spv = spirv_check::temp_file(".spv");
        ASSERT_FALSE(src.empty());
        {
            std::ofstream f(src);
            f << RewriteHlslForVulkan(s.text);
        }
        std::string out;
        const int rc =
            spirv_check::run_command("glslangValidator -D -V -e main --target-env vulkan1.1 -o '" + spv + "' '" + src + "'", out);
        EXPECT_EQ(rc, 0) << out;
        if (spirv_check::have_tool("spirv-val")) {
            EXPECT_EQ(spirv_check::run_command("spirv-val --target-env vulkan1.1 '" + spv + "'", out), 0) << out;
        }
        std::remove(src.c_str());
        std::remove(spv.c_str());
    }
}

}  // namespace
