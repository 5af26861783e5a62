// A temporary game folder and save folder for the storage-path and file-call
// tests: made under /tmp, handed to xbox_InitPaths, removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kernel/storage_paths.h"
#include "kernel/xbox_io_manager.h"
#include "kernel/xbox_records.h"

class StorageFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kpath-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        game_ = base_ + "/Game Folder";
        save_ = base_ + "/save";
        std::filesystem::create_directories(game_);
        symbolic_link_reset();
        xbox_ResetPaths();
    }
    void TearDown() override {
        xbox_ResetPaths();
        symbolic_link_reset();
        std::error_code ec;
        std::filesystem::remove_all(base_, ec);
    }
    void init() { xbox_InitPaths(game_.c_str(), save_.c_str()); }

    // Writes a file (parents made) with the given content.
    static void write(const std::string& path, const std::string& content) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static bool exists(const std::string& path) { return std::filesystem::exists(path); }

    // The translation of an Xbox path, or "<refused>".
    static std::string translate(const std::string& xbox) {
        char out[kHostPathCapacity];
        return xbox_TranslatePath(xbox.c_str(), out, sizeof out) ? std::string(out) : std::string("<refused>");
    }
    // An object-attributes record for a name (kept alive by the fixture).
    XboxObjectAttributes* attributes(const std::string& name, platform::Handle root = platform::kNullHandle) {
        name_text_ = name;
        name_ = XboxAnsiString{static_cast<uint16_t>(name_text_.size()), static_cast<uint16_t>(name_text_.size()),
                               name_text_.data()};
        attrs_ = XboxObjectAttributes{root, &name_, 0};
        return &attrs_;
    }
    static void link(const std::string& name, const std::string& target) {
        HostCountedString n{static_cast<uint16_t>(name.size()), static_cast<uint16_t>(name.size()), name.c_str()};
        HostCountedString t{static_cast<uint16_t>(target.size()), static_cast<uint16_t>(target.size()),
                            target.c_str()};
        ASSERT_EQ(xbox_IoCreateSymbolicLink(&n, &t), 0u);
    }

    std::string base_, game_, save_;
    std::string name_text_;
    XboxAnsiString name_{};
    XboxObjectAttributes attrs_{};
};
