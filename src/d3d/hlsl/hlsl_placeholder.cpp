// The shader library's first translation unit; the generators join it.
namespace d3d::hlsl {}
