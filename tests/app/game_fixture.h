// Shared pieces of the game-folder tests: a scratch folder, a synthetic
// default.xbe with the retail file's 16 section names, and an expected table
// made from such a file (the tests inject it in place of the retail one).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/retail_check.h"
#include "support/xbe_builder.h"

namespace game_fixture {

inline const char* const kSectionNames[kRetailSectionCount] = {
    ".text", "D3DX", "DSOUND", "XONLINE", "XNET", "PSFD00", "XGRPH", "D3D", "XPP", ".rdata", ".data",
    "DOLBY", "XON_RD", "$$XTIMAGE", "$$XSIMAGE", ".XTLID"};

// A default.xbe with 16 sections; seed changes every section's bytes, so two
// seeds make two different "games".
inline std::vector<uint8_t> make_xbe(uint8_t seed, testing_support::XbeBuilder* out_builder = nullptr) {
    testing_support::XbeBuilder b;
    uint32_t va = 0x11000;
    for (int i = 0; i < kRetailSectionCount; ++i) {
        std::vector<uint8_t> data(64 + 32 * size_t(i));
        for (size_t k = 0; k < data.size(); ++k) data[k] = uint8_t(seed * 31 + i * 7 + k);
        b.add_section(kSectionNames[i], va, uint32_t(data.size()), data);
        va += 0x1000;
    }
    std::vector<uint8_t> image = b.build();
    if (out_builder) *out_builder = b;
    return image;
}

// The expected table for image (built by make_xbe).
inline RetailTable table_for(const std::vector<uint8_t>& image) {
    using testing_support::XbeBuilder;
    RetailTable t{};
    t.filled = true;
    t.file_size = uint32_t(image.size());
    t.file_digest = fnv1a64(image.data(), image.size());
    uint32_t headers = XbeBuilder::get32(image, XbeBuilder::kOffSectionHeadersAddress) - XbeBuilder::kBaseAddress;
    for (int i = 0; i < kRetailSectionCount; ++i) {
        uint32_t h = headers + uint32_t(i) * XbeBuilder::kSectionHeaderSize;
        uint32_t raw = XbeBuilder::get32(image, h + XbeBuilder::kSecRawAddress);
        uint32_t size = XbeBuilder::get32(image, h + XbeBuilder::kSecRawSize);
        t.sections[i] = {kSectionNames[i], size, fnv1a64(image.data() + raw, size)};
    }
    return t;
}

inline void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// A fresh scratch folder per test, removed afterwards.
class ScratchTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (std::filesystem::temp_directory_path() / "vlk-game-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir_ = templ;
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string path(const std::string& rel) const { return dir_ + "/" + rel; }
    bool exists(const std::string& rel) const { return std::filesystem::exists(path(rel)); }

    std::string dir_;
};

}  // namespace game_fixture
