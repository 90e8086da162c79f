// embed-assets: turns the interface's build output into the program's embedded file table.
// Every file is compressed as one brotli stream into a data file that the generated C++ source
// includes with .incbin; the source also carries the script hash sources of the policy and the
// default window icon (decoded to straight RGBA). Build-time tool, never installed.
#include <cairo.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>

#include "core/asset_hashes.hpp"
#include "platform/files.hpp"

namespace fs = std::filesystem;
using corvesta::assets::inline_scripts;
using corvesta::assets::sha256_source;

namespace {

struct Options {
    fs::path dist, fallback, icon, out_cpp, out_blob, depfile;
    int quality = BROTLI_MAX_QUALITY;
};

[[noreturn]] void die(const std::string& text) {
    std::cerr << "embed-assets: " << text << "\n";
    std::exit(1);
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) die("cannot read " + p.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Rewrites the file only when its content changes, so an unchanged interface costs no rebuild.
void write_if_changed(const fs::path& p, const std::string& bytes) {
    std::error_code ec;
    if (fs::exists(p, ec) && fs::file_size(p, ec) == bytes.size() && read_file(p) == bytes) return;
    if (auto w = corvesta::files::write_atomic(p, bytes, corvesta::files::kFixedTempWrite); !w)
        die("cannot " + w.error());
}

std::string compress(const std::string& bytes, int quality) {
    size_t cap = BrotliEncoderMaxCompressedSize(bytes.size());
    std::string out(cap ? cap : 16, '\0');
    size_t n = out.size();
    if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                               reinterpret_cast<const uint8_t*>(bytes.data()), &n,
                               reinterpret_cast<uint8_t*>(out.data())))
        die("brotli compression failed");
    out.resize(n);
    return out;
}

// Straight RGBA rows from a PNG (cairo gives premultiplied native-endian ARGB).
std::string decode_icon(const fs::path& png, int& w, int& h) {
    cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) die("cannot decode icon " + png.string());
    cairo_surface_flush(s);
    w = cairo_image_surface_get_width(s);
    h = cairo_image_surface_get_height(s);
    int stride = cairo_image_surface_get_stride(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    std::string rgba(static_cast<size_t>(w) * h * 4, '\0');
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            uint32_t px;
            std::memcpy(&px, data + y * stride + x * 4, 4);
            uint32_t a = px >> 24, r = (px >> 16) & 0xff, g = (px >> 8) & 0xff, b = px & 0xff;
            auto un = [a](uint32_t c) { return a == 0 ? 0u : std::min(255u, (c * 255 + a / 2) / a); };
            char* o = rgba.data() + (static_cast<size_t>(y) * w + x) * 4;
            o[0] = static_cast<char>(un(r));
            o[1] = static_cast<char>(un(g));
            o[2] = static_cast<char>(un(b));
            o[3] = static_cast<char>(a);
        }
    }
    cairo_surface_destroy(s);
    return rgba;
}

std::string cpp_string(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string depfile_path(const fs::path& p) {
    std::string out;
    for (char c : p.string()) {
        if (c == ' ' || c == '#' || c == '$') out += '\\';
        out += c;
    }
    return out;
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> fs::path {
            if (i + 1 >= argc) die("missing value for " + a);
            return argv[++i];
        };
        if (a == "--dist")
            o.dist = value();
        else if (a == "--fallback")
            o.fallback = value();
        else if (a == "--icon")
            o.icon = value();
        else if (a == "--out-cpp")
            o.out_cpp = value();
        else if (a == "--out-blob")
            o.out_blob = value();
        else if (a == "--depfile")
            o.depfile = value();
        else if (a == "--quality")
            o.quality = std::stoi(value().string());
        else
            die("unknown argument " + a);
    }
    if (o.fallback.empty() || o.out_cpp.empty() || o.out_blob.empty())
        die("--fallback, --out-cpp and --out-blob are required");
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    Options o = parse(argc, argv);

    // key -> source file; the interface's build when it has a start document, else the built-in one.
    std::map<std::string, fs::path> files;
    std::error_code ec;
    bool from_dist = !o.dist.empty() && fs::is_regular_file(o.dist / "index.html", ec);
    if (from_dist) {
        for (auto it = fs::recursive_directory_iterator(o.dist, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (!it->is_regular_file(ec)) continue;
            std::string rel = fs::relative(it->path(), o.dist, ec).generic_string();
            files["/" + rel] = it->path();
        }
        if (ec) die("cannot list " + o.dist.string() + ": " + ec.message());
    } else {
        files["/index.html"] = o.fallback;
    }

    std::string blob;
    std::ostringstream entries, scripts, pages;
    std::vector<fs::path> inputs;
    size_t plain_total = 0;
    for (const auto& [key, path] : files) {
        std::string bytes = read_file(path);
        inputs.push_back(path);
        std::string packed = compress(bytes, o.quality);
        entries << "        {" << cpp_string(key) << ", " << blob.size() << ", " << packed.size() << ", "
                << bytes.size() << "},\n";
        blob += packed;
        plain_total += bytes.size();
        if (key.ends_with(".js")) scripts << "        " << cpp_string(sha256_source(bytes)) << ",\n";
        if (key.ends_with(".html")) {
            auto inline_list = inline_scripts(bytes);
            if (inline_list.empty()) continue;
            pages << "        {" << cpp_string(key) << ", {";
            for (const auto& s : inline_list) pages << cpp_string(sha256_source(s)) << ", ";
            pages << "}},\n";
        }
    }

    int icon_w = 0, icon_h = 0;
    size_t icon_offset = blob.size();
    if (!o.icon.empty()) {
        blob += decode_icon(o.icon, icon_w, icon_h);
        inputs.push_back(o.icon);
    }

    std::ostringstream cpp;
    cpp << "// Generated by embed-assets from "
        << (from_dist ? "the interface's build" : "the built-in start document") << "; do not edit.\n"
        << "#include \"core/embedded_assets.hpp\"\n\n"
        << "__asm__(\".section .rodata\\n.balign 16\\n.globl cv_embedded_blob\\n.hidden cv_embedded_blob\\n"
        << "cv_embedded_blob:\\n.incbin \\\"" << fs::absolute(o.out_blob).string()
        << "\\\"\\n.previous\\n\");\n"
        << "extern \"C\" const char cv_embedded_blob[];\n\n"
        << "namespace corvesta::assets {\n\nnamespace {\n\n"
        << "struct Packed {\n    const char* key;\n    size_t offset, stored, size;\n};\n\n"
        << "const Packed kPacked[] = {\n"
        << entries.str() << "};\n\n"
        << "const char* const kScriptHashes[] = {\n"
        << scripts.str() << "        nullptr};\n\n"
        << "struct PageList {\n    const char* key;\n    std::vector<std::string> hashes;\n};\n\n"
        << "}  // namespace\n\n"
        << "const EmbeddedAssetTable& embedded_assets() {\n"
        << "    static const EmbeddedAssetTable table = [] {\n"
        << "        std::vector<Entry> entries;\n"
        << "        for (const auto& p : kPacked)\n"
        << "            entries.push_back({p.key, std::string_view(cv_embedded_blob + p.offset, p.stored), "
           "p.size});\n"
        << "        std::vector<std::string> scripts;\n"
        << "        for (const char* const* h = kScriptHashes; *h; ++h) scripts.emplace_back(*h);\n"
        << "        const PageList pages[] = {\n"
        << pages.str() << "            {nullptr, {}}};\n"
        << "        std::map<std::string, std::vector<std::string>, std::less<>> by_page;\n"
        << "        for (const auto& p : pages)\n"
        << "            if (p.key) by_page.emplace(p.key, p.hashes);\n"
        << "        return EmbeddedAssetTable(std::move(entries), std::move(scripts), std::move(by_page));\n"
        << "    }();\n"
        << "    return table;\n"
        << "}\n\n"
        << "const IconImage& default_window_icon() {\n"
        << "    static const IconImage icon{" << icon_w << ", " << icon_h << ", std::span<const uint8_t>("
        << "reinterpret_cast<const uint8_t*>(cv_embedded_blob + " << icon_offset << "), "
        << static_cast<size_t>(icon_w) * icon_h * 4 << ")};\n"
        << "    return icon;\n"
        << "}\n\n"
        << "}  // namespace corvesta::assets\n";

    // The data file first: the source that includes it must never be newer than it.
    write_if_changed(o.out_blob, blob);
    write_if_changed(o.out_cpp, cpp.str());
    if (!o.depfile.empty()) {
        std::string dep = depfile_path(o.out_cpp) + ":";
        for (const auto& p : inputs) dep += " \\\n  " + depfile_path(fs::absolute(p));
        dep += "\n";
        write_if_changed(o.depfile, dep);
    }
    std::printf("embed-assets: %zu files from %s, %zu bytes, %zu stored\n", files.size(),
                from_dist ? o.dist.c_str() : "the built-in start document", plain_total,
                blob.size() - icon_w * icon_h * 4);
    return 0;
}
