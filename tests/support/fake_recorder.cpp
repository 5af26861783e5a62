#include "support/fake_recorder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "guest/memory.h"
#include "guest/translated.h"

namespace testing_support {

namespace {

// The fakes that exist, by pool slot, and in the order they were made (the
// entry hook searches the newest first).
FakeFunction* g_slots[FakeRecorder::kMaxFakes] = {};
std::vector<FakeFunction*> g_live;
// The hook in effect before the outermost recorder put its own in front.
guest::EntryHook g_forward = nullptr;

template <size_t I>
void trampoline() {
    if (FakeFunction* f = g_slots[I]) {
        f->invoke();
        return;
    }
    std::fprintf(stderr, "fake_recorder: a table row of an ended recorder was called (slot %zu)\n", I);
    std::abort();
}

template <size_t... I>
constexpr std::array<guest::GuestFn, sizeof...(I)> make_trampolines(std::index_sequence<I...>) {
    return {&trampoline<I>...};
}
constexpr std::array<guest::GuestFn, FakeRecorder::kMaxFakes> kTrampolines =
    make_trampolines(std::make_index_sequence<FakeRecorder::kMaxFakes>{});

FakeFunction* live_fake(uint32_t address) {
    for (auto it = g_live.rbegin(); it != g_live.rend(); ++it)
        if ((*it)->address() == address) return *it;
    return nullptr;
}

// In front of the previous hook: a faked address runs its fake (the caller's
// entry check then returns at once); any other goes on.
int32_t fake_entry_hook(uint32_t address) {
    if (FakeFunction* f = live_fake(address)) {
        f->invoke();
        return 1;
    }
    return g_forward ? g_forward(address) : 0;
}

uint32_t* gpr_ptr(guest::GuestContext& c, Reg r) {
    switch (r) {
        case Reg::EAX: return &c.eax;
        case Reg::ECX: return &c.ecx;
        case Reg::EDX: return &c.edx;
        case Reg::EBX: return &c.ebx;
        case Reg::ESI: return &c.esi;
        case Reg::EDI: return &c.edi;
        case Reg::EBP: return &c.ebp;
        case Reg::SehEbp: return &c.seh_ebp;
        default: return nullptr;
    }
}

int xmm_index(Reg r) {
    const int i = static_cast<int>(r) - static_cast<int>(Reg::XMM0);
    return i >= 0 && i < 8 ? i : -1;
}

std::vector<guest::GuestFunctionEntry> current_table() {
    const guest::GuestFunctionEntry* t = guest::GuestFunctionTableData();
    return std::vector<guest::GuestFunctionEntry>(t, t + guest::GuestFunctionCount());
}

}  // namespace

// ----------------------------------------------------------------------------
// FakeCall

float FakeCall::arg_f32(int i) const { return std::bit_cast<float>(arg(i)); }

float FakeCall::word_f32(size_t r, size_t i) const { return std::bit_cast<float>(words.at(r).at(i)); }

uint32_t FakeCall::reg(Reg r) const {
    guest::GuestContext c = entry;
    const uint32_t* p = gpr_ptr(c, r);
    return p ? *p : 0;
}

// ----------------------------------------------------------------------------
// FakeFunction

FakeFunction& FakeFunction::args(int n) {
    nargs_ = n;
    return *this;
}

FakeFunction& FakeFunction::reads(uint32_t address, uint32_t count) {
    reads_.push_back({Read::Fixed, address, 0, count});
    return *this;
}

FakeFunction& FakeFunction::reads_at(Reg base, int32_t offset, uint32_t count) {
    reads_.push_back({Read::Register, static_cast<uint32_t>(base), offset, count});
    return *this;
}

FakeFunction& FakeFunction::reads_at_arg(int i, int32_t offset, uint32_t count) {
    reads_.push_back({Read::Argument, static_cast<uint32_t>(i), offset, count});
    return *this;
}

FakeFunction& FakeFunction::clobbers(std::initializer_list<Reg> regs) {
    for (Reg r : regs) clobbered_ |= 1ull << static_cast<int>(r);
    return *this;
}

FakeFunction& FakeFunction::clobbers_volatiles() {
    return clobbers({Reg::EAX, Reg::ECX, Reg::EDX, Reg::XMM0, Reg::XMM1, Reg::XMM2, Reg::XMM3, Reg::XMM4, Reg::XMM5,
                     Reg::XMM6, Reg::XMM7});
}

FakeFunction& FakeFunction::sets(Reg r, uint32_t value) {
    gprs_.emplace_back(r, value);
    return *this;
}

FakeFunction& FakeFunction::sets_xmm(int i, float x, float y, float z, float w) {
    guest::Xmm v{};
    v.f[0] = x;
    v.f[1] = y;
    v.f[2] = z;
    v.f[3] = w;
    return sets_xmm_bits(i, v);
}

FakeFunction& FakeFunction::sets_xmm_bits(int i, const guest::Xmm& value) {
    xmms_.emplace_back(i, value);
    return *this;
}

FakeFunction& FakeFunction::pops_x87(int n) {
    x87_pops_ = n;
    return *this;
}

FakeFunction& FakeFunction::pushes_x87(double value) {
    x87_pushes_.push_back(value);
    return *this;
}

FakeFunction& FakeFunction::computes(Compute fn) {
    compute_ = std::move(fn);
    return *this;
}

FakeFunction& FakeFunction::releases(uint32_t argument_bytes) {
    releases_ = argument_bytes;
    return *this;
}

void FakeFunction::invoke() {
    guest::GuestContext& c = guest::ctx();
    FakeCall rec;
    rec.entry = c;
    rec.return_address = guest::ld32(c.esp);
    for (int i = 1; i <= nargs_; i++) rec.args.push_back(guest::ld32(c.esp + 4 * static_cast<uint32_t>(i)));
    for (const Read& r : reads_) {
        uint32_t base = 0;
        switch (r.kind) {
            case Read::Fixed: base = r.where; break;
            case Read::Register: {
                const uint32_t* p = gpr_ptr(c, static_cast<Reg>(r.where));
                base = p ? *p : 0;
                break;
            }
            case Read::Argument: base = guest::ld32(c.esp + 4 * r.where); break;
        }
        base += static_cast<uint32_t>(r.offset);
        std::vector<uint32_t> w(r.count);
        for (uint32_t i = 0; i < r.count; i++) w[i] = guest::ld32(base + 4 * i);
        rec.words.push_back(std::move(w));
    }
    calls_.push_back(rec);

    // Junk a caller would see if it relied on a register the callee may change:
    // distinct per register, and signalling NaNs in the XMM lanes.
    for (int r = 0; r < 64; r++) {
        if (!((clobbered_ >> r) & 1)) continue;
        const Reg reg = static_cast<Reg>(r);
        if (uint32_t* p = gpr_ptr(c, reg)) {
            *p = 0xDEAD0000u | static_cast<uint32_t>(r);
        } else if (const int x = xmm_index(reg); x >= 0) {
            for (uint32_t l = 0; l < 4; l++) c.xmm[x].u[l] = 0x7FBAD000u | static_cast<uint32_t>(x) << 4 | l;
        }
    }
    for (const auto& [r, v] : gprs_)
        if (uint32_t* p = gpr_ptr(c, r)) *p = v;
    for (const auto& [i, v] : xmms_) c.xmm[i] = v;
    for (int i = 0; i < x87_pops_; i++) guest::fpop(c);
    for (double v : x87_pushes_) guest::fpush(c, v);
    if (compute_) compute_(c, rec);
    guest::ret(c, releases_);
}

// ----------------------------------------------------------------------------
// FakeRecorder

FakeRecorder::FakeRecorder(std::vector<guest::GuestFunctionEntry> rows)
    : saved_table_(current_table()), saved_flat_(guest::detail::flat_table != nullptr), base_rows_(std::move(rows)) {
    install_table();
}

FakeRecorder::FakeRecorder()
    : saved_table_(current_table()), saved_flat_(guest::detail::flat_table != nullptr), base_rows_(saved_table_) {}

FakeRecorder::~FakeRecorder() {
    for (const auto& f : fakes_) g_live.erase(std::remove(g_live.begin(), g_live.end(), f.get()), g_live.end());
    for (size_t s : slots_) g_slots[s] = nullptr;
    if (hooked_) {
        guest::entry_hook = saved_hook_;
        guest::capture_word = saved_word_;
    }
    guest::guest_table_install(saved_table_.data(), saved_table_.size());
    if (saved_flat_) guest::BuildFlatDispatch();
}

FakeFunction* FakeRecorder::find(uint32_t address) {
    for (const auto& f : fakes_)
        if (f->address() == address) return f.get();
    return nullptr;
}

FakeFunction& FakeRecorder::fake(uint32_t address, const char* name) {
    if (FakeFunction* f = find(address)) return *f;
    size_t slot = 0;
    while (slot < kMaxFakes && g_slots[slot]) slot++;
    if (slot == kMaxFakes) {
        std::fprintf(stderr, "fake_recorder: more than %zu fakes at once\n", kMaxFakes);
        std::abort();
    }
    fakes_.push_back(std::make_unique<FakeFunction>(address, name));
    FakeFunction* f = fakes_.back().get();
    g_slots[slot] = f;
    slots_.push_back(slot);
    g_live.push_back(f);
    install_table();
    install_hook();
    return *f;
}

void FakeRecorder::clear_calls() {
    for (const auto& f : fakes_) f->clear();
}

void FakeRecorder::install_table() {
    std::vector<guest::GuestFunctionEntry> t = base_rows_;
    for (size_t i = 0; i < fakes_.size(); i++)
        t.push_back({fakes_[i]->address(), kTrampolines[slots_[i]], fakes_[i]->name()});
    guest::guest_table_install(t.data(), t.size());
}

void FakeRecorder::install_hook() {
    if (hooked_) return;
    hooked_ = true;
    saved_hook_ = guest::entry_hook;
    saved_word_ = guest::capture_word;
    if (saved_hook_ != fake_entry_hook) g_forward = saved_hook_;
    guest::entry_hook = fake_entry_hook;
    if (guest::capture_word == 0) guest::capture_word = 1;
}

}  // namespace testing_support
