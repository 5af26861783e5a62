#include "support/game_harness.h"

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "guest/memory.h"
#include "guest/translated.h"

namespace testing_support {

namespace {

GameHarness* g_current = nullptr;

// The return address run() pushes; nothing executes there.
constexpr uint32_t kReturnMarker = 0x0DEC0DE0;
// Dead stack below the arguments that a function may write (its locals, the
// registers it saves, the return addresses of its calls).
constexpr uint32_t kStackScratch = 0x10000;

uint64_t splitmix(uint64_t& s) {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

uint64_t fnv1a(const std::string& s) {
    uint64_t h = 0xCBF29CE484222325ull;
    for (unsigned char ch : s) {
        h ^= ch;
        h *= 0x100000001B3ull;
    }
    return h;
}

// The default seed: the running test's name and the number of the call in it,
// so every run of a test sees the same registers. A new harness starts the
// count again (a repeated test, --gtest_repeat, gets its first seeds again).
std::string g_seed_test;
uint64_t g_seed_counter = 0;

void reset_default_seed() {
    g_seed_test.clear();
    g_seed_counter = 0;
}

uint64_t next_default_seed() {
    std::string name = "(no test)";
    if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info())
        name = std::string(info->test_suite_name()) + "." + info->name();
    if (name != g_seed_test) {
        g_seed_test = name;
        g_seed_counter = 0;
    }
    return fnv1a(name) ^ (++g_seed_counter * 0x2545F4914F6CDD1Dull);
}

const char* reg_name(Reg r) {
    static const char* const names[] = {"EAX",  "ECX",  "EDX",  "EBX",  "ESI",       "EDI",        "EBP",
                                        "XMM0", "XMM1", "XMM2", "XMM3", "XMM4",      "XMM5",       "XMM6",
                                        "XMM7", "x87",  "x87 status", "x87 control", "MMX", "seh_ebp"};
    return names[static_cast<int>(r)];
}

uint32_t gpr_value(const guest::GuestContext& c, Reg r) {
    switch (r) {
        case Reg::EAX: return c.eax;
        case Reg::ECX: return c.ecx;
        case Reg::EDX: return c.edx;
        case Reg::EBX: return c.ebx;
        case Reg::ESI: return c.esi;
        case Reg::EDI: return c.edi;
        case Reg::EBP: return c.ebp;
        case Reg::SehEbp: return c.seh_ebp;
        default: return 0;
    }
}

uint32_t& gpr_ref(guest::GuestContext& c, Reg r) {
    switch (r) {
        case Reg::EAX: return c.eax;
        case Reg::ECX: return c.ecx;
        case Reg::EDX: return c.edx;
        case Reg::EBX: return c.ebx;
        case Reg::ESI: return c.esi;
        case Reg::EDI: return c.edi;
        case Reg::EBP: return c.ebp;
        default: return c.seh_ebp;
    }
}

void appendf(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string& out, const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    out += buf;
}

std::string xmm_text(const guest::Xmm& x) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%08X %08X %08X %08X", x.u[0], x.u[1], x.u[2], x.u[3]);
    return buf;
}

// Hex rows of 16 bytes around one stray run: before, then after, differing
// bytes marked.
void dump_run(std::string& out, const uint8_t* before, uint32_t lo, uint32_t hi, uint32_t base) {
    uint32_t first = lo & ~15u;
    uint32_t last = std::min<uint64_t>((uint64_t(hi) + 15) & ~uint64_t(15), uint64_t(first) + 64);
    for (uint32_t row = first; row < last; row += 16) {
        std::string b, a;
        for (uint32_t i = row; i < row + 16; i++) {
            uint8_t vb = before[i - base];
            uint8_t va = guest::ld8(i);
            char cell[8];
            std::snprintf(cell, sizeof cell, vb != va ? "[%02X]" : " %02X ", vb);
            b += cell;
            std::snprintf(cell, sizeof cell, vb != va ? "[%02X]" : " %02X ", va);
            a += cell;
        }
        appendf(out, "    0x%08X before:%s\n               after: %s\n", row, b.c_str(), a.c_str());
    }
    if (uint64_t(hi) > last) appendf(out, "    ... (%u bytes in this run)\n", hi - lo);
}

}  // namespace

// ----------------------------------------------------------------------------
// GameHarness

GameHarness::GameHarness(uint32_t watch_lo, uint32_t watch_hi)
    : watch_lo_(watch_lo),
      watch_hi_(static_cast<uint32_t>(std::min<uint64_t>(watch_hi, memory_.ram_bytes()))),
      previous_(g_current) {
    if (watch_hi_ < watch_lo_) watch_hi_ = watch_lo_;
    snapshot_.resize(watch_hi_ - watch_lo_);
    g_current = this;
    reset_default_seed();
}

GameHarness::~GameHarness() { g_current = previous_; }

GameHarness* GameHarness::current() { return g_current; }

void GameHarness::take_snapshot() { guest::copy_out(snapshot_.data(), watch_lo_, snapshot_.size()); }

// ----------------------------------------------------------------------------
// Constants and memory helpers

void plant_f32(uint32_t address, float value) { guest::stf(address, value); }
void plant_u32(uint32_t address, uint32_t value) { guest::st32(address, value); }

void plant_f64(uint32_t address, double value) { guest::std_(address, value); }

void put_f32s(uint32_t address, std::initializer_list<float> values) {
    put_f32s(address, values.begin(), values.size());
}

void put_f32s(uint32_t address, const float* values, size_t count) {
    for (size_t i = 0; i < count; i++) guest::stf(address + 4 * static_cast<uint32_t>(i), values[i]);
}

std::vector<float> get_f32s(uint32_t address, size_t count) {
    std::vector<float> v(count);
    for (size_t i = 0; i < count; i++) v[i] = guest::ldf(address + 4 * static_cast<uint32_t>(i));
    return v;
}

std::vector<uint32_t> get_u32s(uint32_t address, size_t count) {
    std::vector<uint32_t> v(count);
    for (size_t i = 0; i < count; i++) v[i] = guest::ld32(address + 4 * static_cast<uint32_t>(i));
    return v;
}

void put_u32s(uint32_t address, const std::vector<uint32_t>& values) {
    for (size_t i = 0; i < values.size(); i++) guest::st32(address + 4 * static_cast<uint32_t>(i), values[i]);
}

void fill_random(uint32_t address, uint32_t count, uint64_t seed) {
    uint64_t s = seed;
    for (uint32_t i = 0; i < count; i++) guest::st8(address + i, static_cast<uint8_t>(splitmix(s) >> 56));
}

uint32_t f32_bits(float v) { return std::bit_cast<uint32_t>(v); }
float bits_f32(uint32_t v) { return std::bit_cast<float>(v); }

// ----------------------------------------------------------------------------
// GameCall

GameCall::GameCall(guest::GuestFn fn) : fn_(fn) {}

GameCall& GameCall::reg(Reg r, uint32_t value) {
    gprs_.emplace_back(r, value);
    return *this;
}

GameCall& GameCall::xmm(int i, float x, float y, float z, float w) {
    guest::Xmm v{};
    v.f[0] = x;
    v.f[1] = y;
    v.f[2] = z;
    v.f[3] = w;
    return xmm_bits(i, v);
}

GameCall& GameCall::xmm_lane0(int i, float x) {
    xmm_lanes_.emplace_back(i, x);
    return *this;
}

GameCall& GameCall::xmm_bits(int i, const guest::Xmm& value) {
    xmms_.emplace_back(i, value);
    return *this;
}

GameCall& GameCall::fp_cw(uint16_t control_word) {
    fp_cw_ = control_word;
    return *this;
}

GameCall& GameCall::x87_push(double value) {
    x87_in_.push_back(value);
    return *this;
}

GameCall& GameCall::stack_arg(uint32_t value) {
    args_.push_back(value);
    return *this;
}

GameCall& GameCall::stack_arg_f32(float value) { return stack_arg(std::bit_cast<uint32_t>(value)); }

GameCall& GameCall::stack_top(uint32_t address) {
    stack_top_ = address;
    return *this;
}

GameCall& GameCall::seed(uint64_t seed) {
    seed_ = seed;
    seed_set_ = true;
    return *this;
}

GameCall& GameCall::callee_pops(uint32_t argument_bytes) {
    callee_pops_ = argument_bytes;
    return *this;
}

GameCall& GameCall::may_change(std::initializer_list<Reg> regs) {
    for (Reg r : regs) changeable_ |= 1ull << static_cast<int>(r);
    return *this;
}

GameCall& GameCall::may_write(uint32_t address, uint64_t length) {
    writable_.push_back({address, uint64_t(address) + length});
    return *this;
}

GameCall& GameCall::may_write_arg(int i) { return may_write(arg_address(i), 4); }

GameCall& GameCall::expect_written(uint32_t address, std::vector<uint8_t> bytes) {
    may_write(address, bytes.size());
    expected_.push_back({address, std::move(bytes)});
    return *this;
}

GameCall& GameCall::expect_written_u32(uint32_t address, std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> bytes(4 * words.size());
    std::memcpy(bytes.data(), words.begin(), bytes.size());
    return expect_written(address, std::move(bytes));
}

GameCall& GameCall::expect_written_f32(uint32_t address, std::initializer_list<float> values) {
    std::vector<uint8_t> bytes(4 * values.size());
    std::memcpy(bytes.data(), values.begin(), bytes.size());
    return expect_written(address, std::move(bytes));
}

GameCall& GameCall::expect_written_arg(int i, uint32_t value) {
    expected_args_.emplace_back(i, value);
    return *this;
}

GameCall& GameCall::x87_pushes(int n) {
    x87_pushes_ = n;
    return *this;
}

GameCall& GameCall::x87_depth(int n) {
    x87_depth_ = n;
    return *this;
}

uint32_t GameCall::arg_address(int i) const {
    uint32_t esp0 = stack_top_ - 4 * static_cast<uint32_t>(args_.size());
    return esp0 + 4 * static_cast<uint32_t>(i - 1);
}

bool GameCall::may_change_reg(Reg r) const { return (changeable_ >> static_cast<int>(r)) & 1; }

::testing::AssertionResult GameCall::run() {
    GameHarness* h = GameHarness::current();
    if (!h) return ::testing::AssertionFailure() << "GameCall::run: no GameHarness exists";
    if (!seed_set_) seed_ = next_default_seed();

    // Random registers.
    guest::GuestContext& c = guest::ctx();
    guest::GuestContext fresh = guest::kContextTemplate;
    uint64_t s = seed_;
    fresh.eax = static_cast<uint32_t>(splitmix(s));
    fresh.ecx = static_cast<uint32_t>(splitmix(s));
    fresh.edx = static_cast<uint32_t>(splitmix(s));
    fresh.ebx = static_cast<uint32_t>(splitmix(s));
    fresh.esi = static_cast<uint32_t>(splitmix(s));
    fresh.edi = static_cast<uint32_t>(splitmix(s));
    fresh.ebp = static_cast<uint32_t>(splitmix(s));
    fresh.seh_ebp = static_cast<uint32_t>(splitmix(s));
    for (auto& x : fresh.xmm) {
        x.q[0] = splitmix(s);
        x.q[1] = splitmix(s);
    }
    for (auto& m : fresh.mm) m.q = splitmix(s);
    for (auto& f : fresh.fp) f = std::bit_cast<double>(splitmix(s));
    fresh.fp_top = static_cast<int32_t>(splitmix(s) & 7);
    fresh.fp_cmp = static_cast<int32_t>(splitmix(s) % 4) - 1;
    fresh.fp_sw = guest::x87_status_bits(fresh.fp_cmp);
    fresh.fp_cw = fp_cw_;
    fresh.df = 0;

    // Inputs.
    for (auto& [r, v] : gprs_) gpr_ref(fresh, r) = v;
    for (auto& [i, v] : xmms_) fresh.xmm[i] = v;
    for (auto& [i, f] : xmm_lanes_) fresh.xmm[i].f[0] = f;
    for (double v : x87_in_) guest::fpush(fresh, v);

    // Argument slots with an expected value: their addresses are known now.
    for (const auto& [i, v] : expected_args_) {
        std::vector<uint8_t> bytes(4);
        std::memcpy(bytes.data(), &v, 4);
        expect_written(arg_address(i), std::move(bytes));
    }
    expected_args_.clear();

    // Arguments; the snapshot is taken with them in place.
    fresh.esp = stack_top_;
    c = fresh;
    for (size_t i = args_.size(); i-- > 0;) guest::push32(c, args_[i]);
    esp0_ = c.esp;
    before_ = c;
    h->take_snapshot();

    guest::call(c, fn_, kReturnMarker);
    after_ = c;

    std::string problems;
    if (after_.esp != esp0_ + callee_pops_)
        appendf(problems, "  esp after return 0x%08X, expected 0x%08X (entry esp + 4 + %u released bytes - 4)\n",
                after_.esp, esp0_ + callee_pops_, callee_pops_);
    check_registers(problems);
    check_memory(*h, problems);
    check_expected(*h, problems);
    if (problems.empty()) return ::testing::AssertionSuccess();
    char head[96];
    std::snprintf(head, sizeof head, "game function contract broken (seed 0x%016" PRIX64 "):\n", seed_);
    return ::testing::AssertionFailure() << head << problems;
}

void GameCall::check_registers(std::string& out) const {
    for (Reg r : {Reg::EAX, Reg::ECX, Reg::EDX, Reg::EBX, Reg::ESI, Reg::EDI, Reg::EBP, Reg::SehEbp}) {
        if (may_change_reg(r)) continue;
        uint32_t b = gpr_value(before_, r), a = gpr_value(after_, r);
        if (a != b) appendf(out, "  %s changed: 0x%08X -> 0x%08X\n", reg_name(r), b, a);
    }
    for (int i = 0; i < 8; i++) {
        if (may_change_reg(xmm_reg(i))) continue;
        if (std::memcmp(&before_.xmm[i], &after_.xmm[i], 16) != 0)
            appendf(out, "  XMM%d changed (lanes 0..3): %s -> %s\n", i, xmm_text(before_.xmm[i]).c_str(),
                    xmm_text(after_.xmm[i]).c_str());
    }
    if (!may_change_reg(Reg::MMX)) {
        for (int i = 0; i < 8; i++)
            if (before_.mm[i].q != after_.mm[i].q)
                appendf(out, "  MM%d changed: 0x%016" PRIX64 " -> 0x%016" PRIX64 "\n", i, before_.mm[i].q,
                        after_.mm[i].q);
    }
    if (!may_change_reg(Reg::X87Control) && before_.fp_cw != after_.fp_cw)
        appendf(out, "  x87 control word changed: 0x%04X -> 0x%04X\n", before_.fp_cw, after_.fp_cw);
    if (!may_change_reg(Reg::X87Status) && (before_.fp_cmp != after_.fp_cmp || before_.fp_sw != after_.fp_sw))
        appendf(out, "  x87 condition changed: fp_cmp %d -> %d, fp_sw 0x%04X -> 0x%04X\n", before_.fp_cmp,
                after_.fp_cmp, before_.fp_sw, after_.fp_sw);
    if (!may_change_reg(Reg::X87)) {
        int32_t want_top = (before_.fp_top - x87_pushes_) & 7;
        if (after_.fp_top != want_top)
            appendf(out, "  x87 top %d after the call, expected %d (%d pushed)\n", after_.fp_top, want_top,
                    x87_pushes_);
        int below = std::max({x87_depth_, x87_pushes_, 0});
        for (int k = std::max(0, -x87_pushes_); k < 8 - below; k++) {
            int p = (before_.fp_top + k) & 7;
            if (std::bit_cast<uint64_t>(before_.fp[p]) != std::bit_cast<uint64_t>(after_.fp[p]))
                appendf(out, "  x87 register ST(%d) of the caller changed: %.17g -> %.17g\n", k, before_.fp[p],
                        after_.fp[p]);
        }
    }
    if (before_.df != after_.df) appendf(out, "  direction flag changed: %d -> %d\n", before_.df, after_.df);
    if (before_.fs_base != after_.fs_base)
        appendf(out, "  fs_base changed: 0x%08X -> 0x%08X\n", before_.fs_base, after_.fs_base);
}

void GameCall::check_memory(const GameHarness& h, std::string& out) const {
    std::vector<Range> allowed = writable_;
    // The dead stack below the arguments (the return address slot included).
    uint64_t scratch_lo = esp0_ > kStackScratch ? esp0_ - kStackScratch : 0;
    allowed.push_back({scratch_lo, esp0_});
    auto is_allowed = [&](uint32_t a) {
        for (const Range& r : allowed)
            if (a >= r.lo && a < r.hi) return true;
        return false;
    };

    const uint8_t* snap = h.snapshot();
    const uint32_t lo = h.watch_lo(), hi = h.watch_hi();
    constexpr uint32_t kPage = 4096;
    int runs = 0;
    uint64_t stray_bytes = 0;
    std::string dump;
    uint32_t run_lo = 0, run_hi = 0;
    bool in_run = false;
    auto flush = [&]() {
        if (!in_run) return;
        in_run = false;
        if (++runs <= 8) {
            appendf(dump, "  stray writes in 0x%08X..0x%08X:\n", run_lo, run_hi - 1);
            dump_run(dump, snap, run_lo, run_hi, lo);
        }
    };
    for (uint32_t page = lo; page < hi; page += kPage) {
        uint32_t n = std::min(kPage, hi - page);
        if (std::memcmp(snap + (page - lo), guest::host_ptr(page), n) == 0) {
            flush();
            continue;
        }
        for (uint32_t a = page; a < page + n; a++) {
            bool stray = snap[a - lo] != guest::ld8(a) && !is_allowed(a);
            if (stray) {
                stray_bytes++;
                if (!in_run) {
                    in_run = true;
                    run_lo = a;
                }
                run_hi = a + 1;
            } else if (in_run && a >= run_hi + 16) {
                flush();
            }
        }
    }
    flush();
    if (runs == 0) return;
    appendf(out, "  %" PRIu64 " byte(s) written outside the allowed ranges, in %d run(s):\n", stray_bytes, runs);
    out += dump;
    if (runs > 8) appendf(out, "  ... %d more run(s)\n", runs - 8);
}

void GameCall::check_expected(const GameHarness& h, std::string& out) const {
    for (const Expected& e : expected_) {
        bool same = true;
        for (size_t i = 0; i < e.bytes.size(); i++)
            if (guest::ld8(e.address + static_cast<uint32_t>(i)) != e.bytes[i]) same = false;
        if (same) continue;
        appendf(out, "  0x%08X..0x%08X does not hold the bytes expected after the call:\n", e.address,
                e.address + static_cast<uint32_t>(e.bytes.size()) - 1);
        auto row = [&](const char* what, auto byte_at) {
            std::string line;
            for (size_t i = 0; i < e.bytes.size(); i++) {
                char cell[8];
                const bool differs = guest::ld8(e.address + static_cast<uint32_t>(i)) != e.bytes[i];
                std::snprintf(cell, sizeof cell, differs ? "[%02X]" : " %02X ", byte_at(i));
                line += cell;
            }
            appendf(out, "    %-9s%s\n", what, line.c_str());
        };
        row("expected", [&](size_t i) { return e.bytes[i]; });
        row("found", [&](size_t i) { return guest::ld8(e.address + static_cast<uint32_t>(i)); });
        const uint64_t a = e.address;
        if (a >= h.watch_lo() && a + e.bytes.size() <= h.watch_hi())
            row("before", [&](size_t i) { return h.snapshot()[a + i - h.watch_lo()]; });
    }
}

}  // namespace testing_support
