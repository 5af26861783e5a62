// The intro skip: which reads start the Start presses, how many presses run
// until another archive is read, and when the picture is hidden and shown.
// Time is virtual: the sleeps advance a clock and may deliver a read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/input_report.h"
#include "app/intro_skip.h"
#include "kernel/xbox_files.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "support/scoped_env.h"

namespace {

struct Recorder {
    std::vector<int> picture;       // hidden flags in order
    std::vector<void (*)()> threads;  // routines started
    std::vector<uint64_t> presses;  // virtual time each press began
    std::vector<std::string> notes;
    uint64_t now = 0;
    // A read delivered once the clock reaches read_at.
    uint64_t read_at = ~0ull;
    std::string read_path;
};
Recorder* g_rec = nullptr;

class IntroSkipTest : public ::testing::Test {
protected:
    void SetUp() override {
        intro_skip_reset();
        pad_synthetic_buttons = 0;
        g_rec = &rec;
        IntroSkipHooks& h = intro_skip_hooks();
        h.set_picture_hidden = [](int hidden) { g_rec->picture.push_back(hidden); };
        h.note_file_read = [](const char* path) { g_rec->notes.push_back(path); };
        h.start_thread = [](void (*routine)()) { g_rec->threads.push_back(routine); };
        h.sleep_ms = [](uint32_t ms) {
            // A 150 ms wait with Start held is one press.
            if (ms == 150 && (pad_synthetic_buttons.load() & 0x10)) g_rec->presses.push_back(g_rec->now);
            g_rec->now += ms;
            if (g_rec->now >= g_rec->read_at) {
                g_rec->read_at = ~0ull;
                intro_skip_on_read(g_rec->read_path.c_str(), 0, 16);
            }
        };
    }
    void TearDown() override {
        intro_skip_reset();
        pad_synthetic_buttons = 0;
        g_rec = nullptr;
    }
    Recorder rec;
};

TEST_F(IntroSkipTest, OnlyTheFirstReadOfTheIntroArchiveAtItsOffsetStarts) {
    struct Case {
        const char* path;
        int64_t offset;
        bool starts;
    };
    const Case cases[] = {
        {"/game/data/demo.afs", 0x150000, false},
        {"/game/data/bgm.afs", 0x151000, false},
        {"/game/data/xdemo.afs", 0x151000, false},
        {nullptr, 0x151000, false},
        {"C:\\game\\demo.afs", 0x151000, true},
        {"/game/data/demo.afs", 0x151000, true},
        {"demo.afs", 0x151000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path ? c.path : "(null)");
        intro_skip_reset();
        SetUp();
        rec = Recorder{};
        intro_skip_on_read(c.path, c.offset, 0x800);
        EXPECT_EQ(intro_skip_started(), c.starts);
        EXPECT_EQ(rec.threads.size(), c.starts ? 1u : 0u);
        EXPECT_EQ(rec.picture, c.starts ? std::vector<int>{1} : std::vector<int>{});
        EXPECT_EQ(rec.notes.size(), c.path ? 1u : 0u);  // the movie watch sees every read
    }
    // A second matching read starts nothing more.
    intro_skip_on_read("/g/demo.afs", 0x151000, 4);
    EXPECT_EQ(rec.threads.size(), 1u);
    EXPECT_FALSE(intro_skip_other_archive_read());
}

TEST_F(IntroSkipTest, ThirtySevenPressesWhenNoOtherArchiveIsRead) {
    intro_skip_on_read("/g/demo.afs", 0x151000, 4);
    ASSERT_EQ(rec.threads.size(), 1u);
    rec.picture.clear();
    rec.threads[0]();
    ASSERT_EQ(rec.presses.size(), 37u);
    EXPECT_EQ(rec.presses[0], 500u);
    for (size_t i = 1; i < rec.presses.size(); ++i) EXPECT_EQ(rec.presses[i] - rec.presses[i - 1], 550u) << i;
    EXPECT_EQ(pad_synthetic_buttons.load(), 0);  // Start let go
    EXPECT_EQ(rec.picture, std::vector<int>{0});
    EXPECT_EQ(rec.now, 500u + 37 * 150 + 36 * 400 + 300);
}

TEST_F(IntroSkipTest, IntroArchivesKeepThePressesGoingAndAnyOtherStopsThem) {
    struct Case {
        const char* path;
        size_t presses;
    };
    // The read arrives at 1300 ms, during the second press's wait.
    const Case cases[] = {{"/g/bgm.afs", 37}, {"/g/sse.afs", 37}, {"/g/demo.afs", 37}, {"/g/stage01.afs", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        intro_skip_reset();
        SetUp();
        rec = Recorder{};
        intro_skip_on_read("/g/demo.afs", 0x151000, 4);
        rec.read_at = 1300;
        rec.read_path = c.path;
        rec.threads.at(0)();
        EXPECT_EQ(rec.presses.size(), c.presses);
        EXPECT_EQ(rec.picture.back(), 0);
    }
}

TEST_F(IntroSkipTest, GiveUpShowsThePictureOnlyWhenTheSkipNeverStarted) {
    intro_skip_start_give_up();
    ASSERT_EQ(rec.threads.size(), 1u);
    rec.threads[0]();
    EXPECT_EQ(rec.now, 15000u);
    EXPECT_EQ(rec.picture, std::vector<int>{0});

    rec = Recorder{};
    intro_skip_on_read("/g/demo.afs", 0x151000, 4);
    intro_skip_give_up();
    EXPECT_EQ(rec.picture, std::vector<int>{1});  // only the skip's own hide
}

// The installed hook sees the kernel's reads with the file's own path and the
// read's offset.
TEST_F(IntroSkipTest, KernelReadsReachTheHook) {
    testing_support::TempFolder folder;
    const std::string path = folder.path() + "/demo.afs";
    {
        std::string data(0x151010, '\0');
        uint32_t error = 0;
        ASSERT_TRUE(platform::write_file_atomic(path.c_str(), data.data(), data.size(), &error));
    }
    intro_skip_install_read_hook();
    const platform::Handle file = platform::file_open(path.c_str(), platform::FileOpenOptions{}, nullptr);
    ASSERT_NE(file, platform::kNullHandle);
    uint8_t buffer[16];
    HostIoStatus io{};
    int64_t offset = 0x1000;
    EXPECT_EQ(xbox_NtReadFile(file, platform::kNullHandle, nullptr, nullptr, &io, buffer, 16, &offset), 0u);
    EXPECT_FALSE(intro_skip_started());
    offset = 0x151000;
    EXPECT_EQ(xbox_NtReadFile(file, platform::kNullHandle, nullptr, nullptr, &io, buffer, 16, &offset), 0u);
    EXPECT_TRUE(intro_skip_started());
    ASSERT_EQ(rec.notes.size(), 2u);
    EXPECT_NE(rec.notes[0].find("demo.afs"), std::string::npos);
    kernel_set_file_read_hook(nullptr);
    platform::handle_close(file);
}

}  // namespace
