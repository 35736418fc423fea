// The profile store: its fixed paths, the active-profile selector ".current",
// each profile's caption file "profile_name", and the list of all profiles
// with unique captions.
//
// Every profile is a folder directly in the profiles root
// ("<installation folder>Profiles/"). A folder name taken from input or from
// ".current" must be one plain path component: not empty, no "/", not
// starting with "."; anything else names no profile. Files inside the store
// are opened without following symbolic links, and are replaced atomically
// when written. Texts read from the store are first lines as
// FileUtils::readOneLine gives them: a missing file reads as empty text.
// Nothing here logs or locks.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "StringUtils.h"

// One profile: whether the record describes an existing profile, its folder
// path, its folder name and its caption (the name shown to users).
class ProfileInfo {
 public:
  // The caption file in each profile folder.
  static constexpr const char* PROFILE_NAME_FILE = "profile_name";
  // "<installation folder>Profiles/" (the installation folder honours
  // KVX_INSTALL_DIR, so these are computed on each call).
  static std::string PROFILES_ROOTDIR();
  // "<installation folder>Profiles/.current".
  static std::string CURRENT_PROFILE_FILENAME();

  ProfileInfo();
  ~ProfileInfo();
  ProfileInfo(const ProfileInfo& other);
  ProfileInfo& operator=(const ProfileInfo& other);

  // Makes this the record of the named folder. Its caption is the first line
  // of "profile_name"; when that is empty or missing, "profile" is written
  // there. Returns valid: false when the name is not a plain folder name or
  // the folder does not exist (the file cannot be written).
  bool from_profiledir(const KXSTR& dirname);
  // The record of the first folder of the store, in listing order, whose
  // caption equals caption exactly; an empty caption finds none. Writes
  // nothing. Returns valid.
  bool from_caption(const KXSTR& caption);
  // from_profiledir of the folder ".current" names; invalid when ".current"
  // cannot be read or names no folder. Returns valid.
  bool from_dotcurrent();
  // Copies all four fields.
  void assign(const ProfileInfo& other);
  // Back to the new state: invalid, three empty texts.
  void clear();

  // Fills list with every profile (freeing its old entries), captions made
  // unique first: of folders with the same caption the first listed keeps
  // it and the others get "<caption>#N" with the smallest free N; folders
  // without a caption get "profile", "profile#2", ...; each such new caption
  // is written into the folder's "profile_name". Entries carry only dirname
  // and caption (path empty, valid not set), sorted by caption in byte order.
  // False, with the list empty, when the store cannot be listed or a caption
  // cannot be written. The list owns its entries (clear_vector frees them).
  static bool load_profiles(std::vector<ProfileInfo*>& list);
  // The pairs load_profiles would give, in the store's listing order, with
  // the same unique captions, but without writing anything: for readers
  // (the menu-bar application) that must name profiles as brenlod does and
  // may not write the store. False, with both lists empty, when the store
  // cannot be listed.
  static bool peek_profiles(StringVector& folders, StringVector& captions);
  // Index of the first entry whose caption equals caption exactly, or -1.
  static int find_caption(const std::vector<ProfileInfo*>& list, const KXSTR& caption);

  bool valid;
  std::string path;
  std::string dirname;
  std::string caption;
};

namespace ProfileUtils {

// True when name is one plain path component: not empty, no "/", no NUL,
// not starting with ".".
bool is_profile_dirname(const KXSTR& name);

// The installation folder, with a trailing "/".
void installation_path(std::string& out);
// The profiles root followed by name. False, with out empty, for a name
// that is not a plain folder name.
bool profile_path(std::string& out, const KXSTR& name);
// The profiles root followed by ".factory"; true.
bool factory_path(std::string& out);
// The path of ".current"; true.
bool dotcurrent_path(std::string& out);
// Opens the folder name directly in the profiles root, never through a link
// (also not when name is a link to a folder): a close-on-exec descriptor,
// or -1 with errno set. -1 (EINVAL) for a name that is not one path
// component (empty, ".", "..", or holding "/"); which names a caller
// accepts beyond that is its own choice (is_profile_dirname, ".factory").
int open_store_folder(const KXSTR& name);
// profile_path of the first line of ".current". False, with out empty, when
// ".current" cannot be read or names no folder.
bool current_profile_path(std::string& out);
// profile_path of name, "/", file. False, with out empty, when either is
// empty or the name is not a plain folder name.
bool file_in_profile(std::string& out, const KXSTR& name, const KXSTR& file);
// current_profile_path, "/", file. False, with out empty, when file is empty
// or there is no readable active profile.
bool file_in_current(std::string& out, const KXSTR& file);
// Makes the named folder the active profile: ".current" is replaced by a
// file (mode 0644) holding the name and a line feed. False for a name that is
// not a plain folder name, one that would not read back as written (a line
// break, or white space at either end), or when the file cannot be written.
bool write_dot_current(const KXSTR& name);

// Leftovers of writers killed in the middle of replacing a file of the store
// (ConfigUtils::isRewriteTemporary), removed at start-up: in the profiles
// root and in each folder directly inside it, never through a link, those
// last modified at least minAgeSeconds ago. The number removed.
int remove_stale_temporaries(long long minAgeSeconds);

// out = caption when it is not among captions; else the first of
// "<caption>#2" .. "<caption>#999999" that is not; else caption.
void make_unique_profile_name(std::string& out, const KXSTR& caption, const StringVector& captions);

// Pairs the profile folders of a store listing with captions unique among
// them (the rules of ProfileInfo::load_profiles). Names in listed that are
// not plain folder names are skipped; caption_of gives a folder's own
// caption, empty for none. folders and captions are replaced by the pairs in
// this order: the folders keeping their own caption (listing order), then
// those whose caption an earlier folder has, then those without one; the
// last two get make_unique_profile_name of their caption, or of "profile",
// against every caption before them. Returns the index of the first pair
// with such a new caption (folders.size() when none). Reads and writes
// nothing itself.
int unique_profile_captions(StringVector& folders, StringVector& captions, const StringVector& listed,
                            const std::function<std::string(const std::string&)>& caption_of);

// The active profile as ".current" names it, read at construction. Nothing
// is written.
class DotCurrentProfile {
 public:
  DotCurrentProfile();

  // ".current" was read (a missing ".current" reads as no profile; false
  // only when it exists but cannot be read).
  bool valid;
  // The path of ".current".
  std::string dotcurrent_path;
  // The active folder name; empty when ".current" names none or names
  // something that is not a plain folder name.
  std::string dirname;
  // The profile folder path; empty when dirname is.
  std::string profile_path;
  // The caption from the folder's "profile_name", else the folder name.
  std::string caption;
  // The profiles root path.
  std::string profiles_root;
};

}  // namespace ProfileUtils

extern "C" {
// Each writes a path into buffer (string_copy) and returns true only when the
// operation succeeded and the whole path fitted.
bool profileutils_installation_path(char* buffer, int size);
bool profileutils_profile_path(char* buffer, int size, const char* name);
bool profileutils_factory_path(char* buffer, int size);
bool profileutils_dotcurrent_path(char* buffer, int size);
bool profileutils_current_profile_path(char* buffer, int size);
bool profileutils_file_in_profile(char* buffer, int size, const char* name, const char* file);
bool profileutils_file_in_current(char* buffer, int size, const char* file);
bool profileutils_write_dot_current(const char* name);
}
