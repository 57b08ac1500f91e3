// The software preview of a skin: twelve textured boxes, flat shading, a depth
// buffer, alpha-tested outer layers and 2x2 supersampling. The supersampled
// buffers cover only the model's screen bounds: clearing and reducing the
// whole frame cost far more than drawing the model.

#include <algorithm>
#include <array>
#include <cmath>

#include "accounts/skin.h"

namespace mc::skin {

namespace {

constexpr float kCameraDistance = 70.0f;
constexpr float kCentreY = 16.0f;
constexpr float kLightX = -0.39801487f, kLightY = 0.59702229f, kLightZ = 0.69652599f;
constexpr float kFarDepth = 1e9f;
constexpr float kDegenerate = 0.000001f;
constexpr std::uint32_t kAlphaThreshold = 128;

struct Vec3 {
    float x, y, z;
};

struct Box {
    int u, v;          // texture origin
    int w, h, d;       // size in texels
    Vec3 min;          // minimum corner, lift included
    Vec3 pivot;        // lift included
    float inflate;
    float rotX, rotZ;
    bool headTurn;     // head and hat also turn about y
    bool alphaTest;
    bool cullBack;
};

struct Pose {
    float armSwing = 0, legSwing = 0, armRaise = 0, lift = 0, headNod = 0, headTurn = 0;
};

Pose poseFor(int animation, float t) {
    Pose p;
    switch (animation) {
    case 0:
        p.armSwing = 0.05f * std::sin(1.4f * t);
        p.headNod = 0.06f * std::sin(0.9f * t);
        p.headTurn = 0.18f * std::sin(0.7f * t);
        break;
    case 1: {
        const float s = std::sin(6.0f * t), c = std::cos(6.0f * t);
        p.armSwing = 0.55f * s;
        p.legSwing = 0.55f * s;
        p.lift = 0.6f * std::fabs(c);
        break;
    }
    case 2: {
        const float s = std::sin(10.0f * t), c = std::cos(10.0f * t);
        p.armSwing = 1.05f * s;
        p.legSwing = 0.95f * s;
        p.lift = 1.4f * std::fabs(c);
        break;
    }
    case 3: {
        const float s = std::sin(std::fmod(t, 1.1f) / 1.1f * 3.14159f);
        p.legSwing = 0.25f * s;
        p.armRaise = 2.4f * s;
        p.lift = 7.0f * s;
        break;
    }
    default:
        break;
    }
    return p;
}

// Rotations of one box followed by the camera, for points and normals alike.
struct Transform {
    float cx, sx, cz, sz, cg, sg;  // box x, box z, head turn
    bool turn;
    float cyaw, syaw, cpitch, spitch;

    Vec3 model(Vec3 d) const {
        const float y1 = d.y * cx - d.z * sx;
        const float z1 = d.y * sx + d.z * cx;
        float x2 = d.x * cz - y1 * sz;
        const float y2 = d.x * sz + y1 * cz;
        float z2 = z1;
        if (turn) {
            const float xt = x2 * cg + z2 * sg;
            z2 = z2 * cg - x2 * sg;
            x2 = xt;
        }
        return {x2, y2, z2};
    }
    Vec3 view(Vec3 p, float centreY) const {
        const float y = p.y - centreY;
        const float x = p.x * cyaw + p.z * syaw;
        const float z = p.z * cyaw - p.x * syaw;
        return {x, y * cpitch - z * spitch, z * cpitch + y * spitch};
    }
};

struct ScreenVert {
    float x, y, depth, s, t;
};

// One supersample: its depth and colour side by side, cleared in one pass.
struct Sample {
    float depth;
    std::uint32_t colour;
};

// The supersampled frame is W x H; the buffer holds only the rectangle from
// (x0, y0), stride samples wide, that the triangles can reach.
struct Target {
    int W, H;
    int x0, y0, stride;
    Sample* samples;
};

struct PixelRect {
    int x0, y0, x1, y1;  // inclusive
};

// The pixels a triangle's bounding box covers inside the W x H frame; false
// when none.
bool triangleBounds(int W, int H, const ScreenVert& a, const ScreenVert& b, const ScreenVert& c, PixelRect& r) {
    const float minX = std::min({a.x, b.x, c.x}), maxX = std::max({a.x, b.x, c.x});
    const float minY = std::min({a.y, b.y, c.y}), maxY = std::max({a.y, b.y, c.y});
    if (!(maxX >= 0.0f) || !(maxY >= 0.0f) || minX > static_cast<float>(W) || minY > static_cast<float>(H))
        return false;
    // Clamped as floats first: far-off corners must not overflow the casts.
    r.x0 = static_cast<int>(std::max(0.0f, std::floor(minX)));
    r.x1 = static_cast<int>(std::min(static_cast<float>(W - 1), std::ceil(maxX)));
    r.y0 = static_cast<int>(std::max(0.0f, std::floor(minY)));
    r.y1 = static_cast<int>(std::min(static_cast<float>(H - 1), std::ceil(maxY)));
    return r.x0 <= r.x1 && r.y0 <= r.y1;
}

struct FaceTex {
    int u, v, w, h;
};

// The face's texels, already shaded and opaque; 0 where the alpha test fails.
// The largest face is the body's front, 8 x 12 texels.
using ShadedFace = std::array<std::uint32_t, 8 * 12>;

ShadedFace shadeFace(const Skin& skin, const FaceTex& tex, float shade, bool alphaTest) {
    ShadedFace out{};
    for (int y = 0; y < tex.h; ++y)
        for (int x = 0; x < tex.w; ++x) {
            const std::uint32_t texel =
                skin.pixels[std::clamp(tex.v + y, 0, 63) * 64 + std::clamp(tex.u + x, 0, 63)];
            std::uint32_t& o = out[static_cast<std::size_t>(y) * tex.w + x];
            if (alphaTest && (texel >> 24) < kAlphaThreshold) {
                o = 0;
                continue;
            }
            const auto r = static_cast<std::uint32_t>(static_cast<float>(texel & 0xFF) * shade);
            const auto g = static_cast<std::uint32_t>(static_cast<float>((texel >> 8) & 0xFF) * shade);
            const auto bl = static_cast<std::uint32_t>(static_cast<float>((texel >> 16) & 0xFF) * shade);
            o = r | g << 8 | bl << 16 | 0xFF000000u;
        }
    return out;
}

void rasterise(const Target& tg, const ScreenVert& a, const ScreenVert& b, const ScreenVert& c,
               const FaceTex& tex, const ShadedFace& shaded) {
    PixelRect box{};
    if (!triangleBounds(tg.W, tg.H, a, b, c, box))
        return;
    const int x0 = box.x0, x1 = box.x1, y0 = box.y0, y1 = box.y1;
    const float area = (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
    if (std::fabs(area) < kDegenerate)
        return;
    const float inv = 1.0f / area;
    // Barycentric weights as linear functions of the pixel centre:
    // w0 = (C - B) x (p - B) / area for A, w1 = (A - C) x (p - C) / area for B.
    const float w0x = -(c.y - b.y) * inv, w0y = (c.x - b.x) * inv;
    const float w0k = ((c.y - b.y) * b.x - (c.x - b.x) * b.y) * inv;
    const float w1x = -(a.y - c.y) * inv, w1y = (a.x - c.x) * inv;
    const float w1k = ((a.y - c.y) * c.x - (a.x - c.x) * c.y) * inv;
    const float w2x = -w0x - w1x, w2y = -w0y - w1y, w2k = 1.0f - w0k - w1k;

    // Local copies: the buffer writes below would otherwise force reloads.
    const float za = a.depth, zb = b.depth, zc = c.depth;
    const float sa = a.s, sb = b.s, sc = c.s, ta = a.t, tb = b.t, tcv = c.t;
    const float texW = static_cast<float>(tex.w), texH = static_cast<float>(tex.h);
    const int maxCol = tex.w - 1, maxRow = tex.h - 1;
    const std::uint32_t* shadedTex = shaded.data();
    for (int row = y0; row <= y1; ++row) {
        const float py = static_cast<float>(row) + 0.5f;
        // Columns where all three weights can be non-negative, widened by one
        // pixel; the exact test below decides.
        float lo = static_cast<float>(x0), hi = static_cast<float>(x1) + 1.0f;
        bool empty = false;
        auto clip = [&](float ax, float k) {
            if (ax > 0.0f)
                lo = std::max(lo, -k / ax);
            else if (ax < 0.0f)
                hi = std::min(hi, -k / ax);
            else if (k < -1e-4f)
                empty = true;
        };
        clip(w0x, w0y * py + w0k);
        clip(w1x, w1y * py + w1k);
        clip(w2x, w2y * py + w2k);
        if (empty || !(lo <= hi))
            continue;
        const int cs = std::max(x0, static_cast<int>(std::floor(lo - 0.5f)) - 1);
        const int ce = std::min(x1, static_cast<int>(std::ceil(hi - 0.5f)) + 1);
        const std::size_t at = static_cast<std::size_t>(row - tg.y0) * tg.stride;
        Sample* srow = tg.samples + at;
        // Everything is linear in the column: step it instead of re-evaluating.
        const float px0 = static_cast<float>(cs) + 0.5f;
        float w0 = w0x * px0 + w0y * py + w0k;
        float w1 = w1x * px0 + w1y * py + w1k;
        for (int col = cs; col <= ce; ++col, w0 += w0x, w1 += w1x) {
            const float w2 = 1.0f - w0 - w1;
            if (w0 < 0.0f || w1 < 0.0f || w2 < 0.0f)
                continue;
            const float z = w0 * za + w1 * zb + w2 * zc;
            const int i = col - tg.x0;
            if (!(z < srow[i].depth))
                continue;
            const float s = w0 * sa + w1 * sb + w2 * sc;
            const float t = w0 * ta + w1 * tb + w2 * tcv;
            const int tx = std::min(static_cast<int>(s * texW), maxCol);
            const int ty = std::min(static_cast<int>(t * texH), maxRow);
            const std::uint32_t colour = shadedTex[ty * tex.w + tx];
            if (colour == 0)  // failed the alpha test
                continue;
            srow[i] = {z, colour};
        }
    }
}

// A face that survived culling, projected onto the W x H frame.
struct ProjectedFace {
    std::array<ScreenVert, 4> sv;
    FaceTex tex;
    float shade;
    bool alphaTest;
};

// Appends the box's visible faces, in drawing order.
void projectBox(int frameW, int frameH, const Box& box, const Transform& tf, std::vector<ProjectedFace>& out) {
    const float i = box.inflate;
    const float X0 = box.min.x - i, X1 = box.min.x + static_cast<float>(box.w) + i;
    const float Y0 = box.min.y - i, Y1 = box.min.y + static_cast<float>(box.h) + i;
    const float Z0 = box.min.z - i, Z1 = box.min.z + static_cast<float>(box.d) + i;
    const int u = box.u, v = box.v, w = box.w, h = box.h, d = box.d;

    struct Face {
        Vec3 normal;
        FaceTex tex;
        std::array<Vec3, 4> corners;
        bool top;
    };
    const std::array<Face, 6> faces = {{
        {{0, 0, 1}, {u + d, v + d, w, h}, {{{X0, Y1, Z1}, {X1, Y1, Z1}, {X1, Y0, Z1}, {X0, Y0, Z1}}}, false},
        {{0, 0, -1}, {u + 2 * d + w, v + d, w, h}, {{{X1, Y1, Z0}, {X0, Y1, Z0}, {X0, Y0, Z0}, {X1, Y0, Z0}}}, false},
        {{-1, 0, 0}, {u, v + d, d, h}, {{{X0, Y1, Z0}, {X0, Y1, Z1}, {X0, Y0, Z1}, {X0, Y0, Z0}}}, false},
        {{1, 0, 0}, {u + d + w, v + d, d, h}, {{{X1, Y1, Z1}, {X1, Y1, Z0}, {X1, Y0, Z0}, {X1, Y0, Z1}}}, false},
        {{0, 1, 0}, {u + d, v, w, d}, {{{X0, Y1, Z0}, {X1, Y1, Z0}, {X1, Y1, Z1}, {X0, Y1, Z1}}}, true},
        {{0, -1, 0}, {u + d + w, v, w, d}, {{{X0, Y0, Z1}, {X1, Y0, Z1}, {X1, Y0, Z0}, {X0, Y0, Z0}}}, false},
    }};
    static constexpr float kST[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};

    const float W = static_cast<float>(frameW), H = static_cast<float>(frameH);
    const float scale = H / 40.0f;
    for (const Face& face : faces) {
        std::array<ScreenVert, 4> sv{};
        for (int k = 0; k < 4; ++k) {
            const Vec3 c = face.corners[k];
            const Vec3 r = tf.model({c.x - box.pivot.x, c.y - box.pivot.y, c.z - box.pivot.z});
            const Vec3 vw = tf.view({r.x + box.pivot.x, r.y + box.pivot.y, r.z + box.pivot.z}, kCentreY);
            const float f = kCameraDistance / (kCameraDistance - vw.z);
            sv[k] = {W / 2 + vw.x * scale * f, H / 2 - vw.y * scale * f, -vw.z, kST[k][0], kST[k][1]};
        }
        const Vec3 n = tf.view(tf.model(face.normal), 0.0f);
        const float dot = n.x * kLightX + n.y * kLightY + n.z * kLightZ;
        float shade;
        if (dot > 0.0f) {
            shade = 0.55f + 0.45f * dot;
            if (face.top)
                shade = std::min(shade + 0.08f, 1.0f);
        } else {
            shade = face.top ? 0.63f : 0.55f;
        }
        if (box.cullBack) {
            const float cross = (sv[1].x - sv[0].x) * (sv[2].y - sv[0].y) - (sv[1].y - sv[0].y) * (sv[2].x - sv[0].x);
            if (cross <= 0.0f)
                continue;
        }
        out.push_back({sv, face.tex, shade, box.alphaTest});
    }
}

} // namespace

void Skin::renderPreview(int w, int h, float yaw, float pitch, float time, int animation,
                         std::vector<std::uint8_t>& out) const {
    out.clear();
    if (w <= 0 || h <= 0 || pixels.size() != 64 * 64)
        return;
    const int W = 2 * w, H = 2 * h;

    const Pose pose = poseFor(animation, time);
    const float aw = slim ? 3.0f : 4.0f;
    const float rightArmMinX = slim ? -7.0f : -8.0f;
    const float rightArmPivotX = slim ? -5.5f : -6.0f;
    const float leftArmPivotX = aw / 2.0f + 4.0f;
    const float rightRoll = pose.armRaise == 0.0f ? -0.05f : -0.5f * pose.armRaise;
    const float leftRoll = pose.armRaise == 0.0f ? 0.05f : 0.5f * pose.armRaise;
    const float L = pose.lift;
    const int armW = slim ? 3 : 4;

    struct Part {
        int u, v, ou, ov, w, h, d;
        Vec3 min, pivot;
        float rotX, rotZ;
        bool head;
    };
    const std::array<Part, 6> parts = {{
        {0, 0, 32, 0, 8, 8, 8, {-4, 24 + L, -4}, {0, 24 + L, 0}, pose.headNod, 0, true},
        {16, 16, 16, 32, 8, 12, 4, {-4, 12 + L, -2}, {0, 24 + L, 0}, 0, 0, false},
        {40, 16, 40, 32, armW, 12, 4, {rightArmMinX, 12 + L, -2}, {rightArmPivotX, 22 + L, 0}, pose.armSwing, rightRoll, false},
        {32, 48, 48, 48, armW, 12, 4, {4, 12 + L, -2}, {leftArmPivotX, 22 + L, 0}, -pose.armSwing, leftRoll, false},
        {0, 16, 0, 32, 4, 12, 4, {-4, 0 + L, -2}, {-2, 12 + L, 0}, -pose.legSwing, 0, false},
        {16, 48, 0, 48, 4, 12, 4, {0, 0 + L, -2}, {2, 12 + L, 0}, pose.legSwing, 0, false},
    }};

    const float cyaw = std::cos(yaw), syaw = std::sin(yaw);
    const float cpitch = std::cos(pitch), spitch = std::sin(pitch);
    const float cg = std::cos(pose.headTurn), sg = std::sin(pose.headTurn);
    std::vector<ProjectedFace> faces;
    faces.reserve(2 * parts.size() * 6);
    for (int layer = 0; layer < 2; ++layer) {
        const bool outer = layer == 1;
        for (const Part& p : parts) {
            Box box{outer ? p.ou : p.u, outer ? p.ov : p.v, p.w, p.h, p.d, p.min, p.pivot,
                    outer ? (p.head ? 0.5f : 0.25f) : 0.0f, p.rotX, p.rotZ, p.head,
                    outer || p.head, !outer};
            const Transform tf{std::cos(box.rotX), std::sin(box.rotX), std::cos(box.rotZ), std::sin(box.rotZ),
                               cg, sg, box.headTurn, cyaw, syaw, cpitch, spitch};
            projectBox(W, H, box, tf, faces);
        }
    }

    // The rectangle every triangle's bounds fall in, widened to whole output pixels.
    PixelRect all{W, H, -1, -1};
    for (const ProjectedFace& f : faces) {
        for (const auto& tri : {std::array{0, 1, 2}, std::array{0, 2, 3}}) {
            PixelRect r{};
            if (!triangleBounds(W, H, f.sv[tri[0]], f.sv[tri[1]], f.sv[tri[2]], r))
                continue;
            all = {std::min(all.x0, r.x0), std::min(all.y0, r.y0), std::max(all.x1, r.x1), std::max(all.y1, r.y1)};
        }
    }
    out.assign(static_cast<std::size_t>(w) * h * 4, 0);
    if (all.x0 > all.x1)
        return;
    all = {all.x0 & ~1, all.y0 & ~1, all.x1 | 1, all.y1 | 1};  // W and H are even: x1, y1 stay inside
    const int RW = all.x1 - all.x0 + 1, RH = all.y1 - all.y0 + 1;
    const std::size_t n = static_cast<std::size_t>(RW) * RH;
    // Kept between renders: the preview is drawn every frame while the skins
    // page is shown, and a fresh buffer each time costs its page faults again.
    thread_local std::vector<Sample> buffer;
    if (buffer.size() < n)
        buffer.resize(n);
    std::fill_n(buffer.begin(), n, Sample{kFarDepth, 0u});
    const Target tg{W, H, all.x0, all.y0, RW, buffer.data()};

    for (const ProjectedFace& f : faces) {
        const ShadedFace shaded = shadeFace(*this, f.tex, f.shade, f.alphaTest);
        rasterise(tg, f.sv[0], f.sv[1], f.sv[2], f.tex, shaded);
        rasterise(tg, f.sv[0], f.sv[2], f.sv[3], f.tex, shaded);
    }

    for (int y = all.y0 / 2; y <= all.y1 / 2; ++y) {
        for (int x = all.x0 / 2; x <= all.x1 / 2; ++x) {
            const std::size_t i0 = static_cast<std::size_t>(2 * y - all.y0) * RW + (2 * x - all.x0);
            const std::uint32_t s4[4] = {buffer[i0].colour, buffer[i0 + 1].colour, buffer[i0 + RW].colour,
                                         buffer[i0 + RW + 1].colour};
            unsigned sumA = 0;
            for (std::uint32_t s : s4)
                sumA += s >> 24;
            if (sumA == 0)
                continue;
            std::uint8_t* o = &out[(static_cast<std::size_t>(y) * w + x) * 4];
            for (int ch = 0; ch < 3; ++ch) {
                unsigned acc = 0;
                for (std::uint32_t s : s4)
                    acc += ((s >> (8 * ch)) & 0xFF) * (s >> 24) / 255;
                o[ch] = static_cast<std::uint8_t>(std::min(255u, acc * 255 / sumA));
            }
            o[3] = static_cast<std::uint8_t>(sumA / 4);
        }
    }
}

} // namespace mc::skin
