// Programs run with their output captured, children ended from another
// thread, and the desktop pickers driven through stand-in programs.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <thread>

#include "platform/dialogs.h"
#include "platform/env.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace {

TEST(RunCapture, OutputAndExitCode) {
    std::string out;
    EXPECT_EQ(platform::run_capture({"sh", "-c", "printf 'a b\\n'; printf 'second' ; exit 4"}, &out), 4);
    EXPECT_EQ(out, "a b\nsecond");
    // More than a pipe holds while the child is still writing.
    EXPECT_EQ(platform::run_capture({"sh", "-c", "head -c 300000 /dev/zero"}, &out), 0);
    EXPECT_EQ(out.size(), 300000u);
    testing::internal::CaptureStderr();
    EXPECT_EQ(platform::run_capture({"vlk-no-such-program-here"}, &out), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(platform::run_capture({"sh", "-c", "kill -9 $$"}, &out), -1);
}

TEST(ChildProcess, TerminateFromAnotherThreadEndsTheWait) {
    platform::ChildProcess child;
    ASSERT_TRUE(child.start({"sleep", "30"}));
    auto t0 = std::chrono::steady_clock::now();
    std::thread killer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        child.terminate();
    });
    EXPECT_EQ(child.wait(), -1);  // ended by a signal
    killer.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    // After the reap, terminate is a no-op and wait has nothing to wait for.
    child.terminate();
    EXPECT_EQ(child.wait(), -1);
    // The object can run another child.
    ASSERT_TRUE(child.start({"sh", "-c", "exit 7"}));
    EXPECT_EQ(child.wait(), 7);
}

TEST(ChildProcess, NotStarted) {
    platform::ChildProcess child;
    EXPECT_EQ(child.wait(), -1);
    child.terminate();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(child.start({"vlk-no-such-program-here"}));
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(child.start({}));
}

// Stand-in picker programs in a folder that is the whole PATH.
class PickerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "vlk-pick-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir_ = templ;
        const char* old = platform::env_get("PATH");
        saved_path_ = old ? old : "/usr/bin:/bin";
        platform::env_set("PATH", dir_.c_str());
    }
    void TearDown() override {
        platform::env_set("PATH", saved_path_.c_str());
        fs::remove_all(dir_);
    }
    // A picker that records its arguments, prints reply and exits with code.
    void picker(const std::string& name, const std::string& reply, int code) {
        std::string file = dir_ + "/" + name;
        std::ofstream(file) << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\" >> " << dir_
                            << "/args; done\nprintf '" << reply << "'\nexit " << code << "\n";
        chmod(file.c_str(), 0755);
    }
    std::string args() {
        std::ifstream f(dir_ + "/args");
        std::string s((std::istreambuf_iterator<char>(f)), {});
        fs::remove(dir_ + "/args");
        return s;
    }
    std::string dir_, saved_path_;
};

TEST_F(PickerTest, NoPickerInstalled) {
    std::string path = "unchanged";
    EXPECT_FALSE(platform::picker_available());
    EXPECT_EQ(platform::pick_file("T", "Images", {"*.iso"}, &path), platform::PickResult::Unavailable);
    EXPECT_EQ(platform::pick_folder("T", &path), platform::PickResult::Unavailable);
    EXPECT_EQ(path, "unchanged");
}

TEST_F(PickerTest, ZenityIsPreferredAndItsAnswersAreRead) {
    picker("zenity", "/games/my disc.iso\\n", 0);
    picker("kdialog", "/wrong\\n", 0);
    EXPECT_TRUE(platform::picker_available());
    std::string path;
    ASSERT_EQ(platform::pick_file("Choose", "Images", {"*.iso", "default.xbe"}, &path), platform::PickResult::Chosen);
    EXPECT_EQ(path, "/games/my disc.iso");
    EXPECT_EQ(args(), "[--file-selection][--title=Choose][--file-filter=Images | *.iso default.xbe][--file-filter=All files | *]");
    ASSERT_EQ(platform::pick_folder("Folder", &path), platform::PickResult::Chosen);
    EXPECT_EQ(args(), "[--file-selection][--directory][--title=Folder]");
    // Cancel: exit code 1 (or an empty answer).
    picker("zenity", "", 1);
    EXPECT_EQ(platform::pick_folder("Folder", &path), platform::PickResult::Cancelled);
    picker("zenity", "", 0);
    EXPECT_EQ(platform::pick_folder("Folder", &path), platform::PickResult::Cancelled);
}

TEST_F(PickerTest, KdialogWhenZenityIsMissing) {
    picker("kdialog", "/games/folder\\n", 0);
    std::string path;
    ASSERT_EQ(platform::pick_folder("Folder", &path), platform::PickResult::Chosen);
    EXPECT_EQ(path, "/games/folder");
    EXPECT_EQ(args(), "[--title][Folder][--getexistingdirectory][.]");
    ASSERT_EQ(platform::pick_file("Choose", "Images", {"*.iso", "*.7z"}, &path), platform::PickResult::Chosen);
    EXPECT_EQ(args(), "[--title][Choose][--getopenfilename][.][*.iso *.7z|Images\n*|All files]");
}

TEST_F(PickerTest, ProgressWindowIsFedAndItsCancelReported) {
    // A window that records what it is sent until its input ends.
    std::string file = dir_ + "/zenity";
    std::ofstream(file) << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\" >> " << dir_
                        << "/args; done\n/bin/cat > " << dir_ << "/fed\n";
    chmod(file.c_str(), 0755);
    std::atomic<int> cancels{0};
    {
        platform::ProgressWindow w;
        ASSERT_TRUE(w.open("Title", "Copying", [&] { cancels++; }));
        w.set(-1, "Unpacking");
        w.set(-5, "Unpacking");  // still unknown: nothing new
        w.set(0);
        w.set(5);                 // the same percent
        w.set(500);
        w.set(1000);
        // Closing the input lets the stand-in write its file and end.
        w.close();
    }
    EXPECT_EQ(cancels.load(), 0);
    EXPECT_EQ(args(), "[--progress][--title=Title][--text=Copying][--percentage=0][--auto-close][--width=440]");
    std::ifstream fed(dir_ + "/fed");
    std::string text((std::istreambuf_iterator<char>(fed)), {});
    EXPECT_EQ(text, "# Unpacking\n0\n# Copying\n0\n50\n100\n");

    // The player cancels: the window ends with code 1 by itself.
    picker("zenity", "", 1);
    platform::ProgressWindow w;
    ASSERT_TRUE(w.open("Title", "Copying", [&] { cancels++; }));
    for (int i = 0; i < 500 && cancels.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(cancels.load(), 1);
    w.set(300);  // the window is gone: dropped, no SIGPIPE
    w.close();
    EXPECT_EQ(cancels.load(), 1);

    // Without zenity there is no window.
    fs::remove(file);
    EXPECT_FALSE(w.open("Title", "Copying", nullptr));
    EXPECT_FALSE(w.is_open());
}

}  // namespace
