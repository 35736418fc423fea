// The profile store as vornix works on it: the working profile that the
// words act on, the tool's profile list, and making, copying and removing
// profile folders.
//
// Every folder name taken from an argument, from ".current" or from the
// store's listing is one plain path component inside the store (not empty,
// no "/", not starting with "."), and folders and files are opened without
// following symbolic links. The factory template ".factory" is a source for
// new profiles, never a profile itself.
#pragma once

#include <string>
#include <vector>

// The factory template's folder name.
constexpr const char* kFactoryFolder = ".factory";
// dir_for_profile_name's answers.
constexpr unsigned kProfileFound = 1;
constexpr unsigned kProfileNotFound = 0x12000001;

// The folder name of the working profile; empty when there is none (a
// caption that names no profile, no readable ".current", or a ".current"
// that names no plain folder of the store).
const std::string& working_profile();

// Makes a profile the working profile and its folder the working folder:
// the profile of the first folder whose caption equals caption exactly, or
// with a null or empty caption the folder ".current" names. When that finds
// nothing the working folder is the store's folder (unchanged when the store
// cannot be entered) and there is no working profile.
void select_profile_directory(const char* caption);

// The first line (at most 499 bytes) of the regular file name in the folder
// open as dirfd, opened without following links, cut after its last
// printable non-blank ASCII byte. False for a missing, unreadable or empty
// result.
bool read_one_line(std::string& line, int dirfd, const char* name);

// Empties both lists, then lists the folder path: the names of its folders
// and of its regular files, in listing order ("." and "..", links and other
// entries left out; FileUtils::DirectoryContents). False for an empty path
// or a folder that cannot be listed.
bool local_getDirectoryEntries(std::vector<std::string>& folders, std::vector<std::string>& files,
                               const char* path);

// The size of the file path (FileUtils::getFileSize; the largest int for a
// larger one), or -1 for a null or empty path or a file that cannot be
// examined.
int file_length(const char* path);

// The tool's profile list: every plain folder of the store (not a link) in
// listing order, captioned by the first line of its "profile_name" or by its
// name. Captions are not made unique and not sorted. False, with both lists
// empty, when the store cannot be listed.
bool loadProfileList(std::vector<std::string>& folders, std::vector<std::string>& captions);

// The folder of the first profile whose caption equals caption exactly:
// kProfileFound, or ".factory" for ".factory"; kProfileNotFound for an empty
// caption or none.
unsigned dir_for_profile_name(std::string& folder, const char* caption);

// Whether a profile has this caption exactly.
bool profile_exists(const char* caption);

// An empty caption becomes "profile"; a caption that a profile other than
// the folder `except` has gets "#" and the first free number from 2 to
// 999999 (unchanged when all are taken).
void unique_profile_name(std::string& caption, const std::string& except = std::string());

// Makes a profile from the one captioned source_caption (or the factory
// template for ".factory"): a new folder "profile-<n>" (n from 100000) with
// the source's files, its "ca-certs" folder, and the caption (given, else
// the copied one, else "profile") made unique. The new profile does not
// become the active one. 0 with new_folder (when given) set; 1 for an empty
// source caption; 2 when the source is not found, no folder number is free,
// or a file cannot be copied or written (the new folder is removed again).
int doNewProfile(const char* source_caption, const char* caption, std::string* new_folder);

// Copies every regular file of the folder open as from_dir into the folder
// open as to_dir: new files only (never through a link, never over an
// existing entry), each with its source's permission bits. Links and other
// entries are not copied; a source file that cannot be read is skipped.
// False when a copy cannot be made or written.
bool copy_files(int to_dir, int from_dir);

// Removes the store's folder of that plain name with every kind of entry in
// it (FileUtils::removeTree, as brenlod's "profile delete" does), never
// following links. True when nothing is left.
bool destroy_directory(const std::string& folder);

// Removes "m2_cache", "sadb.state", "hip.state" and "peers" of the working
// profile (outcomes ignored; nothing without a working profile).
void rm_temp_files();

// Replaces the file name of the store's folder with text, atomically (the
// permission bits of an old file are kept). A FileUtils status (1 written).
int write_profile_file(const std::string& folder, const char* name, const std::string& text);
