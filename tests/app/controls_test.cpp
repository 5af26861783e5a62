// The controls store, controls.ini, the binding rules and the rebinding capture.
#include "app/controls.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/button_prompts.h"
#include "app/settings.h"
#include "guest/memory.h"
#include "support/guest_memory.h"
#include "support/scoped_env.h"

namespace {

using testing_support::ScopedEnv;
using testing_support::TempFolder;

// Keyboard scancodes as SDL numbers them (USB HID usage ids), written out so
// that the table is checked against numbers, not against itself.
enum Key : InputCode {
    A = 4, C = 6, D = 7, E = 8, F = 9, J = 13, K = 14, Q = 20, R = 21, S = 22, V = 25, W = 26, Z = 29,
    One = 30, Two = 31, Return = 40, Escape = 41, Backspace = 42, Tab = 43, Space = 44, Minus = 45, Comma = 54,
    Right = 79, Left = 80, Down = 81, Up = 82, Kp4 = 92, Kp5 = 93, Kp6 = 94, Kp8 = 96, KpComma = 133,
    LShift = 225, RShift = 229,
};
constexpr InputCode kMouseLeft = 0x1001, kMouseMiddle = 0x1002, kMouseRight = 0x1003;
constexpr InputCode pad(int b) { return 0x2000 | b; }
constexpr InputCode kPadA = pad(0), kPadB = pad(1), kPadX = pad(2), kPadY = pad(3);

class ControlsTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("VLK_CONFIG_DIR", folder_.path().c_str());
        env_.set("VLK_F1_MENU", nullptr);
        env_.set("VLK_PAD_PROMPTS", nullptr);
        controls_reset();
    }
    void TearDown() override { controls_reset(); }

    std::string ini_path() const { return folder_ / "controls.ini"; }
    void write_ini(const std::string& text) const { folder_.write("controls.ini", text); }
    std::string read_ini() const { return TempFolder::read(ini_path()).value_or("<missing>"); }
    // Loads a file of the given lines (with the current defaults version).
    void load_lines(const std::string& lines) {
        write_ini("defaults = 1\n" + lines);
        controls_load();
    }
    std::vector<InputCode> row(int action) const {
        return {controls_binding(action, 0), controls_binding(action, 1), controls_binding(action, 2)};
    }

    TempFolder folder_;
    ScopedEnv env_;
};

TEST_F(ControlsTest, DefaultsFollowTheTable) {
    struct Row {
        int action;
        InputCode key0, key1, pad;
        const char* key_name;
    };
    const Row rows[] = {
        {0, kMouseLeft, J, kPadX, "attack"},        {1, kMouseRight, K, kPadY, "special_attack"},
        {2, Space, 0, kPadA, "jump"},               {3, E, 0, kPadB, "projectile"},
        {4, F, 0, 0, "duver"},                      {5, C, 0, 0, "wind_run"},
        {6, LShift, RShift, pad(6), "guard"},       {7, Q, kMouseMiddle, pad(7), "center_camera"},
        {8, Tab, 0, pad(4), "map"},                 {9, R, 0, pad(5), "karma_window"},
        {10, Escape, Return, pad(8), "pause"},      {11, Backspace, 0, pad(9), "back"},
        {12, Z, 0, pad(10), "first_person"},        {13, V, 0, pad(11), "right_stick"},
        {14, W, 0, 0, "move_forward"},              {15, S, 0, 0, "move_back"},
        {16, A, 0, 0, "move_left"},                 {17, D, 0, 0, "move_right"},
        {18, Kp8, 0, 0, "camera_up"},               {19, Kp5, 0, 0, "camera_down"},
        {20, Kp4, 0, 0, "camera_left"},             {21, Kp6, 0, 0, "camera_right"},
        {22, Up, 0, pad(12), "dpad_up"},            {23, Down, 0, pad(13), "dpad_down"},
        {24, Left, 0, pad(14), "dpad_left"},        {25, Right, 0, pad(15), "dpad_right"},
        {26, Up, One, pad(12), "quick_weapons"},    {27, Down, Two, pad(13), "quick_items"},
        {28, Left, 0, pad(14), "quick_left"},       {29, Right, 0, pad(15), "quick_right"},
        {30, Return, 0, kPadA, "quick_confirm"},    {31, Escape, Backspace, kPadB, "quick_cancel"},
        {32, 0, 0, 0, "toggle_hud"},
    };
    ASSERT_EQ(std::size(rows), size_t(kControlActionCount));
    // No controls.ini: the defaults, and loading made no file.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.key_name);
        EXPECT_EQ(row(r.action), (std::vector<InputCode>{r.key0, r.key1, r.pad}));
        EXPECT_STREQ(kControlActions[r.action].key_name, r.key_name);
    }
    EXPECT_FALSE(std::filesystem::exists(ini_path()));
    EXPECT_EQ(controls_third_person_on_load(), 1);
    EXPECT_EQ(controls_start_back_reset(), 1);
    EXPECT_EQ(controls_dpad_camera_charging(), 0);
    EXPECT_EQ(controls_mouse_sensitivity(), 100);
    EXPECT_EQ(controls_prompt_setting(), 0);
    EXPECT_EQ(controls_high_res_buttons(), 0);
    EXPECT_EQ(controls_f1_menu(), 0);
    EXPECT_EQ(controls_pad_bindings_changed(), 0);
    // Out-of-range questions answer 0 or "".
    EXPECT_EQ(controls_binding(33, 0), 0);
    EXPECT_EQ(controls_binding(0, 3), 0);
    EXPECT_EQ(controls_binding(-1, 0), 0);
    EXPECT_STREQ(controls_action_label(33), "");
    EXPECT_STREQ(controls_action_label(6), "Guard");
    EXPECT_EQ(controls_invert(2, 0), 0);
    // Changing something and asking for the defaults again brings every row back.
    controls_set_binding(kActionJump, 0, K);
    controls_set_defaults();
    EXPECT_EQ(row(kActionJump), (std::vector<InputCode>{Space, 0, kPadA}));
    EXPECT_EQ(row(kActionSpecialAttack), (std::vector<InputCode>{kMouseRight, K, kPadY}));
}

TEST_F(ControlsTest, RoundTripKeepsEveryBindingAndOption) {
    controls_set_binding(kActionAttack, 0, Comma);      // names that hold the file's separators
    controls_set_binding(kActionAttack, 1, Minus);
    controls_set_binding(kActionSpecialAttack, 1, KpComma);
    controls_set_binding(kActionDuver, 2, input_pad_chord(3, 1));
    controls_set_binding(kActionWindRun, 2, pad(4));
    controls_set_binding(kActionGuard, 0, 0x1005);
    controls_set_binding(kActionBack, 2, 0);
    controls_set_binding(kActionToggleHud, 0, SDL_SCANCODE_F5);
    controls_set_invert(0, 1, 1);
    controls_set_invert(1, 0, 1);
    controls_set_third_person_on_load(0);
    controls_set_start_back_reset(0);
    controls_set_dpad_camera_charging(1);
    controls_mouse_sensitivity_step(1);
    controls_cycle_prompt_setting(-1);  // Auto -> PC
    controls_toggle_high_res_buttons();

    std::vector<std::vector<InputCode>> before;
    for (int a = 0; a < kControlActionCount; ++a) before.push_back(row(a));
    const std::string text = read_ini();
    EXPECT_NE(text.find("attack = Comma, Minus, Pad X\n"), std::string::npos) << text;
    EXPECT_NE(text.find("duver = F, -, Pad B+Y\n"), std::string::npos) << text;
    EXPECT_NE(text.find("button_prompts = pc\nbutton_resolution = high\n"), std::string::npos) << text;
    // The file was replaced whole: nothing but controls.ini is left in the folder.
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder_.path())) {
        ++files;
        EXPECT_EQ(entry.path().filename(), "controls.ini");
    }
    EXPECT_EQ(files, 1);

    controls_reset();
    for (int a = 0; a < kControlActionCount; ++a) EXPECT_EQ(row(a), before[a]) << kControlActions[a].key_name;
    EXPECT_EQ(controls_invert(0, 0), 0);
    EXPECT_EQ(controls_invert(0, 1), 1);
    EXPECT_EQ(controls_invert(1, 0), 1);
    EXPECT_EQ(controls_third_person_on_load(), 0);
    EXPECT_EQ(controls_start_back_reset(), 0);
    EXPECT_EQ(controls_f1_menu(), 1);
    EXPECT_EQ(controls_dpad_camera_charging(), 1);
    EXPECT_EQ(controls_mouse_sensitivity(), 125);
    EXPECT_EQ(controls_prompt_setting(), 4);
    EXPECT_EQ(controls_high_res_buttons(), 1);
    EXPECT_EQ(controls_pad_bindings_changed(), 1);
    // Saving what was loaded writes the same file again.
    controls_save();
    EXPECT_EQ(read_ini(), text);
}

TEST_F(ControlsTest, ActionLinesTakeOnlyWhatFitsEachSlot) {
    struct Case {
        const char* line;
        int action;
        std::vector<InputCode> expected;
    };
    const Case cases[] = {
        {"attack = J, -, Pad X", kActionAttack, {J, 0, kPadX}},
        {"attack = Pad X", kActionAttack, {kMouseLeft, J, kPadX}},          // a pad code never in slot 0
        {"attack = K, J, Pad Y, Pad A", kActionAttack, {K, J, kPadY}},      // a fourth token is ignored
        {"attack = Bogus, K, Pad Nothing", kActionAttack, {kMouseLeft, K, kPadX}},  // unknown names keep the default
        {"attack =   mouse RIGHT  ,mouse 4,  pad lb  ", kActionAttack, {kMouseRight, 0x1004, pad(4)}},
        {"attack = , ,", kActionAttack, {0, 0, 0}},
        {"attack = J, K, Q", kActionAttack, {J, K, kPadX}},                 // a key is ignored in the pad slot
        {"attack = J, K, Pad Y+B", kActionAttack, {J, K, kPadX}},           // chords only on the chord rows
        {"duver = F, -, Pad Y+B", kActionDuver, {F, 0, input_pad_chord(1, 3)}},
        {"duver = F, -, Pad B + Y", kActionDuver, {F, 0, input_pad_chord(1, 3)}},
        {"duver = F, -, Pad Y+Y", kActionDuver, {F, 0, 0}},                 // not a chord: the slot keeps its default
        {"duver = F, -, Pad Y+Start", kActionDuver, {F, 0, input_pad_chord(3, 8)}},
        {"duver = F, -, Pad D-Pad Left", kActionDuver, {F, 0, pad(14)}},
        {"move_forward = W, -, Pad A", kActionMoveForward, {W, 0, 0}},      // stick actions take no pad input
        {"pause = Escape, Return, -", kActionPause, {Escape, Return, 0}},
        {"attack = Comma, Keypad Comma, Pad X", kActionAttack, {Comma, KpComma, kPadX}},
        {"Attack = K, J, Pad Y", kActionAttack, {kMouseLeft, J, kPadX}},    // keys are case-sensitive
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        load_lines(std::string(c.line) + "\n");
        EXPECT_EQ(row(c.action), c.expected);
    }
    // One bad line spoils nothing else.
    load_lines("garbage without equals\n#attack = K\nattack = K, J, Pad A\nno_such_key = 1\njump = Return\n");
    EXPECT_EQ(row(kActionAttack), (std::vector<InputCode>{K, J, kPadA}));
    EXPECT_EQ(row(kActionJump), (std::vector<InputCode>{Return, 0, kPadA}));
}

TEST_F(ControlsTest, OptionLinesAndOlderFiles) {
    struct Sensitivity {
        const char* value;
        int expected;
    };
    for (const Sensitivity& s : {Sensitivity{"0", 25}, {"37", 25}, {"38", 50}, {"62", 50}, {"63", 75},
                                 {"1000", 300}, {"-500", 25}, {"99999999999999999999", 300}, {"x", 25}}) {
        SCOPED_TRACE(s.value);
        load_lines(std::string("mouse_sensitivity = ") + s.value + "\n");
        EXPECT_EQ(controls_mouse_sensitivity(), s.expected);
    }
    // No defaults line: third_person_on_load is 1 whatever the file says; no
    // invert_first_person_x: it copies invert_camera_x.
    write_ini("third_person_on_load = 0\ninvert_camera_x = 7\nbutton_prompts = NINTENDO\nbutton_resolution = HIGH\n");
    controls_load();
    EXPECT_EQ(controls_third_person_on_load(), 1);
    EXPECT_EQ(controls_invert(0, 0), 1);
    EXPECT_EQ(controls_invert(1, 0), 1);
    EXPECT_EQ(controls_prompt_setting(), 3);
    EXPECT_EQ(controls_high_res_buttons(), 1);
    load_lines("third_person_on_load = 0\ninvert_camera_x = 1\ninvert_first_person_x = 0\nbutton_prompts = ouya\n"
               "button_resolution = low\n");
    EXPECT_EQ(controls_third_person_on_load(), 0);
    EXPECT_EQ(controls_invert(1, 0), 0);
    EXPECT_EQ(controls_prompt_setting(), 0);
    EXPECT_EQ(controls_high_res_buttons(), 0);
    // Every load starts again from the defaults.
    load_lines("attack = K\n");
    load_lines("");
    EXPECT_EQ(row(kActionAttack), (std::vector<InputCode>{kMouseLeft, J, kPadX}));
}

TEST_F(ControlsTest, F1MenuFollowsStartBackResetAndTheEnvironment) {
    EXPECT_EQ(controls_f1_menu(), 0);
    controls_set_start_back_reset(0);
    EXPECT_EQ(controls_f1_menu(), 1);
    controls_set_start_back_reset(1);
    EXPECT_EQ(controls_f1_menu(), 0);
    env_.set("VLK_F1_MENU", "");
    controls_load();
    EXPECT_EQ(controls_f1_menu(), 1);
}

TEST_F(ControlsTest, BindingRemovesTheInputFromItsGroupOnly) {
    controls_set_binding(kActionAttack, 0, Space);
    EXPECT_EQ(row(kActionAttack), (std::vector<InputCode>{Space, J, kPadX}));
    EXPECT_EQ(row(kActionJump), (std::vector<InputCode>{0, 0, kPadA}));
    // Up lies on the D-pad action and on a quick-menu action: only the game group loses it.
    controls_set_binding(kActionMoveForward, 1, Up);
    EXPECT_EQ(row(kActionDpadUp), (std::vector<InputCode>{0, 0, pad(12)}));
    EXPECT_EQ(row(kActionQuickWeapons), (std::vector<InputCode>{Up, One, pad(12)}));
    // And the other way round.
    controls_set_binding(kActionQuickConfirm, 0, Space);
    EXPECT_EQ(row(kActionAttack)[0], Space);
    controls_set_binding(kActionQuickCancel, 2, kPadA);
    EXPECT_EQ(row(kActionQuickConfirm), (std::vector<InputCode>{Space, 0, 0}));
    EXPECT_EQ(row(kActionJump)[2], kPadA);
    // Within one action the code leaves its other slot; slot 1 then moves up.
    controls_set_binding(kActionAttack, 1, Space);
    EXPECT_EQ(row(kActionAttack), (std::vector<InputCode>{Space, 0, kPadX}));
    controls_set_binding(kActionGuard, 0, 0);
    EXPECT_EQ(row(kActionGuard), (std::vector<InputCode>{RShift, 0, pad(6)}));
    // A pad chord takes the chord away from the other chord row.
    controls_set_binding(kActionDuver, 2, input_pad_chord(0, 2));
    controls_set_binding(kActionWindRun, 2, input_pad_chord(2, 0));
    EXPECT_EQ(row(kActionDuver)[2], 0);
    EXPECT_EQ(row(kActionWindRun)[2], input_pad_chord(0, 2));
    // Refused: stick actions' pad slot, unbinding pause, codes that do not fit the slot.
    const InputCode refused[][3] = {
        {kActionMoveForward, 2, kPadY},
        {kActionPause, 2, 0},
        {kActionAttack, 0, kPadY},
        {kActionAttack, 2, K},
        {kActionAttack, 2, input_pad_chord(1, 3)},
        {kActionAttack, 0, 0x1006},
        {kActionAttack, 0, 512},
        {kActionAttack, 3, K},
        {33, 0, K},
    };
    const std::string file_before = read_ini();
    for (const auto& r : refused) {
        controls_set_binding(r[0], r[1], r[2]);
        EXPECT_EQ(read_ini(), file_before) << r[0] << " " << r[1] << " " << r[2];
    }
}

TEST_F(ControlsTest, PauseKeepsAPadButton) {
    // Start given to Attack: pause takes Attack's X.
    controls_set_binding(kActionAttack, 2, pad(8));
    EXPECT_EQ(row(kActionAttack)[2], pad(8));
    EXPECT_EQ(row(kActionPause)[2], kPadX);
    // An action without a pad button (or with a chord) cannot take pause's.
    controls_set_binding(kActionDuver, 2, kPadX);
    EXPECT_EQ(row(kActionDuver)[2], 0);
    EXPECT_EQ(row(kActionPause)[2], kPadX);
    controls_set_binding(kActionDuver, 2, input_pad_chord(1, 3));
    controls_set_binding(kActionDuver, 2, kPadX);
    EXPECT_EQ(row(kActionDuver)[2], input_pad_chord(1, 3));
    EXPECT_EQ(row(kActionPause)[2], kPadX);
    // A quick-menu action is in the other group and shares the button freely.
    controls_set_binding(kActionQuickConfirm, 2, kPadX);
    EXPECT_EQ(row(kActionQuickConfirm)[2], kPadX);
    EXPECT_EQ(row(kActionPause)[2], kPadX);
    // Pause itself may move to another button, which leaves its old owner.
    controls_set_binding(kActionPause, 2, kPadY);
    EXPECT_EQ(row(kActionPause)[2], kPadY);
    EXPECT_EQ(row(kActionSpecialAttack)[2], 0);
}

TEST_F(ControlsTest, PadBindingsChangedIgnoresTheNaturalChords) {
    EXPECT_EQ(controls_pad_bindings_changed(), 0);
    controls_set_binding(kActionDuver, 2, input_pad_chord(3, 1));    // Y + B: the duver's own
    controls_set_binding(kActionWindRun, 2, input_pad_chord(0, 2));  // X + A: wind run's own
    EXPECT_EQ(controls_pad_bindings_changed(), 0);
    controls_set_binding(kActionDuver, 2, input_pad_chord(0, 3));
    EXPECT_EQ(controls_pad_bindings_changed(), 1);
    controls_set_binding(kActionDuver, 2, 0);
    EXPECT_EQ(controls_pad_bindings_changed(), 0);
    controls_set_binding(kActionMap, 2, pad(5));  // takes RB from the karma window
    EXPECT_EQ(controls_pad_bindings_changed(), 1);
    // Every change raises the generation.
    const uint32_t g = controls_generation();
    controls_mouse_sensitivity_step(-1);
    EXPECT_GT(controls_generation(), g);
}

TEST_F(ControlsTest, SensitivityLadderAndPromptCycleWrap) {
    struct Step {
        const char* start;
        int direction, expected;
    };
    const Step steps[] = {{"25", -1, 300}, {"300", 1, 25}, {"100", 1, 125}, {"100", -1, 75}, {"275", 1, 300}};
    for (const Step& s : steps) {
        load_lines(std::string("mouse_sensitivity = ") + s.start + "\n");
        controls_mouse_sensitivity_step(s.direction);
        EXPECT_EQ(controls_mouse_sensitivity(), s.expected) << s.start << " " << s.direction;
    }
    EXPECT_FLOAT_EQ(controls_mouse_sensitivity_scale(), 3.0f);
    controls_mouse_sensitivity_step(1);
    EXPECT_FLOAT_EQ(controls_mouse_sensitivity_scale(), 1.0f);
    const char* names[] = {"Auto", "Xbox", "Playstation", "Nintendo", "PC", "Auto"};
    for (int i = 0; i < 6; ++i) {
        EXPECT_STREQ(controls_prompt_setting_name(controls_prompt_setting()), names[i]);
        controls_cycle_prompt_setting(1);
    }
    EXPECT_STREQ(controls_prompt_setting_name(5), "");
}

TEST_F(ControlsTest, FilePathAndUnwritableFolder) {
    char path[kSettingsPathCapacity];
    controls_file_path(path, sizeof path, 0);
    EXPECT_EQ(std::string(path), ini_path());
    // Saving makes the missing folders; loading does not.
    const std::string nested = folder_ / "a/b";
    env_.set("VLK_CONFIG_DIR", nested.c_str());
    controls_load();
    EXPECT_FALSE(std::filesystem::exists(nested));
    controls_set_binding(kActionJump, 1, K);
    EXPECT_TRUE(std::filesystem::exists(nested + "/controls.ini"));
    // A config "folder" that is a file: nothing written, the change kept in memory.
    const std::string blocker = folder_.write("blocker", "x");
    env_.set("VLK_CONFIG_DIR", blocker.c_str());
    controls_set_binding(kActionJump, 1, Q);
    EXPECT_FALSE(controls_save());
    EXPECT_EQ(row(kActionJump)[1], Q);
}

TEST_F(ControlsTest, BindingTexts) {
    struct Case {
        InputCode code;
        const char* text;
    };
    const Case cases[] = {
        {0, "-"},          {Space, "Space"},           {LShift, "Left Shift"},      {Kp8, "Keypad 8"},
        {Comma, ","},      {kMouseLeft, "Mouse Left"}, {0x1005, "Mouse 5"},         {0x1009, "Mouse ?"},
        {kPadA, "A"},      {pad(9), "Back"},           {pad(15), "D-Pad Right"},    {pad(16), "?"},
        {input_pad_chord(3, 1), "B + Y"},              {500, "?"},
    };
    char out[64];
    for (const Case& c : cases) {
        controls_binding_text(c.code, out, sizeof out);
        EXPECT_STREQ(out, c.text) << c.code;
    }
    // Small buffers are cut, never overrun.
    char tiny[4];
    controls_binding_text(LShift, tiny, sizeof tiny);
    EXPECT_STREQ(tiny, "Lef");
    struct Name {
        const char* text;
        int button;
    };
    for (const Name& n : {Name{"a", 0}, {"  d-pad up ", 12}, {"START", 8}, {"rs", 11}, {"Select", -1}, {"", -1}})
        EXPECT_EQ(controls_pad_button_from_name(n.text), n.button) << n.text;
}

// --- The game's button configuration ---

TEST(GameButtonConfig, GuestTableWhenValidElseTheDefaults) {
    controls_reset();
    // No guest memory: the defaults.
    int32_t config[kGameButtonConfigEntries];
    EXPECT_FALSE(controls_game_button_config(config));
    EXPECT_EQ(std::vector<int32_t>(config, config + 10), (std::vector<int32_t>{3, 4, 5, 6, 9, 10, 7, 8, 2, 1}));
    EXPECT_EQ(controls_game_slot_of_code(controls_action_game_code(kActionAttack)), 2);
    EXPECT_EQ(controls_game_slot_of_code(1), -1);  // only the analog outputs count

    testing_support::GuestMemory memory;
    const auto write = [](std::vector<int32_t> entries) {
        for (size_t k = 0; k < entries.size(); ++k)
            guest::st32(kGameButtonConfigAddress + 4 * static_cast<uint32_t>(k), static_cast<uint32_t>(entries[k]));
    };
    // The player swapped attack and jump.
    write({5, 4, 3, 6, 9, 10, 7, 8, 2, 1});
    EXPECT_TRUE(controls_game_button_config(config));
    EXPECT_EQ(controls_game_slot_of_code(controls_action_game_code(kActionAttack)), 0);
    EXPECT_EQ(controls_game_slot_of_code(controls_action_game_code(kActionJump)), 2);
    // Invalid tables: all zero, or an entry outside 0..10.
    for (const auto& bad : {std::vector<int32_t>(10, 0), std::vector<int32_t>{3, 4, 5, 6, 9, 10, 7, 8, 2, 11},
                            std::vector<int32_t>{-1, 4, 5, 6, 9, 10, 7, 8, 2, 1}}) {
        write(bad);
        EXPECT_FALSE(controls_game_button_config(config));
        EXPECT_EQ(config[0], 3);
    }
    write(std::vector<int32_t>(10, 0));
}

// --- Rebinding capture ---

class CaptureTest : public ControlsTest {
protected:
    void SetUp() override {
        ControlsTest::SetUp();
        g_now = 1000;
        g_pad = PadState{};
        g_connected = true;
        controls_hooks().now_ms = [] { return g_now; };
        controls_hooks().pad_read_raw = [](uint32_t pad, PadState* out) -> uint32_t {
            if (pad != 0 || !g_connected) return kPadNotConnected;
            *out = g_pad;
            return 0;
        };
    }
    static SDL_Event key(SDL_Scancode sc, bool repeat = false) {
        SDL_Event e{};
        e.type = SDL_KEYDOWN;
        e.key.keysym.scancode = sc;
        e.key.repeat = repeat ? 1 : 0;
        return e;
    }
    static SDL_Event mouse(int button) {
        SDL_Event e{};
        e.type = SDL_MOUSEBUTTONDOWN;
        e.button.button = static_cast<Uint8>(button);
        return e;
    }
    // Presses (value 255) or releases a button of the fake pad 1.
    static void set_button(int b, bool down) {
        static constexpr uint16_t kDigital[8] = {0x10, 0x20, 0x40, 0x80, 0x01, 0x02, 0x04, 0x08};
        if (b < 8)
            g_pad.analog[b] = down ? 255 : 0;
        else if (down)
            g_pad.buttons |= kDigital[b - 8];
        else
            g_pad.buttons &= static_cast<uint16_t>(~kDigital[b - 8]);
    }
    // Polls until the capture ends or `limit` ms pass in steps of 100 ms; the
    // time it ended (ms after the start), or -1.
    static int poll_until_end(int limit) {
        const uint64_t start = g_now;
        for (;;) {
            if (!controls_pad_capture_poll()) return static_cast<int>(g_now - start);
            if (g_now - start >= static_cast<uint64_t>(limit)) return -1;
            g_now += 100;
        }
    }

    static inline uint64_t g_now = 0;
    static inline PadState g_pad{};
    static inline bool g_connected = true;
};

TEST_F(CaptureTest, KeySlotTakesAKeyOrMouseButton) {
    controls_pad_capture_begin(kActionJump, 1);
    EXPECT_EQ(controls_pad_capture_active(), 1);
    EXPECT_EQ(poll_until_end(10000), -1);  // a key slot waits as long as it takes
    SDL_Event repeat = key(SDL_SCANCODE_K, true);
    EXPECT_EQ(controls_capture_event(&repeat), 1);
    SDL_Event k = key(SDL_SCANCODE_K), q = key(SDL_SCANCODE_Q);
    EXPECT_EQ(controls_capture_event(&k), 1);
    EXPECT_EQ(controls_capture_event(&q), 1);  // the first key counts
    EXPECT_EQ(controls_pad_capture_poll(), 0);
    EXPECT_EQ(controls_pad_capture_active(), 0);
    EXPECT_EQ(row(kActionJump), (std::vector<InputCode>{Space, K, kPadA}));
    EXPECT_EQ(row(kActionSpecialAttack), (std::vector<InputCode>{kMouseRight, 0, kPadY}));

    struct Mouse {
        int button;
        InputCode expected;
    };
    for (const Mouse& m : {Mouse{1, kMouseLeft}, {3, kMouseRight}, {5, 0x1005}}) {
        controls_pad_capture_begin(kActionBack, 0);
        SDL_Event e = mouse(m.button);
        EXPECT_EQ(controls_capture_event(&e), 1);
        EXPECT_EQ(controls_pad_capture_poll(), 0);
        EXPECT_EQ(row(kActionBack)[0], m.expected);
    }
    // Escape cancels without a change; no capture, no event consumed.
    controls_pad_capture_begin(kActionBack, 0);
    SDL_Event escape = key(SDL_SCANCODE_ESCAPE);
    EXPECT_EQ(controls_capture_event(&escape), 1);
    EXPECT_EQ(controls_pad_capture_poll(), 0);
    EXPECT_EQ(row(kActionBack)[0], 0x1005);
    EXPECT_EQ(controls_capture_event(&k), 0);
    SDL_Event motion{};
    motion.type = SDL_MOUSEMOTION;
    controls_pad_capture_begin(kActionBack, 0);
    EXPECT_EQ(controls_capture_event(&motion), 0);
    controls_pad_capture_cancel();
    EXPECT_EQ(controls_pad_capture_active(), 0);
}

TEST_F(CaptureTest, PadSlotTakesTheLowestNewlyPressedButton) {
    set_button(0, true);  // A held before the capture began: not new
    controls_pad_capture_begin(kActionAttack, 2);
    EXPECT_EQ(poll_until_end(500), -1);
    set_button(9, true);
    set_button(4, true);
    g_pad.analog[3] = 120;  // not above the threshold
    EXPECT_EQ(controls_pad_capture_poll(), 0);
    EXPECT_EQ(row(kActionAttack)[2], pad(4));
    // Keys and the right mouse button cancel a pad-slot capture; other mouse buttons are ignored.
    SDL_Event left = mouse(1), right = mouse(3), k = key(SDL_SCANCODE_K);
    for (SDL_Event* e : {&right, &k}) {
        controls_pad_capture_begin(kActionAttack, 2);
        EXPECT_EQ(controls_capture_event(&left), 1);
        EXPECT_EQ(controls_pad_capture_poll(), 1);
        EXPECT_EQ(controls_capture_event(e), 1);
        EXPECT_EQ(controls_pad_capture_poll(), 0);
        EXPECT_EQ(row(kActionAttack)[2], pad(4));
    }
}

TEST_F(CaptureTest, PadSlotGivesUpAfterSixSeconds) {
    controls_pad_capture_begin(kActionAttack, 2);
    EXPECT_EQ(poll_until_end(10000), 6100);
    EXPECT_EQ(row(kActionAttack)[2], kPadX);
    // An unplugged pad counts as nothing pressed.
    g_connected = false;
    controls_pad_capture_begin(kActionAttack, 2);
    EXPECT_EQ(poll_until_end(10000), 6100);
}

TEST_F(CaptureTest, ChordRowsTakeAChordOrASingleButton) {
    // Two buttons one after the other: the chord, lower button first.
    controls_pad_capture_begin(kActionDuver, 2);
    set_button(3, true);
    EXPECT_EQ(controls_pad_capture_poll(), 1);
    g_now += 200;
    set_button(1, true);
    EXPECT_EQ(controls_pad_capture_poll(), 0);
    EXPECT_EQ(row(kActionDuver)[2], input_pad_chord(1, 3));
    set_button(3, false);
    set_button(1, false);

    // One button let go: that button alone.
    controls_pad_capture_begin(kActionWindRun, 2);
    set_button(5, true);
    EXPECT_EQ(controls_pad_capture_poll(), 1);
    g_now += 100;
    g_pad.analog[5] = 60;  // still held (41 or more)
    EXPECT_EQ(controls_pad_capture_poll(), 1);
    g_pad.analog[5] = 40;
    EXPECT_EQ(controls_pad_capture_poll(), 0);
    EXPECT_EQ(row(kActionWindRun)[2], pad(5));

    // One button held past 1.5 s (and past the 6 s limit: a held button keeps the capture).
    controls_pad_capture_begin(kActionWindRun, 2);
    g_now += 5000;
    set_button(12, true);
    EXPECT_EQ(controls_pad_capture_poll(), 1);
    EXPECT_EQ(poll_until_end(5000), 1600);
    EXPECT_EQ(row(kActionWindRun)[2], pad(12));
}

}  // namespace
