// Key=value settings files (the daemon's brenlod.conf, the profile files).
//
// Line format, for a separator byte (always "=" in this system): leading
// white space is ignored; an empty line, a line without the separator and a
// line whose first "#" comes before the separator are comments. The key is
// the text before the first separator, trimmed (it may be empty). A "#"
// after the separator, except the byte right after it, starts a comment
// that runs to the end of the line ("color=#fff" has the value "#fff"). The
// value is the text between, trimmed; one pair of matching quotes (" or ')
// around a value of two bytes or more is removed. A key given twice reads as
// its last value; keys compare exactly.
//
// Every read and rewrite runs under the file's ScopedFileLock, so several
// programs can change one file. A rewrite keeps comments, blank lines and the
// order of keys, normalises the key lines it keeps ("key = 'a b'  # note"
// becomes "key=a b # note"), appends new keys in key order, and writes only
// when something changed, replacing the file atomically. A value that would
// not read back as it stands (white space at either end, or a pair of
// matching quotes around it) is written between double quotes.
//
// A key that is written must not be empty, begin or end with white space,
// or hold the separator, "#", CR, LF or NUL; a value must not hold CR, LF or
// NUL, nor a "#" after its first byte or anywhere in a value written between
// quotes (it would read back as the start of a comment). An operation given
// such a key or value fails and changes nothing.
#pragma once

#include <istream>
#include <map>
#include <string>

#include "FileUtils.h"
#include "StringUtils.h"

namespace ConfigUtils {

typedef std::map<std::string, std::string> ConfigMap;

// True for a key line, filling key, value and comment (a blank and the
// comment, or empty). Removes the line's leading white space in place, also
// when it returns false.
bool parseConfigKeyValue(std::string& line, std::string& key, std::string& value,
                         std::string& comment, char separator);

// out = key, separator, value.
void renderConfigLine(std::string& out, const KXSTR& key, const KXSTR& value, char separator);

// Adds every key line of the file to values (existing entries overwritten,
// others kept). False when the lock cannot be held or the file cannot be
// opened or read (values unchanged then).
bool getConfig(const std::string& path, ConfigMap& values, char separator);

// The same from a stream, lines split at "\n", until its end or a read
// error. False when the stream had failed before the first line, or at a line
// of FileUtils::MAX_LINE_BYTES or more (the lines before it are kept).
bool getConfig(std::istream& in, ConfigMap& values, char separator);

// Makes the file's settings equal to values. False when the lock cannot be
// held, the existing file cannot be read, a key or value is refused, or the
// new file cannot be written (the old file stays as it was). A missing file
// counts as empty.
bool writeConfig(const std::string& path, const ConfigMap& values, char separator);

// Read and rewrite under one hold of the lock: the caller takes
// ScopedFileLock(path) and passes it to these. False, doing nothing, when
// the lock is not held or guards another file name. The lock is not
// re-entrant, so never call the forms above on the same file while holding it.
bool getConfig(const ScopedFileLock& held, const std::string& path, ConfigMap& values,
               char separator);
bool writeConfig(const ScopedFileLock& held, const std::string& path, const ConfigMap& values,
                 char separator);
// The size in bytes the file would have after writeConfig with values (its
// comments and other lines kept as a rewrite keeps them), without writing;
// -1 when writeConfig would fail before writing.
long long configTextSize(const ScopedFileLock& held, const std::string& path, const ConfigMap& values,
                         char separator);

// Sets one key (separator "="), under one hold of the lock. True without
// writing when the key already has this value (an absent key counts as
// having the empty value). A missing file is created.
bool setConfigValue(const std::string& path, const std::string& key, const std::string& value);

// Removes one key, under one hold of the lock. False when the file cannot be
// read (a missing file included); the file is written only when the key was
// present.
bool removeConfigValue(const std::string& path, const std::string& key, char separator);

// The value (separator "="), or empty when the key or the file is missing.
std::string getConfigValue(const std::string& path, const std::string& key);

// The value read as a decimal int (leading white space and a sign allowed,
// reading stops at the first other byte); fallback when the value is empty,
// does not start with a number or does not fit an int.
int getConfigValue(const std::string& path, const std::string& key, int fallback);

// ---- settings handed out (the support bundle) ----
//
// The free-text redaction (Secrets.h) does not know this format's quoting:
// a written value such as "\"A B\"" (quotes kept, within the pair the writer
// adds) would keep a part of itself there.

// Lines of a settings file (separator "=") with every secret cut out, in
// place: secret_redact_lines, and a key line whose key is secret
// (secret_is_name) loses everything after its separator, its comment
// included, whatever quotes its value holds: what secret_redact_lines
// leaves of its key, the separator and blanks, then "<redacted>"
// (secret_redact_setting_lines). So it hides at least what
// secret_redact_lines hides. key_body as there. Every line gives one line.
void redactSettingsLines(std::string& text, bool& key_body);

// Standard input to standard output (descriptors in_fd and out_fd) through
// redactSettingsLines, complete lines at a time. False when a read or write
// failed.
bool redactSettingsStream(int in_fd, int out_fd);

// ---- leftovers of killed writers ----
//
// A rewrite replaces a file through a new one beside it, named "." + the
// file's name + "." + six letters or digits (FileUtils::replaceFileAt), and
// renames it over the file. A writer killed between the two leaves that
// temporary behind for good.

// Letters and digits that end a temporary's name.
constexpr int TEMPORARY_SUFFIX_LENGTH = 6;

// True when name is a temporary of the file named base, or of any file when
// base is null or empty.
bool isRewriteTemporary(const std::string& name, const char* base);

// Removes the temporaries (of base, or of any file when null or empty) from
// the folder open as dirfd: regular files only, examined and removed
// without following links, and only those last modified at least
// minAgeSeconds ago (a writer at work renames its own within moments). The
// number removed.
int removeStaleTemporariesAt(int dirfd, const char* base, long long minAgeSeconds);

// Removes the temporaries of the settings file at path, of any age: under
// the file's lock no writer of it is at work, so every one is a leftover.
// The folder is opened without following a link. The number removed, -1 when
// the lock or the folder could not be had.
int removeStaleTemporaries(const std::string& path);

}  // namespace ConfigUtils

extern "C" {
// setConfigValue: 1 on success, 0 on failure.
int configutils_writeconfig(const char* path, const char* key, const char* value);
// getConfigValue copied into buf, cut to size - 1 bytes and NUL-terminated;
// 1 when it fit whole, 0 when it was cut.
int configutils_readconfig(char* buf, int size, const char* path, const char* key);
// removeConfigValue: 1 on success, 0 on failure.
int configutils_removeconfig(const char* path, const char* key, int separator);
}
