// The installer: images and archives installed through a staging folder,
// folders and default.xbe files used in place, targets that must not be
// touched, cancelling, and the tree helpers it relies on.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "app/discovery.h"
#include "app/installer.h"
#include "app/xdvdfs.h"
#include "game_fixture.h"
#include "platform/env.h"
#include "platform/process.h"
#include "support/xiso_builder.h"

namespace fs = std::filesystem;
using game_fixture::make_xbe;
using testing_support::XisoBuilder;

namespace {

class InstallerTest : public game_fixture::ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        retail_ = make_xbe(1);
        table_ = game_fixture::table_for(retail_);
        xbe_check_set_table(&table_);
        platform::env_set("VLK_ANY_XBE", nullptr);
        install_clear_cancel();
    }
    void TearDown() override {
        xbe_check_set_table(nullptr);
        install_set_progress_hook(nullptr, nullptr);
        install_clear_cancel();
        platform::env_set("VLK_ANY_XBE", nullptr);
        if (!saved_path_.empty()) platform::env_set("PATH", saved_path_.c_str());
        ScratchTest::TearDown();
    }
    // A disc image holding a game whose default.xbe is xbe.
    void make_image(const std::string& rel, const std::vector<uint8_t>& xbe, uint64_t offset = 0) {
        XisoBuilder b;
        if (!xbe.empty()) b.add_file("default.xbe", xbe);
        b.add_file("media/intro.bik", std::vector<uint8_t>(3000, 7));
        b.add_file("media/more.bik", std::vector<uint8_t>(kXdvdfsCopyChunk + 10, 8));
        fs::create_directories(fs::path(path(rel)).parent_path());
        XisoBuilder::write_image(path(rel), b.build(), offset);
    }
    int install(const std::string& source, std::string* out) {
        testing::internal::CaptureStderr();
        int r = install_game(source, path("save/game"), out);
        stderr_ = testing::internal::GetCapturedStderr();
        return r;
    }
    // Puts a folder of stand-in programs first on PATH.
    void fake_programs(const std::vector<std::pair<std::string, std::string>>& scripts) {
        std::string bin = path("bin");
        fs::create_directories(bin);
        for (const auto& [name, body] : scripts) {
            std::string file = bin + "/" + name;
            game_fixture::write_file(file, std::vector<uint8_t>(body.begin(), body.end()));
            chmod(file.c_str(), 0755);
        }
        const char* old = platform::env_get("PATH");
        saved_path_ = old ? old : "/usr/bin:/bin";
        platform::env_set("PATH", (bin + ":" + saved_path_).c_str());
    }
    bool no_leftovers() { return !exists("save/game.partial") && !exists("save/game.partial.unpack"); }

    std::vector<uint8_t> retail_;
    RetailTable table_{};
    std::string stderr_;
    std::string saved_path_;
};

TEST_F(InstallerTest, ImageIsInstalledThroughStaging) {
    // Any case of the extension, and a full-dump partition offset.
    struct Case {
        const char* name;
        uint64_t offset;
    } cases[] = {{"disc.iso", 0}, {"DISC.ISO", 0}, {"disc.xiso", 0}, {"dump.iso", 0xFD90000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make_image(c.name, retail_, c.offset);
        std::string out;
        ASSERT_EQ(install(path(c.name), &out), 0) << launcher_error_text();
        EXPECT_EQ(out, path("save/game"));
        EXPECT_TRUE(game_fixture::read_file(path("save/game/default.xbe")) == retail_);
        EXPECT_EQ(fs::file_size(path("save/game/media/more.bik")), kXdvdfsCopyChunk + 10);
        std::vector<uint8_t> marker = game_fixture::read_file(path(std::string("save/game/") + kInstallMarkerName));
        EXPECT_EQ(std::string(marker.begin(), marker.end()), kInstallMarkerText);
        EXPECT_TRUE(no_leftovers());
        EXPECT_STREQ(launcher_error_text(), "");
    }
}

TEST_F(InstallerTest, FoldersAndXbeFilesAreUsedInPlace) {
    game_fixture::write_file(path("mygame/default.xbe"), retail_);
    std::string out;
    ASSERT_EQ(install(path("mygame"), &out), 0) << launcher_error_text();
    EXPECT_EQ(out, path("mygame"));
    ASSERT_EQ(install(path("mygame/default.xbe"), &out), 0) << launcher_error_text();
    EXPECT_EQ(out, path("mygame"));
    EXPECT_FALSE(exists("save"));  // no staging, no target
    // A .xbe whose folder holds no default.xbe.
    game_fixture::write_file(path("other/game.xbe"), retail_);
    EXPECT_EQ(install(path("other/game.xbe"), &out), -1);
    EXPECT_EQ(launcher_error_text(), "There is no default.xbe in " + path("other") + ".");
    // Neither image, archive nor game folder.
    game_fixture::write_file(path("notes.txt"), {1});
    EXPECT_EQ(install(path("notes.txt"), &out), -1);
    EXPECT_EQ(launcher_error_text(), path("notes.txt") + " is not a disc image, an archive or a game folder.");
}

TEST_F(InstallerTest, WrongGameInFolderIsRefusedUnlessAnyXbe) {
    game_fixture::write_file(path("other/default.xbe"), make_xbe(2));
    std::string out;
    testing::internal::CaptureStderr();
    EXPECT_EQ(install_game(path("other"), path("save/game"), &out), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(launcher_error_text(), path("other") +
                                         "/default.xbe is not the retail USA Kestro Vandel Umbra (NTSC) this build "
                                         "was made from.");
    platform::env_set("VLK_ANY_XBE", "1");
    EXPECT_EQ(install(path("other"), &out), 0);
    EXPECT_EQ(out, path("other"));
}

TEST_F(InstallerTest, TargetThatIsNotAnInstallIsLeftAlone) {
    make_image("disc.iso", retail_);
    game_fixture::write_file(path("save/game/letter.txt"), {1, 2, 3});
    std::string out;
    EXPECT_EQ(install(path("disc.iso"), &out), -1);
    EXPECT_EQ(launcher_error_text(), path("save/game") +
                                         " is not empty and is not an earlier install of the game: choose an empty "
                                         "folder.");
    EXPECT_TRUE(game_fixture::read_file(path("save/game/letter.txt")) == std::vector<uint8_t>({1, 2, 3}));
    EXPECT_TRUE(no_leftovers());
}

TEST_F(InstallerTest, EarlierCopyWithoutMarkerIsReplaced) {
    make_image("disc.iso", retail_);
    game_fixture::write_file(path("save/game/default.xbe"), make_xbe(3));
    game_fixture::write_file(path("save/game/stale.bin"), {9});
    std::string out;
    ASSERT_EQ(install(path("disc.iso"), &out), 0) << launcher_error_text();
    EXPECT_TRUE(game_fixture::read_file(path("save/game/default.xbe")) == retail_);
    EXPECT_FALSE(exists("save/game/stale.bin"));
}

TEST_F(InstallerTest, RefusedImagesLeaveTheOldGameAndNoStaging) {
    // The old install must survive each refused image untouched.
    game_fixture::write_file(path("save/game/default.xbe"), retail_);
    game_fixture::write_file(path(std::string("save/game/") + kInstallMarkerName), {1});
    make_image("other.iso", make_xbe(2));
    make_image("noxbe.iso", {});
    XisoBuilder loop;
    loop.add_file("default.xbe", retail_);
    loop.add_file("a/b/c.bin", {1});
    std::vector<uint8_t> looped = loop.build();
    XisoBuilder::put32(looped, loop.entry_offset("a/b") + XisoBuilder::kEntSector, loop.dir_sector("a"));
    XisoBuilder::write_image(path("loop.iso"), looped);
    std::vector<uint8_t> cut = loop.build();
    cut.resize(size_t(loop.file_sector("default.xbe")) * XisoBuilder::kSectorSize + 100);
    XisoBuilder::write_image(path("cut.iso"), cut);
    std::vector<uint8_t> named = loop.build();
    named[loop.entry_offset("a/b/c.bin") + XisoBuilder::kEntName] = '\\';
    XisoBuilder::write_image(path("named.iso"), named);
    struct Case {
        const char* image;
        std::string message;
    } cases[] = {
        {"other.iso", "This is not the retail USA Kestro Vandel Umbra (NTSC) this build was made from."},
        {"noxbe.iso", "There is no default.xbe in " + path("noxbe.iso") + "."},
        {"loop.iso", "Cannot read the disc image's folder list at sector " + std::to_string(loop.dir_sector("a")) +
                         " (" + std::to_string(loop.dir_size("a")) + " bytes, for " + path("save/game.partial/a/b") +
                         "): the image may be cut short or damaged."},
        {"cut.iso", "The disc image is cut short (a damaged or incomplete download?)."},
        {"named.iso", "The disc image has an unexpected file name in " + path("save/game.partial/a/b") + ": \"\\.bin\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        std::string out;
        EXPECT_EQ(install(path(c.image), &out), -1);
        EXPECT_EQ(launcher_error_text(), c.message);
        EXPECT_TRUE(no_leftovers());
        EXPECT_TRUE(game_fixture::read_file(path("save/game/default.xbe")) == retail_);
    }
}

TEST_F(InstallerTest, CancelDuringCopyEndsWithCancelledAndNoStaging) {
    make_image("disc.iso", retail_);
    install_set_progress_hook([](uint64_t, uint64_t, void*) { install_cancel(); }, nullptr);
    std::string out;
    EXPECT_EQ(install(path("disc.iso"), &out), -1);
    EXPECT_STREQ(launcher_error_text(), "Cancelled.");
    EXPECT_TRUE(no_leftovers());
    EXPECT_FALSE(exists("save/game"));
}

TEST_F(InstallerTest, ArchivesMadeByRealArchiversAreUnpackedAndInstalled) {
    make_image("pack/game.iso", retail_);
    struct Case {
        const char* archive;
        std::vector<std::string> make;
    } cases[] = {
        {"game.zip", {"bsdtar", "-a", "-cf", path("game.zip"), "-C", path("pack"), "game.iso"}},
        {"game.7z", {"7z", "a", "-bd", path("game.7z"), path("pack/game.iso")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        if (!platform::program_on_path(c.make[0])) {
            ADD_FAILURE() << c.make[0] << " is not installed (scripts/deps.sh installs it)";
            continue;
        }
        ASSERT_EQ(platform::spawn(c.make, true, true).exit_code, 0);
        fs::remove_all(path("save"));
        std::vector<std::pair<uint64_t, uint64_t>> reports;
        install_set_progress_hook(
            [](uint64_t done, uint64_t total, void* r) {
                static_cast<std::vector<std::pair<uint64_t, uint64_t>>*>(r)->push_back({done, total});
            },
            &reports);
        std::string out;
        ASSERT_EQ(install(path(c.archive), &out), 0) << launcher_error_text() << stderr_;
        install_set_progress_hook(nullptr, nullptr);
        EXPECT_TRUE(game_fixture::read_file(path("save/game/default.xbe")) == retail_);
        EXPECT_TRUE(no_leftovers());
        // Unknown size while the archiver runs, then the copy up to its total.
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.front(), std::make_pair(uint64_t(0), uint64_t(0)));
        EXPECT_EQ(reports.back().first, reports.back().second);
        EXPECT_GT(reports.back().second, 0u);
    }
}

TEST_F(InstallerTest, ArchiveWithTheImageInASubfolder) {
    make_image("pack/inner/game.iso", retail_);
    ASSERT_EQ(platform::spawn({"bsdtar", "-a", "-cf", path("nested.zip"), "-C", path("pack"), "inner"}, true, true)
                  .exit_code,
              0);
    std::string out;
    EXPECT_EQ(install(path("nested.zip"), &out), -1);
    EXPECT_EQ(launcher_error_text(), "There is no .iso inside " + path("nested.zip") + ".");
    EXPECT_TRUE(no_leftovers());
}

TEST_F(InstallerTest, ArchiversAreTriedInOrderWithTheirArguments) {
    // Stand-ins that record their arguments; all fail.
    std::string log = path("calls.txt");
    auto script = [&](const std::string& name) {
        return "#!/bin/sh\nprintf '" + name + "' >> " + log + "\nfor a in \"$@\"; do printf ' [%s]' \"$a\" >> " + log +
               "; done\necho >> " + log + "\nexit 2\n";
    };
    fake_programs({{"bsdtar", script("bsdtar")}, {"7z", script("7z")}, {"7za", script("7za")}});
    game_fixture::write_file(path("my game.7z"), {1});
    std::string out;
    EXPECT_EQ(install(path("my game.7z"), &out), -1);
    EXPECT_EQ(launcher_error_text(), "Cannot unpack " + path("my game.7z") +
                                         ": install bsdtar (libarchive) or 7-Zip, or extract the .iso from it "
                                         "yourself and choose that.");
    std::vector<uint8_t> calls = game_fixture::read_file(log);
    const std::string u = path("save/game.partial.unpack");
    const std::string a = path("my game.7z");
    EXPECT_EQ(std::string(calls.begin(), calls.end()),
              "bsdtar [-xf] [" + a + "] [-C] [" + u + "]\n" +  //
                  "7z [x] [-y] [-o" + u + "] [" + a + "]\n" +  //
                  "7za [x] [-y] [-o" + u + "] [" + a + "]\n");
    EXPECT_TRUE(no_leftovers());
}

TEST_F(InstallerTest, CancelEndsTheRunningArchiverAndSkipsTheOthers) {
    std::string marker = path("7z-ran");
    fake_programs({{"bsdtar", "#!/bin/sh\nexec sleep 30\n"},
                   {"7z", "#!/bin/sh\ntouch " + marker + "\nexit 1\n"},
                   {"7za", "#!/bin/sh\ntouch " + marker + "\nexit 1\n"}});
    game_fixture::write_file(path("game.zip"), {1});
    std::atomic<bool> started{false};
    install_set_progress_hook([](uint64_t, uint64_t, void* s) { static_cast<std::atomic<bool>*>(s)->store(true); },
                              &started);
    std::thread canceller([&] {
        while (!started.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        install_cancel();
    });
    auto t0 = std::chrono::steady_clock::now();
    std::string out;
    EXPECT_EQ(install(path("game.zip"), &out), -1);
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_STREQ(launcher_error_text(), "Cancelled.");
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_TRUE(no_leftovers());
}

TEST_F(InstallerTest, RunToolReportsExitCodes) {
    EXPECT_EQ(run_tool({"sh", "-c", "exit 3"}), 3);
    EXPECT_EQ(run_tool({"true"}), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_tool({"vlk-no-such-program-here"}), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(run_tool({"sh", "-c", "kill -9 $$"}), -1);
    install_cancel();
    EXPECT_EQ(run_tool({"true"}), -1);  // a pending cancel runs nothing
}

TEST_F(InstallerTest, TargetUsability) {
    fs::create_directories(path("empty"));
    game_fixture::write_file(path("marked/x.bin"), {1});
    game_fixture::write_file(path(std::string("marked/") + kInstallMarkerName), {1});
    game_fixture::write_file(path("a/game/default.xbe"), {1});
    game_fixture::write_file(path("b/game/other.bin"), {1});
    game_fixture::write_file(path("stuff/default.xbe"), {1});
    game_fixture::write_file(path("file"), {1});
    fs::create_directory_symlink(path("empty"), path("link"));
    struct Case {
        const char* rel;
        int usable;
    } cases[] = {{"missing", 1}, {"empty", 1}, {"marked", 1}, {"a/game", 1}, {"b/game", 0},
                 {"stuff", 0},   {"file", 0},  {"link", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rel);
        EXPECT_EQ(install_target_usable(path(c.rel)), c.usable);
    }
}

TEST_F(InstallerTest, RemoveTreeNeverFollowsLinks) {
    game_fixture::write_file(path("outside/keep.bin"), {1});
    game_fixture::write_file(path("tree/a/b/file.bin"), {2});
    fs::create_directory_symlink(path("outside"), path("tree/a/dirlink"));
    fs::create_symlink(path("outside/keep.bin"), path("tree/a/b/filelink"));
    remove_tree(path("tree"));
    EXPECT_FALSE(exists("tree"));
    EXPECT_TRUE(exists("outside/keep.bin"));
    // A link given as the path is removed itself.
    fs::create_directory_symlink(path("outside"), path("toplink"));
    remove_tree(path("toplink"));
    EXPECT_FALSE(fs::is_symlink(path("toplink")));
    EXPECT_TRUE(exists("outside/keep.bin"));
}

TEST_F(InstallerTest, MakeFoldersAndItsMessage) {
    EXPECT_EQ(make_folders(path("x/y/z")), 0);
    EXPECT_TRUE(fs::is_directory(path("x/y/z")));
    EXPECT_EQ(make_folders(path("x/y/z")), 0);  // already there
    game_fixture::write_file(path("plain"), {1});
    EXPECT_EQ(make_folders(path("plain/sub/deeper")), -1);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(folder_error_text(path("plain/sub/deeper")),
              "Cannot create the folder " + path("plain/sub/deeper") + ": Not a directory\n(at " + path("plain") +
                  ")\n\nTo install next to the program instead, put an empty file \"portable.txt\" beside it.");
}

TEST_F(InstallerTest, FindIsoInFolder) {
    fs::create_directories(path("u/sub"));
    game_fixture::write_file(path("u/readme.txt"), {1});
    game_fixture::write_file(path("u/sub/deep.iso"), {1});
    std::string out;
    EXPECT_EQ(find_iso_in_folder(path("u"), &out), 0);
    game_fixture::write_file(path("u/Game.XISO"), {1});
    EXPECT_EQ(find_iso_in_folder(path("u"), &out), 1);
    EXPECT_EQ(out, path("u/Game.XISO"));
}

}  // namespace
