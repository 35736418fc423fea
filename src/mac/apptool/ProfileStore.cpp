// The tool's profile store functions.
#include "ProfileStore.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "FileUtils.h"
#include "ProfileUtils.h"
#include "StringUtils.h"

namespace {

using FileUtils::ScopedFd;

// read_one_line reads no more than this.
constexpr size_t kMaxFirstLineBytes = 499;
// The range of new folder numbers.
constexpr int kFirstFolderNumber = 100000;
// Still tried: from 100000 on that makes 899999 possible folder numbers.
constexpr int kLastFolderNumber = 999998;
// The one sub-folder that doNewProfile carries over by itself, because copy_files takes regular
// files only.
constexpr const char* kCertsFolder = "ca-certs";
constexpr const char* kDefaultCaption = "profile";

// Set only at the end of select_profile_directory, once the process has entered the folder; until
// then it is empty.
std::string g_WorkingProfile;

bool printable_nonblank(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u >= 0x21 && u <= 0x7E;
}

// The store's own folder, opened close-on-exec; -1 when it cannot be.
int open_store() {
  return open(ProfileInfo::PROFILES_ROOTDIR().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// A sub-folder of the folder open as dirfd, never through a link; -1 when
// there is none.
int open_subfolder(int dirfd, const char* name) {
  return openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}


// Copies one regular file. 1 copied, 0 skipped (unreadable source), -1 the
// copy could not be made or written.
int copy_one_file(int to_dir, int from_dir, const char* name) {
  // O_NONBLOCK keeps the open from hanging on a FIFO, and the type is checked on the descriptor,
  // so it is the type of what was really opened.
  ScopedFd in(openat(from_dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (in.get() < 0 || fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  // Private until it has its source's bits: a key never shows to others.
  ScopedFd out(openat(to_dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  // O_EXCL makes an existing entry of that name a failure, not something to write over.
  if (out.get() < 0) return -1;
  char buf[4096];
  for (;;) {
    ssize_t n = read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The half-made copy goes away, so a source that fails while being read counts as skipped
      // like one that could not be opened.
      unlinkat(to_dir, name, 0);
      return 0;
    }
    if (n == 0) break;
    // The partial file stays behind here; doNewProfile removes the whole new folder when
    // copy_files fails.
    if (!FileUtils::writeFully(out.get(), buf, static_cast<size_t>(n))) return -1;
  }
  // fchmod is not narrowed by the umask. The mask keeps the nine permission bits: a mode of
  // 0104755 gives 0755, without the set-user-ID bit.
  return fchmod(out.get(), st.st_mode & 0777) == 0 ? 1 : -1;
}

}  // namespace

const std::string& working_profile() { return g_WorkingProfile; }

void select_profile_directory(const char* caption) {
  g_WorkingProfile.clear();
  // Entering the store first means that a caption that finds nothing still leaves the process in
  // the store's folder.
  if (chdir(ProfileInfo::PROFILES_ROOTDIR().c_str()) != 0) return;
  std::string folder;
  if (caption != nullptr && *caption != '\0') {
    // dir_for_profile_name answers ".factory" as found, so the template has to be turned away
    // here.
    if (dir_for_profile_name(folder, caption) != kProfileFound || folder == kFactoryFolder) folder.clear();
  } else {
    ProfileUtils::DotCurrentProfile current;  // names only plain folders
    folder = current.dirname;
  }
  if (folder.empty()) return;
  ScopedFd dir(ProfileUtils::open_store_folder(folder));
  // The folder is entered through the open descriptor, so it is the very folder that was opened;
  // the name is set only when that worked.
  if (dir.get() >= 0 && fchdir(dir.get()) == 0) g_WorkingProfile = folder;
}

bool read_one_line(std::string& line, int dirfd, const char* name) {
  line.clear();
  if (name == nullptr || *name == '\0') return false;
  ScopedFd fd(openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  char buf[kMaxFirstLineBytes];
  size_t have = FileUtils::readFully(fd.get(), buf, sizeof buf);
  // The line ends at the first newline or NUL, then loses its tail: "Work \r\nx" first ends at 6
  // bytes, and dropping the carriage return and the blank leaves "Work". Blanks at the front stay.
  size_t end = 0;
  while (end < have && buf[end] != '\n' && buf[end] != '\0') ++end;
  while (end > 0 && !printable_nonblank(buf[end - 1])) --end;
  line.assign(buf, end);
  return !line.empty();
}

bool local_getDirectoryEntries(std::vector<std::string>& folders, std::vector<std::string>& files,
                               const char* path) {
  folders.clear();
  files.clear();
  if (path == nullptr || *path == '\0') return false;
  FileUtils::DirectoryContents listing(path);
  if (listing.status != 1) return false;
  for (int i = 0; i < listing.folders.size(); ++i) folders.push_back(listing.folders[i]);
  for (int i = 0; i < listing.files.size(); ++i) files.push_back(listing.files[i]);
  return true;
}

int file_length(const char* path) {
  if (path == nullptr || *path == '\0') return -1;
  const long long size = FileUtils::getFileSize(path);
  // A size past the int range is capped instead of wrapping to a negative number, which would look
  // like the -1 of a failure.
  return size > INT_MAX ? INT_MAX : static_cast<int>(size);
}

bool loadProfileList(std::vector<std::string>& folders, std::vector<std::string>& captions) {
  folders.clear();
  captions.clear();
  // Folders only: a link to a folder is listed apart and is no profile.
  std::vector<std::string> names, files;
  if (!local_getDirectoryEntries(names, files, ProfileInfo::PROFILES_ROOTDIR().c_str())) return false;
  for (const std::string& name : names) {
    if (!ProfileUtils::is_profile_dirname(name)) continue;
    std::string caption;
    ScopedFd dir(ProfileUtils::open_store_folder(name));
    if (dir.get() < 0) continue;  // replaced by a link meanwhile
    if (!read_one_line(caption, dir.get(), ProfileInfo::PROFILE_NAME_FILE)) caption = name;
    // Both lists grow together: captions[i] belongs to folders[i], and the callers rely on that.
    folders.push_back(name);
    captions.push_back(caption);
  }
  return true;
}

unsigned dir_for_profile_name(std::string& folder, const char* caption) {
  folder.clear();
  if (caption == nullptr || *caption == '\0') return kProfileNotFound;
  // Answered without looking at the store, so callers that must not touch the template compare
  // with kFactoryFolder themselves.
  if (strcmp(caption, kFactoryFolder) == 0) {
    folder = kFactoryFolder;
    return kProfileFound;
  }
  std::vector<std::string> folders, captions;
  // The result can be ignored: on failure both lists are empty and the loop finds nothing.
  loadProfileList(folders, captions);
  for (size_t i = 0; i < captions.size(); ++i) {
    if (captions[i] == caption) {
      folder = folders[i];
      return kProfileFound;
    }
  }
  return kProfileNotFound;
}

bool profile_exists(const char* caption) {
  std::string folder;
  return caption != nullptr && strcmp(caption, kFactoryFolder) != 0 &&
         dir_for_profile_name(folder, caption) == kProfileFound;
}

void unique_profile_name(std::string& caption, const std::string& except) {
  if (caption.empty()) caption = kDefaultCaption;
  std::vector<std::string> folders, captions;
  loadProfileList(folders, captions);
  StringVector taken;
  for (size_t i = 0; i < folders.size(); ++i) {
    // doNewProfile names its new folder here, whose copied "profile_name" must not count against
    // itself. The source's caption does count, so a copy of "Work" becomes "Work#2".
    if (folders[i] != except) taken.append(captions[i]);
  }
  std::string unique;
  ProfileUtils::make_unique_profile_name(unique, caption, taken);
  caption.swap(unique);
}

int doNewProfile(const char* source_caption, const char* caption, std::string* new_folder) {
  if (source_caption == nullptr || *source_caption == '\0') return 1;
  if (new_folder != nullptr) new_folder->clear();
  std::string source;
  if (dir_for_profile_name(source, source_caption) != kProfileFound) return 2;
  ScopedFd store(open_store());
  ScopedFd from(ProfileUtils::open_store_folder(source));
  if (store.get() < 0 || from.get() < 0) return 2;

  std::string folder;
  for (int n = kFirstFolderNumber; n <= kLastFolderNumber && folder.empty(); ++n) {
    std::string name = "profile-" + std::to_string(n);
    // mkdirat both tests and claims the number in one step, so two runs at once cannot get the
    // same folder. With 100000 and 100001 in use the result is "profile-100002"; an error other
    // than EEXIST ends the search.
    if (mkdirat(store.get(), name.c_str(), 0755) == 0) {
      folder = name;
    } else if (errno != EEXIST) {
      return 2;
    }
  }
  if (folder.empty()) return 2;
  ScopedFd to(open_subfolder(store.get(), folder.c_str()));
  // From here on the new folder exists, so each failure has to leave through this to remove it.
  auto fail = [&folder]() {
    destroy_directory(folder);
    return 2;
  };
  // fchmod undoes the umask: with 077, mkdirat would have left the folder at 0700.
  if (to.get() < 0 || fchmod(to.get(), 0755) != 0 || !copy_files(to.get(), from.get())) return fail();

  std::string name = caption != nullptr ? caption : "";
  // Without a given caption the name comes from the new folder itself, where copy_files has just
  // put the source's "profile_name".
  if (name.empty() && !read_one_line(name, to.get(), ProfileInfo::PROFILE_NAME_FILE)) name = kDefaultCaption;
  unique_profile_name(name, folder);
  if (write_profile_file(folder, ProfileInfo::PROFILE_NAME_FILE, name + "\n") != 1) return fail();

  // EEXIST is let through because a regular file of that name may have been copied; open_subfolder
  // then refuses it, as it is no folder.
  if (mkdirat(to.get(), kCertsFolder, 0755) != 0 && errno != EEXIST) return fail();
  ScopedFd certs(open_subfolder(to.get(), kCertsFolder));
  if (certs.get() < 0 || fchmod(certs.get(), 0755) != 0) return fail();
  // A source without this folder is no failure; the new one then stays empty.
  ScopedFd sourceCerts(open_subfolder(from.get(), kCertsFolder));
  if (sourceCerts.get() >= 0 && !copy_files(certs.get(), sourceCerts.get())) return fail();

  if (new_folder != nullptr) *new_folder = folder;
  return 0;
}

bool copy_files(int to_dir, int from_dir) {
  // closedir closes the descriptor it was given, so the listing runs on a duplicate and from_dir
  // stays open for the caller.
  int listFd = fcntl(from_dir, F_DUPFD_CLOEXEC, 0);
  if (listFd < 0) return false;
  DIR* dir = fdopendir(listFd);
  if (dir == nullptr) {
    close(listFd);
    return false;
  }
  // The duplicate shares its read position with from_dir, so an earlier listing could have left it
  // at the end.
  rewinddir(dir);
  bool ok = true;
  while (struct dirent* entry = readdir(dir)) {
    struct stat st;
    // This also passes over ".", ".." and sub-folders, so the copy does not descend.
    if (fstatat(from_dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (copy_one_file(to_dir, from_dir, entry->d_name) < 0) {
      ok = false;
      break;
    }
  }
  closedir(dir);
  return ok;
}

bool destroy_directory(const std::string& folder) {
  std::string path;
  if (!ProfileUtils::profile_path(path, folder)) return false;
  // Both conditions count: a removal reported as successful still fails when the path is there
  // afterwards.
  return FileUtils::removeTree(path).is_success() && !FileUtils::pathExists(path);
}

void rm_temp_files() {
  if (g_WorkingProfile.empty()) return;
  ScopedFd dir(ProfileUtils::open_store_folder(g_WorkingProfile));
  if (dir.get() < 0) return;
  // A missing file only makes its own unlinkat fail; the others are still removed.
  for (const char* name : {"m2_cache", "sadb.state", "hip.state", "peers"}) unlinkat(dir.get(), name, 0);
}

int write_profile_file(const std::string& folder, const char* name, const std::string& text) {
  if (!ProfileUtils::is_profile_dirname(folder)) return 0x10000003;
  ScopedFd dir(ProfileUtils::open_store_folder(folder));
  if (dir.get() < 0) return 0x14000002;
  return FileUtils::replaceFileAt(dir.get(), name, text.data(), text.size(), -1).code;
}
