// env.txt: KEY=VALUE lines that preset variables without replacing any.
#include "app/env_txt.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/env.h"
#include "support/scoped_env.h"

namespace {

using testing_support::ScopedEnv;
using testing_support::TempFolder;

std::string value_of(const char* name) {
    const char* v = platform::env_get(name);
    return v ? std::string("=") + v : std::string("unset");
}

TEST(EnvTxt, LinesSetTheirVariables) {
    TempFolder dir;
    const char bom[] = "\xEF\xBB\xBF";
    dir.write("env.txt", std::string(bom) + "VLKT_BOM=first line\n" +
                             "# VLKT_COMMENT=1\n"
                             " \t# VLKT_INDENTED_COMMENT=1\n"
                             "  VLKT_BLANKS  =  two words  \n"
                             "VLKT_TABS\t=\tv\t\n"
                             "VLKT_EMPTY=\n"
                             "VLKT_ONLY_BLANKS=   \n"
                             "=VLKT_NO_KEY\n"
                             "   =value\n"
                             "a line without an equals sign\n"
                             "VLKT_DOUBLE=\"  inner  blanks \"\n"
                             "VLKT_SINGLE='x y'\n"
                             "VLKT_MIXED=\"abc'\n"
                             "VLKT_ONE_QUOTE=\"\n"
                             "VLKT_EMPTY_QUOTES=\"\"\n"
                             "VLKT_EQUALS=a=b==c\n"
                             "VLKT_TWICE=first\n"
                             "VLKT_TWICE=second\n"
                             "VLKT_CRLF=dos\r\n"
                             "VLKT_CR_INSIDE=left\rVLKT_AFTER_CR=1\n" +
                             bom + "VLKT_LATE_BOM=1\n" + "VLKT_LAST=no newline");
    const struct {
        const char* name;
        const char* expected;  // "unset" or "=value"
    } cases[] = {
        {"VLKT_BOM", "=first line"},
        {"VLKT_COMMENT", "unset"},
        {"VLKT_INDENTED_COMMENT", "unset"},
        {"VLKT_BLANKS", "=two words"},
        {"VLKT_TABS", "=v"},
        {"VLKT_EMPTY", "unset"},
        {"VLKT_ONLY_BLANKS", "unset"},
        {"VLKT_NO_KEY", "unset"},
        {"VLKT_DOUBLE", "=  inner  blanks "},
        {"VLKT_SINGLE", "=x y"},
        {"VLKT_MIXED", "=\"abc'"},
        {"VLKT_ONE_QUOTE", "=\""},
        {"VLKT_EMPTY_QUOTES", "unset"},
        {"VLKT_EQUALS", "=a=b==c"},
        {"VLKT_TWICE", "=first"},
        {"VLKT_CRLF", "=dos"},
        {"VLKT_CR_INSIDE", "=left"},
        {"VLKT_AFTER_CR", "unset"},  // the rest of a line after a carriage return is not a line
        {"VLKT_LATE_BOM", "unset"},  // a mark on a later line is part of the key
        {"\xEF\xBB\xBFVLKT_LATE_BOM", "=1"},
        {"VLKT_LAST", "=no newline"},
    };
    ScopedEnv env;
    for (const auto& k : cases) env.set(k.name, nullptr);

    env_files_read_clear();
    env_txt_load(dir.path().c_str());
    for (const auto& k : cases) EXPECT_EQ(value_of(k.name), k.expected) << k.name;
    EXPECT_EQ(std::string(env_files_read()), dir / "env.txt");
}

TEST(EnvTxt, RealEnvironmentBeatsSaveFolderBeatsProgramFolder) {
    TempFolder save, program, empty, missing;
    save.write("env.txt", "VLKT_P1=save\nVLKT_P2=save\n");
    program.write("env.txt", "VLKT_P1=program\nVLKT_P2=program\nVLKT_P3=program\n");
    empty.write("env.txt", "");
    ScopedEnv env{{"VLKT_P1", "real"}, {"VLKT_P2", nullptr}, {"VLKT_P3", nullptr}};

    env_files_read_clear();
    env_txt_load(missing.path().c_str());  // no env.txt: no trace
    env_txt_load(save.path().c_str());
    env_txt_load(program.path().c_str());
    env_txt_load(empty.path().c_str());  // an empty file that opens is listed
    EXPECT_EQ(value_of("VLKT_P1"), "=real");
    EXPECT_EQ(value_of("VLKT_P2"), "=save");
    EXPECT_EQ(value_of("VLKT_P3"), "=program");
    EXPECT_EQ(std::string(env_files_read()),
              save / "env.txt" + ", then " + program / "env.txt" + ", then " + empty / "env.txt");
}

TEST(EnvTxt, LongLinesComeInPiecesAndOddFilesSetNothingWrong) {
    TempFolder dir;
    // The first 4095 characters are one line, the rest of the line another.
    const std::string head = "VLKT_LONG=";
    const std::string first_piece = head + std::string(4095 - head.size(), 'a');
    dir.write("env.txt", first_piece + "VLKT_TAIL=yes\nVLKT_NEXT=1\n");
    ScopedEnv env{{"VLKT_LONG", nullptr}, {"VLKT_TAIL", nullptr}, {"VLKT_NEXT", nullptr}};
    env_txt_load(dir.path().c_str());
    EXPECT_EQ(value_of("VLKT_LONG"), "=" + std::string(4095 - head.size(), 'a'));
    EXPECT_EQ(value_of("VLKT_TAIL"), "=yes");
    EXPECT_EQ(value_of("VLKT_NEXT"), "=1");

    // A file saved as UTF-16 names no variable the program would read.
    TempFolder wide;
    const char utf16[] = "\xFF\xFEV\0L\0K\0T\0_\0W\0=\0001\0\n\0";
    wide.write("env.txt", std::string(utf16, sizeof utf16 - 1));
    ScopedEnv env2{{"VLKT_W", nullptr}};
    env_txt_load(wide.path().c_str());
    EXPECT_EQ(value_of("VLKT_W"), "unset");

    // A folder of that name is no file.
    TempFolder folder;
    std::filesystem::create_directories(folder / "env.txt");
    env_files_read_clear();
    env_txt_load(folder.path().c_str());
    env_txt_load(nullptr);
    EXPECT_STREQ(env_files_read(), "");
}

}  // namespace
