/*
 * Finds, reads and changes the profile store: the "Profiles/" folder under the installation path,
 * where each profile is a subfolder with a caption file and ".current" names the selected one.
 * These one-line files are read by read_store_line and replaced by write_store_file, which open
 * the root first and step down from it by descriptor. ProfileInfo loads one profile or the whole
 * list, with unique_profile_captions settling missing and repeated captions. The C functions at
 * the end copy the same paths into caller buffers.
 */
#include "ProfileUtils.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "ConfigUtils.h"
#include "FileUtils.h"

namespace {

constexpr const char* kDotCurrent = ".current";
// The leading "." makes is_profile_dirname refuse this name and ".current", so neither is listed
// as a profile.
constexpr const char* kFactory = ".factory";
constexpr const char* kDefaultCaption = "profile";
// Highest number make_unique_profile_name tries after "#".
constexpr int kMaxCaptionNumber = 999999;

using FileUtils::ScopedFd;

// Returns a descriptor the caller must close. Folders and files are then opened relative to it, so
// one operation stays within the same root even if the path is renamed meanwhile.
int open_root() {
  std::string root = ProfileInfo::PROFILES_ROOTDIR();
  return ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// A folder of the store, never through a link.
int open_profile_folder(int rootfd, const std::string& name) {
  // O_NOFOLLOW covers just the last path component, so name must be a single component without
  // "/"; callers check that or take the name from a directory listing.
  return ::openat(rootfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The first line of `file` in the profile folder `folder` (the root itself
// when folder is empty), never through a link. True with the line, which is
// empty when the file or its folder does not exist; false when it exists but
// cannot be read (a link or anything but a regular file included).
bool read_store_line(const std::string& folder, const char* file, std::string& line) {
  line.clear();
  ScopedFd root(open_root());
  // errno has to be read right after the failed open, before another call can change it. ENOENT
  // counts as an empty line; other errors are failures.
  if (root.get() < 0) return errno == ENOENT;
  int dir = root.get();
  // dir only borrows a descriptor: root and sub own them and close them on every return.
  ScopedFd sub(folder.empty() ? -1 : open_profile_folder(dir, folder));
  if (!folder.empty()) {
    if (sub.get() < 0) return errno == ENOENT;
    dir = sub.get();
  }
  // O_NONBLOCK: opening a FIFO planted in the store must not hang.
  ScopedFd fd(::openat(dir, file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return errno == ENOENT;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return FileUtils::readOneLineFd(line, fd.get()).is_success();
}

// Replaces `file` in the profile folder `folder` (the root when empty) with
// text, never through a link.
bool write_store_file(const std::string& folder, const char* file, const std::string& text,
                      int mode) {
  ScopedFd root(open_root());
  if (root.get() < 0) return false;
  int dir = root.get();
  ScopedFd sub(folder.empty() ? -1 : open_profile_folder(dir, folder));
  if (!folder.empty()) {
    if (sub.get() < 0) return false;
    dir = sub.get();
  }
  return FileUtils::replaceFileAt(dir, file, text.data(), text.size(), mode).is_success();
}

// The newline ends the first line, which is the part read_store_line gives back.
bool write_caption(const std::string& folder, const std::string& caption) {
  return write_store_file(folder, ProfileInfo::PROFILE_NAME_FILE, caption + "\n", -1);
}

}  // namespace

// ---- ProfileInfo ----

std::string ProfileInfo::PROFILES_ROOTDIR() {
  std::string root;
  ProfileUtils::installation_path(root);
  // No separator is added, so the installation path must end in "/". The result ends in "/" too,
  // and callers append a folder name directly.
  return root + "Profiles/";
}

std::string ProfileInfo::CURRENT_PROFILE_FILENAME() { return PROFILES_ROOTDIR() + kDotCurrent; }

ProfileInfo::ProfileInfo() : valid(false) {}

ProfileInfo::~ProfileInfo() { clear(); }

ProfileInfo::ProfileInfo(const ProfileInfo& other) = default;

ProfileInfo& ProfileInfo::operator=(const ProfileInfo& other) {
  assign(other);
  return *this;
}

void ProfileInfo::assign(const ProfileInfo& other) {
  if (this == &other) return;
  valid = other.valid;
  path = other.path;
  dirname = other.dirname;
  caption = other.caption;
}

void ProfileInfo::clear() {
  valid = false;
  path.clear();
  dirname.clear();
  caption.clear();
}

bool ProfileInfo::from_profiledir(const KXSTR& name) {
  // Copied before clear(), since name may view one of this object's own strings, such as dirname.
  std::string folder(name.c_str());
  clear();
  dirname = folder;
  if (!ProfileUtils::profile_path(path, folder)) return false;

  std::string line;
  // A caption that is missing, empty or unreadable is replaced on disk by the default, so this
  // lookup can write. A folder that does not exist reads as an empty line, but the write then
  // fails and valid stays false, with path and dirname still set.
  if (read_store_line(folder, PROFILE_NAME_FILE, line) && !line.empty()) {
    caption = line;
    valid = true;
  } else if (write_caption(folder, kDefaultCaption)) {
    caption = kDefaultCaption;
    valid = true;
  }
  return valid;
}

bool ProfileInfo::from_caption(const KXSTR& wanted) {
  std::string target(wanted.c_str());
  clear();
  // A folder without a caption reads as an empty line; it has no caption to
  // be found by.
  if (target.empty()) return false;
  FileUtils::DirectoryContents listing(PROFILES_ROOTDIR());
  if (listing.status != 1) return false;
  for (int i = 0; i < listing.folders.size(); ++i) {
    const std::string& folder = listing.folders[i];
    if (!ProfileUtils::is_profile_dirname(folder)) continue;
    std::string line;
    // The match is exact and against the stored line, and the first folder in listing order wins.
    // A numbered caption that peek_profiles merely computed is not on disk until load_profiles
    // writes it.
    if (!read_store_line(folder, PROFILE_NAME_FILE, line) || line != target) continue;
    valid = true;
    dirname = folder;
    ProfileUtils::profile_path(path, folder);
    caption = line;
    return true;
  }
  return false;
}

bool ProfileInfo::from_dotcurrent() {
  std::string name;
  if (!read_store_line(std::string(), kDotCurrent, name) || name.empty()) {
    clear();
    return false;
  }
  // The name is checked there by profile_path, so a ".current" holding something like "../x" gives
  // false.
  return from_profiledir(name);
}

namespace {

// A folder's own caption: the first line of its "profile_name", empty when
// it has none or it cannot be read.
std::string stored_caption(const std::string& folder) {
  std::string line;
  if (!read_store_line(folder, ProfileInfo::PROFILE_NAME_FILE, line)) line.clear();
  return line;
}

}  // namespace

// Gives the captions load_profiles would settle on, but writes nothing and keeps the order of the
// listing.
bool ProfileInfo::peek_profiles(StringVector& folders, StringVector& captions) {
  folders.clear();
  captions.clear();
  FileUtils::DirectoryContents listing(PROFILES_ROOTDIR());
  if (listing.status != 1) return false;
  StringVector uniqueFolders;
  StringVector uniqueCaptions;
  ProfileUtils::unique_profile_captions(uniqueFolders, uniqueCaptions, listing.folders, stored_caption);
  // unique_profile_captions puts the folders whose captions it had to make last, so the listing is
  // walked again to restore its order. Entries that are no profile folders are not found and are
  // skipped.
  for (int i = 0; i < listing.folders.size(); ++i) {
    int at = uniqueFolders.cased_find(listing.folders[i]);
    if (at < 0) continue;
    folders.push_back(uniqueFolders[at]);
    captions.push_back(uniqueCaptions[at]);
  }
  return true;
}

bool ProfileInfo::load_profiles(std::vector<ProfileInfo*>& list) {
  clear_vector(list);
  FileUtils::DirectoryContents listing(PROFILES_ROOTDIR());
  if (listing.status != 1) return false;

  StringVector folders;
  StringVector captions;
  int first_new = ProfileUtils::unique_profile_captions(folders, captions, listing.folders, stored_caption);
  // Captions before first_new are already on disk as they stand; only the made ones are saved. A
  // failed write leaves list without new entries, while captions written before it stay.
  for (int i = first_new; i < folders.size(); ++i) {
    if (!write_caption(folders[i], captions[i])) return false;
  }

  // Sorting must follow the writes, because first_new is a position in the unsorted lists. The
  // folders are passed along so that each stays paired with its caption.
  StringVector::sort_strings(captions, folders);
  for (int i = 0; i < captions.size(); ++i) {
    // Entries are allocated here and handed over in list. Only dirname and caption are filled in;
    // from_profiledir also sets path and valid.
    ProfileInfo* info = new ProfileInfo();
    info->dirname = folders[i];
    info->caption = captions[i];
    list.push_back(info);
  }
  return true;
}

int ProfileInfo::find_caption(const std::vector<ProfileInfo*>& list, const KXSTR& wanted) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] != nullptr && cased_equals(list[i]->caption, wanted)) return static_cast<int>(i);
  }
  return -1;
}

// ---- ProfileUtils ----

namespace ProfileUtils {

bool is_profile_dirname(const KXSTR& name) {
  if (name.length() <= 0) return false;
  // Rules out ".", ".." and the store's own dot entries in one test.
  if (name.data()[0] == '.') return false;
  // A NUL inside the view would cut the name short when it is used as a path.
  if (memchr(name.data(), '\0', static_cast<size_t>(name.length())) != nullptr) return false;
  return memchr(name.data(), '/', static_cast<size_t>(name.length())) == nullptr;
}

void installation_path(std::string& out) { FileUtils::getBinariesDirectory(out); }

bool profile_path(std::string& out, const KXSTR& name) {
  if (!is_profile_dirname(name)) {
    out.clear();
    return false;
  }
  // Built apart from out, so that a name viewing out's own text is still intact when it is
  // appended. The path is only composed; the folder need not exist.
  std::string result = ProfileInfo::PROFILES_ROOTDIR();
  result.append(name.data(), static_cast<size_t>(name.length()));
  out.swap(result);
  return true;
}

bool factory_path(std::string& out) {
  // Joined directly, because profile_path would refuse the leading ".".
  out = ProfileInfo::PROFILES_ROOTDIR() + kFactory;
  return true;
}

bool dotcurrent_path(std::string& out) {
  out = ProfileInfo::CURRENT_PROFILE_FILENAME();
  return true;
}

int open_store_folder(const KXSTR& name) {
  std::string folder(name.c_str());
  // Looser than is_profile_dirname: dot names such as ".factory" are accepted. The length
  // comparison catches a NUL inside name, where c_str() ends early: "ab", NUL, "c" has length 4
  // but gives a folder of 2 bytes.
  if (folder.empty() || folder == "." || folder == ".." || folder.find('/') != std::string::npos ||
      folder.size() != static_cast<size_t>(name.length())) {
    errno = EINVAL;
    return -1;
  }
  ScopedFd root(open_root());
  if (root.get() < 0) return -1;
  // The caller owns the returned descriptor; root is closed on return.
  return open_profile_folder(root.get(), folder);
}

bool current_profile_path(std::string& out) {
  out.clear();
  std::string name;
  if (!read_store_line(std::string(), kDotCurrent, name) || name.empty()) return false;
  return profile_path(out, name);
}

bool file_in_profile(std::string& out, const KXSTR& name, const KXSTR& file) {
  std::string result;
  if (file.length() <= 0 || !profile_path(result, name)) {
    out.clear();
    return false;
  }
  result.push_back('/');
  result.append(file.c_str());
  out.swap(result);
  return true;
}

bool file_in_current(std::string& out, const KXSTR& file) {
  // An unreadable ".current" names no folder, which file_in_profile refuses.
  std::string name;
  if (!read_store_line(std::string(), kDotCurrent, name)) name.clear();
  return file_in_profile(out, name, file);
}

int remove_stale_temporaries(long long minAgeSeconds) {
  std::string rootPath = ProfileInfo::PROFILES_ROOTDIR();
  while (rootPath.size() > 1 && rootPath.back() == '/') rootPath.pop_back();  // a trailing "/" follows a link
  ScopedFd root(::open(rootPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.get() < 0) return 0;
  int removed = ConfigUtils::removeStaleTemporariesAt(root.get(), nullptr, minAgeSeconds);
  std::vector<std::string> folders;
  // fdopendir takes over the descriptor it is given and closedir closes it, so the listing gets
  // one of its own; root is still needed for the openat calls below.
  int listfd = ::openat(root.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = listfd >= 0 ? ::fdopendir(listfd) : nullptr;
  if (dir == nullptr) {
    // A failed fdopendir leaves the descriptor with us.
    if (listfd >= 0) ::close(listfd);
    return removed;
  }
  while (struct dirent* entry = ::readdir(dir)) {
    // "." would clean the root a second time and ".." would leave the store. Other dot folders,
    // such as ".factory", are included. The name is copied because d_name may be overwritten by
    // the next readdir.
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) folders.push_back(entry->d_name);
  }
  ::closedir(dir);
  for (const std::string& name : folders) {
    // Links, files and anything else that is no folder fail to open here.
    ScopedFd folder(open_profile_folder(root.get(), name));
    if (folder.get() >= 0) removed += ConfigUtils::removeStaleTemporariesAt(folder.get(), nullptr, minAgeSeconds);
  }
  return removed;
}

bool write_dot_current(const KXSTR& name) {
  if (!is_profile_dirname(name)) return false;
  std::string text(name.data(), static_cast<size_t>(name.length()));
  // ".current" is read back as a trimmed first line: a name that would not
  // read back as written would select another folder.
  std::string trimmed;
  // For example, " work" would read back as "work", and a name with a line break would be cut at
  // the break. Whether the folder exists is not checked.
  string_trim(trimmed, text);
  if (trimmed != text || text.find_first_of("\r\n") != std::string::npos) return false;
  text.push_back('\n');
  // 0644: only root may choose which profile the service runs.
  return write_store_file(std::string(), kDotCurrent, text, 0644);
}

void make_unique_profile_name(std::string& out, const KXSTR& caption, const StringVector& captions) {
  std::string base(caption.c_str());
  if (captions.cased_find(base) < 0) {
    out.swap(base);
    return;
  }
  // Numbering starts at 2: with "Work" and "Work#2" taken, "Work" becomes "Work#3".
  for (int n = 2; n <= kMaxCaptionNumber; ++n) {
    std::string candidate = base + "#" + std::to_string(n);
    if (captions.cased_find(candidate) < 0) {
      out.swap(candidate);
      return;
    }
  }
  // With every number up to the limit taken, the caption comes back unchanged and so is not
  // unique.
  out.swap(base);
}

// Works in two passes, so that stored captions are claimed before any are made up. Folders a
// "Work", b without caption, c "Work" and d "Home" give a, d, then c as "Work#2" and b as
// "profile", with 2 returned as the index of the first made caption. listed must not be one of the
// output lists, since those are cleared first.
int unique_profile_captions(StringVector& folders, StringVector& captions, const StringVector& listed,
                            const std::function<std::string(const std::string&)>& caption_of) {
  folders.clear();
  captions.clear();
  StringVector dup_folders;
  StringVector dup_captions;
  StringVector uncaptioned;
  for (int i = 0; i < listed.size(); ++i) {
    const std::string& folder = listed[i];
    if (!is_profile_dirname(folder)) continue;
    std::string line = caption_of(folder);
    if (line.empty()) {
      uncaptioned.append(folder);
    } else if (captions.cased_find(line) >= 0) {
      dup_folders.append(folder);
      dup_captions.append(line);
    } else {
      folders.append(folder);
      captions.append(line);
    }
  }

  int first_new = folders.size();
  // Appending each result to captions lets the next call see it, so several folders without a
  // caption become "profile", "profile#2" and so on.
  auto add_unique = [&](const std::string& folder, const std::string& wanted) {
    std::string unique;
    make_unique_profile_name(unique, wanted, captions);
    folders.append(folder);
    captions.append(unique);
  };
  for (int i = 0; i < dup_folders.size(); ++i) add_unique(dup_folders[i], dup_captions[i]);
  for (int i = 0; i < uncaptioned.size(); ++i) add_unique(uncaptioned[i], kDefaultCaption);
  return first_new;
}

DotCurrentProfile::DotCurrentProfile() : valid(false) {
  dotcurrent_path = ProfileInfo::CURRENT_PROFILE_FILENAME();
  std::string name;
  // A missing ".current" reads as an empty name and still ends with valid true and dirname empty;
  // only a failed read returns here. Thus valid alone does not say that a profile is selected.
  if (!read_store_line(std::string(), kDotCurrent, name)) return;
  if (is_profile_dirname(name)) {
    dirname = name;
    // The member profile_path hides the function of that name, hence the qualified call.
    ProfileUtils::profile_path(profile_path, name);
    std::string line;
    // The folder name stands in only when the caption cannot be read; a missing caption file gives
    // an empty caption. Unlike from_profiledir, nothing is written.
    caption = read_store_line(name, ProfileInfo::PROFILE_NAME_FILE, line) ? line : name;
  }
  valid = true;
  profiles_root = ProfileInfo::PROFILES_ROOTDIR();
}

}  // namespace ProfileUtils

namespace {
// The copy is made even when ok is false, so buffer then receives the emptied path. Success also
// needs the count from string_copy to equal the path's length.
bool copy_path(bool ok, char* buffer, int size, const std::string& path) {
  int n = string_copy(buffer, size, path);
  return ok && n == static_cast<int>(path.size());
}
}  // namespace

extern "C" {

bool profileutils_installation_path(char* buffer, int size) {
  std::string out;
  ProfileUtils::installation_path(out);
  // installation_path returns no status, so only the copy decides the result.
  return copy_path(true, buffer, size, out);
}

bool profileutils_profile_path(char* buffer, int size, const char* name) {
  std::string out;
  bool ok = ProfileUtils::profile_path(out, name);
  return copy_path(ok, buffer, size, out);
}

bool profileutils_factory_path(char* buffer, int size) {
  std::string out;
  bool ok = ProfileUtils::factory_path(out);
  return copy_path(ok, buffer, size, out);
}

bool profileutils_dotcurrent_path(char* buffer, int size) {
  std::string out;
  bool ok = ProfileUtils::dotcurrent_path(out);
  return copy_path(ok, buffer, size, out);
}

bool profileutils_current_profile_path(char* buffer, int size) {
  std::string out;
  // False when no profile is selected or the stored name is refused, as well as when the copy
  // falls short.
  bool ok = ProfileUtils::current_profile_path(out);
  return copy_path(ok, buffer, size, out);
}

bool profileutils_file_in_profile(char* buffer, int size, const char* name, const char* file) {
  std::string out;
  bool ok = ProfileUtils::file_in_profile(out, name, file);
  return copy_path(ok, buffer, size, out);
}

bool profileutils_file_in_current(char* buffer, int size, const char* file) {
  std::string out;
  bool ok = ProfileUtils::file_in_current(out, file);
  return copy_path(ok, buffer, size, out);
}

bool profileutils_write_dot_current(const char* name) {
  return ProfileUtils::write_dot_current(name);
}

}  // extern "C"
