// The guest main thread's own steps: reading default.xbe whole, and the call
// of the game's entry point, which goes through the program's table (the
// process test covers the boot order between them).
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/boot/guest_main_thread.h"
#include "guest/dispatch.h"
#include "guest/translated.h"
#include "support/guest_memory.h"

namespace {

namespace fs = std::filesystem;

class ReadXbeTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("vlk-read-xbe-" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(ReadXbeTest, AMissingOrEmptyFileGivesTheMessageAndNoImage) {
    const std::string expected = "Cannot read " + (dir_ / "default.xbe").string() +
                                 "\nPut the extracted disc in a 'game' directory next to the executable, or pass its "
                                 "path.\n";
    for (bool create_empty : {false, true}) {
        if (create_empty) std::ofstream(dir_ / "default.xbe").close();
        std::vector<uint8_t> image = {1, 2, 3};
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(boot_read_xbe(dir_.c_str(), &image));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected) << create_empty;
        EXPECT_TRUE(image.empty());
    }
    // A folder named default.xbe cannot be read either.
    fs::remove(dir_ / "default.xbe");
    fs::create_directories(dir_ / "default.xbe");
    std::vector<uint8_t> image;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(boot_read_xbe(dir_.c_str(), &image));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected);
}

TEST_F(ReadXbeTest, TheWholeFileIsRead) {
    std::vector<uint8_t> bytes(100003);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 31 + 7);
    std::ofstream(dir_ / "default.xbe", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    std::vector<uint8_t> image;
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(boot_read_xbe(dir_.c_str(), &image));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "XBE loaded: 100003 bytes\n");
    EXPECT_EQ(image, bytes);
}

int g_entry_calls = 0;
uint32_t g_entry_return = 0xFFFFFFFF;
void FakeEntry() {
    guest::GuestContext& c = guest::ctx();
    ++g_entry_calls;
    g_entry_return = guest::ld32(c.esp);
    c.eax = 0x1234;
    guest::ret(c);
}

TEST(EnterGame, TheEntryPointIsReachedThroughTheTableAndAMissingOneReturns) {
    testing_support::GuestMemory memory;
    guest::icall_reset_for_tests();
    g_entry_calls = 0;
    g_entry_return = 0xFFFFFFFF;
    guest::GuestContext& c = guest::ctx();
    c.esp = kBootStackPointer;

    // No game code at the entry point: reported, and the boot goes on.
    guest::guest_table_install(nullptr, 0);
    ::testing::internal::CaptureStderr();
    boot_enter_game();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("0x0032B385"), std::string::npos) << log;
    EXPECT_EQ(c.esp, kBootStackPointer);

    // With the entry routine in the table the call reaches it, returning to 0.
    const guest::GuestFunctionEntry rows[] = {{kGameEntryPoint, FakeEntry, "FakeEntry"}};
    guest::guest_table_install(rows, 1);
    boot_enter_game();
    EXPECT_EQ(g_entry_calls, 1);
    EXPECT_EQ(g_entry_return, 0u);
    EXPECT_EQ(c.eax, 0x1234u);
    EXPECT_EQ(c.esp, kBootStackPointer);
    guest::guest_table_install(nullptr, 0);
}

}  // namespace
