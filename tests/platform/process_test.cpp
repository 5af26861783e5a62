#include "platform/process.h"

#include <gtest/gtest.h>

#include "platform/env.h"

using namespace platform;

namespace {

TEST(Process, ExitCodesOfProgramsRunToTheEnd) {
    struct Case {
        std::vector<std::string> argv;
        int exit_code;
    } cases[] = {
        {{"true"}, 0},
        {{"false"}, 1},
        {{"sh", "-c", "exit 7"}, 7},
        // Arguments reach the program as given: no shell splits or unquotes them.
        {{"sh", "-c", "[ \"$1\" = 'a b;\"c $HOME' ] && [ $# -eq 1 ]", "sh", "a b;\"c $HOME"}, 0},
        // Died by a signal.
        {{"sh", "-c", "kill -9 $$"}, -1},
    };
    for (const Case& k : cases) {
        SpawnResult r = spawn(k.argv, true);
        EXPECT_TRUE(r.started) << k.argv.back();
        EXPECT_GT(r.pid, 0);
        EXPECT_EQ(r.exit_code, k.exit_code) << k.argv.back();
    }
}

TEST(Process, MissingProgramIsReportedAsNotStarted) {
    for (bool wait : {true, false}) {
        SpawnResult r = spawn({"vlk-no-such-program-here"}, wait);
        EXPECT_FALSE(r.started);
        EXPECT_EQ(r.exit_code, -1);
    }
    EXPECT_FALSE(spawn({}, true).started);
}

TEST(Process, QuietSendsOutputToTheNullDevice) {
    const char* check = "[ /proc/$$/fd/1 -ef /dev/null ] && [ /proc/$$/fd/2 -ef /dev/null ]";
    EXPECT_EQ(spawn({"sh", "-c", check}, true, true).exit_code, 0);
    // Without quiet, the test's own outputs are inherited.
    EXPECT_EQ(spawn({"sh", "-c", "[ /proc/$$/fd/1 -ef /proc/$PPID/fd/1 ]"}, true).exit_code, 0);
}

TEST(Process, NoWaitReturnsAtOnce) {
    SpawnResult r = spawn({"sh", "-c", "sleep 1"}, false);
    EXPECT_TRUE(r.started);
    EXPECT_GT(r.pid, 0);
    EXPECT_EQ(r.exit_code, -1);
}

TEST(Process, ExecutableLocation) {
    std::string path = executable_path();
    std::string dir = executable_dir();
    const std::string name = "test_platform_process_test";
    ASSERT_GE(path.size(), name.size());
    EXPECT_EQ(path.substr(path.size() - name.size()), name);
    EXPECT_EQ(path[0], '/');
    EXPECT_EQ(dir + "/" + name, path);
}

TEST(Process, ProgramOnPath) {
    EXPECT_TRUE(program_on_path("sh"));
    EXPECT_TRUE(program_on_path("/bin/sh"));
    EXPECT_FALSE(program_on_path("vlk-no-such-program-here"));
    EXPECT_FALSE(program_on_path(""));
    // A folder is not a program.
    EXPECT_FALSE(program_on_path("/bin"));

    std::string saved = env_get("PATH") ? env_get("PATH") : "";
    env_set("PATH", "/nonexistent-vlk-dir");
    EXPECT_FALSE(program_on_path("sh"));
    EXPECT_FALSE(spawn({"sh", "-c", "true"}, true).started);
    env_set("PATH", saved.c_str());
    EXPECT_TRUE(program_on_path("sh"));
}

}  // namespace
