// Path translation: the paths the game hands to the kernel (Xbox object names
// below "\Device\CdRom0\" or "\Device\Harddisk0\PartitionN", drive paths such
// as "D:\" or "T:\") become host paths below two roots: the game folder (the
// extracted disc, standing for the DVD) and the storage root (the save folder,
// standing for the hard disk's partitions). Also the mods folder: a file at the
// same relative path below "<storage root>/mods" replaces the game's own file
// for every read-only open, and "mods-cache.txt" records the game files a mod
// replaced so that the hard-disk cache can be repaired when the mod goes.
//
// Host paths are UTF-8 with "/" separators, absolute, without a trailing
// separator. Every component below a root is matched case-insensitively against
// the folder's listing (the game names its files in any case); components that
// do not exist yet keep the case the game gave. A guest path never leaves its
// root: ".." that climbs above it, absolute host paths and prefixes that name no
// root are refused (0), and a path that does not fit the caller's buffer is
// refused instead of being cut.
//
// Storage tree below the storage root, made by xbox_InitPaths: folders
// TitleData, UserData, Cache and SystemData; Partition0.img holding the
// partition table; Partition1.img .. Partition5.img, made sparse at their full
// size on the first raw access to that partition; the optional mods folder and
// mods-cache.txt.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/xbox_records.h"

// Capacity in bytes (terminator included) of every host path buffer this
// layer writes: xbox_LastHostPath, xbox_ObjectAttributesToHostPath's out.
inline constexpr uint32_t kHostPathCapacity = 1024;

// Partition sizes in 512-byte sectors, index = partition number (0 unused).
inline constexpr uint64_t kPartitionSectors[6] = {0, 4609024, 1024000, 1536000, 1536000, 1536000};

// Start-up: the game folder and the save folder (UTF-8, either may be null).
// Without a game folder the current directory serves; without a save folder
// the local application-data folder + "/tarnwellix" (LOCALAPPDATA, else
// XDG_DATA_HOME, else ~/.local/share), else the current directory +
// "/SaveData". Creates the storage tree, writes Partition0.img's table, then
// trims mods-cache.txt (restoring the game's own cache files whose mod is
// gone). Later calls change nothing (the paths are fixed per process; tests
// use xbox_ResetPaths). Called by the first translation with two nulls when no
// one called it before.
void xbox_InitPaths(const char* game_folder, const char* save_folder);

// Translates an Xbox path (8-bit, UTF-8) into a host path of at most
// capacity bytes with its terminator. 1 when a host path was written; 0 when an
// argument is null or capacity is 0, when the path names no root (WARN
// record), climbs out of its root, or does not fit. On success the path is also
// this thread's xbox_LastHostPath (except for raw partition images).
int32_t xbox_TranslatePath(const char* xbox_path, char* host_path, uint32_t capacity);

// The host path of an object-attributes record: handle-relative names (a root
// directory and a name that neither starts with "\" nor has a colon second)
// are appended to the root directory's path and may not climb out of the root
// that folder lies in; other names are translated. host_path must hold
// kHostPathCapacity bytes. 1 on success; 0 for a null record, name or buffer
// and for any refused path.
int32_t xbox_ObjectAttributesToHostPath(const XboxObjectAttributes* attributes, char* host_path);

// This thread's last host path from a successful table translation ("" before
// the first). kHostPathCapacity bytes.
const char* xbox_LastHostPath();

// When a mod replaces the host file host_path (a file below the game folder or
// the storage root's Cache folder, with a file at the same relative path below
// the mods folder, both existing), writes the mod file's path to out and
// returns 1; else 0. out may be host_path itself. Game files so replaced are
// recorded in mods-cache.txt once.
int32_t mods_redirect_path(const char* host_path, char* out, uint32_t capacity);

// The same for a path relative to the game folder (UTF-8, either separator),
// for the runtime's own readers of game files: 1 and the mod file's path in
// out (out_size bytes) when a mod replaces it.
int32_t mods_redirect_game_file(const char* relative_path, char* out, size_t out_size);

// The roots in use (after xbox_InitPaths; "" before).
const char* xbox_GameFolder();
const char* xbox_StorageRoot();

// Back to the state before xbox_InitPaths (tests): no roots, the mods state
// undecided, no records, no partition prepared, the folder listings dropped.
void xbox_ResetPaths();
