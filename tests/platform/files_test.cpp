// Host files: opens by disposition, positioned reads and writes, sizes, the
// folder listing, atomic replacement and case-insensitive resolution.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/files.h"

namespace {

class Files : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kfiles-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        platform::resolve_nocase_reset();
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string p(const std::string& name) const { return dir_ + "/" + name; }
    static void write(const std::string& path, const std::string& text) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string dir_;
};

TEST_F(Files, DispositionsAndErrors) {
    using D = platform::FileDisposition;
    platform::FileOpenOptions o;
    uint32_t error = 0;
    write(p("exists"), "data");
    const struct {
        const char* name;
        D disposition;
        bool ok;
        uint32_t error;
        const char* content_after;  // null: file must not exist
    } cases[] = {
        {"exists", D::OpenExisting, true, 0, "data"},
        {"missing", D::OpenExisting, false, platform::kFileErrorFileNotFound, nullptr},
        {"no/such/folder", D::OpenAlways, false, platform::kFileErrorPathNotFound, nullptr},
        {"exists", D::CreateNew, false, platform::kFileErrorAlreadyExists, "data"},
        {"fresh", D::CreateNew, true, 0, ""},
        {"opened", D::OpenAlways, true, 0, ""},
        {"missing2", D::TruncateExisting, false, platform::kFileErrorFileNotFound, nullptr},
    };
    for (const auto& c : cases) {
        o.disposition = c.disposition;
        error = 0;
        platform::Handle h = platform::file_open(p(c.name).c_str(), o, &error);
        EXPECT_EQ(h != platform::kNullHandle, c.ok) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        if (h) platform::handle_close(h);
        if (c.content_after) {
            EXPECT_EQ(read(p(c.name)), c.content_after) << c.name;
        } else {
            EXPECT_FALSE(std::filesystem::exists(p(c.name))) << c.name;
        }
    }
    o.disposition = D::CreateAlways;
    platform::Handle h = platform::file_open(p("exists").c_str(), o, &error);
    ASSERT_NE(h, platform::kNullHandle);
    EXPECT_EQ(read(p("exists")), "");
    platform::handle_close(h);
    // A folder is only opened as a folder.
    std::filesystem::create_directories(p("sub"));
    o.disposition = D::OpenExisting;
    EXPECT_EQ(platform::file_open(p("sub").c_str(), o, &error), platform::kNullHandle);
    EXPECT_EQ(error, platform::kFileErrorAccessDenied);
    o.directory = true;
    h = platform::file_open(p("sub").c_str(), o, &error);
    ASSERT_NE(h, platform::kNullHandle);
    EXPECT_TRUE(platform::file_is_directory(h));
    EXPECT_EQ(std::string(platform::file_path(h)), std::filesystem::canonical(p("sub")).string());
    platform::handle_close(h);
    // Closed handles are refused.
    char b;
    uint32_t done = 7;
    EXPECT_FALSE(platform::file_read(h, &b, 1, -1, &done, &error));
    EXPECT_EQ(error, platform::kFileErrorInvalidHandle);
    EXPECT_EQ(done, 0u);
}

TEST_F(Files, PositionedReadsAndWritesMoveThePosition) {
    platform::FileOpenOptions o;
    o.write = true;
    o.disposition = platform::FileDisposition::CreateNew;
    platform::Handle h = platform::file_open(p("f").c_str(), o, nullptr);
    ASSERT_NE(h, platform::kNullHandle);
    uint32_t done = 0, error = 0;
    ASSERT_TRUE(platform::file_write(h, "abcdef", 6, -1, &done, &error));
    ASSERT_TRUE(platform::file_write(h, "XY", 2, 1, &done, &error));
    int64_t pos = 0;
    ASSERT_TRUE(platform::file_get_position(h, &pos, &error));
    EXPECT_EQ(pos, 3);
    char buf[8] = {};
    ASSERT_TRUE(platform::file_read(h, buf, 8, -1, &done, &error));
    EXPECT_EQ(std::string(buf, done), "def");
    ASSERT_TRUE(platform::file_read(h, buf, 8, 0, &done, &error));
    EXPECT_EQ(std::string(buf, done), "aXYdef");
    ASSERT_TRUE(platform::file_read(h, buf, 8, -1, &done, &error));
    EXPECT_EQ(done, 0u);
    // Size changes keep the position; growth reads back as zeros.
    ASSERT_TRUE(platform::file_set_size(h, 10, &error));
    ASSERT_TRUE(platform::file_get_position(h, &pos, &error));
    EXPECT_EQ(pos, 6);
    ASSERT_TRUE(platform::file_read(h, buf, 8, -1, &done, &error));
    EXPECT_EQ(std::string(buf, done), std::string(4, '\0'));
    platform::FileInfo info;
    ASSERT_TRUE(platform::file_info(h, &info, &error));
    EXPECT_EQ(info.size, 10u);
    EXPECT_EQ(info.attributes, platform::kFileAttributeNormal);
    EXPECT_FALSE(info.directory);
    // The removed file stays readable through the open handle.
    ASSERT_TRUE(platform::file_delete_now(h, &error));
    EXPECT_FALSE(std::filesystem::exists(p("f")));
    ASSERT_TRUE(platform::file_read(h, buf, 2, 0, &done, &error));
    EXPECT_EQ(std::string(buf, done), "aX");
    platform::handle_close(h);
}

TEST_F(Files, CloseDuringReadsOnAnotherThread) {
    write(p("r"), std::string(4096, 'r'));
    const uint32_t live = platform::handle_live_count();
    for (int round = 0; round < 20; ++round) {
        platform::FileOpenOptions o;
        platform::Handle h = platform::file_open(p("r").c_str(), o, nullptr);
        ASSERT_NE(h, platform::kNullHandle);
        std::atomic<bool> go{false};
        std::thread reader([&] {
            char buf[64];
            uint32_t done = 0, error = 0;
            go = true;
            // Reads succeed until the close lands, then fail cleanly.
            while (platform::file_read(h, buf, sizeof buf, 0, &done, &error)) EXPECT_EQ(done, sizeof buf);
            EXPECT_EQ(error, platform::kFileErrorInvalidHandle);
        });
        while (!go) std::this_thread::yield();
        platform::handle_close(h);
        reader.join();
    }
    EXPECT_EQ(platform::handle_live_count(), live);
}

TEST_F(Files, SizedFilesAreSparseAndNeverShrunk) {
    ASSERT_TRUE(platform::make_sized_file(p("img").c_str(), 1ull << 32, nullptr));
    struct stat st;
    ASSERT_EQ(stat(p("img").c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), 1ull << 32);
    EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 1u << 20);
    ASSERT_TRUE(platform::make_sized_file(p("img").c_str(), 100, nullptr));
    ASSERT_EQ(stat(p("img").c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), 1ull << 32);
}

TEST_F(Files, AtomicWritesCopiesAndListings) {
    ASSERT_TRUE(platform::write_file_atomic(p("settings.ini").c_str(), "a=1\n", 4, nullptr));
    ASSERT_TRUE(platform::write_file_atomic(p("settings.ini").c_str(), "a=2\n", 4, nullptr));
    EXPECT_EQ(read(p("settings.ini")), "a=2\n");
    ASSERT_TRUE(platform::copy_file(p("settings.ini").c_str(), p("copy.ini").c_str(), nullptr));
    EXPECT_EQ(read(p("copy.ini")), "a=2\n");
    ASSERT_TRUE(platform::append_file(p("copy.ini").c_str(), "b\n", 2, nullptr));
    EXPECT_EQ(read(p("copy.ini")), "a=2\nb\n");
    uint32_t error = 0;
    EXPECT_FALSE(platform::copy_file(p("none").c_str(), p("x").c_str(), &error));
    EXPECT_EQ(error, platform::kFileErrorFileNotFound);
    std::filesystem::create_directories(p("Zeta"));
    std::vector<platform::DirEntry> entries;
    ASSERT_TRUE(platform::list_directory(dir_.c_str(), &entries, nullptr));
    std::vector<std::string> names;
    for (auto& e : entries) names.push_back(e.name);
    // No temporary files remain; order ignores case.
    EXPECT_EQ(names, (std::vector<std::string>{"copy.ini", "settings.ini", "Zeta"}));
    EXPECT_TRUE(entries[2].info.directory);
    EXPECT_EQ(entries[2].info.attributes, platform::kFileAttributeDirectory);
    EXPECT_EQ(entries[0].info.size, 6u);
    // Removal of a folder with contents fails with its own error.
    write(p("Zeta/x"), "x");
    EXPECT_FALSE(platform::remove_directory(p("Zeta").c_str(), &error));
    EXPECT_EQ(error, platform::kFileErrorDirNotEmpty);
    EXPECT_FALSE(platform::delete_file(p("Zeta").c_str(), &error));
    EXPECT_EQ(error, platform::kFileErrorAccessDenied);
}

TEST_F(Files, CaseInsensitiveResolution) {
    write(p("Data/Sub/File.Bin"), "x");
    std::string out;
    platform::resolve_nocase(dir_, "data/SUB/file.bin", &out);
    EXPECT_EQ(out, p("Data/Sub/File.Bin"));
    platform::resolve_nocase(dir_, "DATA/missing/File", &out);
    EXPECT_EQ(out, p("Data/missing/File"));
    platform::resolve_nocase(dir_, "", &out);
    EXPECT_EQ(out, dir_);
    // The exact name wins over another case of it.
    write(p("Data/sub/file.bin"), "y");
    platform::resolve_nocase(dir_, "Data/sub/file.bin", &out);
    EXPECT_EQ(out, p("Data/sub/file.bin"));
    // A new entry in a cached folder is seen (the folder changed).
    platform::resolve_nocase(dir_, "Data/Sub/NEW.txt", &out);
    EXPECT_EQ(out, p("Data/Sub/NEW.txt"));
    write(p("Data/Sub/new.TXT"), "n");
    platform::resolve_nocase(dir_, "Data/Sub/NEW.txt", &out);
    EXPECT_EQ(out, p("Data/Sub/new.TXT"));
    // Two names that differ only in case: the first in listing order.
    platform::resolve_nocase(dir_, "DATA/SUB", &out);
    EXPECT_EQ(out, p("Data/Sub"));
    // Many threads at once agree.
    std::vector<std::thread> threads;
    std::vector<std::string> results(8);
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] { platform::resolve_nocase(dir_, "DATA/SUB/FILE.BIN", &results[i]); });
    }
    for (auto& t : threads) t.join();
    for (auto& r : results) EXPECT_EQ(r, p("Data/Sub/File.Bin"));
    EXPECT_TRUE(platform::names_equal_nocase("AbC.dat", "aBc.DAT"));
    EXPECT_FALSE(platform::names_equal_nocase("abc", "abd"));
}

}  // namespace
