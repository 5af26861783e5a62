// The program's guest function table: one definition per address across all
// libraries, and every row named as the committed address/name table names
// its address (game/function_names.tsv).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/program_table.h"
#include "guest/dispatch.h"

namespace {

using guest::GuestFunctionEntry;

std::map<uint32_t, std::string> read_names(const std::string& path) {
    std::map<uint32_t, std::string> names;
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string address, name;
        if (std::getline(f, address, '\t') && std::getline(f, name, '\t'))
            names[static_cast<uint32_t>(std::stoul(address, nullptr, 16))] = name;
    }
    return names;
}

// A row's name without the address suffix that tells apart two routines of
// one name in one library (Name_0x1234AB, the suffix naming the row's own
// address).
std::string base_name(const std::string& name, uint32_t address) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "_0x%X", address);
    std::string upper = name;
    size_t at = name.rfind("_0x");
    if (at == std::string::npos) return name;
    for (size_t i = at + 3; i < upper.size(); i++) upper[i] = static_cast<char>(std::toupper(upper[i]));
    return upper.compare(at, std::string::npos, suffix) == 0 ? name.substr(0, at) : name;
}

// One line per row whose address the table lacks or names otherwise.
std::vector<std::string> name_problems(const std::vector<GuestFunctionEntry>& rows,
                                       const std::map<uint32_t, std::string>& names) {
    std::vector<std::string> problems;
    for (const GuestFunctionEntry& r : rows) {
        char where[16];
        std::snprintf(where, sizeof where, "0x%X", r.address);
        std::string name = r.name ? base_name(r.name, r.address) : "";
        auto it = names.find(r.address);
        if (it == names.end())
            problems.push_back(std::string(where) + " " + name + ": address not in the name table");
        else if (it->second != name)
            problems.push_back(std::string(where) + " " + name + ": the name table calls it " + it->second);
    }
    return problems;
}

std::vector<GuestFunctionEntry> all_rows(const guest::GuestTable& t) {
    std::vector<GuestFunctionEntry> rows = t.functions();
    for (const auto& o : t.overrides()) rows.push_back({o.address, o.fn, o.name});
    return rows;
}

TEST(ProgramTable, HasOneDefinitionPerAddress) {
    guest::GuestTable table;
    app::program_table_build(table);
    EXPECT_GT(table.functions().size(), 0u);
    std::vector<std::string> problems = guest::guest_table_problems(table);
    for (const auto& p : problems) ADD_FAILURE() << p;
}

TEST(ProgramTable, EveryRowIsNamedAsTheNameTableNamesIt) {
    auto names = read_names(std::string(VLK_SOURCE_DIR) + "/game/function_names.tsv");
    ASSERT_GT(names.size(), 9000u);
    guest::GuestTable table;
    app::program_table_build(table);
    for (const auto& p : name_problems(all_rows(table), names)) ADD_FAILURE() << p;
}

void Dummy() {}

TEST(ProgramTable, NameCheckCatchesMismatches) {
    std::map<uint32_t, std::string> names = {{0x1000, "Alpha"}, {0x2000, "Beta"}, {0x3000, "Beta"}};
    std::vector<GuestFunctionEntry> rows = {
        {0x1000, Dummy, "Alpha"},         // sound
        {0x2000, Dummy, "Gamma"},         // named otherwise
        {0x3000, Dummy, "Beta_0x3000"},   // second routine of one name: suffix stripped
        {0x2000, Dummy, "Beta_0x3000"},   // suffix naming another address: kept
        {0x4000, Dummy, "Delta"},         // unknown address
    };
    std::vector<std::string> want = {
        "0x2000 Gamma: the name table calls it Beta",
        "0x2000 Beta_0x3000: the name table calls it Beta",
        "0x4000 Delta: address not in the name table",
    };
    EXPECT_EQ(name_problems(rows, names), want);
}

}  // namespace
