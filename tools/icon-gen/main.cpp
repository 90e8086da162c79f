// icon-gen: draws the application icon (two orange peaks on a dark rounded square) from its one
// vector description into the packaging PNGs and a matching SVG. Run by scripts/make-icons.sh
// when the mark changes; the outputs are committed.
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The drawing, in a 1024 x 1024 box.
constexpr double kBox = 1024;
// Corner radius in box units, shared by the PNG and SVG output; at 32 pixels it scales to 224 * 32
// / 1024 = 7 pixels.
constexpr double kCorner = 224;
constexpr double kPi = 3.14159265358979323846;

// Channels run from 0 to 1, the range cairo takes; hex() turns them back into bytes for the SVG.
struct Rgb {
    double r, g, b;
    std::string hex() const {
        // Exactly fits "#", six hex digits and the terminating null.
        char buf[8];
        // Adding .5 before truncating rounds to nearest, so a byte that went through the division
        // by 255 comes back unchanged: 0xb8 is 184, stored as about 0.7216, and prints as b8.
        std::snprintf(buf, sizeof buf, "#%02x%02x%02x", int(r * 255 + .5), int(g * 255 + .5),
                      int(b * 255 + .5));
        return buf;
    }
};
constexpr Rgb rgb(int v) {
    return {((v >> 16) & 0xff) / 255.0, ((v >> 8) & 0xff) / 255.0, (v & 0xff) / 255.0};
}

struct Point {
    double x, y;
};

struct Shape {
    std::vector<Point> points;  // closed polygon
    Rgb top, bottom;            // vertical gradient over the shape's height
};

const Rgb kBaseTop = rgb(0x1a1c23), kBaseBottom = rgb(0x08090c);
// Listed in paint order: both renderers draw from first to last, so the front peak covers the back
// one where they overlap.
const std::vector<Shape> kPeaks = {
    // back peak, the darker one
    {{{356, 796}, {640, 300}, {700, 372}, {924, 796}}, rgb(0xb8582f), rgb(0x7a3620)},
    // front peak
    {{{100, 796}, {400, 392}, {452, 448}, {736, 796}}, rgb(0xff9a5c), rgb(0xff6a33)},
};

// Smallest y, since y grows downwards. Starting from kBox assumes that the points lie inside the
// box. For the back peak this gives 300, where its gradient begins.
double top_of(const Shape& s) {
    double t = kBox;
    for (auto p : s.points) t = std::min(t, p.y);
    return t;
}
double bottom_of(const Shape& s) {
    double b = 0;
    for (auto p : s.points) b = std::max(b, p.y);
    return b;
}

// Leaves the outline as the current path for the caller to fill. The arcs run clockwise on screen
// from the top right corner, and cairo joins each one to the end of the last with a straight line,
// which makes the sides.
void rounded_square(cairo_t* cr) {
    double r = kCorner;
    cairo_new_path(cr);
    cairo_arc(cr, kBox - r, r, r, -kPi / 2, 0);
    cairo_arc(cr, kBox - r, kBox - r, r, 0, kPi / 2);
    cairo_arc(cr, r, kBox - r, r, kPi / 2, kPi);
    cairo_arc(cr, r, r, r, kPi, 3 * kPi / 2);
    cairo_close_path(cr);
}

// Fills and consumes the current path, so each shape must be built just before its call. y0 and y1
// are in box units because the caller's scale applies to the gradient too.
void fill_vertical(cairo_t* cr, double y0, double y1, Rgb a, Rgb b) {
    cairo_pattern_t* g = cairo_pattern_create_linear(0, y0, 0, y1);
    cairo_pattern_add_color_stop_rgb(g, 0, a.r, a.g, a.b);
    cairo_pattern_add_color_stop_rgb(g, 1, b.r, b.g, b.b);
    cairo_set_source(cr, g);
    cairo_fill(cr);
    // The context holds its own reference to the pattern, so this only drops ours.
    cairo_pattern_destroy(g);
}

bool render_png(int size, const std::filesystem::path& out) {
    // A new image surface starts fully transparent, so the area outside the rounded corners stays
    // see-through.
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(s);
    // From here on, all coordinates are in the 1024 box, whatever the output size.
    cairo_scale(cr, size / kBox, size / kBox);
    rounded_square(cr);
    fill_vertical(cr, 0, kBox, kBaseTop, kBaseBottom);
    for (const auto& peak : kPeaks) {
        cairo_new_path(cr);
        cairo_move_to(cr, peak.points[0].x, peak.points[0].y);
        for (size_t i = 1; i < peak.points.size(); ++i) cairo_line_to(cr, peak.points[i].x, peak.points[i].y);
        cairo_close_path(cr);
        fill_vertical(cr, top_of(peak), bottom_of(peak), peak.top, peak.bottom);
    }
    cairo_destroy(cr);
    // Also false if the surface could not be created, as its error status carries through to the
    // write.
    bool ok = cairo_surface_write_to_png(s, out.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(s);
    return ok;
}

std::string svg() {
    std::string o = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 1024 1024\">\n  <defs>\n";
    // userSpaceOnUse makes y0 and y1 viewBox coordinates, matching the cairo gradients, instead of
    // fractions of the shape's bounds.
    auto grad = [&](const std::string& id, double y0, double y1, Rgb a, Rgb b) {
        o += "    <linearGradient id=\"" + id + "\" gradientUnits=\"userSpaceOnUse\" x1=\"0\" y1=\"" +
             std::to_string(int(y0)) + "\" x2=\"0\" y2=\"" + std::to_string(int(y1)) +
             "\"><stop offset=\"0\" stop-color=\"" + a.hex() + "\"/><stop offset=\"1\" stop-color=\"" +
             b.hex() + "\"/></linearGradient>\n";
    };
    grad("base", 0, kBox, kBaseTop, kBaseBottom);
    // The ids peak0, peak1 follow the index in kPeaks, and the polygons below refer to them by the
    // same index.
    for (size_t i = 0; i < kPeaks.size(); ++i)
        grad("peak" + std::to_string(i), top_of(kPeaks[i]), bottom_of(kPeaks[i]), kPeaks[i].top,
             kPeaks[i].bottom);
    o += "  </defs>\n  <rect width=\"1024\" height=\"1024\" rx=\"" + std::to_string(int(kCorner)) +
         "\" fill=\"url(#base)\"/>\n";
    for (size_t i = 0; i < kPeaks.size(); ++i) {
        o += "  <polygon points=\"";
        for (auto p : kPeaks[i].points) o += std::to_string(int(p.x)) + "," + std::to_string(int(p.y)) + " ";
        // Drops the space after the last point; a shape with no points would lose the opening
        // quote instead.
        o.pop_back();
        o += "\" fill=\"url(#peak" + std::to_string(i) + ")\"/>\n";
    }
    return o + "</svg>\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: icon-gen ICONS_DIR\n");
        return 2;
    }
    std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir / "linux");
    for (int size : {32, 48, 64, 128, 256, 512}) {
        auto out = dir / "linux" / (std::to_string(size) + "x" + std::to_string(size) + ".png");
        // Stops at the first failure: sizes already written stay on disk, and the SVG is not
        // reached.
        if (!render_png(size, out)) {
            std::fprintf(stderr, "icon-gen: cannot write %s\n", out.c_str());
            return 1;
        }
    }
    std::ofstream(dir / "corvesta.svg") << svg();
    return 0;
}
