// The libraries read bottom-up: the platform layer, the guest core, the
// kernel, then the devices and the shell, then the game. A lower library never
// includes a header of a higher one (it reaches it through a seam the higher
// one installs), so no include loop can form. This check scans the sources of
// the lower libraries and names every offending line.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Each checked library and the top-level folders its sources may include from.
struct Rule {
    const char* dir;
    std::vector<std::string> allowed;
};
const Rule kRules[] = {
    {"src/platform", {"platform"}},
    {"src/guest", {"platform", "guest"}},
    {"src/kernel", {"platform", "guest", "kernel"}},
};
// Folders of the project's libraries: an include of one of these that is not
// allowed is a layering fault. Anything else (system and third-party headers)
// is not the check's business.
const std::vector<std::string> kProjectFolders = {"platform", "guest", "kernel", "nv2a", "d3d", "audio",
                                                  "app",      "ui",    "patches", "game"};

struct Scan {
    int files = 0;
    std::vector<std::string> faults;  // "path:line: text (why)"
};

bool is_source(const fs::path& p) {
    const std::string e = p.extension().string();
    return e == ".h" || e == ".hpp" || e == ".cpp" || e == ".cc" || e == ".inc" || e == ".S";
}

// Scans root/rule.dir recursively.
void scan(const fs::path& root, const Rule& rule, Scan& out) {
    static const std::regex include_line(R"(^\s*#\s*include\s*[<"]([A-Za-z0-9_]+)/[^">]*[">])");
    const fs::path dir = root / rule.dir;
    if (!fs::is_directory(dir)) return;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file() || !is_source(entry.path())) continue;
        out.files++;
        std::ifstream in(entry.path());
        std::string text;
        for (int line = 1; std::getline(in, text); ++line) {
            std::smatch m;
            if (!std::regex_search(text, m, include_line)) continue;
            const std::string folder = m[1];
            bool project = std::find(kProjectFolders.begin(), kProjectFolders.end(), folder) != kProjectFolders.end();
            bool allowed = std::find(rule.allowed.begin(), rule.allowed.end(), folder) != rule.allowed.end();
            if (project && !allowed)
                out.faults.push_back(fs::relative(entry.path(), root).string() + ":" + std::to_string(line) + ": " +
                                     text + "  (" + rule.dir + " sits below " + folder + "/)");
        }
    }
}

Scan scan_tree(const fs::path& root) {
    Scan s;
    for (const Rule& r : kRules) scan(root, r, s);
    return s;
}

std::string join(const std::vector<std::string>& lines) {
    std::string t;
    for (const auto& l : lines) t += "  " + l + "\n";
    return t;
}

TEST(Layering, LowerLibrariesIncludeNothingAboveThem) {
    Scan s = scan_tree(VLK_SOURCE_DIR);
    // A wrong root would scan nothing and pass.
    ASSERT_GT(s.files, 20) << "no sources found under " << VLK_SOURCE_DIR;
    EXPECT_TRUE(s.faults.empty()) << "includes of higher libraries:\n" << join(s.faults);
}

// The check itself, on a small tree: it must catch every spelling of an
// include of a higher library, and only those.
TEST(Layering, TheCheckNamesEachOffendingLine) {
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    const fs::path root = fs::temp_directory_path() / ("vlk_layering_" + std::to_string(stamp));
    fs::remove_all(root);
    auto write = [&](const std::string& path, const std::string& text) {
        fs::create_directories((root / path).parent_path());
        std::ofstream(root / path) << text;
    };
    write("src/guest/a.cpp",
          "#include \"guest/memory.h\"\n"
          "#include \"platform/env.h\"\n"
          "#include <vector>\n"
          "#include <gtest/gtest.h>\n"
          "#include \"kernel/clock.h\"\n"
          "  #  include <nv2a/mmio.h>\n"
          "// #include \"app/settings.h\" is only a comment here\n");
    write("src/guest/sub/b.h", "#pragma once\n#include \"audio/seams.h\"\n");
    write("src/platform/c.cpp", "#include \"guest/context.h\"\n");
    write("src/kernel/d.cpp", "#include \"guest/memory.h\"\n#include \"d3d/gpu_load_gate.h\"\n");
    Scan s = scan_tree(root);
    fs::remove_all(root);
    EXPECT_EQ(s.files, 4);
    const std::vector<std::string> want = {
        "src/platform/c.cpp:1: #include \"guest/context.h\"  (src/platform sits below guest/)",
        "src/guest/a.cpp:5: #include \"kernel/clock.h\"  (src/guest sits below kernel/)",
        "src/guest/a.cpp:6:   #  include <nv2a/mmio.h>  (src/guest sits below nv2a/)",
        "src/guest/sub/b.h:2: #include \"audio/seams.h\"  (src/guest sits below audio/)",
        "src/kernel/d.cpp:2: #include \"d3d/gpu_load_gate.h\"  (src/kernel sits below d3d/)",
    };
    std::vector<std::string> got = s.faults, expected = want;
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected) << join(s.faults);
}

}  // namespace
