#include "app/env_txt.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/env.h"
#include "platform/files.h"

namespace {

char g_files_read[kEnvFilesReadCapacity];

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// One line (or one piece of a longer line): sets its variable when the line
// names one and it is not set yet.
void apply_line(char* line) {
    line[std::strcspn(line, "\r\n")] = '\0';
    char* p = line;
    while (is_blank(*p)) ++p;
    if (*p == '#' || *p == '=') return;
    char* eq = std::strchr(p, '=');
    if (!eq) return;

    char* key_end = eq;
    while (key_end > p && is_blank(key_end[-1])) --key_end;
    std::string key(p, key_end);

    char* v = eq + 1;
    while (is_blank(*v)) ++v;
    char* v_end = v + std::strlen(v);
    while (v_end > v && is_blank(v_end[-1])) --v_end;
    if (v_end - v >= 2 && (*v == '"' || *v == '\'') && v_end[-1] == *v) {
        ++v;
        --v_end;
    }
    if (v_end == v) return;  // an empty value never sets or removes anything
    std::string value(v, v_end);
    platform::env_set_default(key.c_str(), value.c_str());
}

void note_file(const char* path) {
    size_t used = std::strlen(g_files_read);
    std::snprintf(g_files_read + used, sizeof g_files_read - used, "%s%s", used ? ", then " : "", path);
}

}  // namespace

void env_txt_load(const char* folder) {
    if (!folder) return;
    std::string path = std::string(folder) + "/env.txt";
    if (platform::path_is_directory(path.c_str())) return;  // opens here, but is no file
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return;
    // Lines of up to 4095 characters; a longer one comes in pieces, each
    // treated as a line of its own.
    char line[4096];
    bool first = true;
    while (std::fgets(line, sizeof line, f)) {
        char* p = line;
        if (first && std::strncmp(p, "\xEF\xBB\xBF", 3) == 0) p += 3;
        first = false;
        apply_line(p);
    }
    std::fclose(f);
    note_file(path.c_str());
}

const char* env_files_read() { return g_files_read; }

void env_files_read_clear() { g_files_read[0] = '\0'; }
