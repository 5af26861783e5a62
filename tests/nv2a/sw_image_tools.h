// Helpers for the software renderer's tests that check pictures with outside
// tools (ImageMagick, ffmpeg): finding a tool, running a command line and
// reading the bytes it wrote. A test whose tool is missing skips.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/process.h"

namespace sw_tools {

inline bool have(const char* program) { return platform::program_on_path(program); }

// Runs a shell command line with its error output discarded; true on exit 0.
inline bool run(const std::string& command) { return std::system((command + " 2>/dev/null").c_str()) == 0; }

// The standard output of a command line (empty when it failed).
inline std::string capture(const std::string& command) {
    std::string out;
    if (std::FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        if (::pclose(p) != 0) out.clear();
    }
    return out;
}

inline std::vector<uint8_t> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                               static_cast<std::streamsize>(bytes.size()));
}

}  // namespace sw_tools
