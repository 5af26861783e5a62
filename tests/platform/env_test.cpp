#include "platform/env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

using namespace platform;

namespace {

constexpr const char* kVar = "VLK_ENV_TEST_VALUE";

class Env : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv(kVar);
        env_reset_cache();
    }
    void TearDown() override {
        unsetenv(kVar);
        env_reset_cache();
    }
    // Sets the variable behind the cache's back and drops the cache.
    static void fresh(const char* value) {
        if (value)
            setenv(kVar, value, 1);
        else
            unsetenv(kVar);
        env_reset_cache();
    }
};

TEST_F(Env, ReadOnceAndCachedUntilReset) {
    EXPECT_EQ(env_get(kVar), nullptr);
    setenv(kVar, "late", 1);
    // The first read is what counts.
    EXPECT_EQ(env_get(kVar), nullptr);
    EXPECT_FALSE(env_exists(kVar));
    env_reset_cache();
    ASSERT_NE(env_get(kVar), nullptr);
    EXPECT_STREQ(env_get(kVar), "late");

    unsetenv(kVar);
    EXPECT_STREQ(env_get(kVar), "late");
    EXPECT_TRUE(env_exists(kVar));
    env_reset_cache();
    EXPECT_FALSE(env_exists(kVar));
}

TEST_F(Env, Flag) {
    struct Case {
        const char* value;
        bool flag;
    } cases[] = {
        {nullptr, false}, {"", false}, {"0", false}, {"00", false}, {"0x1", false},
        {"1", true},      {"yes", true}, {"false", true}, {" 0", true}, {"2", true},
    };
    for (const Case& k : cases) {
        fresh(k.value);
        EXPECT_EQ(env_flag(kVar), k.flag) << (k.value ? k.value : "(unset)");
    }
}

TEST_F(Env, NumberParsesWholeDecimalAndHexValues) {
    constexpr int64_t kFallback = 99;
    struct Case {
        const char* value;
        int64_t expected;
    } cases[] = {
        {"42", 42},
        {"0", 0},
        {"-5", -5},
        {"-0", 0},
        {"0x10", 16},
        {"0X1f", 31},
        {"0xFFFFFFFF", 0xFFFFFFFFLL},
        {"0x100000000", 0x100000000LL},  // more than 32 bits
        {"-0x20", -32},
        {"010", 10},  // a leading zero is still decimal
        {"9223372036854775807", INT64_MAX},
        {"0x7fffffffffffffff", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
    };
    for (const Case& k : cases) {
        fresh(k.value);
        testing::internal::CaptureStderr();
        EXPECT_EQ(env_number(kVar, kFallback, INT64_MIN, INT64_MAX), k.expected) << k.value;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << k.value;
    }
}

TEST_F(Env, NumberUnsetOrEmptyIsTheFallbackWithoutWarning) {
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        fresh(value);
        testing::internal::CaptureStderr();
        EXPECT_EQ(env_number(kVar, 7, 0, 100), 7);
        // The fallback need not lie in the range ("not given" stays visible).
        EXPECT_EQ(env_number(kVar, -1, 3, 100), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

TEST_F(Env, NumberRejectsGarbageAndOutOfRangeWithOneWarning) {
    struct Case {
        const char* value;
        const char* shown;  // as the warning quotes it
    } cases[] = {
        {"abc", "abc"},
        {"12abc", "12abc"},
        {"1.5", "1.5"},
        {"1e3", "1e3"},
        {" 5", " 5"},
        {"5 ", "5 "},
        {"\t5", "?5"},
        {"5\n", "5?"},
        {"+5", "+5"},
        {"-", "-"},
        {"--1", "--1"},
        {"0x", "0x"},
        {"0x1g", "0x1g"},
        {"0b101", "0b101"},
        {"-1", "-1"},      // below the range
        {"101", "101"},    // above it
        {"0x65", "0x65"},  // 101 in hex
        {"4294967396", "4294967396"},      // 100 + 2^32: must not wrap into the range
        {"18446744073709551716", "18446744073709551716"},  // 100 + 2^64
        {"99999999999999999999999", "99999999999999999999999"},
        {"0x10000000000000064", "0x10000000000000064"},
        {"-9223372036854775809", "-9223372036854775809"},
    };
    for (const Case& k : cases) {
        fresh(k.value);
        testing::internal::CaptureStderr();
        EXPECT_EQ(env_number(kVar, 7, 0, 100), 7) << k.shown;
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  std::string("[ENV] VLK_ENV_TEST_VALUE=\"") + k.shown +
                      "\" ignored: expected a whole number from 0 to 100 (decimal or 0x hex); using 7\n")
            << k.shown;
    }
    // The range's own ends are accepted.
    for (auto [value, expected] : {std::pair{"0", 0}, {"100", 100}, {"0x64", 100}, {"0x0", 0}}) {
        fresh(value);
        EXPECT_EQ(env_number(kVar, 7, 0, 100), expected) << value;
    }
}

TEST_F(Env, NumberWarnsOncePerValue) {
    fresh("junk");
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(env_number(kVar, 1, 0, 9), 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;

    // A new value is judged, and reported, afresh.
    env_set(kVar, "10");
    testing::internal::CaptureStderr();
    EXPECT_EQ(env_number(kVar, 1, 0, 9), 1);
    EXPECT_EQ(env_number(kVar, 1, 0, 9), 1);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("VLK_ENV_TEST_VALUE=\"10\""), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;

    env_set(kVar, "9");
    EXPECT_EQ(env_number(kVar, 1, 0, 9), 9);

    // A long value is cut short in the warning, which stays one line.
    fresh(std::string(200, 'z').c_str());
    testing::internal::CaptureStderr();
    EXPECT_EQ(env_number(kVar, 1, 0, 9), 1);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find('"' + std::string(64, 'z') + "...\""), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// The exit watchdog sleeps seconds x 1000 ms through a 32-bit millisecond
// sleep. 4,294,968 s used to wrap to 704 ms; the accepted range now ends at the
// last count whose milliseconds fit below the infinite wait.
TEST_F(Env, WatchdogSecondsBeyondTheSleepRangeAreRefused) {
    constexpr int64_t kMaxSecs = 4294967;
    static_assert(kMaxSecs * 1000 < 0xFFFFFFFFLL && (kMaxSecs + 1) * 1000 > 0xFFFFFFFFLL);
    static_assert(static_cast<uint32_t>((kMaxSecs + 1) * 1000) == 704);  // the old wrap-around
    fresh("4294968");
    testing::internal::CaptureStderr();
    EXPECT_EQ(env_number(kVar, 0, 0, kMaxSecs), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("from 0 to 4294967"), std::string::npos);
    fresh("4294967");
    EXPECT_EQ(env_number(kVar, 0, 0, kMaxSecs), kMaxSecs);
}

TEST_F(Env, SetUpdatesProcessAndCache) {
    EXPECT_EQ(env_get(kVar), nullptr);  // cached as unset
    env_set(kVar, "one");
    EXPECT_STREQ(env_get(kVar), "one");
    EXPECT_STREQ(std::getenv(kVar), "one");

    // A pointer handed out earlier stays readable after the value changes.
    const char* old = env_get(kVar);
    env_set(kVar, "two, a longer value");
    EXPECT_STREQ(old, "one");
    EXPECT_STREQ(env_get(kVar), "two, a longer value");

    env_set(kVar, nullptr);
    EXPECT_EQ(env_get(kVar), nullptr);
    EXPECT_EQ(std::getenv(kVar), nullptr);
    env_reset_cache();
    EXPECT_EQ(env_get(kVar), nullptr);

    // Setting a name never read before.
    env_set(kVar, "three");
    env_reset_cache();
    EXPECT_STREQ(env_get(kVar), "three");
}

TEST_F(Env, SetDefaultOnlyWhenUnset) {
    EXPECT_TRUE(env_set_default(kVar, "first"));
    EXPECT_STREQ(env_get(kVar), "first");
    EXPECT_FALSE(env_set_default(kVar, "second"));
    EXPECT_STREQ(env_get(kVar), "first");
    EXPECT_STREQ(std::getenv(kVar), "first");

    // Set but empty counts as set.
    fresh("");
    EXPECT_FALSE(env_set_default(kVar, "third"));
    EXPECT_STREQ(env_get(kVar), "");
}

// The numbers of the list-valued switches: a value over 32 bits is refused,
// never cut down to its low word (0x100005000 once watched 0x5000).
TEST(ParseU32, RefusesWhatDoesNotFitAndStopsAfterTheNumber) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t value;
        const char* rest;
    } cases[] = {
        {"0", true, 0, ""},
        {"4096,8", true, 4096, ",8"},
        {"0x5000:4", true, 0x5000, ":4"},
        {"0xFFFFFFFF]", true, 0xFFFFFFFFu, "]"},
        {"010", true, 8, ""},
        {"4294967295", true, 0xFFFFFFFFu, ""},
        {"4294967296", false, 0, nullptr},
        {"0x100005000", false, 0, nullptr},
        {"99999999999999999999999", false, 0, nullptr},
        {"-1", false, 0, nullptr},
        {"+1", false, 0, nullptr},
        {" 1", false, 0, nullptr},
        {"", false, 0, nullptr},
        {"x1", false, 0, nullptr},
    };
    for (const Case& k : cases) {
        uint32_t v = 0x5A5A5A5A;
        const char* end = platform::parse_u32(k.text, &v);
        EXPECT_EQ(end != nullptr, k.ok) << k.text;
        if (k.ok && end) {
            EXPECT_EQ(v, k.value) << k.text;
            EXPECT_STREQ(end, k.rest) << k.text;
        } else {
            EXPECT_EQ(v, 0x5A5A5A5Au) << k.text << ": nothing written on refusal";
        }
    }
    EXPECT_EQ(platform::parse_u32(nullptr, nullptr), nullptr);
}

}  // namespace
