// The Kelvin method table and the shared machinery of the handlers: the table's
// layout and names, the table-driven register store, the run drivers across
// group ends, the inline-value collection, the register-data interface, the
// frame profile, and the methods 0x0000 and 0x0100.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "nv2a/device.h"
#include "nv2a/kelvin_methods.h"
#include "nv2a/pgraph_method.h"

namespace {

std::unique_ptr<NV2ADevice> make_device() {
    auto dev = std::make_unique<NV2ADevice>();
    dev->kelvin.device = dev.get();
    return dev;
}

bool dirty(const KelvinContext& k, uint32_t reg) { return kelvin_reg_dirty(&k, reg); }

uint32_t count_dirty(const KelvinContext& k) {
    uint32_t n = 0;
    for (uint32_t w : k.pgraph_dirty) n += uint32_t(__builtin_popcount(w));
    return n;
}

// --- The table ---

TEST(KelvinTable, Has201HandlersServing1322MethodsNamedByTheirFamilyBase) {
    const KelvinMethodEntry* table = kelvin_method_table();
    std::set<uint64_t> bases;
    uint32_t methods = 0;
    for (uint32_t i = 0; i < kKelvinTableEntries; ++i) {
        const KelvinMethodEntry& e = table[i];
        if (!e.handler) continue;
        ++methods;
        bases.insert(e.base);
        SCOPED_TRACE(i * 4);
        ASSERT_NE(e.name, nullptr);
        char want[16];
        std::snprintf(want, sizeof want, e.base == 0x1E74 ? "0X%08X" : "0x%08X", unsigned(e.base));
        EXPECT_STREQ(e.name, want);
        // The base is itself a member of the family, with the same contents.
        const KelvinMethodEntry& first = table[e.base / 4];
        EXPECT_EQ(first.base, e.base);
        EXPECT_EQ(first.handler, e.handler);
        EXPECT_EQ(first.name, e.name);
    }
    EXPECT_EQ(bases.size(), 201u);
    EXPECT_EQ(methods, 1322u);
}

TEST(KelvinTable, FamiliesCoverTheirMembersAndNothingElse) {
    struct Case {
        uint32_t method;
        uint32_t base;  // 0: no handler
    } cases[] = {
        {0x0480, 0x0480}, {0x0500, 0x0480}, {0x057C, 0x0480}, {0x0580, 0x0580},  // matrices of 64 words
        {0x1E74, 0x1E74}, {0x018C, 0}, {0x0280, 0}, {0x0284, 0}, {0x0288, 0x0288},
        {0x03D0, 0x03C0}, {0x03FC, 0x03CC},  // coordinate generation: one family per coordinate
        {0x1B40, 0x1B00}, {0x1BC0, 0x1B00}, {0x1B18, 0}, {0x1B58, 0},      // texture stages 0x40 apart
        {0x1B28, 0x1B28}, {0x1B74, 0x1B28}, {0x1BF4, 0x1B28},              // the bump matrix block
        {0x1E64, 0}, {0x0104, 0}, {0x1FFC, 0}, {0x1634, 0x1630}, {0x1638, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        const KelvinMethodEntry& e = kelvin_method_entry(c.method);
        if (c.base == 0) {
            EXPECT_EQ(e.handler, nullptr);
        } else {
            ASSERT_NE(e.handler, nullptr);
            EXPECT_EQ(e.base, c.base);
        }
    }
}

TEST(KelvinTable, EmptyHandlersChangeNothing) {
    auto dev = make_device();
    for (uint32_t method : {0x0180u, 0x0190u, 0x1E98u}) {
        const KelvinMethodEntry& e = kelvin_method_entry(method);
        ASSERT_NE(e.handler, nullptr);
        const uint32_t word = 0x12345678;
        uint64_t consumed = 1;
        e.handler(dev.get(), &dev->kelvin, 0, method, word, &word, 1, &consumed, true);
        EXPECT_EQ(consumed, 1u);
        EXPECT_EQ(count_dirty(dev->kelvin), 0u);
    }
}

// --- Register store ---

TEST(KelvinRegisters, AChangedValueMarksExactlyItsRegister) {
    auto dev = make_device();
    KelvinContext& k = dev->kelvin;
    kelvin_set_reg(&k, 0x1990, 0);  // already 0
    EXPECT_EQ(count_dirty(k), 0u);
    kelvin_set_reg(&k, 0x1990, 5);
    EXPECT_EQ(count_dirty(k), 1u);
    EXPECT_EQ(k.pgraph_dirty[0x1990 / 128], 1u << ((0x1990 / 4) % 32));
    pgraph_dirty_clear(&k);
    kelvin_set_reg(&k, 0x1990, 5);
    EXPECT_FALSE(dirty(k, 0x1990));
    // A field store marks only when the field changes the word.
    kelvin_set_field(&k, 0x1990, 21, 2, 1);
    EXPECT_EQ(k.pgraph_regs[0x1990], 5u | (1u << 21));
    EXPECT_TRUE(dirty(k, 0x1990));
    pgraph_dirty_clear(&k);
    kelvin_set_field(&k, 0x1990, 21, 2, 1);
    EXPECT_FALSE(dirty(k, 0x1990));
    kelvin_set_field(&k, 0x1990, 0, 2, 6);  // only the low 2 bits of the value fit: 2; bit 2 stays
    EXPECT_EQ(k.pgraph_regs[0x1990], 6u | (1u << 21));
    EXPECT_TRUE(dirty(k, 0x1990));
    kelvin_set_field(&k, 0x1990, 0, 32, 0xFFFFFFFF);
    EXPECT_EQ(k.pgraph_regs[0x1990], 0xFFFFFFFFu);
}

TEST(KelvinRegisters, TableDrivenStoreTranslatesMasksAndRunsToTheGroupEnd) {
    static const KelvinEnumPair kFaces[] = {{0x0404, 1}, {0x0405, 2}, {0x0408, 3}};
    const KelvinStoreRule whole{0x18C0};
    const KelvinStoreRule field{0x1990, 0, 21, 2, kFaces, 3};
    KelvinStoreRule with_default = field;
    with_default.has_default = true;
    with_default.default_value = 1;
    const KelvinStoreRule masked{0x0FC4, 0, 8, 8};
    struct Case {
        const char* name;
        KelvinMethodEntry entry;
        uint32_t method;
        std::vector<uint32_t> words;
        bool increasing;
        uint64_t consumed;
        uint32_t reg, want;  // register and its value afterwards (starting at 0xA5A5A5A5)
    } cases[] = {
        {"whole word", {0x0260, "", nullptr, 8, 4, &whole}, 0x0268, {7}, true, 1, 0x18C8, 7},
        {"run to group end", {0x0260, "", nullptr, 8, 4, &whole}, 0x0274, {1, 2, 3, 4, 5}, true, 3, 0x18DC, 3},
        {"non-increasing: last wins", {0x0260, "", nullptr, 8, 4, &whole}, 0x0260, {1, 2, 3}, false, 1, 0x18C0, 1},
        {"listed enumerant", {0x039C, "", nullptr, 1, 4, &field}, 0x039C, {0x0408}, true, 1, 0x1990,
         (0xA5A5A5A5u & ~(3u << 21)) | (3u << 21)},
        {"unlisted: unchanged", {0x039C, "", nullptr, 1, 4, &field}, 0x039C, {0x1234}, true, 1, 0x1990, 0xA5A5A5A5},
        {"unlisted: default", {0x039C, "", nullptr, 1, 4, &with_default}, 0x039C, {0x1234}, true, 1, 0x1990,
         (0xA5A5A5A5u & ~(3u << 21)) | (1u << 21)},
        {"masked field", {0x1EA4, "", nullptr, 1, 4, &masked}, 0x1EA4, {0x1FF}, true, 1, 0x0FC4,
         (0xA5A5A5A5u & ~0xFF00u) | 0xFF00u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto dev = make_device();
        KelvinContext& k = dev->kelvin;
        for (uint32_t r = 0; r < 0x2000; r += 4) k.pgraph_regs[r] = 0xA5A5A5A5;
        uint64_t consumed = 1;
        kelvin_store_words(c.entry, &k, c.method, c.words[0], c.words.data(), c.words.size(), &consumed,
                           c.increasing);
        EXPECT_EQ(consumed, c.consumed);
        EXPECT_EQ(k.pgraph_regs[c.reg], c.want);
        EXPECT_EQ(dirty(k, c.reg), c.want != 0xA5A5A5A5u);
    }
}

// --- Run drivers ---

struct WordLog {
    std::vector<std::pair<uint32_t, uint32_t>> words;  // (method, word)
    std::vector<bool> increasing;
};
WordLog* g_log = nullptr;

void log_word(NV2ADevice*, KelvinContext*, uint32_t, uint32_t method, uint32_t word, bool increasing) {
    g_log->words.emplace_back(method, word);
    g_log->increasing.push_back(increasing);
}

void store_alpha_input(KelvinContext* k, uint32_t element, uint32_t word) {
    kelvin_set_reg(k, 0x18C0 + 4 * element, word);
}

// The diagnostics see every further word of a run (the dispatcher reports the first).
struct DiagCapture {
    DiagCapture() : file(std::tmpfile()) {
        PgraphDiagConfig config;
        config.watch = "0x264,0x268,0x26C,0x270,0x274,0x278,0x27C,0xB80,0xB84,0xB88,0x1800";
        pgraph_diag_configure_for_test(config, file, [] { return uint64_t(0); });
    }
    ~DiagCapture() {
        pgraph_diag_reset_for_test();
        std::fclose(file);
    }
    std::string text() {
        std::fflush(file);
        std::rewind(file);
        std::string s;
        char buf[256];
        while (std::fgets(buf, sizeof buf, file)) s += buf;
        return s;
    }
    std::FILE* file;
};

TEST(KelvinRuns, BatchedGroupStopsAtTheGroupEndAndReportsFurtherWords) {
    auto dev = make_device();
    KelvinContext& k = dev->kelvin;
    DiagCapture diag;
    const uint32_t words[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    uint64_t consumed = 1;
    kelvin_run_group(store_alpha_input, 0x0260, 0x0280, &k, 0x0264, words[0], words, 10, &consumed, true);
    EXPECT_EQ(consumed, 7u);
    for (uint32_t i = 0; i < 7; ++i) EXPECT_EQ(k.pgraph_regs[0x18C4 + 4 * i], i + 1);
    EXPECT_EQ(k.pgraph_regs[0x18C0], 0u);
    // Words 1..6 reported (word 0 is the dispatcher's): 0x268 .. 0x27C.
    EXPECT_EQ(diag.text(),
              "  [WATCH] 0x0268 = 0x00000002 (2.8026e-45)\n"
              "  [WATCH] 0x026C = 0x00000003 (4.2039e-45)\n"
              "  [WATCH] 0x0270 = 0x00000004 (5.60519e-45)\n"
              "  [WATCH] 0x0274 = 0x00000005 (7.00649e-45)\n"
              "  [WATCH] 0x0278 = 0x00000006 (8.40779e-45)\n"
              "  [WATCH] 0x027C = 0x00000007 (9.80909e-45)\n");
    // Non-increasing: one store, consumed untouched.
    consumed = 1;
    kelvin_run_group(store_alpha_input, 0x0260, 0x0280, &k, 0x0260, 42, words, 3, &consumed, false);
    EXPECT_EQ(consumed, 1u);
    EXPECT_EQ(k.pgraph_regs[0x18C0], 42u);
}

TEST(KelvinRuns, PerWordDriversTakeIncreasingAndNonIncreasingRuns) {
    auto dev = make_device();
    WordLog log;
    g_log = &log;
    const uint32_t words[5] = {10, 20, 30, 40, 50};
    struct Case {
        const char* name;
        bool nonincreasing_driver;
        uint32_t method;
        uint64_t count;
        bool increasing;
        uint64_t consumed;
        std::vector<std::pair<uint32_t, uint32_t>> calls;
    } cases[] = {
        {"words: increasing, cut at group end", false, 0x0BF8, 5, true, 2, {{0x0BF8, 10}, {0x0BFC, 20}}},
        {"words: increasing, inside the group", false, 0x0B80, 3, true, 3, {{0x0B80, 10}, {0x0B84, 20}, {0x0B88, 30}}},
        {"words: non-increasing takes one", false, 0x0B80, 5, false, 1, {{0x0B80, 10}}},
        {"non-increasing driver: all words", true, 0x1800, 4, false, 4,
         {{0x1800, 10}, {0x1800, 20}, {0x1800, 30}, {0x1800, 40}}},
        {"non-increasing driver: increasing header takes one", true, 0x1800, 4, true, 1, {{0x1800, 10}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log = WordLog{};
        uint64_t consumed = 1;
        if (c.nonincreasing_driver) {
            kelvin_run_nonincreasing(log_word, dev.get(), &dev->kelvin, 0, c.method, words[0], words, c.count,
                                     &consumed, c.increasing);
        } else {
            kelvin_run_words(log_word, 0x0C00, dev.get(), &dev->kelvin, 0, c.method, words[0], words, c.count,
                             &consumed, c.increasing);
        }
        EXPECT_EQ(consumed, c.consumed);
        EXPECT_EQ(log.words, c.calls);
        for (bool inc : log.increasing) EXPECT_EQ(inc, c.increasing);
    }
    g_log = nullptr;
}

TEST(KelvinRuns, CollectInlineValuesPacksTheMaskedAttributesInOrder) {
    auto dev = make_device();
    KelvinContext& k = dev->kelvin;
    for (uint32_t i = 0; i < 16; ++i)
        for (uint32_t c = 0; c < 4; ++c) k.vertex_attributes[i].inline_value[c] = float(10 * i + c);
    float out[16][4] = {};
    uint32_t count = 99;
    EXPECT_EQ(kelvin_collect_inline_values(&k, 0x8209, out, &count), 4u);  // attributes 0, 3, 9, 15
    EXPECT_EQ(count, 4u);
    const float want[4] = {0, 30, 90, 150};
    for (uint32_t n = 0; n < 4; ++n) {
        EXPECT_EQ(out[n][0], want[n]);
        EXPECT_EQ(out[n][3], want[n] + 3);
    }
    EXPECT_EQ(out[4][0], 0.0f);
    EXPECT_EQ(kelvin_collect_inline_values(&k, 0, out, nullptr), 0u);
}

// --- Register-data interface ---

TEST(KelvinRdi, AddressesTheConstantsWordsBackwardsAndStopsAtSlot192) {
    auto dev = make_device();
    KelvinContext& k = dev->kelvin;
    k.constants[1][2] = 0x11223344;  // z of slot 1
    EXPECT_EQ(kelvin_rdi_read(&k, 0x17, 5), 0x11223344u);
    EXPECT_EQ(kelvin_rdi_read(&k, 0xCC, 5), 0x11223344u);
    kelvin_rdi_write(&k, 0xCC, 191 * 4 + 3, 0xABCD);  // x of the last slot
    EXPECT_EQ(k.constants[191][0], 0xABCDu);
    EXPECT_EQ(k.constants_dirty[191], 1);
    // Past the constants: reads 0, writes touch nothing.
    const auto before = std::make_unique<KelvinContext>();
    std::memcpy(before->constants, k.constants, sizeof k.constants);
    std::memcpy(before->constants_dirty, k.constants_dirty, sizeof k.constants_dirty);
    for (uint32_t address : {768u, 769u, 0x7FFu}) {
        kelvin_rdi_write(&k, 0xCC, address, 0xDEAD);
        EXPECT_EQ(kelvin_rdi_read(&k, 0xCC, address), 0u);
    }
    EXPECT_EQ(std::memcmp(before->constants, k.constants, sizeof k.constants), 0);
    EXPECT_EQ(std::memcmp(before->constants_dirty, k.constants_dirty, sizeof k.constants_dirty), 0);
    EXPECT_EQ(kelvin_rdi_read(&k, 0x10, 5), 0u);
}

// --- Frame profile ---

TEST(KelvinProfile, CounterNamesAndTheRingOf300Frames) {
    EXPECT_STREQ(nv2a_profile_counter_name(16), "BEGIN_ENDS");
    EXPECT_STREQ(nv2a_profile_counter_name(0), "FINISH_VERTEX_BUFFER_DIRTY");
    EXPECT_STREQ(nv2a_profile_counter_name(44), "QUEUE_SUBMIT_5");
    EXPECT_STREQ(nv2a_profile_counter_name(45), "?");
    nv2a_profile_reset();
    nv2a_profile_flip_done_at(1000000);
    nv2a_profile_inc(NV2A_PROF_BEGIN_ENDS);
    nv2a_profile_inc(NV2A_PROF_BEGIN_ENDS);
    nv2a_profile_flip_stall_at(1016700);  // 16.7 ms after the flip: 16 whole ms
    const Nv2aFrameProfile& f = nv2a_frame_profile;
    EXPECT_EQ(f.index, 1u);
    EXPECT_EQ(f.flip_counter, 1u);
    const Nv2aFrameRecord& last = f.ring[(f.index + 299) % 300];
    EXPECT_EQ(last.frame_ms, 16u);
    EXPECT_EQ(last.counters[NV2A_PROF_BEGIN_ENDS], 2u);
    EXPECT_EQ(f.current.counters[NV2A_PROF_BEGIN_ENDS], 0u);
    for (int i = 0; i < 300; ++i) nv2a_profile_flip_stall_at(2000000 + i);
    EXPECT_EQ(f.index, 1u);  // wrapped
    EXPECT_EQ(f.flip_counter, 301u);
    nv2a_profile_reset();
}

// --- Methods 0x0000 and 0x0100 ---

std::atomic<int> g_irq_raises{0};

TEST(KelvinMethods, ObjectAndSoftwareMethod) {
    auto dev = make_device();
    KelvinContext& k = dev->kelvin;
    uint64_t consumed = 1;
    const uint32_t w = 0xCAFE0001;
    kelvin_method_entry(0x0000).handler(dev.get(), &k, 0, 0x0000, w, &w, 1, &consumed, true);
    EXPECT_EQ(k.object_handle, 0xCAFE0001u);

    dev->irq = [](int32_t level) {
        if (level) g_irq_raises++;
    };
    dev->pmc_intr_en = 1;
    k.pgraph_intr_en = pgraph::kIntrSoftwareMethod;
    k.pgraph_regs[0x0148] = 5u << 24;                  // channel 5
    k.pgraph_regs[0x0704] = 0xFFFFFFFF;                // bits outside the fields survive
    const KelvinMethodHandler nop = kelvin_method_entry(0x0100).handler;
    std::unique_lock<std::mutex> lock(k.pgraph_lock);  // as the pusher holds it
    const uint32_t zero = 0;
    nop(dev.get(), &k, 3, 0x0100, zero, &zero, 1, &consumed, true);
    EXPECT_EQ(k.waiting_for_nop, 0);
    EXPECT_EQ(k.pgraph_intr, 0u);
    EXPECT_EQ(k.pgraph_regs[0x0708], 0u);

    const uint32_t seven = 7;
    nop(dev.get(), &k, 3, 0x0100, seven, &seven, 1, &consumed, true);
    EXPECT_TRUE(lock.owns_lock());
    EXPECT_EQ(k.waiting_for_nop, 1);
    EXPECT_EQ(k.pgraph_intr, pgraph::kIntrSoftwareMethod);
    EXPECT_EQ(k.pgraph_regs[0x0704], (0xFFFFFFFFu & ~(0x1FFFu | (7u << 16) | (0x1Fu << 20))) | 0x0100u |
                                         (3u << 16) | (5u << 20));
    EXPECT_EQ(k.pgraph_regs[0x0708], 7u);
    EXPECT_EQ(k.pgraph_regs[0x0108], 1u);
    EXPECT_GE(g_irq_raises.load(), 1);
    EXPECT_TRUE(dev->pmc_intr & (1u << 12));
}

}  // namespace
