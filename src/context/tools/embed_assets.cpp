// Build step: compresses every file of a web UI build folder with Brotli and writes a C++ source
// holding the asset table, with the script hashes the page's policy needs.
//   embed_assets --dist DIR --out FILE.cpp --function NAMESPACE::NAME
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "context/security.h"

namespace fs = std::filesystem;

namespace {

struct Asset {
    std::string key;
    std::string bytes;
    std::string compressed;
};

bool ends_with(const std::string& s, std::string_view suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool read_file(const fs::path& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return static_cast<bool>(in) || in.eof();
}

bool compress(const Asset& a, std::string& out) {
    const bool text = ends_with(a.key, ".html") || ends_with(a.key, ".js") ||
                      ends_with(a.key, ".mjs") || ends_with(a.key, ".css") ||
                      ends_with(a.key, ".json") || ends_with(a.key, ".svg");
    std::size_t size = BrotliEncoderMaxCompressedSize(a.bytes.size());
    if (size == 0) size = a.bytes.size() + 1024;
    out.resize(size);
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW,
                               text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC, a.bytes.size(),
                               reinterpret_cast<const std::uint8_t*>(a.bytes.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data()))) {
        return false;
    }
    out.resize(size);
    return true;
}

// Bodies of the page's inline scripts: <script> elements without a src attribute.
std::vector<std::string> inline_scripts(const std::string& html) {
    std::vector<std::string> out;
    const std::string lowered = lower(html);
    std::size_t pos = 0;
    while ((pos = lowered.find("<script", pos)) != std::string::npos) {
        const std::size_t tag_end = lowered.find('>', pos);
        if (tag_end == std::string::npos) break;
        const std::string tag = lowered.substr(pos, tag_end - pos);
        const std::size_t close = lowered.find("</script", tag_end);
        if (close == std::string::npos) break;
        const bool external = tag.find(" src=") != std::string::npos ||
                              tag.find("\tsrc=") != std::string::npos ||
                              tag.find("\nsrc=") != std::string::npos;
        if (!external) out.push_back(html.substr(tag_end + 1, close - tag_end - 1));
        pos = close;
    }
    return out;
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

}  // namespace

int main(int argc, char** argv) {
    std::string dist, out_path, function;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--dist")
            dist = argv[i + 1];
        else if (flag == "--out")
            out_path = argv[i + 1];
        else if (flag == "--function")
            function = argv[i + 1];
    }
    const auto sep = function.rfind("::");
    if (dist.empty() || out_path.empty() || sep == std::string::npos) {
        std::cerr << "usage: embed_assets --dist DIR --out FILE.cpp --function NAMESPACE::NAME\n";
        return 2;
    }
    std::error_code ec;
    if (!fs::is_directory(dist, ec)) {
        std::cerr << "embed_assets: " << dist << " is not a folder (build the web UI first)\n";
        return 1;
    }

    std::vector<Asset> assets;
    for (auto it = fs::recursive_directory_iterator(dist, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        Asset a;
        a.key = "/" + fs::relative(it->path(), dist).generic_string();
        if (!read_file(it->path(), a.bytes) || !compress(a, a.compressed)) {
            std::cerr << "embed_assets: cannot read or compress " << it->path() << "\n";
            return 1;
        }
        assets.push_back(std::move(a));
    }
    if (ec) {
        std::cerr << "embed_assets: " << ec.message() << "\n";
        return 1;
    }
    std::sort(assets.begin(), assets.end(),
              [](const Asset& a, const Asset& b) { return a.key < b.key; });

    std::ostringstream src;
    src << "// Generated by embed_assets from " << dist << "; do not edit.\n"
        << "#include \"context/asset_table.h\"\n\nnamespace {\n";
    for (std::size_t i = 0; i < assets.size(); ++i) {
        src << "const unsigned char file" << i << "[] = {";
        const std::string& c = assets[i].compressed;
        for (std::size_t j = 0; j < c.size(); ++j) {
            if (j % 24 == 0) src << "\n";
            src << static_cast<unsigned>(static_cast<unsigned char>(c[j])) << ",";
        }
        src << "\n};\n";
    }
    src << "const pelsar::context::EmbeddedFile files[] = {\n";
    for (std::size_t i = 0; i < assets.size(); ++i) {
        src << "    {" << cpp_string(assets[i].key) << ", {file" << i << ", sizeof file" << i
            << "}, " << assets[i].bytes.size() << "u},\n";
    }
    if (assets.empty()) src << "    {}\n";
    src << "};\n}  // namespace\n\nnamespace " << function.substr(0, sep) << " {\n\n"
        << "pelsar::context::AssetTable " << function.substr(sep + 2) << "() {\n"
        << "    std::vector<std::string> scripts = {\n";
    for (const auto& a : assets) {
        if (ends_with(a.key, ".js") || ends_with(a.key, ".mjs")) {
            src << "        " << cpp_string(pelsar::context::script_hash_source(a.bytes)) << ",\n";
        }
    }
    src << "    };\n    std::map<std::string, std::vector<std::string>, std::less<>> pages;\n";
    for (const auto& a : assets) {
        if (!ends_with(a.key, ".html")) continue;
        src << "    pages[" << cpp_string(a.key) << "] = {";
        for (const auto& body : inline_scripts(a.bytes)) {
            src << cpp_string(pelsar::context::script_hash_source(body)) << ", ";
        }
        src << "};\n";
    }
    src << "    return pelsar::context::AssetTable(std::span(files, " << assets.size()
        << "), std::move(scripts), std::move(pages));\n}\n\n}\n";

    const std::string text = src.str();
    std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) {
        std::cerr << "embed_assets: cannot write " << out_path << "\n";
        return 1;
    }
    std::cout << "embed_assets: " << assets.size() << " files from " << dist << "\n";
    return 0;
}
