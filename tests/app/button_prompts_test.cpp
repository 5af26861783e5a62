// Button prompts: the style in force, picture names, chord labels and key labels.
#include "app/button_prompts.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "guest/memory.h"
#include "support/guest_memory.h"
#include "support/scoped_env.h"

namespace {

using testing_support::ScopedEnv;
using testing_support::TempFolder;

// What the fake host pads answer.
struct Host {
    int playstation = 0, nintendo = 0, keyboard = 0;
};
Host g_host;

class ButtonPromptsTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("VLK_CONFIG_DIR", folder_.path().c_str());
        env_.set("VLK_PAD_PROMPTS", nullptr);
        controls_reset();
        install_hooks();
    }
    void TearDown() override { controls_reset(); }

    static void install_hooks() {
        g_host = Host{};
        controls_hooks().pad_active_is_playstation = [] { return g_host.playstation; };
        controls_hooks().pad_active_is_nintendo = [] { return g_host.nintendo; };
        controls_hooks().pad_keyboard_in_use = [] { return g_host.keyboard; };
    }
    static void set_prompt_setting(int setting) {
        while (controls_prompt_setting() != setting) controls_cycle_prompt_setting(1);
    }
    // A fresh read of VLK_PAD_PROMPTS with value (null: unset).
    void set_override(const char* value) {
        env_.set("VLK_PAD_PROMPTS", value);
        button_prompts_reset();
    }
    static std::string text(InputCode code) {
        char out[64];
        controls_binding_text(code, out, sizeof out);
        return out;
    }

    TempFolder folder_;
    ScopedEnv env_;
};

TEST_F(ButtonPromptsTest, StyleFromSettingControllerAndOverride) {
    struct Case {
        const char* override_value;  // VLK_PAD_PROMPTS, null unset
        int setting;
        Host host;
        int playstation, nintendo, pc, family_pc;
    };
    const Case cases[] = {
        {nullptr, 0, {}, 0, 0, 0, 0},
        {nullptr, 0, {1, 0, 0}, 1, 0, 0, 1},
        {nullptr, 0, {0, 1, 0}, 0, 1, 0, 2},
        // Keyboard prompts while the keyboard is in use; the pad family still follows the controller.
        {nullptr, 0, {1, 0, 1}, 1, 0, 1, -1},
        {nullptr, 1, {1, 0, 1}, 0, 0, 0, 0},  // Xbox chosen: neither controller type nor keyboard matter
        {nullptr, 2, {0, 1, 0}, 1, 0, 0, 1},
        {nullptr, 3, {1, 0, 0}, 0, 1, 0, 2},
        {nullptr, 4, {1, 0, 0}, 0, 0, 1, -1},
        {"ps", 4, {}, 1, 0, 0, 1},  // an override never gives keyboard prompts
        {"PS", 0, {0, 1, 1}, 1, 0, 0, 1},
        {"Nintendo", 2, {1, 0, 0}, 0, 1, 0, 2},
        {"xbox", 0, {1, 0, 1}, 0, 0, 0, 0},
        {"", 2, {}, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.override_value ? c.override_value : "(unset)") + " setting " +
                     std::to_string(c.setting));
        set_override(c.override_value);
        set_prompt_setting(c.setting);
        g_host = c.host;
        EXPECT_EQ(controls_prompts_playstation(), c.playstation);
        EXPECT_EQ(controls_prompts_nintendo(), c.nintendo);
        EXPECT_EQ(controls_prompts_pc(), c.pc);
        EXPECT_EQ(controls_prompt_family_pc(), c.family_pc);
        EXPECT_EQ(controls_prompt_family(), c.family_pc < 0 ? c.playstation ? 1 : c.nintendo ? 2 : 0 : c.family_pc);
    }
    // The override is read once: a later change of the variable does not count.
    set_override("ps");
    EXPECT_EQ(controls_prompts_playstation(), 1);
    env_.set("VLK_PAD_PROMPTS", "nintendo");
    EXPECT_EQ(controls_prompts_playstation(), 1);
    // Without the host pads' services: Auto is Xbox style.
    set_override(nullptr);
    controls_hooks() = ControlsHooks{};
    set_prompt_setting(0);
    EXPECT_EQ(controls_prompt_family_pc(), 0);
}

TEST_F(ButtonPromptsTest, PadButtonTextsFollowTheStyle) {
    struct Case {
        int setting;
        std::vector<std::string> names;  // buttons 0..15
    };
    const Case cases[] = {
        {1, {"A", "B", "X", "Y", "LB", "RB", "LT", "RT", "Start", "Back", "LS", "RS", "D-Pad Up", "D-Pad Down",
             "D-Pad Left", "D-Pad Right"}},
        {2, {"Cross", "Circle", "Square", "Triangle", "L1", "R1", "L2", "R2", "Start", "Select", "L3", "R3",
             "D-Pad Up", "D-Pad Down", "D-Pad Left", "D-Pad Right"}},
        // Nintendo: the button at A's place (bottom) is called B, and so on.
        {3, {"B", "A", "Y", "X", "L", "R", "ZL", "ZR", "+", "-", "L Stick", "R Stick", "D-Pad Up", "D-Pad Down",
             "D-Pad Left", "D-Pad Right"}},
    };
    for (const Case& c : cases) {
        set_prompt_setting(c.setting);
        for (int b = 0; b < kPadButtonCount; ++b) EXPECT_EQ(text(input_pad(b)), c.names[b]) << c.setting << " " << b;
    }
    set_prompt_setting(2);
    EXPECT_EQ(text(input_pad_chord(1, 3)), "Circle + Triangle");
    // controls.ini keeps the Xbox names whatever the style.
    set_prompt_setting(3);
    controls_set_binding(kActionJump, 2, input_pad(1));
    const auto file = TempFolder::read(folder_ / "controls.ini");
    ASSERT_TRUE(file);
    EXPECT_NE(file->find("jump = Space, -, Pad B\n"), std::string::npos) << *file;
}

TEST_F(ButtonPromptsTest, PictureNames) {
    EXPECT_STREQ(controls_pad_button_image_name(1, 0), "PS3_Cross");
    EXPECT_STREQ(controls_pad_button_image_name(1, 7), "PS3_R2");
    EXPECT_STREQ(controls_pad_button_image_name(2, 0), "Switch_B");
    EXPECT_STREQ(controls_pad_button_image_name(2, 3), "Switch_X");
    EXPECT_STREQ(controls_pad_button_image_name(2, 4), "Switch_LB");
    EXPECT_STREQ(controls_pad_button_image_name(3, 6), "360_LT");
    for (const auto& [style, row] : std::vector<std::pair<int, int>>{{0, 0}, {4, 0}, {1, 8}, {3, -1}})
        EXPECT_EQ(controls_pad_button_image_name(style, row), nullptr) << style << " " << row;

    // Every set names its eighteen buttons with its own prefix; Nintendo's first four swapped in pairs.
    const char* prefixes[] = {"360_", "PS3_", "Switch_"};
    for (int set = 0; set < 3; ++set)
        for (int b = 0; b < 18; ++b) {
            const char* name = controls_360_button_name(set, b);
            ASSERT_NE(name, nullptr) << set << " " << b;
            EXPECT_EQ(std::string(name).rfind(prefixes[set], 0), 0u) << name;
        }
    EXPECT_STREQ(controls_360_button_name(0, 9), "360_Back");
    EXPECT_STREQ(controls_360_button_name(1, 9), "PS3_Select");
    EXPECT_STREQ(controls_360_button_name(2, 1), "Switch_A");
    EXPECT_STREQ(controls_360_button_name(2, 2), "Switch_Y");
    EXPECT_STREQ(controls_360_button_name(2, 8), "Switch_Plus");
    EXPECT_STREQ(controls_360_button_name(2, 17), "Switch_Right_Stick");
    EXPECT_EQ(controls_360_button_name(3, 0), nullptr);
    EXPECT_EQ(controls_360_button_name(0, 18), nullptr);
}

TEST_F(ButtonPromptsTest, ChordLabelsFollowTheGameConfiguration) {
    struct Label {
        int setting;
        const char* duver;
        const char* wind_run;
    };
    const Label labels[] = {{1, "Y + B", "X + A"}, {4, "Y + B", "X + A"}, {2, "Triangle + Circle", "Square + Cross"},
                            {3, "X + A", "Y + B"}};
    for (const Label& l : labels) {
        set_prompt_setting(l.setting);
        EXPECT_STREQ(controls_action_combo_label(kActionDuver), l.duver) << l.setting;
        EXPECT_STREQ(controls_action_combo_label(kActionWindRun), l.wind_run) << l.setting;
    }
    set_prompt_setting(1);
    EXPECT_EQ(controls_action_game_slot(kActionDuver), 9);
    EXPECT_EQ(controls_action_game_slot(kActionWindRun), 8);
    for (int action :
         {int(kActionAttack), int(kActionPause), int(kActionMoveForward), int(kActionQuickConfirm), 33, -1}) {
        EXPECT_EQ(controls_action_combo_label(action), nullptr) << action;
        EXPECT_EQ(controls_action_game_slot(action), -1) << action;
    }

    // The player moved the attack onto the game's X + A chord and wind run onto X.
    testing_support::GuestMemory memory;
    const int32_t moved[10] = {3, 4, 2, 6, 9, 10, 7, 8, 5, 1};
    for (uint32_t k = 0; k < 10; ++k) guest::st32(kGameButtonConfigAddress + 4 * k, static_cast<uint32_t>(moved[k]));
    EXPECT_STREQ(controls_action_combo_label(kActionAttack), "X + A");
    EXPECT_EQ(controls_action_game_slot(kActionAttack), 8);
    EXPECT_EQ(controls_action_combo_label(kActionWindRun), nullptr);
    EXPECT_STREQ(controls_action_combo_label(kActionDuver), "Y + B");
}

TEST_F(ButtonPromptsTest, FaceButtonKeys) {
    const InputCode expected[8] = {SDL_SCANCODE_SPACE, SDL_SCANCODE_E,   input_mouse(1), input_mouse(3),
                                   SDL_SCANCODE_TAB,   SDL_SCANCODE_R,   SDL_SCANCODE_LSHIFT, SDL_SCANCODE_Q};
    for (int row = 0; row < 8; ++row) EXPECT_EQ(controls_face_button_binding(row), expected[row]) << row;
    EXPECT_EQ(controls_face_button_binding(8), 0);
    // Slot 1 stands in when slot 0 is empty; nothing bound gives 0.
    controls_set_binding(kActionAttack, 0, 0);
    EXPECT_EQ(controls_face_button_binding(2), SDL_SCANCODE_J);
    controls_set_binding(kActionJump, 0, 0);
    EXPECT_EQ(controls_face_button_binding(0), 0);
}

TEST_F(ButtonPromptsTest, ShortKeyLabels) {
    struct Case {
        InputCode code;
        const char* label;
        int result;
    };
    const Case cases[] = {
        {0, "", 1},
        {input_mouse(1), "", 0},
        {input_pad(3), "", 0},
        {input_pad_chord(1, 3), "", 0},
        {SDL_SCANCODE_RETURN, "ENT", 1},
        {SDL_SCANCODE_KP_ENTER, "ENT", 1},
        {SDL_SCANCODE_ESCAPE, "ESC", 1},
        {SDL_SCANCODE_BACKSPACE, "BS", 1},
        {SDL_SCANCODE_SPACE, "SPC", 1},
        {SDL_SCANCODE_CAPSLOCK, "CAP", 1},
        {SDL_SCANCODE_UP, "\x01", 1},
        {SDL_SCANCODE_RIGHT, "\x04", 1},
        {SDL_SCANCODE_RCTRL, "CTL", 1},
        {SDL_SCANCODE_LSHIFT, "^", 1},
        {SDL_SCANCODE_RALT, "ALT", 1},
        {SDL_SCANCODE_KP_0, "N0", 1},
        {SDL_SCANCODE_KP_7, "N7", 1},
        {SDL_SCANCODE_F1, "F1", 1},
        {SDL_SCANCODE_F12, "F12", 1},
        {SDL_SCANCODE_J, "J", 1},
        {SDL_SCANCODE_SEMICOLON, ";", 1},
        {SDL_SCANCODE_DELETE, "DEL", 1},
        {SDL_SCANCODE_PAGEUP, "PAG", 1},   // "PageUp"
        {SDL_SCANCODE_RGUI, "RIG", 1},     // "Right GUI"
        {SDL_SCANCODE_KP_PLUS, "KEY", 1},  // "Keypad +"
        {500, "", 1},
    };
    for (const Case& c : cases) {
        char out[8] = "junk";
        EXPECT_EQ(controls_key_short_label(c.code, out, sizeof out), c.result) << c.code;
        EXPECT_STREQ(out, c.label) << c.code;
    }
    char two[2];
    controls_key_short_label(SDL_SCANCODE_F12, two, sizeof two);
    EXPECT_STREQ(two, "F");
    EXPECT_EQ(controls_nintendo_hint_variant(), 1);
}

}  // namespace
