#include "d3d/hlsl/ps_texture_modes.h"

#include "d3d/hlsl/shader_hooks.h"

namespace gpu {

namespace {

// The stage whose value a dependent mode of stage j reads.
unsigned input_stage(const PixelShaderKey& key, int j) {
    if (j == 1) return 0;
    if (j == 2) return (key.input_texture >> 16) & 0xF;
    return (key.input_texture >> 20) & 0xF;  // stage 3, and stage 0 where no dependent mode is valid
}

// The value of stage w as a signed vector, by a dot mapping.
std::string mapped_input(unsigned mapping, unsigned w) {
    switch (mapping) {
        case 1:
            return HlslPrintf("sbyte(t%u.rgb, 128, 128, 127)", w);
        case 2:
            return HlslPrintf("sbyte(t%u.rgb, -0.5, 255.5, 127.5)", w);
        case 3:
            return HlslPrintf("sbyte(t%u.rgb, 0, 256, 127)", w);
        default:
            return HlslPrintf("t%u.rgb", w);
    }
}

unsigned dot_mapping(const PixelShaderKey& key, int j) {
    return j == 0 ? 0 : (key.dot_mapping >> (4 * (j - 1))) & 0xF;
}

class StageWriter {
public:
    StageWriter(const PixelShaderKey& key, int j, std::string& out)
        : key_(key), j_(j), tex_(key.texture[j]), out_(out), tc_(HlslPrintf("tc%d", j)) {
        if (tex_.texel_coordinates) suffix_ = HlslPrintf(" / texsize[%d].xy", j);
        suffix_ += HlslPrintf(" + texsize[%d].zw", j);
    }

    void write(unsigned mode) {
        const unsigned w = input_stage(key_, j_);
        switch (mode) {
            case 0:
                value("float4(0,0,0,1)");
                break;
            case 1:
            case 2:
                if (tex_.depth_format != 0) {
                    const std::string depth = mode == 1 ? std::string("0") : tc_ + ".z / " + tc_ + ".w";
                    value(HlslPrintf("shadow%d((%s.xy / %s.w)%s, %s, %d, i.pos.xy, texsize[%d].xy)", j_, tc_.c_str(),
                                     tc_.c_str(), suffix_.c_str(), depth.c_str(), tex_.depth_format, j_));
                } else if (mode == 1) {
                    value(s2(tc_ + ".xy / " + tc_ + ".w"));
                } else {
                    value(s3(tc_ + ".xyz / " + tc_ + ".w"));
                }
                break;
            case 3:
                value(s3(tc_ + ".xyz"));
                break;
            case 4:
                value(tc_);
                break;
            case 5: {
                value("0");
                static const char kComponents[] = "xyzw";
                for (int c = 0; c < 4; ++c) {
                    const bool ge = (key_.compare_mode >> (4 * j_ + c)) & 1;
                    out_ += HlslPrintf("if (%s.%c %s 0) discard;\n", tc_.c_str(), kComponents[c], ge ? ">=" : "<");
                }
                break;
            }
            case 6:
            case 7:
                if (key_.texture[w & 3].flags & kStageBump && w < 4) {
                    out_ += HlslPrintf("float2 duv%d = duv%u;\n", j_, w);
                } else {
                    out_ += HlslPrintf("float2 duv%d = sbyte(t%u.bgr, 0, 256, 127).xy;\n", j_, w);
                }
                value(s2(HlslPrintf("%s.xy + float2(dot(bumpmat[%d].xz, duv%d), dot(bumpmat[%d].yw, duv%d))",
                                    tc_.c_str(), j_, j_, j_, j_)));
                if (mode == 7) out_ += HlslPrintf("t%d *= bumplum[%d].x * t%u.r + bumplum[%d].y;\n", j_, j_, w, j_);
                break;
            case 9:
                dot_line("", j_, mapped_input(dot_mapping(key_, j_), w));
                value(s2(HlslPrintf("float2(dp%d, dp%d)", j_ - 1, j_)));
                break;
            case 10:
            case 17:
                dot_line("", j_, mapped_input(dot_mapping(key_, j_), w));
                value("0");
                break;
            case 11:
                dot_line("", j_, mapped_input(dot_mapping(key_, j_), w));
                dot_line("n", j_ + 1, mapped_input(dot_mapping(key_, 3), input_stage(key_, 3)));
                value(s3(HlslPrintf("float3(dp%d, dp%d, dp%dn)", j_ - 1, j_, j_)));
                break;
            case 12:
                dot_line("", j_, mapped_input(dot_mapping(key_, j_), w));
                out_ += HlslPrintf("float3 nrm%d = float3(dp%d, dp%d, dp%d), eye%d = float3(tc%d.w, tc%d.w, tc%d.w);\n",
                                   j_, j_ - 2, j_ - 1, j_, j_, j_ - 2, j_ - 1, j_);
                out_ += HlslPrintf("float3 refl%d = 2 * nrm%d * dot(nrm%d, eye%d) / dot(nrm%d, nrm%d) - eye%d;\n", j_, j_,
                                   j_, j_, j_, j_, j_);
                value(s3(HlslPrintf("refl%d", j_)));
                break;
            case 13:
            case 14:
                dot_line("", j_, mapped_input(dot_mapping(key_, j_), w));
                value(s3(HlslPrintf("float3(dp%d, dp%d, dp%d)", j_ - 2, j_ - 1, j_)));
                break;
            case 15:
                value(s2(HlslPrintf("t%u.ar", w)));
                break;
            case 16:
                value(s2(HlslPrintf("t%u.gb", w)));
                break;
            default:  // 8 (BRDF), 18 and above
                value("0");
                break;
        }
        out_ += shader_hooks().AfterSample(tex_, j_);
    }

private:
    void dot_line(const char* name_suffix, int tc_stage, const std::string& input) {
        out_ += HlslPrintf("float dp%d%s = dot(tc%d.xyz, %s);\n", j_, name_suffix, tc_stage, input.c_str());
    }

    // A 2D sample of coordinates u; u becomes the remembered coordinates.
    std::string sample_2d(const std::string& u) {
        remembered_ = u;
        if (tex_.flags & kStageSpread) {
            return HlslPrintf("spreadtap%d(%s, spread[%d], %s)", j_, u.c_str(), j_,
                              shader_hooks().SpreadTapWeight(tex_).c_str());
        }
        return HlslPrintf("tex%d.Sample(smp%d, %s)", j_, j_, u.c_str());
    }

    std::string sample_cube(const std::string& d) {
        std::string s = shader_hooks().SampleOverride(tex_, j_, d);
        if (!s.empty()) return s;
        return HlslPrintf("tex%d.Sample(smp%d, %s)", j_, j_, d.c_str());
    }

    std::string s2(const std::string& c) {
        switch (tex_.kind) {
            case 1:
                return sample_2d("(" + c + ")" + suffix_);
            case 2:
                return HlslPrintf("tex%d.Sample(smp%d, float3(%s, 0))", j_, j_, c.c_str());
            case 3:
                return sample_cube("float3(" + c + ", 1)");
            default:
                return "float4(0,0,0,1)";
        }
    }

    std::string s3(const std::string& c) {
        switch (tex_.kind) {
            case 1:
                return sample_2d("(" + c + ").xy" + suffix_);
            case 2:
                return HlslPrintf("tex%d.Sample(smp%d, %s)", j_, j_, c.c_str());
            case 3:
                return sample_cube(c);
            default:
                return "float4(0,0,0,1)";
        }
    }

    // Emits the stage value, then the edge discard and the bump du/dv of the
    // remembered coordinates.
    void value(const std::string& x) {
        out_ += HlslPrintf("float4 t%d = %s;\n", j_, x.c_str());
        if (remembered_.empty()) return;
        if ((key_.kill >> (4 + j_)) & 1) {
            out_ += HlslPrintf("{ float2 e%d = %s; if (any(e%d < 0) || any(e%d > 1)) discard; }\n", j_,
                               remembered_.c_str(), j_, j_);
        }
        if (tex_.flags & kStageBump) out_ += HlslPrintf("float2 duv%d = bumpduv%d(%s);\n", j_, j_, remembered_.c_str());
    }

    const PixelShaderKey& key_;
    const int j_;
    const StageTexture& tex_;
    std::string& out_;
    const std::string tc_;
    std::string suffix_;
    std::string remembered_;
};

// Modes that read no texel: none, pass-through, clip plane, dot ZW, dot product.
bool reads_texel(unsigned mode) { return mode != 0 && mode != 4 && mode != 5 && mode != 10 && mode != 17; }

}  // namespace

std::string GenerateTextureModes(const PixelShaderKey& key) {
    std::string out;
    for (int j = 0; j < 4; ++j) {
        StageWriter writer(key, j, out);
        writer.write((key.texture_modes >> (5 * j)) & 0x1F);
    }
    for (int j = 0; j < 4; ++j) {
        if (((key.kill >> j) & 1) && reads_texel((key.texture_modes >> (5 * j)) & 0x1F)) {
            out += HlslPrintf("if (t%d.a == 0) discard;\n", j);
        }
    }
    return out;
}

}  // namespace gpu
