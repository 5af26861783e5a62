// The anchor-line insertions of quad snapping and point sprites.
#include "d3d/hlsl/text_rewrites.h"

namespace gpu {

namespace {

// The lines that move the four coordinate sets by the snap offset dq, and the
// end of both quad-snap blocks.
constexpr const char* kSnapCoordinates =
    "        oT0.xy += float2(dot(uvg[0].xy, dq), dot(uvg[0].zw, dq));\n"
    "        oT1.xy += float2(dot(uvg[1].xy, dq), dot(uvg[1].zw, dq));\n"
    "        oT2.xy += float2(dot(uvg[2].xy, dq), dot(uvg[2].zw, dq));\n"
    "        oT3.xy += float2(dot(uvg[3].xy, dq), dot(uvg[3].zw, dq));\n"
    "        p.xy = sp;\n"
    "    }\n";

// Before the screen-space narrowing: to the console pixel centre at or above.
constexpr const char* kSnapAnchor = "    if (ext.x > 0) p.x = ext.y";
constexpr const char* kSnapHead =
    "    if (qsnap.x > 0) {\n"
    "        float2 sp = ceil(p.xy - 0.0001) - 0.5;\n"
    "        float2 dq = sp - p.xy;\n";

// Before the half-pixel shift: narrowed draws again, to host pixel centres.
constexpr const char* kNarrowSnapAnchor = "    p.xy += 0.5;\n";
constexpr const char* kNarrowSnapHead =
    "    if (qsnap.x > 0 && (ext.x > 0 || ext.z > 0)) {\n"
    "        float2 sp = ceil((p.xy + 0.5) * surf.w - 0.0001) / surf.w - 0.5;\n"
    "        float2 dq = (sp - p.xy) / float2(ext.x > 0 ? ext.x : 1, ext.z > 0 ? ext.z : 1);\n";

// The last member of VOut in the common header: the sprite members follow it.
constexpr const char* kVOutAnchor = "    float fogamt : TEXCOORD4;\n";
constexpr const char* kVertexSpriteMembers =
    "    [[vk::builtin(\"PointSize\")]] float psize : PSIZE;\n"
    "    float4 ptc : TEXCOORD5;\n";
constexpr const char* kPixelSpriteMember = "    float4 ptc : TEXCOORD5;\n";

constexpr const char* kReturnLine = "    return o;\n";

constexpr const char* kCoordinateLine = "    float4 tc0 = i.tc0, tc1 = i.tc1, tc2 = i.tc2, tc3 = i.tc3;\n";
constexpr const char* kSpriteCoordinateLines =
    "    float4 spr = float4((i.pos.xy - i.ptc.xy) / i.ptc.z + 0.5, 0, 1);\n"
    "    float4 tc0 = i.tc0, tc1 = i.tc1, tc2 = i.tc2, tc3 = spr;\n";

// Inserts what before the first anchor (after it when after is set).
void insert_at_first(std::string& text, const std::string& anchor, const std::string& what, bool after) {
    const size_t at = text.find(anchor);
    if (at == std::string::npos) return;
    text.insert(after ? at + anchor.size() : at, what);
}

}  // namespace

std::string AddQuadSnapToVertexShader(const std::string& text) {
    std::string out = text;
    insert_at_first(out, kSnapAnchor, std::string(kSnapHead) + kSnapCoordinates, false);
    insert_at_first(out, kNarrowSnapAnchor, std::string(kNarrowSnapHead) + kSnapCoordinates, false);
    return out;
}

std::string AddPointSpriteToVertexShader(const std::string& text, int mode) {
    std::string out = text;
    insert_at_first(out, kVOutAnchor, kVertexSpriteMembers, true);

    std::string size;
    if (mode == kPointSizeProgram) {
        size = "    float psz = oPts.x;\n";
    } else {
        size = "    float psz = c[190].x;\n";
        if (mode == kPointSizeAttenuated)
            size +=
                "    if (c[190].w != 0) psz *= c[191].w * rsqrt(max(c[191].x + c[191].y * length(vp) + c[191].z * "
                "dot(vp, vp), 1e-20));\n";
        size += "    psz = clamp(psz, c[190].y, c[190].z);\n";
    }
    size +=
        "    float2 pc = float2((o.pos.x / o.pos.w + 1) * surf.x * 0.5, (1 - o.pos.y / o.pos.w) * surf.y * 0.5);\n"
        "    o.psize = max(psz * surf.w, 1);\n"
        "    o.ptc = float4(pc * surf.w, o.psize, 0);\n";

    // Before the last return of the text (the end of main).
    const size_t at = out.rfind(kReturnLine);
    if (at != std::string::npos) out.insert(at, size);
    return out;
}

std::string AddPointSpriteToPixelShader(const std::string& text) {
    std::string out = text;
    insert_at_first(out, kVOutAnchor, kPixelSpriteMember, true);
    const std::string line = kCoordinateLine;
    const size_t at = out.find(line);
    if (at != std::string::npos) out.replace(at, line.size(), kSpriteCoordinateLines);
    return out;
}

}  // namespace gpu
