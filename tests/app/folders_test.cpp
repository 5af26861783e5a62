// The program's folders: the executable's folder, portable mode, the save
// folder and the log file.
#include "app/folders.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/env.h"
#include "support/scoped_env.h"

namespace {

using testing_support::ScopedEnv;
using testing_support::TempFolder;

std::string env_text(const char* name) {
    const char* v = platform::env_get(name);
    return v ? v : "(unset)";
}

TEST(Folders, ExecutableFolderFollowsThePackedImageOrTheProgram) {
    char out[kFolderPathCapacity];
    {
        ScopedEnv env{{"APPIMAGE", "/x/y/app.AppImage"}};
        ASSERT_EQ(exe_folder(out, sizeof out), 1);
        EXPECT_STREQ(out, "/x/y");
        char small[17];  // "/x/y/app.AppImage" is 17 characters: it must fit with its end
        EXPECT_EQ(exe_folder(small, sizeof small), 0);
        char exact[18];
        EXPECT_EQ(exe_folder(exact, sizeof exact), 1);
    }
    {
        ScopedEnv env{{"APPIMAGE", "no-folder"}};
        EXPECT_EQ(exe_folder(out, sizeof out), 0);
    }
    {
        ScopedEnv env{{"APPIMAGE", ""}};  // empty: the running program itself
        ASSERT_EQ(exe_folder(out, sizeof out), 1);
        EXPECT_EQ(std::string(out), std::filesystem::read_symlink("/proc/self/exe").parent_path().string());
    }
}

TEST(Folders, PortableTxtPointsTheFoldersIntoUserdata) {
    TempFolder program;
    const std::string userdata = program / "userdata";
    ScopedEnv env{{"VLK_PORTABLE", "0"},
                  {"VLK_SAVE_DIR", "/real/saves"},
                  {"VLK_CONFIG_DIR", nullptr},
                  {"NV2A_SHADER_CACHE", nullptr}};

    // Without the file nothing changes.
    EXPECT_FALSE(portable_mode_apply(program.path().c_str()));
    EXPECT_FALSE(portable_mode_apply(""));
    EXPECT_EQ(env_text("VLK_PORTABLE"), "0");
    EXPECT_FALSE(std::filesystem::exists(userdata));

    program.write("portable.txt", "");  // only its presence counts
    EXPECT_TRUE(portable_mode_apply(program.path().c_str()));
    EXPECT_TRUE(std::filesystem::is_directory(userdata));
    EXPECT_EQ(env_text("VLK_PORTABLE"), "1");         // always, whatever it was
    EXPECT_EQ(env_text("VLK_SAVE_DIR"), "/real/saves");  // the real environment still wins
    EXPECT_EQ(env_text("VLK_CONFIG_DIR"), userdata);
    EXPECT_EQ(env_text("NV2A_SHADER_CACHE"), userdata + "/shaders");
}

TEST(Folders, MakePortableWritesTheMarkerBesideTheProgram) {
    TempFolder program;
    {
        ScopedEnv env{{"APPIMAGE", (program / "Game.AppImage").c_str()}, {"VLK_PORTABLE", nullptr}};
        ASSERT_EQ(make_portable(), 1);
        auto text = TempFolder::read(program / "portable.txt");
        ASSERT_TRUE(text);
        EXPECT_NE(text->find("\"userdata\" folder here"), std::string::npos) << *text;
        EXPECT_EQ(text->back(), '\n');
        EXPECT_TRUE(portable_mode_apply(program.path().c_str()));
    }
    {
        ScopedEnv env{{"APPIMAGE", (program / "no such folder/Game.AppImage").c_str()}};
        EXPECT_EQ(make_portable(), 0);
    }
}

TEST(Folders, PortableRelativePath) {
    const struct {
        const char* portable;  // VLK_PORTABLE, null: unset
        const char* path;
        const char* expected;  // null: not inside
    } cases[] = {
        {"1", "D:/Apps/K/game", "./game"},            // case and separators do not matter
        {"1", "d:\\apps\\k\\sub\\disc", "./sub\\disc"},
        {"1", "D:/Apps/Kx/game", nullptr},            // a longer name is not inside
        {"1", "D:/Apps/K", nullptr},                  // the folder itself
        {"1", "D:/Apps", nullptr},
        {"", "D:/Apps/K/game", "./game"},             // set, even empty
        {nullptr, "D:/Apps/K/game", nullptr},         // not portable: the full path is kept
    };
    for (const auto& k : cases) {
        ScopedEnv env{{"APPIMAGE", "d:\\apps\\k/vlk"}, {"VLK_PORTABLE", k.portable}};
        char out[kFolderPathCapacity] = "untouched";
        int r = portable_relative_path(k.path, out);
        EXPECT_EQ(r, k.expected ? 1 : 0) << k.path;
        EXPECT_STREQ(out, k.expected ? k.expected : "untouched") << k.path;
    }
}

TEST(Folders, SaveFolder) {
    const struct {
        const char* save_dir;
        const char* local_app_data;
        const char* xdg_data_home;
        const char* home;
        const char* expected;
    } cases[] = {
        {"/s", "/l", "/x", "/h", "/s"},
        {"", "/l", "/x", "/h", "/l/KestroVandelUmbra"},
        {nullptr, "", "/x", "/h", "/x/KestroVandelUmbra"},
        {nullptr, nullptr, nullptr, "/h", "/h/.local/share/KestroVandelUmbra"},
        {nullptr, nullptr, nullptr, nullptr, "./KestroVandelUmbra"},
    };
    for (const auto& k : cases) {
        ScopedEnv env{{"VLK_SAVE_DIR", k.save_dir},
                      {"LOCALAPPDATA", k.local_app_data},
                      {"XDG_DATA_HOME", k.xdg_data_home},
                      {"HOME", k.home}};
        char out[kFolderPathCapacity];
        save_folder_path(out, sizeof out);
        EXPECT_STREQ(out, k.expected);
        char small[6];
        save_folder_path(small, sizeof small);  // cut, never past the buffer
        EXPECT_EQ(std::string(small), std::string(k.expected).substr(0, 5));
    }
}

TEST(Folders, RestartForPortableStartsTheProgramWithTheSourceWhole) {
    TempFolder dir;
    const std::string record = dir / "argument.txt";
    const std::string script = dir.write("restart.sh", "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" + record + ".part'\n"
                                                       "mv '" + record + ".part' '" + record + "'\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    {
        ScopedEnv env{{"APPIMAGE", script.c_str()}};
        EXPECT_EXIT(restart_for_portable("/my games/disc image.iso"), testing::ExitedWithCode(0), "");
    }
    // The new process runs on its own; wait for its record.
    for (int i = 0; i < 500 && !std::filesystem::exists(record); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(TempFolder::read(record).value_or("(none)"), "1|/my games/disc image.iso");

    ScopedEnv env{{"APPIMAGE", (dir / "missing/program").c_str()}};
    testing::internal::CaptureStderr();
    restart_for_portable("x");  // returns: this process carries on
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "Could not start again for portable mode; carrying on as before.\n"),
              std::string::npos);
}

// Runs log_redirect in a child whose standard error was first set up by
// prepare, writes a line to each stream, and exits.
void redirect_in_child(const std::string& folder, void (*prepare)()) {
    prepare();
    log_redirect(folder.c_str(), "log.txt");
    std::fputs("to stdout\n", stdout);
    std::fflush(stdout);
    std::fputs("to stderr\n", stderr);
    std::fflush(nullptr);
    _exit(0);
}

TEST(Folders, LogGoesToTheFileOnlyWhenStandardErrorLeadsNowhere) {
    const struct {
        const char* what;
        void (*prepare)();
        bool to_file;
    } cases[] = {
        {"null device", [] { dup2(open("/dev/null", O_WRONLY), STDERR_FILENO); }, true},
        {"closed", [] { close(STDERR_FILENO); }, true},
        {"pipe", [] {}, false},  // the death test's own capture pipe
    };
    for (const auto& k : cases) {
        TempFolder dir;
        const std::string folder = dir / "saves";
        const std::string log = folder + "/log.txt";
        if (k.to_file) dir.write("saves/log.txt", "the last run's log\n");
        EXPECT_EXIT(redirect_in_child(folder, k.prepare), testing::ExitedWithCode(0), "") << k.what;
        if (k.to_file) {
            EXPECT_EQ(TempFolder::read(log).value_or("(none)"), "to stdout\nto stderr\n") << k.what;
        } else {
            EXPECT_FALSE(std::filesystem::exists(log)) << k.what;
        }
    }
}

}  // namespace
