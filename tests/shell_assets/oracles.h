// The outside tools the asset tests check against: the brotli program, sha256sum and base64.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "support/command_output.h"
#include "support/temp_folder.h"

namespace asset_oracles {

inline std::string in_file(const korvat_test::TempFolder& folder, std::string_view bytes) {
    const std::string path = (folder.path() / "input").string();
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return korvat_test::ShellQuote(path);
}

// What `brotli -d` makes of the stream.
inline std::string brotli_decoded(std::string_view stream) {
    korvat_test::TempFolder folder;
    int code = -1;
    std::string out = korvat_test::CommandOutput("brotli -d -c " + in_file(folder, stream), &code);
    EXPECT_EQ(code, 0) << "brotli could not decode the stream";
    return out;
}

// 'sha256-<base64 digest>' from sha256sum's hexadecimal digest, turned into bytes and base64.
inline std::string sha256_hash_source(std::string_view bytes) {
    korvat_test::TempFolder folder;
    int code = -1;
    const std::string base64 = korvat_test::CommandOutput(
        "sha256sum " + in_file(folder, bytes) + " | cut -c1-64 | tr a-f A-F | basenc --base16 -d | base64 -w0", &code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(base64.size(), 44u);
    return "'sha256-" + base64 + "'";
}

inline std::string read_source(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace asset_oracles
