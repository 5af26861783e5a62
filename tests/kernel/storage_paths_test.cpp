// Path translation below the game folder and the storage root, the storage
// tree, the raw partition images and the mods folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>
#include <atomic>

#include "kernel/storage_paths.h"
#include "kernel/xbox_files.h"
#include "platform/env.h"
#include "platform/files.h"
#include "storage_fixture.h"

namespace {

using StoragePaths = StorageFixture;

TEST_F(StoragePaths, StorageTreeAndPartitionTable) {
    init();
    const std::string s = xbox_StorageRoot();
    for (const char* sub : {"TitleData", "UserData", "Cache", "SystemData"}) {
        EXPECT_TRUE(std::filesystem::is_directory(s + "/" + sub)) << sub;
    }
    // Raw images appear only on first access.
    for (int n = 1; n <= 5; ++n) EXPECT_FALSE(exists(s + "/Partition" + std::to_string(n) + ".img"));

    const std::string image = read(s + "/Partition0.img");
    ASSERT_EQ(image.size(), 2048u + 512u);
    const auto* t = reinterpret_cast<const uint8_t*>(image.data()) + 2048;
    EXPECT_EQ(std::memcmp(t, "****PARTINFO****", 16), 0);
    for (int i = 16; i < 48; ++i) EXPECT_EQ(t[i], 0) << i;
    auto u32 = [&](int at) { return uint32_t(t[at]) | uint32_t(t[at + 1]) << 8 | uint32_t(t[at + 2]) << 16 | uint32_t(t[at + 3]) << 24; };
    const char* names[] = {"XBOX_PART_X     ", "XBOX_PART_Y     ", "XBOX_PART_Z     ", "XBOX_PART_C     ",
                           "XBOX_PART_E     "};
    const uint32_t first[] = {0x400, 0x177400, 0x2EE400, 0x465400, 0x55F400};
    const uint32_t count[] = {0x177000, 0x177000, 0x177000, 0xFA000, 0x465400};
    for (int k = 0; k < 5; ++k) {
        const int row = 48 + 32 * k;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(t + row), 16), names[k]);
        EXPECT_EQ(u32(row + 16), 0x80000000u);
        EXPECT_EQ(u32(row + 20), first[k]);
        EXPECT_EQ(u32(row + 24), count[k]);
        EXPECT_EQ(u32(row + 28), 0u);
        // Each partition ends where the next begins (the layout is contiguous).
        if (k < 4) {
            EXPECT_EQ(first[k] + count[k], first[k + 1]);
        }
    }
    for (int i = 208; i < 512; ++i) EXPECT_EQ(t[i], 0) << i;
}

TEST_F(StoragePaths, PrefixTableRows) {
    init();
    const std::string g = xbox_GameFolder(), s = xbox_StorageRoot();
    const struct {
        const char* xbox;
        std::string host;
    } cases[] = {
        {"\\Device\\CdRom0\\media\\movie.sfd", g + "/media/movie.sfd"},
        {"D:\\index.bin", g + "/index.bin"},
        {"d:\\index.bin", g + "/index.bin"},
        {"C:\\x", g + "/x"},
        {"\\??\\C:\\x", g + "/x"},
        {"Y:\\x", g + "/x"},
        {"\\??\\D:\\x", g + "/x"},
        {"\\Device\\Harddisk0\\Partition1\\UDATA\\4d530064\\0001\\save000.dat",
         s + "/UserData/4d530064/0001/save000.dat"},
        {"\\Device\\Harddisk0\\Partition1\\TDATA\\4d530064\\a", s + "/TitleData/4d530064/a"},
        {"\\Device\\Harddisk0\\Partition1\\x", g + "/x"},
        {"\\Device\\Harddisk0\\Partition2\\x", g + "/x"},
        {"\\Device\\Harddisk0\\Partition2x", s + "/SystemData/x"},
        {"\\Device\\Harddisk0\\Partition4\\a", s + "/Cache/a"},
        {"Z:\\cache\\a.bin", s + "/Cache/cache/a.bin"},
        {"T:\\x", s + "/TitleData/x"},
        {"U:\\x/y", s + "/UserData/x/y"},
        {"\\??\\T:\\x", s + "/TitleData/x"},
        {"D:\\folder\\", g + "/folder"},
        {"d:\\a/./b//c", g + "/a/b/c"},
        {"d:/x", "<refused>"},  // a drive needs its backslash
        {"D:\\a\\..\\b", g + "/b"},
    };
    for (const auto& c : cases) EXPECT_EQ(translate(c.xbox), c.host) << c.xbox;
}

TEST_F(StoragePaths, MixedCaseGameFilesResolve) {
    write(game_ + "/Media/Movies/Intro.SFD", "intro");
    write(game_ + "/data/Stage01/MAP.bin", "map");
    init();
    const std::string g = xbox_GameFolder();
    EXPECT_EQ(translate("D:\\MEDIA\\movies\\intro.sfd"), g + "/Media/Movies/Intro.SFD");
    EXPECT_EQ(translate("\\Device\\CdRom0\\DATA\\stage01\\map.BIN"), g + "/data/Stage01/MAP.bin");
    // A name that does not exist keeps the given case below the last match.
    EXPECT_EQ(translate("D:\\media\\NEW\\File.txt"), g + "/Media/NEW/File.txt");
    // A folder made after the first lookup is found (the listing is re-read).
    EXPECT_EQ(translate("D:\\media\\Later\\x"), g + "/Media/Later/x");
    write(game_ + "/Media/later/X", "x");
    EXPECT_EQ(translate("D:\\media\\Later\\x"), g + "/Media/later/X");
    EXPECT_EQ(read(translate("d:\\MEDIA\\LATER\\x")), "x");
}

TEST_F(StoragePaths, EscapesAndUnknownPrefixesRefused) {
    write(base_ + "/secret.txt", "secret");
    init();
    testing::internal::CaptureStderr();
    for (const char* p : {"D:\\..\\secret.txt", "D:\\a\\..\\..\\secret.txt", "\\Device\\CdRom0\\..\\x",
                          "T:\\..\\UserData\\x", "Z:\\..\\..\\secret.txt", "/etc/passwd", "\\etc\\passwd",
                          "E:\\x", "e:\\x", "Q:\\x", "\\Device\\CdRom1\\x", "relative\\x", ""}) {
        char out[kHostPathCapacity] = "unchanged";
        EXPECT_EQ(xbox_TranslatePath(p, out, sizeof out), 0) << p;
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Unrecognized Xbox path: e:\\x"), std::string::npos) << err;
    char out[8];
    EXPECT_EQ(xbox_TranslatePath(nullptr, out, sizeof out), 0);
    EXPECT_EQ(xbox_TranslatePath("D:\\x", nullptr, 8), 0);
    EXPECT_EQ(xbox_TranslatePath("D:\\x", out, 0), 0);
    // Too small a buffer: refused, not cut.
    std::memset(out, 'q', sizeof out);
    EXPECT_EQ(xbox_TranslatePath("D:\\a-long-name.bin", out, sizeof out), 0);
    const std::string g = xbox_GameFolder();
    std::string exact(g.size() + 3, '\0');
    EXPECT_EQ(xbox_TranslatePath("D:\\ab", exact.data(), static_cast<uint32_t>(g.size() + 3)), 0);
    std::string fits(g.size() + 4, '\0');
    EXPECT_EQ(xbox_TranslatePath("D:\\ab", fits.data(), static_cast<uint32_t>(g.size() + 4)), 1);
    EXPECT_STREQ(fits.c_str(), (g + "/ab").c_str());
}

TEST_F(StoragePaths, RawPartitionImages) {
    init();
    const std::string s = xbox_StorageRoot();
    EXPECT_EQ(translate("\\Device\\Harddisk0\\Partition0"), s + "/Partition0.img");
    EXPECT_EQ(translate("\\Device\\Harddisk0\\Partition0\\"), s + "/Partition0.img");
    EXPECT_EQ(translate("\\Device\\Harddisk0\\Partition0/"), s + "/Partition0.img");
    EXPECT_EQ(translate("\\Device\\Harddisk0\\Partition1\\"), xbox_GameFolder());
    EXPECT_EQ(translate("\\device\\harddisk0\\partition3"), s + "/Partition3.img");
    struct stat st;
    ASSERT_EQ(stat((s + "/Partition3.img").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 786432000);
    // Sparse: nothing close to the size is allocated.
    EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 1u << 20);
    EXPECT_EQ(translate("\\Device\\Harddisk0\\Partition1"), s + "/Partition1.img");
    ASSERT_EQ(stat((s + "/Partition1.img").c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), 4609024ull * 512);
    EXPECT_FALSE(exists(s + "/Partition2.img"));
}

TEST_F(StoragePaths, DriveLettersThroughSymbolicLinks) {
    init();
    link("\\??\\T:", "\\Device\\Harddisk0\\Partition1\\TDATA\\4d530064");
    link("\\??\\W:", "\\Device\\CdRom0");
    // A link that leads back to its own letter is followed once, not forever.
    link("\\??\\D:", "D:\\");
    const std::string g = xbox_GameFolder(), s = xbox_StorageRoot();
    EXPECT_EQ(translate("T:\\x"), s + "/TitleData/4d530064/x");
    EXPECT_EQ(translate("t:\\x"), s + "/TitleData/4d530064/x");
    EXPECT_EQ(translate("\\??\\T:\\dir\\x"), s + "/TitleData/4d530064/dir/x");
    EXPECT_EQ(translate("W:\\media\\a"), g + "/media/a");
    EXPECT_EQ(translate("D:\\a"), g + "/a");
    // The link target is the root: ".." may not climb above the linked folder's root.
    EXPECT_EQ(translate("T:\\..\\..\\..\\x"), "<refused>");
}

TEST_F(StoragePaths, LastHostPathIsPerThread) {
    init();
    const std::string g = xbox_GameFolder();
    translate("D:\\main.bin");
    std::string other;
    std::thread([&] {
        other = xbox_LastHostPath();
        translate("D:\\worker.bin");
    }).join();
    EXPECT_EQ(other, "");
    EXPECT_EQ(std::string(xbox_LastHostPath()), g + "/main.bin");
}

TEST_F(StoragePaths, HandleRelativeNamesStayInTheirRoot) {
    write(game_ + "/Data/Sub/File.BIN", "f");
    write(base_ + "/outside.txt", "o");
    init();
    platform::FileOpenOptions dir;
    dir.directory = true;
    platform::Handle h = platform::file_open((std::string(xbox_GameFolder()) + "/Data").c_str(), dir, nullptr);
    ASSERT_NE(h, platform::kNullHandle);
    char out[kHostPathCapacity];
    ASSERT_EQ(xbox_ObjectAttributesToHostPath(attributes("sub\\file.bin", h), out), 1);
    EXPECT_EQ(std::string(out), std::string(xbox_GameFolder()) + "/Data/Sub/File.BIN");
    ASSERT_EQ(xbox_ObjectAttributesToHostPath(attributes("", h), out), 1);
    EXPECT_EQ(std::string(out), std::string(xbox_GameFolder()) + "/Data");
    EXPECT_EQ(xbox_ObjectAttributesToHostPath(attributes("..\\..\\outside.txt", h), out), 0);
    // A name with a drive is translated, not joined.
    ASSERT_EQ(xbox_ObjectAttributesToHostPath(attributes("T:\\x", h), out), 1);
    EXPECT_EQ(std::string(out), std::string(xbox_StorageRoot()) + "/TitleData/x");
    platform::handle_close(h);
    // A root folder outside both roots gives nothing.
    platform::Handle outside = platform::file_open(base_.c_str(), dir, nullptr);
    EXPECT_EQ(xbox_ObjectAttributesToHostPath(attributes("x", outside), out), 0);
    platform::handle_close(outside);
    EXPECT_EQ(xbox_ObjectAttributesToHostPath(nullptr, out), 0);
    XboxObjectAttributes no_name{};
    EXPECT_EQ(xbox_ObjectAttributesToHostPath(&no_name, out), 0);
}

TEST_F(StoragePaths, FallbackStorageRootFollowsLocalAppData) {
    platform::env_set("LOCALAPPDATA", (base_ + "/appdata").c_str());
    xbox_InitPaths(game_.c_str(), nullptr);
    platform::env_set("LOCALAPPDATA", nullptr);
    EXPECT_EQ(std::string(xbox_StorageRoot()), std::filesystem::canonical(base_).string() + "/appdata/tarnwellix");
    EXPECT_TRUE(std::filesystem::is_directory(std::string(xbox_StorageRoot()) + "/UserData"));
}

// --- mods ---

class Mods : public StorageFixture {
protected:
    void SetUp() override {
        StorageFixture::SetUp();
        write(game_ + "/Data/Stage.bin", "game stage");
        write(game_ + "/Data/Other.bin", "game other");
        write(save_ + "/mods/data/STAGE.bin", "mod stage!");
        write(save_ + "/mods/data/Only-In-Mods.bin", "extra");
        write(save_ + "/Cache/c.bin", "cache copy");
        write(save_ + "/mods/c.bin", "mod cache");
    }
    std::string records() { return read(std::string(xbox_StorageRoot()) + "/mods-cache.txt"); }
};

TEST_F(Mods, ReadOnlyOpenOfAGameFileIsRedirectedAndRecordedOnce) {
    init();
    testing::internal::CaptureStderr();
    std::string host = translate("D:\\data\\stage.bin");
    char out[kHostPathCapacity];
    ASSERT_EQ(mods_redirect_path(host.c_str(), out, sizeof out), 1);
    EXPECT_EQ(read(out), "mod stage!");
    // In place, as the file calls use it.
    std::strcpy(out, host.c_str());
    ASSERT_EQ(mods_redirect_path(out, out, sizeof out), 1);
    EXPECT_EQ(read(out), "mod stage!");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(records(), "Data/Stage.bin\n");
    // A game file without a mod, and a mod without a game file, are not used.
    EXPECT_EQ(mods_redirect_path(translate("D:\\data\\other.bin").c_str(), out, sizeof out), 0);
    EXPECT_EQ(mods_redirect_path(translate("D:\\data\\only-in-mods.bin").c_str(), out, sizeof out), 0);
    // A cache file is replaced but not recorded.
    ASSERT_EQ(mods_redirect_path(translate("Z:\\c.bin").c_str(), out, sizeof out), 1);
    EXPECT_EQ(read(out), "mod cache");
    EXPECT_EQ(records(), "Data/Stage.bin\n");
    // Too small an out buffer: no redirect.
    char small[8];
    EXPECT_EQ(mods_redirect_path(host.c_str(), small, sizeof small), 0);
}

TEST_F(Mods, ConcurrentFirstRedirectsDecideOnceAndRecordOnce) {
    init();
    const std::string host = translate("D:\\data\\stage.bin");
    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    std::atomic<int> redirected{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            char out[kHostPathCapacity];
            for (int k = 0; k < 20; ++k) redirected += mods_redirect_path(host.c_str(), out, sizeof out);
        });
    }
    for (auto& t : threads) t.join();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(redirected.load(), 160);
    EXPECT_EQ(records(), "Data/Stage.bin\n");
    // The mods folder is announced once.
    EXPECT_EQ(err.find("[MODS] files in"), err.rfind("[MODS] files in")) << err;
}

TEST_F(Mods, FileCallsOpenTheModForReadingOnly) {
    init();
    testing::internal::CaptureStderr();
    platform::Handle h = 0;
    HostIoStatus io{};
    ASSERT_EQ(xbox_NtCreateFile(&h, 0x80100080, attributes("D:\\DATA\\stage.BIN"), &io, nullptr, 0, 1, kFileOpen, 0), 0u);
    char buf[32] = {};
    ASSERT_EQ(xbox_NtReadFile(h, 0, nullptr, nullptr, &io, buf, sizeof buf, nullptr), 0u);
    EXPECT_STREQ(buf, "mod stage!");
    xbox_NtClose(h);
    // A write open gets the game's own file.
    ASSERT_EQ(xbox_NtCreateFile(&h, 0xC0100080, attributes("D:\\data\\stage.bin"), &io, nullptr, 0, 0, kFileOpen, 0), 0u);
    std::memset(buf, 0, sizeof buf);
    ASSERT_EQ(xbox_NtReadFile(h, 0, nullptr, nullptr, &io, buf, sizeof buf, nullptr), 0u);
    EXPECT_STREQ(buf, "game stage");
    xbox_NtClose(h);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[MODS] files in"), std::string::npos) << err;
}

TEST_F(Mods, GameFileLookupForTheRuntime) {
    init();
    char out[kHostPathCapacity];
    testing::internal::CaptureStderr();
    ASSERT_EQ(mods_redirect_game_file("data\\stage.bin", out, sizeof out), 1);
    EXPECT_EQ(read(out), "mod stage!");
    EXPECT_EQ(mods_redirect_game_file("Data/Other.bin", out, sizeof out), 0);
    EXPECT_EQ(mods_redirect_game_file("../save/mods/c.bin", out, sizeof out), 0);
    EXPECT_EQ(mods_redirect_game_file("data/stage.bin", out, 4), 0);
    EXPECT_EQ(mods_redirect_game_file("\xff\xfe", out, sizeof out), 0);
    testing::internal::GetCapturedStderr();
}

TEST_F(Mods, NoModsFolderNoRedirect) {
    std::filesystem::remove_all(save_ + "/mods");
    init();
    char out[kHostPathCapacity];
    EXPECT_EQ(mods_redirect_path(translate("D:\\data\\stage.bin").c_str(), out, sizeof out), 0);
    // A mods folder made later is not seen in this run.
    write(save_ + "/mods/data/Stage.bin", "late");
    EXPECT_EQ(mods_redirect_path(translate("D:\\data\\stage.bin").c_str(), out, sizeof out), 0);
}

TEST_F(Mods, RemovedModRestoresTheCacheAtTheNextStart) {
    // The game copied its (modded) file into the cache; the record says a mod
    // replaced it. Then the mod goes away.
    write(game_ + "/Data/Cached.bin", "game original");
    write(save_ + "/Cache/data/cached.bin", "modded copy");
    write(save_ + "/mods-cache.txt", "Data\\Cached.bin\r\nData/Stage.bin\n\n../../escape.bin\n");
    write(base_ + "/escape.bin", "must stay");
    testing::internal::CaptureStderr();
    init();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(read(save_ + "/Cache/data/cached.bin"), "game original");
    EXPECT_NE(err.find("the game's own file is back in the cache"), std::string::npos) << err;
    EXPECT_EQ(records(), "Data/Stage.bin\n");
    EXPECT_EQ(read(base_ + "/escape.bin"), "must stay");
    // The kept line counts as recorded: a redirect adds no second line.
    char out[kHostPathCapacity];
    testing::internal::CaptureStderr();
    ASSERT_EQ(mods_redirect_path(translate("D:\\data\\stage.bin").c_str(), out, sizeof out), 1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(records(), "Data/Stage.bin\n");
}

TEST_F(Mods, RecordFileWithNoLiveModsIsDeleted) {
    std::filesystem::remove_all(save_ + "/mods");
    write(save_ + "/mods-cache.txt", "Data/Stage.bin\n");
    init();
    EXPECT_FALSE(exists(save_ + "/mods-cache.txt"));
}

}  // namespace
