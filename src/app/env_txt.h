// env.txt: KEY=VALUE lines that preset environment variables without a shell.
// Start-up reads the save folder's file, then the program folder's, before
// anything reads a variable. A file only ever adds variables: one that is
// already set keeps its value, so the real environment beats the save
// folder's file, which beats the program folder's.
#pragma once

// Size of the list of files read, with its terminator; a longer list is cut.
inline constexpr int kEnvFilesReadCapacity = 8400;

// Reads "<folder>/env.txt" when it can be opened and sets each variable it
// names that is not set yet (an empty value sets nothing). A missing or
// unreadable file is skipped silently; a file that opens (even an empty one)
// is added to the list of files read.
void env_txt_load(const char* folder);

// The env.txt files read so far, joined by ", then " ("" when none), for the
// start-up log line.
const char* env_files_read();
// Empties that list (tests).
void env_files_read_clear();
