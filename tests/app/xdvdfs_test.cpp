// The disc-image reader on synthetic images: nested folders at each partition
// offset, and damaged images (loops, truncation, bad names, wild sizes) that
// must fail with a message, without reading outside the image or running away.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/discovery.h"
#include "app/xdvdfs.h"
#include "game_fixture.h"
#include "support/xiso_builder.h"

using testing_support::XisoBuilder;

namespace {

std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> v(size);
    for (size_t i = 0; i < size; ++i) v[i] = uint8_t(seed + i * 13 + (i >> 11));
    return v;
}

class XdvdfsTest : public game_fixture::ScratchTest {
protected:
    // A small game tree: nested folders, a file of several copy chunks, an
    // empty file, an empty folder and a folder whose list fills more than one
    // sector.
    void fill(XisoBuilder& b) {
        files_.clear();
        auto add = [&](const std::string& p, std::vector<uint8_t> data) {
            files_.push_back({p, data});
            b.add_file(p, std::move(data));
        };
        add("default.xbe", pattern(5000, 1));
        add("media/movies/intro.bik", pattern(kXdvdfsCopyChunk * 2 + 12345, 2));
        add("media/sound/a.wav", pattern(2048, 3));
        add("empty.bin", {});
        for (int i = 0; i < 90; ++i)
            add("levels/stage_with_a_rather_long_name_" + std::to_string(i) + ".dat", pattern(100 + i, uint8_t(i)));
        b.add_dir("save");
    }
    int extract(const std::string& image, std::string* err = nullptr) {
        launcher_error_clear();
        testing::internal::CaptureStderr();
        int r = xdvdfs_extract_image(image, path("out"));
        std::string e = testing::internal::GetCapturedStderr();
        if (err) *err = e;
        return r;
    }
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files_;
};

TEST_F(XdvdfsTest, ExtractsNestedFoldersAtEveryPartitionOffset) {
    for (uint64_t offset : kXdvdfsPartitionStarts) {
        SCOPED_TRACE(offset);
        XisoBuilder b;
        fill(b);
        std::vector<uint8_t> partition = b.build();
        ASSERT_GT(b.dir_size("levels"), XisoBuilder::kSectorSize);  // the list spans sectors
        XisoBuilder::write_image(path("game.iso"), partition, offset);
        std::string err;
        ASSERT_EQ(extract(path("game.iso"), &err), 0) << launcher_error_text();
        for (const auto& [name, data] : files_) {
            SCOPED_TRACE(name);
            ASSERT_TRUE(std::filesystem::is_regular_file(path("out/" + name)));
            EXPECT_TRUE(game_fixture::read_file(path("out/" + name)) == data);
        }
        EXPECT_TRUE(std::filesystem::is_directory(path("out/save")));
        EXPECT_TRUE(std::filesystem::is_empty(path("out/save")));
        uint64_t bytes = 0;
        for (const auto& f : files_) bytes += f.second.size();
        EXPECT_NE(err.find("Extracting the game from " + path("game.iso") + " ...\n"), std::string::npos);
        EXPECT_NE(err.find("  done: " + std::to_string(files_.size()) + " files, " + std::to_string(bytes >> 20) + " MB\n"),
                  std::string::npos)
            << err;
        std::filesystem::remove_all(path("out"));
    }
}

TEST_F(XdvdfsTest, FileThatIsNoImage) {
    game_fixture::write_file(path("x.iso"), pattern(0x20000, 9));
    EXPECT_EQ(extract(path("x.iso")), -1);
    EXPECT_STREQ(launcher_error_text(), (path("x.iso") + " is not an Xbox disc image.").c_str());
    EXPECT_EQ(extract(path("missing.iso")), -1);
    EXPECT_STREQ(launcher_error_text(), ("Cannot open " + path("missing.iso") + ": No such file or directory").c_str());
}

// Damage to one field of a valid image; every case must fail with the given
// message before anything is written.
TEST_F(XdvdfsTest, DamagedFolderListsFailWithoutWriting) {
    XisoBuilder b;
    b.add_file("default.xbe", pattern(3000, 1));
    b.add_file("a/b/c.bin", pattern(100, 2));
    b.add_file("a/file.bin", pattern(100, 3));
    const std::vector<uint8_t> good = b.build();
    const uint32_t root = b.dir_sector("");
    const uint32_t a = b.dir_sector("a");
    const size_t ab = b.entry_offset("a/b");
    auto list_error = [&](uint32_t sector, uint32_t size, const std::string& folder) {
        return "Cannot read the disc image's folder list at sector " + std::to_string(sector) + " (" +
               std::to_string(size) + " bytes, for " + path(folder) +
               "): the image may be cut short or damaged.";
    };
    struct Case {
        const char* what;
        size_t offset;
        uint32_t value;
        std::string message;
    } cases[] = {
        {"folder points at itself", ab + XisoBuilder::kEntSector, a, list_error(a, b.dir_size("a"), "out/a/b")},
        {"folder points at the root", ab + XisoBuilder::kEntSector, root, list_error(root, b.dir_size("a/b"), "out/a/b")},
        {"folder list past the end", ab + XisoBuilder::kEntSector, 0x7FFFFFF0,
         list_error(0x7FFFFFF0, b.dir_size("a/b"), "out/a/b")},
        {"huge folder list", ab + XisoBuilder::kEntSize, 0xFFFFFFFF, list_error(b.dir_sector("a/b"), 0xFFFFFFFF, "out/a/b")},
        {"file past the end", b.entry_offset("a/file.bin") + XisoBuilder::kEntSize, 0x7FFFFFFF,
         "The disc image is cut short (a damaged or incomplete download?)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bad = good;
        XisoBuilder::put32(bad, c.offset, c.value);
        XisoBuilder::write_image(path("bad.iso"), bad);
        EXPECT_EQ(extract(path("bad.iso")), -1);
        EXPECT_EQ(launcher_error_text(), c.message);
        EXPECT_FALSE(exists("out"));  // the counting pass found it
    }
}

TEST_F(XdvdfsTest, SharedListsOnlyWhenEmpty) {
    // Two empty folders may share one list; two folders with entries may not
    // (the walk could otherwise multiply with every level).
    XisoBuilder b;
    b.add_file("default.xbe", pattern(100, 1));
    b.add_dir("e1");
    b.add_dir("e2");
    b.add_file("f1/x.bin", pattern(10, 2));
    b.add_file("f2/y.bin", pattern(10, 3));
    std::vector<uint8_t> image = b.build();
    XisoBuilder::put32(image, b.entry_offset("e2") + XisoBuilder::kEntSector, b.dir_sector("e1"));
    XisoBuilder::write_image(path("shared.iso"), image);
    ASSERT_EQ(extract(path("shared.iso")), 0) << launcher_error_text();
    EXPECT_TRUE(std::filesystem::is_directory(path("out/e1")));
    EXPECT_TRUE(std::filesystem::is_directory(path("out/e2")));
    std::filesystem::remove_all(path("out"));

    // Many folders sharing one large empty list: the walk's budget of list
    // bytes stops it rather than reading the list again and again.
    {
        XisoBuilder many;
        for (int i = 0; i < 40; ++i) many.add_dir("e" + std::to_string(i));
        std::vector<uint8_t> big = many.build();
        const uint32_t list = uint32_t(big.size() / XisoBuilder::kSectorSize);
        big.resize(big.size() + kXdvdfsMaxDirSize, 0xFF);  // one 16 MiB list of end markers
        for (int i = 0; i < 40; ++i) {
            XisoBuilder::put32(big, many.entry_offset("e" + std::to_string(i)) + XisoBuilder::kEntSector, list);
            XisoBuilder::put32(big, many.entry_offset("e" + std::to_string(i)) + XisoBuilder::kEntSize, kXdvdfsMaxDirSize);
        }
        XisoBuilder::write_image(path("many.iso"), big);
        EXPECT_EQ(extract(path("many.iso")), -1);
        EXPECT_NE(std::string(launcher_error_text()).find("Cannot read the disc image's folder list at sector " +
                                                          std::to_string(list)),
                  std::string::npos);
        EXPECT_FALSE(exists("out"));
    }

    XisoBuilder::put32(image, b.entry_offset("f2") + XisoBuilder::kEntSector, b.dir_sector("f1"));
    XisoBuilder::write_image(path("shared.iso"), image);
    EXPECT_EQ(extract(path("shared.iso")), -1);
    EXPECT_NE(std::string(launcher_error_text()).find("Cannot read the disc image's folder list at sector " +
                                                      std::to_string(b.dir_sector("f1"))),
              std::string::npos);
}

TEST_F(XdvdfsTest, NestingDeeperThanTheLimitIsRefused) {
    XisoBuilder b;
    std::string p;
    for (int i = 0; i < kXdvdfsMaxDepth + 2; ++i) p += "d/";
    b.add_file(p + "f.bin", pattern(10, 1));
    XisoBuilder::write_image(path("deep.iso"), b.build());
    EXPECT_EQ(extract(path("deep.iso")), -1);
    EXPECT_NE(std::string(launcher_error_text()).find("Cannot read the disc image's folder list"), std::string::npos);
}

TEST_F(XdvdfsTest, TruncatedImageFailsWhileCounting) {
    XisoBuilder b;
    fill(b);
    std::vector<uint8_t> image = b.build();
    // The last file loses its last byte.
    const auto& last = files_.back();
    image.resize(size_t(b.file_sector(last.first)) * XisoBuilder::kSectorSize + last.second.size() - 1);
    XisoBuilder::write_image(path("cut.iso"), image);
    EXPECT_EQ(extract(path("cut.iso")), -1);
    EXPECT_STREQ(launcher_error_text(), "The disc image is cut short (a damaged or incomplete download?).");
    EXPECT_FALSE(exists("out"));
}

TEST_F(XdvdfsTest, UnexpectedNamesAreRefused) {
    struct Case {
        const char* what;
        std::string name;   // as stored; ASCII placeholders are patched below
        char patch;         // replaces every '#' in the stored name
        std::string shown;  // in the message
    } cases[] = {
        {"dot dot", "..", 0, ".."},
        {"dot", ".", 0, "."},
        {"slash", "a#b", '/', "a/b"},
        {"backslash", "a#b", '\\', "a\\b"},
        {"colon", "c#x", ':', "c:x"},
        {"NUL byte", "ok#.bin", '\0', "ok?.bin"},
        {"control byte", "ok#.bin", '\x01', "ok?.bin"},
        {"DEL byte", "ok#.bin", '\x7F', "ok?.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        XisoBuilder b;
        b.add_file("default.xbe", pattern(100, 1));
        b.add_file("sub/" + c.name, pattern(10, 2));
        std::vector<uint8_t> image = b.build();
        size_t name = b.entry_offset("sub/" + c.name) + XisoBuilder::kEntName;
        for (size_t i = 0; i < c.name.size(); ++i)
            if (image[name + i] == '#') image[name + i] = uint8_t(c.patch);
        XisoBuilder::write_image(path("names.iso"), image);
        EXPECT_EQ(extract(path("names.iso")), -1);
        EXPECT_EQ(launcher_error_text(),
                  "The disc image has an unexpected file name in " + path("out/sub") + ": \"" + c.shown + "\"");
        EXPECT_FALSE(exists("out"));
    }
}

TEST_F(XdvdfsTest, EndMarkersAndShortTailsEndASector) {
    // A list whose first sector ends early with a 0xFFFF/0xFFFF entry, a
    // second sector with more entries, and a short tail of zeros.
    XisoBuilder b;
    b.add_file("default.xbe", pattern(100, 1));
    b.add_file("second.bin", pattern(10, 2));
    std::vector<uint8_t> image = b.build();
    const uint32_t root = b.dir_sector("");
    // Move the second entry into a new, second sector of the root list.
    size_t first = b.entry_offset("default.xbe");
    size_t second = b.entry_offset("second.bin");
    std::vector<uint8_t> entry(image.begin() + second, image.begin() + second + 28);
    std::fill(image.begin() + second, image.begin() + first + XisoBuilder::kSectorSize, 0xFF);
    // The root list grows by one sector plus a 10-byte tail: append them.
    std::vector<uint8_t> tail(XisoBuilder::kSectorSize * 2, 0xFF);
    std::copy(entry.begin(), entry.end(), tail.begin());
    std::fill(tail.begin() + XisoBuilder::kSectorSize, tail.begin() + XisoBuilder::kSectorSize + 10, 0x00);
    // The new list goes after the end of the image.
    const uint32_t new_root = uint32_t(image.size() / XisoBuilder::kSectorSize);
    std::vector<uint8_t> first_sector(image.begin() + size_t(root) * XisoBuilder::kSectorSize,
                                      image.begin() + size_t(root + 1) * XisoBuilder::kSectorSize);
    image.insert(image.end(), first_sector.begin(), first_sector.end());
    image.insert(image.end(), tail.begin(), tail.end());
    size_t vd = size_t(XisoBuilder::kVolumeSector) * XisoBuilder::kSectorSize;
    XisoBuilder::put32(image, vd + 20, new_root);
    XisoBuilder::put32(image, vd + 24, XisoBuilder::kSectorSize * 2 + 10);
    XisoBuilder::write_image(path("markers.iso"), image);
    ASSERT_EQ(extract(path("markers.iso")), 0) << launcher_error_text();
    EXPECT_TRUE(game_fixture::read_file(path("out/default.xbe")) == pattern(100, 1));
    EXPECT_TRUE(game_fixture::read_file(path("out/second.bin")) == pattern(10, 2));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path("out")), {}), 2);
}

}  // namespace
