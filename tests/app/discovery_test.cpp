// Finding the game folder: the search order, the remembered location, the
// set-up dialog (a fake UI) and the install progress values.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>

#include "app/discovery.h"
#include "app/installer.h"
#include "app/setup_window.h"
#include "game_fixture.h"
#include "platform/env.h"
#include "support/xiso_builder.h"

namespace fs = std::filesystem;
using game_fixture::make_xbe;

namespace {

// Scripted answers in place of the desktop's dialogs.
class FakeUi : public SetupUi {
public:
    std::deque<Choice> choices;      // ask() answers; Close when empty
    std::deque<std::string> picks;   // picker answers; "" is a cancel
    std::vector<std::string> asked;  // texts shown
    std::vector<std::string> errors;
    std::vector<int> progress_values;
    int begins = 0, ends = 0;

    Choice ask(const std::string& text) override {
        asked.push_back(text);
        if (choices.empty()) return Choice::Close;
        Choice c = choices.front();
        choices.pop_front();
        return c;
    }
    bool pick(std::string* path) {
        if (picks.empty()) return false;
        *path = picks.front();
        picks.pop_front();
        return !path->empty();
    }
    bool pick_image(std::string* path) override { return pick(path); }
    bool pick_folder(std::string* path) override { return pick(path); }
    void show_error(const std::string& text) override { errors.push_back(text); }
    void progress_begin() override { begins++; }
    void progress_end() override { ends++; }
    void progress(int value) override {
        EXPECT_EQ(begins, ends + 1);  // only while an install runs
        progress_values.push_back(value);
    }
};

class DiscoveryTest : public game_fixture::ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        retail_ = make_xbe(1);
        table_ = game_fixture::table_for(retail_);
        xbe_check_set_table(&table_);
        for (const char* v : kVars) platform::env_set(v, nullptr);
        save_ = path("save");
        exe_prefix_ = path("exe/");
        fs::create_directories(save_);
        fs::create_directories(path("exe"));
    }
    void TearDown() override {
        xbe_check_set_table(nullptr);
        for (const char* v : kVars) platform::env_set(v, nullptr);
        ScratchTest::TearDown();
    }
    void game_at(const std::string& rel, uint8_t seed = 1) { game_fixture::write_file(path(rel + "/default.xbe"), make_xbe(seed)); }
    void location(const std::string& line) {
        game_fixture::write_file(save_ + "/game-location.txt", std::vector<uint8_t>(line.begin(), line.end()));
    }
    std::string location() {
        std::vector<uint8_t> b = game_fixture::read_file(save_ + "/game-location.txt");
        return std::string(b.begin(), b.end());
    }
    int find(const char* argument, std::string* out) {
        testing::internal::CaptureStderr();
        int r = launcher_find_game(argument, save_, exe_prefix_, out, ui_);
        stderr_ = testing::internal::GetCapturedStderr();
        return r;
    }

    static constexpr const char* kVars[] = {"VLK_GAME_DIR", "VLK_ANY_XBE", "APPIMAGE", "VLK_PORTABLE"};
    std::vector<uint8_t> retail_;
    RetailTable table_{};
    std::string save_, exe_prefix_, stderr_;
    FakeUi ui_;
};

TEST_F(DiscoveryTest, SearchOrder) {
    // Each row puts games in several places; the first in the search order wins.
    struct Case {
        const char* what;
        bool argument, env, save_game, exe_game, remembered;
        const char* winner;  // relative to the scratch folder
    } cases[] = {
        {"argument first", true, true, true, true, true, "arg"},
        {"then VLK_GAME_DIR", false, true, true, true, true, "env"},
        {"then the save folder's game", false, false, true, true, true, "save/game"},
        {"then the game beside the program", false, false, false, true, true, "exe/game"},
        {"then the remembered location", false, false, false, false, true, "remembered"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir_);
        fs::create_directories(save_);
        for (const char* rel : {"arg", "env", "remembered"}) game_at(rel);
        if (c.save_game) game_at("save/game");
        if (c.exe_game) game_at("exe/game");
        if (c.remembered) location(path("remembered") + "\n");
        platform::env_set("VLK_GAME_DIR", c.env ? path("env").c_str() : nullptr);
        std::string out;
        EXPECT_EQ(find(c.argument ? path("arg").c_str() : nullptr, &out), 0) << stderr_;
        EXPECT_EQ(out, path(c.winner));
        EXPECT_TRUE(ui_.asked.empty());
    }
    // Nothing anywhere: the set-up dialog; closing it gives -1 and no message box.
    fs::remove_all(dir_);
    fs::create_directories(save_);
    platform::env_set("VLK_GAME_DIR", nullptr);
    std::string out;
    EXPECT_EQ(find(nullptr, &out), -1);
    EXPECT_EQ(ui_.asked.size(), 1u);
    EXPECT_TRUE(ui_.errors.empty());
}

TEST_F(DiscoveryTest, WhatIsRemembered) {
    game_at("mine");
    std::string out;
    // An argument is remembered ...
    ASSERT_EQ(find(path("mine").c_str(), &out), 0);
    EXPECT_EQ(location(), path("mine") + "\n");
    // ... VLK_GAME_DIR is not, and an empty one is ignored.
    game_at("other");
    platform::env_set("VLK_GAME_DIR", path("other").c_str());
    ASSERT_EQ(find(nullptr, &out), 0);
    EXPECT_EQ(out, path("other"));
    EXPECT_EQ(location(), path("mine") + "\n");
    platform::env_set("VLK_GAME_DIR", "");
    ASSERT_EQ(find(nullptr, &out), 0);
    EXPECT_EQ(out, path("mine"));  // from game-location.txt
    // The default folder itself is never written.
    fs::remove(save_ + "/game-location.txt");
    game_at("save/game");
    ASSERT_EQ(find(path("save/game").c_str(), &out), 0);
    EXPECT_FALSE(fs::exists(save_ + "/game-location.txt"));
}

TEST_F(DiscoveryTest, RelativeLocationIsTakenFromTheProgramsFolder) {
    // APPIMAGE names the program's path when it runs from a packed image.
    platform::env_set("APPIMAGE", path("apps/app.AppImage").c_str());
    game_at("apps/saved/disc");
    location("./saved/disc\r\n");
    std::string out;
    ASSERT_EQ(find(nullptr, &out), 0) << stderr_;
    EXPECT_EQ(out, path("apps/saved/disc"));
}

TEST_F(DiscoveryTest, PortableModeRewritesAnAbsoluteLocationInsideTheProgramsFolder) {
    platform::env_set("APPIMAGE", path("apps/app.AppImage").c_str());
    platform::env_set("VLK_PORTABLE", "1");
    game_at("apps/game2");
    location(path("apps/game2") + "\n");
    std::string out;
    ASSERT_EQ(find(nullptr, &out), 0) << stderr_;
    EXPECT_EQ(out, path("apps/game2"));
    EXPECT_EQ(location(), "./game2\n");
}

TEST_F(DiscoveryTest, StaleLocationLeadsToTheDialog) {
    fs::create_directories(path("gone"));
    location(path("gone") + "\n");
    std::string out;
    EXPECT_EQ(find(nullptr, &out), -1);
    EXPECT_EQ(ui_.asked.size(), 1u);
    EXPECT_EQ(ui_.asked[0], setup_dialog_text(save_));
    EXPECT_NE(ui_.asked[0].find(save_ + "/game\n"), std::string::npos);
}

TEST_F(DiscoveryTest, DialogLoopsUntilAChoiceAndInstallsIt) {
    // An image picker cancelled, then an image chosen; later a folder chosen
    // with "\" separators.
    testing_support::XisoBuilder b;
    b.add_file("default.xbe", retail_);
    testing_support::XisoBuilder::write_image(path("disc.iso"), b.build());
    ui_.choices = {SetupUi::Choice::Image, SetupUi::Choice::Image};
    ui_.picks = {"", path("disc.iso")};
    std::string out;
    ASSERT_EQ(find(nullptr, &out), 0) << stderr_;
    EXPECT_EQ(ui_.asked.size(), 2u);
    EXPECT_EQ(out, save_ + "/game");
    EXPECT_TRUE(game_fixture::read_file(out + "/default.xbe") == retail_);
    EXPECT_FALSE(fs::exists(save_ + "/game-location.txt"));  // the default folder
    // Progress: marquee never (no archive), then rising to 1000.
    ASSERT_FALSE(ui_.progress_values.empty());
    EXPECT_EQ(ui_.progress_values.back(), 1000);
    EXPECT_EQ(ui_.begins, 1);
    EXPECT_EQ(ui_.ends, 1);

    game_at("picked");
    std::string picked = path("picked");
    for (char& ch : picked) ch = ch == '/' ? '\\' : ch;
    fs::remove_all(save_ + "/game");
    ui_.choices = {SetupUi::Choice::Folder};
    ui_.picks = {picked};
    ASSERT_EQ(find(nullptr, &out), 0) << stderr_;
    EXPECT_EQ(out, path("picked"));
    EXPECT_EQ(location(), path("picked") + "\n");
}

TEST_F(DiscoveryTest, FailuresAreShownOnce) {
    // An install that fails: one message box with the installer's reason.
    game_fixture::write_file(path("junk.iso"), std::vector<uint8_t>(0x20000, 1));
    std::string out;
    EXPECT_EQ(find(path("junk.iso").c_str(), &out), -1);
    ASSERT_EQ(ui_.errors.size(), 1u);
    EXPECT_EQ(ui_.errors[0], "The game could not be installed.\n\n" + path("junk.iso") + " is not an Xbox disc image.");
    // A found folder with another game: refused with a message box, unless VLK_ANY_XBE.
    ui_.errors.clear();
    game_at("save/game", 2);
    EXPECT_EQ(find(nullptr, &out), -1);
    ASSERT_EQ(ui_.errors.size(), 1u);
    EXPECT_EQ(ui_.errors[0], "The installed game is not the retail USA Kestro Vandel Umbra (NTSC) this build was made from.");
    EXPECT_NE(stderr_.find(save_ + "/game/default.xbe is not the retail USA Kestro Vandel Umbra this build was made from.\n"),
              std::string::npos);
    platform::env_set("VLK_ANY_XBE", "1");
    ui_.errors.clear();
    EXPECT_EQ(find(nullptr, &out), 0);
    EXPECT_TRUE(ui_.errors.empty());
}

TEST_F(DiscoveryTest, DesktopUiWithoutDisplayOrPickerSaysHowToPassThePath) {
    // No display and no picker: nothing can be shown or chosen, so the start
    // ends, and standard error says what to do instead.
    std::string saved_path = platform::env_get("PATH") ? platform::env_get("PATH") : "/usr/bin:/bin";
    std::string saved_display = platform::env_get("DISPLAY") ? platform::env_get("DISPLAY") : "";
    std::string saved_wayland = platform::env_get("WAYLAND_DISPLAY") ? platform::env_get("WAYLAND_DISPLAY") : "";
    platform::env_set("DISPLAY", nullptr);
    platform::env_set("WAYLAND_DISPLAY", nullptr);
    fs::create_directories(path("emptybin"));
    platform::env_set("PATH", path("emptybin").c_str());
    std::string out;
    testing::internal::CaptureStderr();
    int r = launcher_find_game(nullptr, save_, exe_prefix_, &out);
    std::string err = testing::internal::GetCapturedStderr();
    platform::env_set("PATH", saved_path.c_str());
    platform::env_set("DISPLAY", saved_display.empty() ? nullptr : saved_display.c_str());
    platform::env_set("WAYLAND_DISPLAY", saved_wayland.empty() ? nullptr : saved_wayland.c_str());
    EXPECT_EQ(r, -1);
    EXPECT_NE(err.find(setup_dialog_text(save_)), std::string::npos);
    EXPECT_NE(err.find("as its argument, or set VLK_GAME_DIR to the game's folder."), std::string::npos) << err;
}

TEST(InstallProgress, ReportsOnlyChanges) {
    FakeUi ui;
    ui.progress_begin();
    install_progress_reset();
    struct Step {
        uint64_t done, total;
    } steps[] = {{0, 0}, {0, 0}, {5, 10}, {5, 10}, {999, 1000}, {10, 10}};
    for (const Step& s : steps) install_progress(s.done, s.total, &ui);
    EXPECT_EQ(ui.progress_values, (std::vector<int>{-1, 500, 999, 1000}));
    // Large totals keep their precision (64-bit arithmetic).
    install_progress(3ull << 32, 4ull << 32, &ui);
    EXPECT_EQ(ui.progress_values.back(), 750);
}

}  // namespace
