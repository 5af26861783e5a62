// Launch page and relaunch: which program starts for which launch path, what
// it inherits (page file, environment, window), and the way back into this
// game when a companion title is missing or cannot run here.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/boot/launch.h"
#include "platform/env.h"

namespace {

namespace fs = std::filesystem;

struct Recorded {
    std::vector<std::vector<std::string>> starts;
    bool start_result = true;
    int window_mode = -1;
    int window_width = 0;
    int window_height = 0;
    const char* missing = nullptr;
};
Recorded* g_rec = nullptr;
std::string g_exe;  // where the launcher believes the running program lies

// end_process must not return: the test leaves through an exception.
struct Ended {
    int code;
};

class LaunchTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("vlk-launch-" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "save");
        fs::create_directories(dir_ / "bin");
        g_rec = &rec_;
        g_exe = (dir_ / "bin" / "vlk").string();
        for (const char* name : kVariables) platform::env_set(name, nullptr);
        launch_reset_for_tests();
        LaunchHooks& hooks = launch_hooks();
        hooks.executable_path = [] { return g_exe; };
        hooks.start_program = [](const std::vector<std::string>& argv) {
            g_rec->starts.push_back(argv);
            return g_rec->start_result;
        };
        hooks.end_process = [](int code) -> void { throw Ended{code}; };
        hooks.window_mode = [](int* w, int* h) {
            if (g_rec->window_mode == 0) {
                *w = g_rec->window_width;
                *h = g_rec->window_height;
            }
            return g_rec->window_mode;
        };
        hooks.missing_gpu_features = [] { return g_rec->missing; };
        launcher_init("/games/kvu", (dir_ / "save").c_str(), 1600, 900, 2);
    }
    void TearDown() override {
        launch_reset_for_tests();
        for (const char* name : kVariables) platform::env_set(name, nullptr);
        fs::remove_all(dir_);
        g_rec = nullptr;
    }

    // Runs launch_title; the exit code when it ended the process, else -1.
    int launch(const char* path, const std::vector<uint8_t>& page) {
        try {
            launch_title(path, page.empty() ? nullptr : page.data(), static_cast<uint32_t>(page.size()));
        } catch (const Ended& e) {
            return e.code;
        }
        return -1;
    }
    std::vector<uint8_t> page_file() {
        std::ifstream in(dir_ / "save" / "launch-page.bin", std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }
    // A companion program beside the running program (the launcher looks there).
    fs::path companion(const char* name) {
        fs::path p = dir_ / "bin" / name;
        std::ofstream(p) << "#!/bin/sh\n";
        fs::permissions(p, fs::perms::owner_all);
        return p;
    }

    static std::vector<uint8_t> sample_page() {
        std::vector<uint8_t> page(kLaunchPageSize);
        for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<uint8_t>(i * 7 + 1);
        return page;
    }
    static std::string env(const char* name) {
        const char* v = platform::env_get(name);
        return v ? v : "<unset>";
    }

    static constexpr const char* kVariables[] = {"RECOMP_LAUNCH_PAGE", "VLK_GAME_DIR", "VLK_SAVE_DIR",
                                                 "VLK_LAUNCH_WINDOW", "VLK_NOTICE", "VLK_TEST_ARCADE_NO_GPU"};
    fs::path dir_;
    Recorded rec_;
};

TEST_F(LaunchTest, ThisGameRestartsTheRunningProgramWithThePageAndTheEnvironment) {
    const std::vector<uint8_t> page = sample_page();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(launch("\\Device\\CdRom0;DEFAULT.XBE", page), 0);
    const std::string log = ::testing::internal::GetCapturedStderr();

    ASSERT_EQ(rec_.starts.size(), 1u);
    EXPECT_EQ(rec_.starts[0], std::vector<std::string>{g_exe});
    EXPECT_EQ(page_file(), page);
    EXPECT_EQ(env("RECOMP_LAUNCH_PAGE"), (dir_ / "save" / "launch-page.bin").string());
    EXPECT_EQ(env("VLK_GAME_DIR"), "/games/kvu");
    EXPECT_EQ(env("VLK_SAVE_DIR"), (dir_ / "save").string());
    // No window: the stored size and mode go on.
    EXPECT_EQ(env("VLK_LAUNCH_WINDOW"), "1600 900 2");
    EXPECT_EQ(env("VLK_NOTICE"), "<unset>");
    EXPECT_NE(log.find("[LAUNCH] \\Device\\CdRom0;DEFAULT.XBE: starting "), std::string::npos) << log;
}

TEST_F(LaunchTest, TheLiveWindowDecidesWhatIsHandedOn) {
    struct Case {
        int mode, width, height;
        const char* expected;
    } cases[] = {
        {0, 1920, 1080, "1920 1080 0"},  // a window: its current size
        {0, 0, 0, "1600 900 0"},         // a window of unknown size: the stored size
        {1, 0, 0, "1600 900 1"},         // full screen: the stored size
        {2, 0, 0, "1600 900 2"},         // borderless: the stored size with mode 2
        {-1, 0, 0, "1600 900 2"},        // no window: everything stored
    };
    for (const Case& c : cases) {
        rec_.window_mode = c.mode;
        rec_.window_width = c.width;
        rec_.window_height = c.height;
        ::testing::internal::CaptureStderr();
        launch("\\Device\\CdRom0;default.xbe", sample_page());
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(env("VLK_LAUNCH_WINDOW"), c.expected) << "mode " << c.mode;
    }
}

TEST_F(LaunchTest, ACompanionTitleStartsItsProgramWhateverTheCaseOfItsName) {
    const fs::path arcade = companion("KestroTarn");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(launch("\\Device\\CdRom0;KESTROTARN.XBE", sample_page()), 0);
    ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(rec_.starts.size(), 1u);
    EXPECT_EQ(rec_.starts[0], std::vector<std::string>{arcade.string()});
    EXPECT_EQ(env("VLK_NOTICE"), "<unset>");
}

TEST_F(LaunchTest, AMissingOrUnsuitableCompanionLeadsBackIntoTheGameWithItsLaunchData) {
    struct Case {
        const char* path;
        bool install_arcade;
        const char* missing;      // the GPU's answer
        const char* test_switch;  // VLK_TEST_ARCADE_NO_GPU
        const char* notice;
    } cases[] = {
        {"\\Device\\CdRom0;Unknown.xbe", false, nullptr, nullptr, "The arcade Kestro Vandel is not installed"},
        {"\\Device\\CdRom0;KestroTarn.xbe", false, nullptr, nullptr, "The arcade Kestro Vandel is not installed"},
        {"\\Device\\CdRom0;KestroTarn.xbe", true, "geometryShader", nullptr, "The arcade cannot run on this GPU"},
        {"\\Device\\CdRom0;KestroTarn.xbe", true, nullptr, "1", "The arcade cannot run on this GPU"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        rec_.starts.clear();
        rec_.missing = c.missing;
        platform::env_set("VLK_TEST_ARCADE_NO_GPU", c.test_switch);
        platform::env_set("VLK_NOTICE", nullptr);
        fs::remove(dir_ / "bin" / "KestroTarn");
        if (c.install_arcade) companion("KestroTarn");
        const std::vector<uint8_t> page = sample_page();
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(launch(c.path, page), 0);
        const std::string log = ::testing::internal::GetCapturedStderr();

        ASSERT_EQ(rec_.starts.size(), 1u);
        EXPECT_EQ(rec_.starts[0], std::vector<std::string>{g_exe});
        EXPECT_EQ(env("VLK_NOTICE"), c.notice);
        EXPECT_NE(log.find(std::string("[LAUNCH] back to the game: ") + c.notice), std::string::npos) << log;
        // The page handed on: the header up to the path kept, this game's path,
        // the rest of the path field cleared, the launch data kept.
        const std::vector<uint8_t> got = page_file();
        ASSERT_EQ(got.size(), kLaunchPageSize);
        EXPECT_TRUE(std::equal(page.begin(), page.begin() + kLaunchPagePath, got.begin()));
        EXPECT_STREQ(reinterpret_cast<const char*>(got.data() + kLaunchPagePath), kLaunchPathThisGame);
        for (uint32_t i = kLaunchPagePath + 27; i < kLaunchPagePathEnd; ++i) ASSERT_EQ(got[i], 0) << i;
        EXPECT_TRUE(std::equal(page.begin() + kLaunchPagePathEnd, page.end(), got.begin() + kLaunchPagePathEnd));
    }
}

TEST_F(LaunchTest, ThisGameThatCannotStartIsReportedOnceAndDoesNotLoop) {
    rec_.start_result = false;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(launch("\\Device\\CdRom0;Unknown.xbe", {}), -1);
    const std::string log = ::testing::internal::GetCapturedStderr();
    // Unknown title -> back to the game -> the game's own start fails -> return.
    EXPECT_EQ(rec_.starts.size(), 1u);
    EXPECT_NE(log.find("[LAUNCH] could not start "), std::string::npos) << log;
    // Without a page the page handed on is a whole zero page with this game's path.
    const std::vector<uint8_t> got = page_file();
    ASSERT_EQ(got.size(), kLaunchPageSize);
    EXPECT_STREQ(reinterpret_cast<const char*>(got.data() + kLaunchPagePath), kLaunchPathThisGame);
    EXPECT_EQ(got[0], 0);
    EXPECT_EQ(got[kLaunchPageData], 0);
}

TEST_F(LaunchTest, WithoutTheRunningProgramsPathNothingStartsAndNothingLoops) {
    g_exe.clear();
    for (const char* path : {"\\Device\\CdRom0;default.xbe", "\\Device\\CdRom0;KestroOmnia.xbe"}) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(launch(path, sample_page()), -1);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(rec_.starts.empty());
        // The game itself has no program either: one line, then the call returns.
        EXPECT_NE(log.find("[LAUNCH] no program for \\Device\\CdRom0;default.xbe\n"), std::string::npos) << log;
    }
}

TEST_F(LaunchTest, APageFileThatCannotBeWrittenStopsTheLaunch) {
    launcher_init("/games/kvu", (dir_ / "missing" / "deeper").c_str(), 1600, 900, 0);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(launch("\\Device\\CdRom0;default.xbe", sample_page()), -1);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(rec_.starts.empty());
    EXPECT_NE(log.find("[LAUNCH] cannot write "), std::string::npos) << log;
    EXPECT_EQ(env("RECOMP_LAUNCH_PAGE"), "<unset>");
}

TEST(LaunchWindow, ParsesThreeNumbersWithPositiveSizeElseTheDefaults) {
    struct Case {
        const char* text;
        int width, height, mode;
    } cases[] = {
        {"1920 1080 1", 1920, 1080, 1},
        {"800 600", 1280, 960, 0},
        {"0 600 2", 1280, 960, 0},
        {"800 -1 2", 1280, 960, 0},
        {"abc", 1280, 960, 0},
        {nullptr, 1280, 960, 0},
    };
    for (const Case& c : cases) {
        const LaunchWindow w = launch_window_parse(c.text);
        EXPECT_EQ(w.width, c.width) << (c.text ? c.text : "null");
        EXPECT_EQ(w.height, c.height) << (c.text ? c.text : "null");
        EXPECT_EQ(w.mode, c.mode) << (c.text ? c.text : "null");
    }
}

}  // namespace
