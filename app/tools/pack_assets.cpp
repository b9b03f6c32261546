// korvat-pack-assets: turns the front end's sources into the program's embedded asset table.
//
//   korvat-pack-assets --out FILE.cpp --page /index.html=index.html --script bridge.js
//                      --style index.css [--file /served/path=source]...
//
// The script and the stylesheet are served as /assets/index-<content hash>.js and .css, and the
// page's quoted references to "/<their source name>" are rewritten to those names.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "asset_pack.h"

namespace {

// Binary mode keeps the bytes as they are on disk, since the content hashes, the script hashes and
// the embedded bodies are all made from this string.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream text;
    // For an empty file this insertion sets failbit on `text`, not on `in`, so the result is an
    // empty string and no error.
    text << in.rdbuf();
    if (!in.good() && !in.eof()) throw std::runtime_error("cannot read " + path.string());
    return text.str();
}

void write_file(const std::filesystem::path& path, const std::string& text) {
    // Through a side file, so that a failed run never leaves half a table for the next build.
    const std::filesystem::path part = path.string() + ".part";
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out << text;
        // Closing flushes the buffered bytes, so a failed last write shows in the check below,
        // before the rename can put the file in place.
        out.close();
        if (!out) throw std::runtime_error("cannot write " + part.string());
    }
    std::filesystem::rename(part, path);
}

struct Mapping {
    std::string served;
    std::filesystem::path source;
};

// Splits at the first '=', so "/a.js=x=y.js" gives "/a.js" and "x=y.js". An empty source passes
// here.
Mapping parse_mapping(const std::string& text) {
    const std::size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0 || text[0] != '/') {
        throw std::runtime_error("expected /served/path=source, got " + text);
    }
    return {text.substr(0, eq), text.substr(eq + 1)};
}

int run(int argc, char** argv) {
    std::filesystem::path out, script, style;
    std::vector<Mapping> pages, files;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc) throw std::runtime_error(option + " needs a value");
        const std::string value = argv[++i];
        // A repeated --out, --script or --style replaces the earlier value, while --page and
        // --file add up.
        if (option == "--out") out = value;
        else if (option == "--script") script = value;
        else if (option == "--style") style = value;
        else if (option == "--page") pages.push_back(parse_mapping(value));
        else if (option == "--file") files.push_back(parse_mapping(value));
        else throw std::runtime_error("unknown option " + option);
    }
    if (out.empty() || script.empty() || style.empty() || pages.empty()) {
        throw std::runtime_error("--out, --script, --style and --page are required");
    }

    const std::string script_text = read_file(script);
    const std::string style_text = read_file(style);
    // The names must be known before the pages are read, because each page is rewritten to hold
    // them.
    const std::string script_path = "/assets/index-" + asset_pack::content_hash(script_text) + ".js";
    const std::string style_path = "/assets/index-" + asset_pack::content_hash(style_text) + ".css";

    std::vector<asset_pack::Entry> entries;
    std::vector<asset_pack::PageHashes> page_hashes;
    for (const Mapping& page : pages) {
        std::string html = read_file(page.source);
        // Only the file name counts: --script src/bridge.js looks for "/bridge.js" in quotes.
        // Every page must name both script and style exactly once, or the run stops.
        html = asset_pack::replace_reference(html, "/" + script.filename().string(), script_path);
        html = asset_pack::replace_reference(html, "/" + style.filename().string(), style_path);
        // Hashed after both rewrites, so the hashes match the inline scripts as embedded, and
        // before the next line moves `html` away.
        page_hashes.push_back({page.served, asset_pack::inline_script_hashes(html)});
        entries.push_back({page.served, std::move(html)});
    }
    entries.push_back({script_path, script_text});
    entries.push_back({style_path, style_text});
    for (const Mapping& file : files) entries.push_back({file.served, read_file(file.source)});

    std::vector<std::string> paths;
    // Same order as `entries`, because the table's slots hold indices into `paths` that
    // table_source uses on `entries`.
    for (const asset_pack::Entry& entry : entries) paths.push_back(entry.path);
    // Throws when two entries share a served path, such as a --file that repeats a --page.
    const asset_pack::Table table = asset_pack::build_table(paths);
    write_file(out, asset_pack::table_source(entries, table, asset_pack::script_hash_source(script_text), page_hashes));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "korvat-pack-assets: " << e.what() << "\n";
        return 1;
    }
}
