// The built program, run as a process without a window (VLK_RENDERER=none) on
// a synthetic game folder: the boot order up to the call of the game's entry
// point, the end of the run when the game returns, and the clear failure
// without a game.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/xbe_builder.h"

#ifndef VLK_PROGRAM_PATH
#error "VLK_PROGRAM_PATH must name the built program (set in tests/CMakeLists.txt)"
#endif

namespace {

namespace fs = std::filesystem;
using testing_support::XbeBuilder;

struct ProgramRun {
    int exit_code = -1;  // -1: killed by a signal or timed out
    int signal = 0;
    std::string output;  // standard output and standard error, interleaved
};

// Starts the program with exactly this environment and these arguments, its
// output in one file (or, with discard, on the null device), and waits at
// most 60 s.
ProgramRun run_program(const fs::path& work, const std::vector<std::string>& args,
                       const std::vector<std::string>& env, bool discard = false) {
    ProgramRun run;
    const fs::path out = work / "output.txt";
    std::vector<std::string> argv_text = {VLK_PROGRAM_PATH};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = env;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = discard ? open("/dev/null", O_WRONLY) : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        if (chdir(work.c_str()) != 0) _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            run.output = "(timed out)\n";
            return run;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    std::ifstream in(out);
    std::stringstream s;
    s << in.rdbuf();
    run.output += s.str();
    return run;
}

class StartupProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        work_ = fs::temp_directory_path() / ("vlk-startup-" + std::to_string(getpid()));
        fs::remove_all(work_);
        fs::create_directories(work_ / "home");
        fs::create_directories(work_ / "game");
        env_ = {"PATH=/usr/bin:/bin", "HOME=" + (work_ / "home").string(), "VLK_RENDERER=none"};
        // Sanitizer builds leave the trap signals to the program.
        if (const char* asan = std::getenv("ASAN_OPTIONS")) env_.push_back(std::string("ASAN_OPTIONS=") + asan);
        if (const char* ubsan = std::getenv("UBSAN_OPTIONS")) env_.push_back(std::string("UBSAN_OPTIONS=") + ubsan);
    }
    void TearDown() override { fs::remove_all(work_); }

    void write_game(const std::vector<uint8_t>& image) {
        std::ofstream(work_ / "game" / "default.xbe", std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    }
    static std::vector<uint8_t> synthetic_xbe() {
        XbeBuilder b;
        b.add_section(".text", 0x11000, 0x2000, std::vector<uint8_t>(64, 0xC3), XbeBuilder::kExecutable);
        b.add_section(".data", 0x20000, 0x1000, std::vector<uint8_t>(32, 0x5A), XbeBuilder::kWritable);
        b.kernel_imports({49, 156, 187});
        b.entry_point(0x32B385);
        return b.build();
    }

    // Checks that the lines appear in this order (each one after the previous).
    static void expect_in_order(const std::string& text, const std::vector<std::string>& lines) {
        size_t at = 0;
        for (const std::string& line : lines) {
            const size_t found = text.find(line, at);
            ASSERT_NE(found, std::string::npos) << "missing after offset " << at << ": " << line << "\n" << text;
            at = found + line.size();
        }
    }

    fs::path work_;
    std::vector<std::string> env_;
};

TEST_F(StartupProcessTest, BootsASyntheticGameToItsEntryPointAndEndsWhenTheGameReturns) {
    write_game(synthetic_xbe());
    std::vector<std::string> env = env_;
    env.push_back("VLK_ANY_XBE=1");
    const std::string game = (work_ / "game").string();
    const ProgramRun run = run_program(work_, {"--settings", game}, env);

    EXPECT_EQ(run.exit_code, 0) << run.output;
    expect_in_order(run.output, {
                                    "=== Kestro Vandel Umbra - Static Recompilation ===\n",
                                    "Game directory: " + game + "\n",
                                    "Text language: ",
                                    "XBE loaded: ",
                                    "Xbox memory mapped. Offset: 0x",
                                    "Save directory: " + (work_ / "home").string() +
                                        "/.local/share/KestroVandelUmbra\n",
                                    "Entry point: 0x0032B385, ESP: 0x00F7FFF0\nStarting game...\n",
                                    "0x0032B385",  // the dispatched call finds no game code and says so
                                    "Game returned.\n",
                                });
    // No window: neither the settings screen nor the GPU model.
    EXPECT_EQ(run.output.find("settings screen"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("Cannot start the GPU."), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("emulated APU"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("[CRASH]"), std::string::npos) << run.output;
    // The save folder's storage tree was made.
    EXPECT_TRUE(fs::is_directory(work_ / "home/.local/share/KestroVandelUmbra/UserData")) << run.output;
}

TEST_F(StartupProcessTest, TheSaveFoldersEnvTxtSteersTheRunAndTheLogGoesToItsLogTxt) {
    write_game(synthetic_xbe());
    const fs::path save = work_ / "saves";
    fs::create_directories(save);
    std::ofstream(save / "env.txt") << "# read before anything else\nVLK_RENDERER = none\nVLK_ANY_XBE=1\n";
    std::ofstream(save / "log.txt") << "the last run's log\n";
    std::vector<std::string> env;
    for (const std::string& e : env_)
        if (e.rfind("VLK_RENDERER=", 0) != 0) env.push_back(e);
    env.push_back("VLK_SAVE_DIR=" + save.string());
    // Standard output and standard error lead nowhere: the log goes to log.txt.
    const ProgramRun run = run_program(work_, {(work_ / "game").string()}, env, /*discard=*/true);
    EXPECT_EQ(run.exit_code, 0);

    std::ifstream in(save / "log.txt");
    std::stringstream log;
    log << in.rdbuf();
    EXPECT_EQ(log.str().find("the last run's log"), std::string::npos) << log.str();
    expect_in_order(log.str(), {"env.txt read: " + (save / "env.txt").string() + "\n",
                                "=== Kestro Vandel Umbra - Static Recompilation ===\n",
                                "NV2A fence mirror",  // no GPU model: VLK_RENDERER came from env.txt
                                "Game returned.\n"});
}

TEST_F(StartupProcessTest, TheNullRendererStartsTheGpuModelWithoutAWindow) {
    write_game(synthetic_xbe());
    std::vector<std::string> env = env_;
    for (std::string& e : env)
        if (e == "VLK_RENDERER=none") e = "VLK_RENDERER=null";
    env.push_back("VLK_ANY_XBE=1");
    const ProgramRun run = run_program(work_, {(work_ / "game").string()}, env);

    EXPECT_EQ(run.exit_code, 0) << run.output;
    expect_in_order(run.output, {"Xbox memory mapped.", "[NV2A] GPU model started", "Save directory: ",
                                 "Starting game...\n", "Game returned.\n"});
    EXPECT_EQ(run.output.find("Cannot open the game window."), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("NV2A fence mirror"), std::string::npos) << run.output;
}

TEST_F(StartupProcessTest, TheEmulatedAudioEngineIsBroughtUpBeforeTheKernel) {
    write_game(synthetic_xbe());
    std::vector<std::string> env = env_;
    env.push_back("VLK_ANY_XBE=1");
    env.push_back("VLK_AUDIO_ENGINE=apu");
    env.push_back("VLK_SAVE_DIR=" + (work_ / "saves").string());
    const ProgramRun run = run_program(work_, {(work_ / "game").string()}, env);

    EXPECT_EQ(run.exit_code, 0) << run.output;
    expect_in_order(run.output, {"Xbox memory mapped.", "[BOOT] emulated APU ",
                                 "Save directory: " + (work_ / "saves").string() + "\n", "Game returned.\n"});
}

TEST_F(StartupProcessTest, WithoutAGameTheProgramSaysWhatItNeedsAndExitsWithOne) {
    struct Case {
        const char* name;
        bool empty_xbe;      // a game folder whose default.xbe is empty
        bool pass_argument;  // the folder as the argument
        const char* says;    // part of what the player is told
    } cases[] = {
        {"nothing at all", false, false, "default.xbe"},
        {"a folder without default.xbe", false, true, "is not a disc image, an archive or a game folder"},
        {"an empty default.xbe", true, true,
         "default.xbe\nPut the extracted disc in a 'game' directory next to the executable, or pass its path."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(work_ / "game" / "default.xbe");
        if (c.empty_xbe) write_game({});
        std::vector<std::string> env = env_;
        env.push_back("VLK_ANY_XBE=1");
        std::vector<std::string> args;
        if (c.pass_argument) args.push_back((work_ / "game").string());
        const ProgramRun run = run_program(work_, args, env);
        EXPECT_EQ(run.signal, 0) << run.output;
        EXPECT_EQ(run.exit_code, 1) << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("Starting game"), std::string::npos) << run.output;
    }
}

}  // namespace
