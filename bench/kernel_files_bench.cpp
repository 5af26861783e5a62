// Path translation: an Xbox path of the game folder and one of the save
// storage, resolved case-insensitively against real folders (the listings are
// cached after the first call).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kernel/storage_paths.h"

namespace {

struct TempTree {
    TempTree() {
        char tmpl[] = "/tmp/kpath-bench-XXXXXX";
        root = mkdtemp(tmpl) ? tmpl : "";
        std::filesystem::create_directories(root + "/game/Media/Stage01");
        std::ofstream(root + "/game/Media/Stage01/Textures.XPR") << "x";
        xbox_ResetPaths();
        xbox_InitPaths((root + "/game").c_str(), (root + "/save").c_str());
        std::filesystem::create_directories(root + "/save/UserData/4d530064/0001");
    }
    ~TempTree() {
        xbox_ResetPaths();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    std::string root;
};

// Every translation prints its path line; the benchmark measures the
// translation, not the terminal.
struct QuietStderr {
    QuietStderr() : saved(dup(2)) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        close(null);
    }
    ~QuietStderr() {
        dup2(saved, 2);
        close(saved);
    }
    int saved;
};

void BM_TranslatePath(benchmark::State& state) {
    TempTree tree;
    const char* path = state.range(0) == 0 ? "D:\\media\\STAGE01\\textures.xpr"
                                           : "\\Device\\Harddisk0\\Partition1\\UDATA\\4d530064\\0001\\save000.dat";
    char out[kHostPathCapacity];
    QuietStderr quiet;
    for (auto _ : state) {
        benchmark::DoNotOptimize(xbox_TranslatePath(path, out, sizeof out));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_TranslatePath)->Arg(0)->Arg(1)->ArgNames({"storage"});

}  // namespace
