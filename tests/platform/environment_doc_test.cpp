// docs/environment.md lists every environment variable the program reads. This
// test scans src/ and game/ for the reads (all of which go through
// platform/env.h) and compares them with the table, both ways.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#ifndef VLK_SOURCE_DIR
#error "VLK_SOURCE_DIR must name the source tree (set in tests/CMakeLists.txt)"
#endif

namespace {

namespace fs = std::filesystem;

const fs::path kSourceDir = VLK_SOURCE_DIR;
const char* const kDoc = "docs/environment.md";
const char* const kScannedDirs[] = {"src", "game"};

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool is_ident(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The text with every comment blanked (newlines kept, so offsets and line
// numbers stay). With strings too, the insides of string and character
// literals are blanked as well (the quotes stay).
std::string strip_comments(const std::string& in, bool strings = false) {
    std::string out = in;
    size_t i = 0;
    const size_t n = in.size();
    auto blank = [&](size_t from, size_t to) {
        for (size_t k = from; k < to && k < n; ++k)
            if (out[k] != '\n') out[k] = ' ';
    };
    while (i < n) {
        char c = in[i];
        if (c == '/' && i + 1 < n && in[i + 1] == '/') {
            size_t end = in.find('\n', i);
            if (end == std::string::npos) end = n;
            blank(i, end);
            i = end;
        } else if (c == '/' && i + 1 < n && in[i + 1] == '*') {
            size_t end = in.find("*/", i + 2);
            end = end == std::string::npos ? n : end + 2;
            blank(i, end);
            i = end;
        } else if (c == '"' && i > 0 && in[i - 1] == 'R' && (i < 2 || !is_ident(in[i - 2]) || in[i - 2] == '8' ||
                                                            in[i - 2] == 'u' || in[i - 2] == 'U' || in[i - 2] == 'L')) {
            // Raw string: R"delim( ... )delim"
            size_t open = in.find('(', i);
            if (open == std::string::npos) return out;
            std::string close = ")" + in.substr(i + 1, open - i - 1) + "\"";
            size_t end = in.find(close, open);
            end = end == std::string::npos ? n : end + close.size();
            if (strings) blank(i + 1, end - 1);
            i = end;
        } else if (c == '"' || (c == '\'' && (i == 0 || !is_ident(in[i - 1])))) {
            // A quote after a digit is a digit separator, not a character literal.
            size_t k = i + 1;
            while (k < n && in[k] != c && in[k] != '\n') k += in[k] == '\\' ? 2 : 1;
            if (strings) blank(i + 1, k);
            i = k + 1;
        } else {
            ++i;
        }
    }
    return out;
}

size_t line_of(const std::string& text, size_t offset) {
    return 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
}

struct Scan {
    std::map<std::string, std::vector<std::string>> reads;  // variable -> "file:line" of each read
    std::vector<std::string> problems;
};

// Finds the reads in one source file (path relative to the source tree).
void scan_source(const std::string& path, const std::string& raw, Scan* scan) {
    const bool platform_dir = path.rfind("src/platform/", 0) == 0;
    if (path == "src/platform/env.h" || path == "src/platform/env.cpp") return;  // the reader itself
    const std::string text = strip_comments(raw);  // where the arguments are read
    const std::string bare = strip_comments(raw, /*strings=*/true);  // where calls are looked for
    auto where = [&](size_t offset) { return path + ":" + std::to_string(line_of(text, offset)); };

    if (!platform_dir) {
        static const std::regex direct(R"(\b(secure_getenv|getenv|environ)\b)");
        for (auto it = std::sregex_iterator(bare.begin(), bare.end(), direct); it != std::sregex_iterator(); ++it)
            scan->problems.push_back(where(static_cast<size_t>(it->position())) + ": reads the environment with " +
                                     it->str() + " instead of platform/env.h");
    }

    static const std::regex call(R"(\benv_(get|exists|flag|number|int|long)\s*\(\s*)");
    static const std::regex literal(R"(^"([A-Za-z_][A-Za-z0-9_]*)\")");
    static const std::regex identifier(R"(^[A-Za-z_][A-Za-z0-9_:]*)");
    for (auto it = std::sregex_iterator(bare.begin(), bare.end(), call); it != std::sregex_iterator(); ++it) {
        const size_t at = static_cast<size_t>(it->position());
        const std::string rest = text.substr(at + static_cast<size_t>(it->length()), 200);
        std::smatch m;
        if (std::regex_search(rest, m, literal)) {
            scan->reads[m[1]].push_back(where(at));
            continue;
        }
        // A named constant: its definition in the same file gives the variable.
        if (std::regex_search(rest, m, identifier)) {
            std::string id = m.str();
            if (size_t colons = id.rfind("::"); colons != std::string::npos) id = id.substr(colons + 2);
            const std::regex definition("\\b" + id + R"(\s*(\[\s*\])?\s*(=|\{)\s*"([A-Za-z_][A-Za-z0-9_]*)\")");
            std::smatch d;
            if (!id.empty() && std::regex_search(text, d, definition)) {
                scan->reads[d[3]].push_back(where(at));
                continue;
            }
        }
        scan->problems.push_back(where(at) + ": env_" + (*it)[1].str() +
                                 " of a name this test cannot resolve (use a string literal or a constant of this file)");
    }
}

Scan scan_tree() {
    Scan scan;
    static const std::set<std::string> kExtensions = {".cpp", ".cc", ".cxx", ".c", ".h", ".hpp", ".hh", ".inc", ".ipp"};
    for (const char* dir : kScannedDirs) {
        const fs::path root = kSourceDir / dir;
        if (!fs::is_directory(root)) continue;
        std::vector<fs::path> files;
        for (const auto& e : fs::recursive_directory_iterator(root))
            if (e.is_regular_file() && kExtensions.count(e.path().extension().string())) files.push_back(e.path());
        std::sort(files.begin(), files.end());
        for (const fs::path& f : files) {
            const std::string raw = read_file(f);
            if (raw.find("env") == std::string::npos) continue;
            scan_source(fs::relative(f, kSourceDir).generic_string(), raw, &scan);
        }
    }
    return scan;
}

struct DocTable {
    std::map<std::string, int> rows;  // variable -> line in the doc
    std::vector<std::string> problems;
};

std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}

// Rows of the doc's table whose first cell is a variable name in backticks;
// each must have a meaning, a default and the accepted values.
DocTable parse_doc(const std::string& text) {
    DocTable t;
    static const std::regex name_cell(R"(^`([A-Za-z_][A-Za-z0-9_]*)`$)");
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        std::string l = trim(line);
        if (l.empty() || l[0] != '|') continue;
        std::vector<std::string> cells;
        std::string cell;
        bool code = false;
        for (size_t i = 1; i < l.size(); ++i) {
            if (l[i] == '`') code = !code;
            if (l[i] == '|' && !code && l[i - 1] != '\\') {
                cells.push_back(trim(cell));
                cell.clear();
            } else {
                cell += l[i];
            }
        }
        std::smatch m;
        if (cells.empty() || !std::regex_match(cells[0], m, name_cell)) continue;
        const std::string where = std::string(kDoc) + ":" + std::to_string(number);
        if (!t.rows.emplace(m[1], number).second) t.problems.push_back(where + ": " + m[1].str() + " listed twice");
        if (cells.size() < 4 || std::any_of(cells.begin(), cells.begin() + 4, [](const std::string& c) {
                return c.empty();
            }))
            t.problems.push_back(where + ": " + m[1].str() + " needs a meaning, a default and the accepted values");
    }
    return t;
}

std::string join(const std::vector<std::string>& v) {
    std::string s;
    for (const std::string& x : v) s += "  " + x + "\n";
    return s;
}

// The scanner itself, on a small made-up file: it must see every form of read
// and nothing in comments or other strings.
TEST(EnvironmentDoc, ScannerSeesReadsAndSkipsComments) {
    const std::string source = R"src(
#include "platform/env.h"
constexpr const char kNamed[] = "VLK_NAMED";
// platform::env_get("VLK_IN_LINE_COMMENT")
/* platform::env_exists("VLK_IN_BLOCK_COMMENT") */
const char* s = "platform::env_flag(\"VLK_IN_STRING\") // not a comment";
int big = 1'000'000;
void f() {
    platform::env_get("VLK_GET");
    platform::env_exists( "VLK_EXISTS" );
    platform::env_flag("VLK_FLAG");
    platform::env_number(
        "VLK_NUMBER", 0, 0, 10);
    platform::env_get(kNamed);
    platform::env_get(some_pointer);
    std::getenv("VLK_RAW");
}
)src";
    Scan scan;
    scan_source("src/guest/example.cpp", source, &scan);
    std::set<std::string> names;
    for (const auto& [name, where] : scan.reads) names.insert(name);
    EXPECT_EQ(names, (std::set<std::string>{"VLK_GET", "VLK_EXISTS", "VLK_FLAG", "VLK_NUMBER", "VLK_NAMED"}));
    EXPECT_EQ(scan.reads["VLK_NUMBER"], std::vector<std::string>{"src/guest/example.cpp:12"});
    ASSERT_EQ(scan.problems.size(), 2u) << join(scan.problems);
    EXPECT_NE(scan.problems[0].find("example.cpp:16: reads the environment with getenv"), std::string::npos)
        << scan.problems[0];
    EXPECT_NE(scan.problems[1].find("example.cpp:15: env_get of a name this test cannot resolve"), std::string::npos)
        << scan.problems[1];

    // The platform layer may use getenv (the reader is built on it).
    Scan platform;
    scan_source("src/platform/other.cpp", "void g() { std::getenv(\"X\"); }\n", &platform);
    EXPECT_TRUE(platform.problems.empty()) << join(platform.problems);

    const DocTable doc = parse_doc(
        "| Name | Meaning | Default | Accepted |\n|---|---|---|---|\n"
        "| `VLK_A` | a `x|y` switch | unset | any |\n"
        "| `VLK_B` | b | | 0 to 9 |\n"
        "| `VLK_A` | again | 1 | 1 |\n"
        "Text with `VLK_C` outside the table.\n");
    EXPECT_EQ(doc.rows.size(), 2u);
    EXPECT_EQ(doc.rows.count("VLK_C"), 0u);
    ASSERT_EQ(doc.problems.size(), 2u) << join(doc.problems);
    EXPECT_NE(doc.problems[0].find(":4: VLK_B needs"), std::string::npos) << doc.problems[0];
    EXPECT_NE(doc.problems[1].find(":5: VLK_A listed twice"), std::string::npos) << doc.problems[1];
}

class EnvironmentDocTree : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(kSourceDir / "src/platform/env.h")) << "not a source tree: " << kSourceDir;
        ASSERT_TRUE(fs::exists(kSourceDir / kDoc)) << kDoc << " is missing";
        scan_ = scan_tree();
        doc_ = parse_doc(read_file(kSourceDir / kDoc));
        // An empty scan would prove nothing.
        ASSERT_FALSE(scan_.reads.empty()) << "no environment reads found under " << kSourceDir;
    }
    Scan scan_;
    DocTable doc_;
};

TEST_F(EnvironmentDocTree, EveryVariableReadIsInTheTable) {
    std::vector<std::string> missing;
    for (const auto& [name, places] : scan_.reads)
        if (!doc_.rows.count(name)) missing.push_back(name + " (read at " + places.front() + ")");
    EXPECT_TRUE(missing.empty()) << "add these to the table in " << kDoc << ":\n" << join(missing);
}

TEST_F(EnvironmentDocTree, EveryVariableInTheTableIsRead) {
    std::vector<std::string> unread;
    for (const auto& [name, line] : doc_.rows)
        if (!scan_.reads.count(name)) unread.push_back(name + " (" + kDoc + ":" + std::to_string(line) + ")");
    EXPECT_TRUE(unread.empty()) << "nothing under src/ or game/ reads these any more:\n" << join(unread);
}

TEST_F(EnvironmentDocTree, TableRowsAreCompleteAndReadsGoThroughThePlatformLayer) {
    EXPECT_TRUE(doc_.problems.empty()) << join(doc_.problems);
    EXPECT_TRUE(scan_.problems.empty()) << join(scan_.problems);
}

}  // namespace
