// The retail-build check of default.xbe, with an expected table made from a
// synthetic XBE in place of the retail file's.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "app/retail_check.h"
#include "game_fixture.h"
#include "platform/process.h"

using game_fixture::make_xbe;
using game_fixture::table_for;
using testing_support::XbeBuilder;

namespace {

// Published FNV-1a 64-bit test vectors.
TEST(Fnv1a64, PublishedVectors) {
    EXPECT_EQ(fnv1a64("", 0), 0xcbf29ce484222325ull);
    EXPECT_EQ(fnv1a64("a", 1), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(fnv1a64("foobar", 6), 0x85944171f73967e8ull);
    // Continuing from a partial digest is the digest of the whole.
    EXPECT_EQ(fnv1a64("bar", 3, fnv1a64("foo", 3)), 0x85944171f73967e8ull);
}

class RetailCheckTest : public game_fixture::ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        retail_ = make_xbe(1, &builder_);
        table_ = table_for(retail_);
        xbe_check_set_table(&table_);
    }
    void TearDown() override {
        xbe_check_set_table(nullptr);
        ScratchTest::TearDown();
    }
    // Writes the file and runs the check; *err gets what it wrote to stderr.
    int check(const std::vector<uint8_t>& bytes, std::string* err) {
        game_fixture::write_file(path("default.xbe"), bytes);
        testing::internal::CaptureStderr();
        int r = xbe_check_retail(dir_.c_str());
        *err = testing::internal::GetCapturedStderr();
        return r;
    }
    std::string xbe() const { return path("default.xbe"); }
    uint32_t raw_offset(int section) const { return builder_.layout().section_raw[size_t(section)]; }

    XbeBuilder builder_;
    std::vector<uint8_t> retail_;
    RetailTable table_{};
};

TEST_F(RetailCheckTest, ExactFileIsAcceptedSilently) {
    std::string err;
    EXPECT_EQ(check(retail_, &err), 0);
    EXPECT_EQ(err, "");
}

TEST_F(RetailCheckTest, ModifiedHeaderWithRetailSectionsIsAccepted) {
    std::vector<uint8_t> patched = retail_;
    size_t title = builder_.layout().certificate + XbeBuilder::kCertTitleName;
    ASSERT_LT(title, raw_offset(0));
    patched[title] ^= 0x55;
    std::string err;
    EXPECT_EQ(check(patched, &err), 0);
    EXPECT_EQ(err, xbe() + ": a modified header (a media patch?), the game's sections as in the retail release: accepted\n");
}

TEST_F(RetailCheckTest, ChangedByteInsideDataNamesThatSection) {
    std::vector<uint8_t> changed = retail_;
    const int data_index = 10;  // ".data"
    changed[raw_offset(data_index) + 5] ^= 1;
    uint32_t size = table_.sections[data_index].raw_size;
    char digest[17];
    std::snprintf(digest, sizeof(digest), "%016llx",
                  (unsigned long long)fnv1a64(changed.data() + raw_offset(data_index), size));
    std::string err;
    EXPECT_EQ(check(changed, &err), 1);
    EXPECT_EQ(err, xbe() + ": section .data differs (" + digest + ")\n");
}

TEST_F(RetailCheckTest, TruncatedLastSectionIsReportedWithItsOwnSize) {
    std::vector<uint8_t> cut(retail_.begin(), retail_.begin() + raw_offset(15) + 10);
    uint32_t size = table_.sections[15].raw_size;
    std::string err;
    EXPECT_EQ(check(cut, &err), 1);
    EXPECT_EQ(err, xbe() + ": section .XTLID is " + std::to_string(size) + " bytes, not " + std::to_string(size) + "\n");
}

TEST_F(RetailCheckTest, AnotherGameReportsEverySection) {
    std::string err;
    EXPECT_EQ(check(make_xbe(2), &err), 1);
    std::regex line(R"(: section (\S+) differs \([0-9a-f]{16}\)\n)");
    int lines = 0;
    for (auto it = std::sregex_iterator(err.begin(), err.end(), line); it != std::sregex_iterator(); ++it) {
        EXPECT_EQ((*it)[1].str(), game_fixture::kSectionNames[lines]);
        ++lines;
    }
    EXPECT_EQ(lines, kRetailSectionCount);
}

TEST_F(RetailCheckTest, SizeMismatchIsReportedAndTheRestStillExamined) {
    // A different ".text" size: its line names both sizes; ".data" changed as
    // well is still reported (every section is examined).
    std::vector<uint8_t> other = retail_;
    XbeBuilder::put32(other, builder_.section_header(0) + XbeBuilder::kSecRawSize, 8);
    other[raw_offset(10)] ^= 1;
    std::string err;
    EXPECT_EQ(check(other, &err), 1);
    EXPECT_NE(err.find(xbe() + ": section .text is 8 bytes, not " + std::to_string(table_.sections[0].raw_size) + "\n"),
              std::string::npos);
    EXPECT_NE(err.find(": section .data differs ("), std::string::npos);
}

TEST_F(RetailCheckTest, FilesThatAreNotThisGamesXbe) {
    XbeBuilder three;
    three.add_section(".text", 0x11000, 16, std::vector<uint8_t>(16, 1));
    three.add_section(".data", 0x12000, 16, std::vector<uint8_t>(16, 2));
    three.add_section(".rdata", 0x13000, 16, std::vector<uint8_t>(16, 3));
    std::vector<uint8_t> not_xbe = retail_;
    not_xbe[0] = 'M';
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"three sections", three.build()},
        {"no XBEH magic", not_xbe},
        {"shorter than the header", std::vector<uint8_t>(383, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string err;
        EXPECT_EQ(check(c.bytes, &err), 1);
        EXPECT_EQ(err, xbe() + ": not this game's XBE (" + std::to_string(c.bytes.size()) + " bytes)\n");
    }
}

TEST_F(RetailCheckTest, DamagedHeaderFieldsAreRefusedWithoutReadingOutside) {
    const std::string xonline_size = std::to_string(table_.sections[3].raw_size);
    struct Case {
        const char* what;
        size_t offset;
        uint32_t value;
        std::string message;  // expected stderr
    } cases[] = {
        // Section headers' address below the base address: the offset would
        // wrap round to a huge value.
        {"headers below the base", XbeBuilder::kOffSectionHeadersAddress, XbeBuilder::kBaseAddress - 56, ""},
        {"headers past the end", XbeBuilder::kOffSectionHeadersAddress, 0xFFFFFF00, ""},
        // A raw address whose sum with the size passes 2^32.
        {"raw address wraps", builder_.section_header(3) + XbeBuilder::kSecRawAddress, 0xFFFFFFF0,
         xbe() + ": section XONLINE is " + xonline_size + " bytes, not " + xonline_size + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bad = retail_;
        XbeBuilder::put32(bad, c.offset, c.value);
        std::string err;
        EXPECT_EQ(check(bad, &err), 1);
        EXPECT_EQ(err, c.message);
    }
}

TEST_F(RetailCheckTest, EmptyMissingAndOversizedFiles) {
    std::string err;
    EXPECT_EQ(check({}, &err), 1);
    EXPECT_EQ(err, "");
    // Larger than the check reads (64 MiB - 1): refused without a message.
    {
        std::FILE* f = std::fopen(xbe().c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fseek(f, 0x3FFFFFF, SEEK_SET);
        std::fputc(0, f);
        std::fclose(f);
        testing::internal::CaptureStderr();
        EXPECT_EQ(xbe_check_retail(dir_.c_str()), 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    std::remove(xbe().c_str());
    EXPECT_EQ(xbe_check_retail(dir_.c_str()), -1);
    EXPECT_EQ(xbe_check_retail(path("no-such-folder").c_str()), -1);
}

TEST_F(RetailCheckTest, BuiltInTableWithoutRetailDataRefusesEveryFile) {
    xbe_check_set_table(nullptr);
    if (xbe_check_table().filled) GTEST_SKIP() << "this build carries the retail file's digests";
    std::string err;
    EXPECT_EQ(check(retail_, &err), 1);
    EXPECT_NE(err.find(": section .text is "), std::string::npos);
}

// The generator in tools/ writes the table from a file: its figures must be
// the ones the check computes for that file.
TEST_F(RetailCheckTest, GeneratorWritesTheFilesFigures) {
    if (!platform::program_on_path("python3")) GTEST_SKIP() << "python3 is not installed";
    std::string source = __FILE__;
    std::string tool = source.substr(0, source.rfind("/tests/")) + "/tools/retail-table/make_retail_table.py";
    game_fixture::write_file(xbe(), retail_);
    std::string out = path("retail_table.cpp");
    auto run = platform::spawn({"python3", tool, xbe(), "-o", out}, true);
    ASSERT_TRUE(run.started);
    ASSERT_EQ(run.exit_code, 0);
    std::vector<uint8_t> bytes = game_fixture::read_file(out);
    std::string text(bytes.begin(), bytes.end());
    char expect[128];
    std::snprintf(expect, sizeof(expect), "    %uu,\n    0x%016llxull,\n", table_.file_size,
                  (unsigned long long)table_.file_digest);
    EXPECT_NE(text.find(expect), std::string::npos) << text;
    for (const RetailSection& s : table_.sections) {
        std::snprintf(expect, sizeof(expect), "{\"%s\", %uu, 0x%016llxull},", s.name, s.raw_size,
                      (unsigned long long)s.digest);
        EXPECT_NE(text.find(expect), std::string::npos) << expect;
    }
    EXPECT_NE(text.find("    true,\n"), std::string::npos);
}

}  // namespace
