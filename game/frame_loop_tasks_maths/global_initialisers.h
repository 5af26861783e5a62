// The game's global initialisers: the routines of the game's table of dynamic
// initialisers, which the C runtime's start-up calls once each, before
// GameMain, in the order of the table. Each takes no arguments, returns with
// a plain return and keeps EBX, ESI, EDI and EBP; EAX, ECX and EDX change, and
// the XMM registers where an owner's routine is called.
// Together they give the globals below (and the menu records, the text object
// and the draw-order list of their owners) their first values; game code reads
// them later without setting them itself.
//
// Six of them (RegisterExitRoutine1..3, InitTextScreenObject, InitDrawOrderList,
// RegisterBlockReleaseAtExit) also enter a routine in the C runtime's exit
// list. The exit list runs only when the game's main function returns, which
// it never does, so those entries are not made here: the exit routines (three
// empty ones, the draw-order list's release, a string queue's release, and
// the release of the four blocks at kReleasedAtExitBlocks) never run.
#pragma once

#include <cstdint>

namespace game::frame_loop_tasks_maths {

inline constexpr uint32_t kInitMissionSelectRecordAddress = 0x379fb0;
inline constexpr uint32_t kInitDifficultyMenuRecordAddress = 0x379fc0;
inline constexpr uint32_t kInitMainMenuRecordAddress = 0x379fd0;
inline constexpr uint32_t kInitLoadGameRecordAddress = 0x379fe0;
inline constexpr uint32_t kInitSaveGameRecordAddress = 0x379ff0;
inline constexpr uint32_t kRegisterExitRoutine1Address = 0x37a000;
inline constexpr uint32_t kInitCopiedWordsAddress = 0x37a010;
inline constexpr uint32_t kInitTextScreenObjectAddress = 0x37a050;
inline constexpr uint32_t kRegisterExitRoutine2Address = 0x37a070;
inline constexpr uint32_t kInitDrawOrderListAddress = 0x37a080;
inline constexpr uint32_t kInitMenuBackdropRecordAddress = 0x37a0a0;
inline constexpr uint32_t kInitSizeCodeTableAddress = 0x37a0b0;
inline constexpr uint32_t kInitRecordSlots1Address = 0x37a160;
inline constexpr uint32_t kInitRecordSlots2Address = 0x37a180;
inline constexpr uint32_t kInitRecordSlots3Address = 0x37a1a0;
inline constexpr uint32_t kInitRecordSlots4Address = 0x37a1c0;
inline constexpr uint32_t kInitScaledFactorAddress = 0x37a1e0;
inline constexpr uint32_t kInitTangentFactorAddress = 0x37a200;
inline constexpr uint32_t kInitTargetDelayAddress = 0x37a220;
inline constexpr uint32_t kInitEffectQuadBatchTableAddress = 0x37a240;
inline constexpr uint32_t kInitFloatTripleAddress = 0x37a2d0;
inline constexpr uint32_t kInitItemHitTableAddress = 0x37a310;
inline constexpr uint32_t kRegisterBlockReleaseAtExitAddress = 0x37a3a0;
inline constexpr uint32_t kRegisterExitRoutine3Address = 0x37a3b0;

// The game's initialisers in address order (the table's own order is the
// game's data).
inline constexpr uint32_t kGameInitialisers[] = {
    kInitMissionSelectRecordAddress, kInitDifficultyMenuRecordAddress, kInitMainMenuRecordAddress,
    kInitLoadGameRecordAddress,      kInitSaveGameRecordAddress,       kRegisterExitRoutine1Address,
    kInitCopiedWordsAddress,         kInitTextScreenObjectAddress,     kRegisterExitRoutine2Address,
    kInitDrawOrderListAddress,       kInitMenuBackdropRecordAddress,   kInitSizeCodeTableAddress,
    kInitRecordSlots1Address,        kInitRecordSlots2Address,         kInitRecordSlots3Address,
    kInitRecordSlots4Address,        kInitScaledFactorAddress,         kInitTangentFactorAddress,
    kInitTargetDelayAddress,         kInitEffectQuadBatchTableAddress, kInitFloatTripleAddress,
    kInitItemHitTableAddress,        kRegisterBlockReleaseAtExitAddress, kRegisterExitRoutine3Address,
};

// InitCopiedWords: words copied from the game's data.
inline constexpr uint32_t kCopiedWordSourceA = 0x431050;  // -> kCopiedWordA
inline constexpr uint32_t kCopiedWordSourceB = 0x431054;  // -> kCopiedWordB1, kCopiedWordB2
inline constexpr uint32_t kCopiedWordSourceC = 0xbcdf38;  // -> kCopiedWordC1, kCopiedWordC2
inline constexpr uint32_t kCopiedWordSourceD = 0xbcdf34;  // -> kCopiedWordD
inline constexpr uint32_t kCopiedWordA = 0x452a20;
inline constexpr uint32_t kCopiedWordB1 = 0x452a08;
inline constexpr uint32_t kCopiedWordB2 = 0x452a38;
inline constexpr uint32_t kCopiedWordC1 = 0x452a0c;
inline constexpr uint32_t kCopiedWordC2 = 0x452a3c;
inline constexpr uint32_t kCopiedWordD = 0x452a24;

// InitSizeCodeTable: twelve pairs {u32 size, u32 code}.
inline constexpr uint32_t kSizeCodeTable = 0xc0d040;
inline constexpr uint32_t kSizeCodeTableEntries = 12;

// InitRecordSlots1..4: the first word of each of 20 records of 80 bytes per
// table becomes -1 (the four tables lie back to back, 0xc0d0d0..0xc0e9cf).
inline constexpr uint32_t kRecordSlotTable1 = 0xc0e390;
inline constexpr uint32_t kRecordSlotTable2 = 0xc0d0d0;
inline constexpr uint32_t kRecordSlotTable3 = 0xc0d710;
inline constexpr uint32_t kRecordSlotTable4 = 0xc0dd50;
inline constexpr uint32_t kRecordSlotCount = 20;
inline constexpr uint32_t kRecordSlotBytes = 80;
inline constexpr uint32_t kRecordSlotUnused = 0xffffffff;

// InitScaledFactor: f32 kScaledFactor = f32 kScaledFactorBase x f32
// kScaledFactorScale, on the x87.
inline constexpr uint32_t kScaledFactorBase = 0x445d84;
inline constexpr uint32_t kScaledFactorScale = 0x3e94c4;
inline constexpr uint32_t kScaledFactor = 0xc0e9a0;
// InitTangentFactor: f32 kTangentFactor = tan(f64 kTangentFactorAngle), on
// the x87.
inline constexpr uint32_t kTangentFactorAngle = 0x415e90;
inline constexpr uint32_t kTangentFactor = 0xc0e9a4;
// InitTargetDelay: f32 kTargetDelay = f32 kTargetDelaySource.
inline constexpr uint32_t kTargetDelaySource = 0x4148f8;
inline constexpr uint32_t kTargetDelay = 0xc0e9f0;

// InitEffectQuadBatchTable: six records {u32 flags, u32 id, u32 0}.
inline constexpr uint32_t kEffectQuadBatchTable = 0xc0e9a8;
inline constexpr uint32_t kEffectQuadBatchCount = 6;
inline constexpr uint32_t kEffectQuadBatchFlags = 0x800;

// InitFloatTriple: three f32 copied from the game's data (the last is the
// unit, kUnitConstant).
inline constexpr uint32_t kFloatTriple = 0x45a8e4;
inline constexpr uint32_t kFloatTripleSourceX = 0x414bbc;
inline constexpr uint32_t kFloatTripleSourceY = 0x415e98;

// InitItemHitTable: three records of 10 bytes {u16 mask, u16 code, u16 second
// code, u8 index, u8 0, u16 0}.
inline constexpr uint32_t kItemHitTable = 0xc0e9f4;
inline constexpr uint32_t kItemHitCount = 3;
inline constexpr uint32_t kItemHitBytes = 10;

// The four blocks (operator new) that the exit routine of
// RegisterBlockReleaseAtExit would release.
inline constexpr uint32_t kReleasedAtExitBlocks[] = {0xc0ea1c, 0xc0ea30, 0xc0ea34, 0xc0ea38};

void InitMissionSelectRecord();
void InitDifficultyMenuRecord();
void InitMainMenuRecord();
void InitLoadGameRecord();
void InitSaveGameRecord();
void RegisterExitRoutine1();
void InitCopiedWords();
void InitTextScreenObject();
void RegisterExitRoutine2();
void InitDrawOrderList();
void InitMenuBackdropRecord();
void InitSizeCodeTable();
void InitRecordSlots1();
void InitRecordSlots2();
void InitRecordSlots3();
void InitRecordSlots4();
void InitScaledFactor();
void InitTangentFactor();
void InitTargetDelay();
void InitEffectQuadBatchTable();
void InitFloatTriple();
void InitItemHitTable();
void RegisterBlockReleaseAtExit();
void RegisterExitRoutine3();

}  // namespace game::frame_loop_tasks_maths
