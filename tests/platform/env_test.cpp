#include "platform/env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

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

TEST_F(Env, IntAndLong) {
    struct Case {
        const char* value;
        int as_int;    // fallback 99
        long as_long;  // fallback -7
    } cases[] = {
        {nullptr, 99, -7},
        {"", 0, -7},  // set but empty: atoi gives 0, the long reader falls back
        {"42", 42, 42},
        {"-5", -5, -5},
        {"0x10", 0, 16},
        {"010", 10, 8},
        {"-0x20", 0, -32},
        {"12abc", 12, 12},
        {"abc", 0, 0},
    };
    for (const Case& k : cases) {
        fresh(k.value);
        const char* shown = k.value ? k.value : "(unset)";
        EXPECT_EQ(env_int(kVar, 99), k.as_int) << shown;
        EXPECT_EQ(env_long(kVar, -7), k.as_long) << shown;
    }
    // Longs hold more than 32 bits (sizes and addresses).
    fresh("0x100000000");
    EXPECT_EQ(env_long(kVar, 0), 0x100000000L);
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

}  // namespace
