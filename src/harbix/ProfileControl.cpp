// Profile commands and the profile result kinds.
#include "ProfileControl.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <vector>

#include "BasicLog.h"
#include "ConfigControl.h"
#include "FileUtils.h"
#include "HipControl.h"
#include "ServiceControl.h"

// Resolves profile references and creates, activates, deletes, renames, shows and lists profiles.
// A profile is a folder in one store whose name file holds its caption, and ".current" in that
// store names the active folder. The disk is the shared state: commands turn a reference into a
// ProfileInfo through resolve_profile, then act on its folder name. The statuses 0x1001 (active)
// and 0x1002 (active, service on) are answers rather than errors, and they steer activate and
// delete. Create works in a fixed order: check values, pick the caption, make and fill the folder,
// then ".current" and the service start.
KVX_LOG_SOURCE(BasicLog::LOGGERNAME_HARBIX)

namespace {

// Serves twice: as the name of the file in the store that holds the active folder's name, and as a
// reference a caller may pass for the active profile.
constexpr const char* kDotCurrent = ".current";
constexpr const char* kActiveAlias = "--active";
// resolve_profile compares and skips exactly 4 characters for this prefix, so a prefix of another
// length needs both of those numbers changed as well.
constexpr const char* kDirPrefix = "dir=";
// The caption used when a create or a name check gets an empty name, and for the profile that a
// delete makes when it finds no other.
constexpr const char* kDefaultCaption = "profile";
constexpr const char* kCaCerts = "ca-certs";
// After a delete, the folder ".current" names still counts as usable only if it holds this as a
// regular file.
constexpr const char* kHipConf = "hip.conf";

// New profile folders are "profile-<n>" with n in this range.
constexpr int kFirstFolderNumber = 123123;
// Both ends are tried, so there are 999998 - 123123 + 1 = 876876 possible names.
constexpr int kLastFolderNumber = 999998;
// "#<n>" suffixes tried for a caption in use.
constexpr int kFirstCaptionSuffix = 2;
// Inclusive as well: the last caption tried ends in "#999999".
constexpr int kLastCaptionSuffix = 999999;

// Returned by write_profile_file when the store or the profile folder cannot be opened, before
// anything is written.
constexpr int kStatusFileOpen = 0x14000005;

using FileUtils::ScopedFd;

// Building a std::string from NULL is undefined, so optional C strings pass through here first;
// NULL and "" are then the same to the code below.
const char* text_or_empty(const char* text) { return text != nullptr ? text : ""; }

// The caller owns the descriptor and wraps it in a ScopedFd. It is -1 on failure, and several
// callers then read errno to tell a store that does not exist from one that cannot be opened, so
// nothing that may change errno can go between the open and their check.
int open_store_root() {
  std::string root = ProfileInfo::PROFILES_ROOTDIR();
  return ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// How a name directly inside the store looks, never following a link.
enum class Entry { MISSING, FOLDER, OTHER, UNREADABLE };

// AT_SYMLINK_NOFOLLOW makes fstatat describe the link itself, so a link to a folder comes back as
// OTHER, not FOLDER. Only ENOENT counts as MISSING; any other error is UNREADABLE, so that a
// failing disk or a refused access is not taken for a deleted profile.
Entry store_entry(int rootfd, const std::string& name) {
  struct stat st;
  if (::fstatat(rootfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Entry::MISSING : Entry::UNREADABLE;
  }
  return S_ISDIR(st.st_mode) ? Entry::FOLDER : Entry::OTHER;
}

// How a first-line read went.
enum class LineRead { OK, MISSING, UNSAFE, FAILED };

// The first line of `file` in the folder open as dirfd (readOneLine rules),
// never through a link and never blocking on a FIFO.
LineRead read_first_line(int dirfd, const char* file, std::string& line) {
  line.clear();
  // With O_NOFOLLOW a link as the last path part makes the open fail with ELOOP, which becomes
  // UNSAFE below. O_NONBLOCK lets the open of a FIFO without a writer return at once; the S_ISREG
  // check then turns it away before any read.
  ScopedFd fd(::openat(dirfd, file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return LineRead::MISSING;
    return errno == ELOOP ? LineRead::UNSAFE : LineRead::FAILED;
  }
  struct stat st;
  // The type is taken from the open descriptor, not from the name, so the file checked is the very
  // file read even if the name is replaced in between.
  if (::fstat(fd.get(), &st) != 0) return LineRead::FAILED;
  if (!S_ISREG(st.st_mode)) return LineRead::UNSAFE;
  return FileUtils::readOneLineFd(line, fd.get()).is_success() ? LineRead::OK : LineRead::FAILED;
}

// The caption line of a profile folder; empty when it cannot be read.
std::string read_caption(int rootfd, const std::string& folder) {
  std::string line;
  ScopedFd dir(::openat(rootfd, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return line;
  // Only a complete OK read counts. Every other outcome gives an empty text, so a caller cannot
  // tell a missing name file from an unreadable one.
  if (read_first_line(dir.get(), ProfileInfo::PROFILE_NAME_FILE, line) != LineRead::OK) line.clear();
  return line;
}

// Replaces `file` in the profile folder `folder` with text, atomically and
// without following a link (neither the folder nor the file). The status of
// the write: 1, or the failing step's code.
int write_profile_file(const std::string& folder, const char* file, const std::string& text) {
  // The name must pass this check before it reaches openat, as the folder is meant to lie directly
  // inside the store.
  if (!ProfileUtils::is_profile_dirname(folder)) return HARBIX_STATUS_INVALID_ARGUMENT;
  ScopedFd root(open_store_root());
  if (root.get() < 0) return kStatusFileOpen;
  // Each step is opened relative to the descriptor before it, so the write lands in the folder
  // opened here even if its name is moved or replaced meanwhile.
  ScopedFd dir(::openat(root.get(), folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return kStatusFileOpen;
  return FileUtils::replaceFileAt(dir.get(), file, text.data(), text.size(), -1).code;
}

// The folder name ".current" holds, read without following a link.
// 1 with the name (empty when there is none); 0x10000003 when ".current" is
// a link or not a regular file; 0x12001001 when it cannot be read.
int read_dot_current(std::string& name) {
  name.clear();
  ScopedFd root(open_store_root());
  // A store that does not exist yet is no error: it gives success with an empty name, just like a
  // store without ".current". Callers therefore have to test the name as well as the status.
  if (root.get() < 0) return errno == ENOENT ? HARBIX_STATUS_SUCCESS : HARBIX_STATUS_PROFILE_NOT_FOUND;
  switch (read_first_line(root.get(), kDotCurrent, name)) {
    case LineRead::OK:
    case LineRead::MISSING:
      return HARBIX_STATUS_SUCCESS;
    case LineRead::UNSAFE:
      return HARBIX_STATUS_INVALID_ARGUMENT;
    case LineRead::FAILED:
      break;
  }
  return HARBIX_STATUS_PROFILE_NOT_FOUND;
}

// Status of a resolved plain folder: 1 unless ".current" names it, else
// 0x1002 while the service runs and 0x1001 otherwise.
int status_of_folder(const std::string& folder) {
  std::string active;
  // An unreadable ".current" counts as "not active" here, so a lookup by caption or folder still
  // works when ".current" is broken. Only resolve_active_profile passes that error on.
  if (read_dot_current(active) != HARBIX_STATUS_SUCCESS || active != folder) {
    return HARBIX_STATUS_SUCCESS;
  }
  // Only a definite TRISTATE_YES gives 0x1002; any other answer about the service gives 0x1001.
  return HipControl::wrapIsServiceOn() == HipControl::TRISTATE_YES ? HARBIX_STATUS_PROFILE_RUNNING
                                                                   : HARBIX_STATUS_PROFILE_ACTIVE;
}

// Fills info for a plain folder name that must be a real folder of the
// store; the caption is the one the profile list gives it. 1 (info valid),
// 0x10000003 (not a plain folder), 0x12001001 (missing) or 0x12000001 (the
// list cannot be read).
int load_plain_folder(ProfileInfo& info, const std::string& folder) {
  // Cleared first, so every error return leaves an info that is not valid; the fields are set only
  // after the last check.
  info.clear();
  if (!ProfileUtils::is_profile_dirname(folder)) return HARBIX_STATUS_INVALID_ARGUMENT;
  {
    // The inner block closes this descriptor before read_profile_list opens the store again.
    // Checking the entry first also gives a missing folder, a link and an unreadable entry their
    // own statuses, which the list alone could not tell apart.
    ScopedFd root(open_store_root());
    if (root.get() < 0) {
      return errno == ENOENT ? HARBIX_STATUS_PROFILE_NOT_FOUND : HARBIX_STATUS_APPLICATION_ERROR;
    }
    switch (store_entry(root.get(), folder)) {
      case Entry::FOLDER:
        break;
      case Entry::MISSING:
        return HARBIX_STATUS_PROFILE_NOT_FOUND;
      case Entry::OTHER:
        return HARBIX_STATUS_INVALID_ARGUMENT;
      case Entry::UNREADABLE:
        return HARBIX_STATUS_APPLICATION_ERROR;
    }
  }
  StringVector captions;
  StringVector folders;
  if (!HipControl::read_profile_list(captions, folders)) return HARBIX_STATUS_APPLICATION_ERROR;
  // captions and folders are parallel, so the index found in one is used in the other. The caption
  // comes from the list and not from the name file because the list makes captions unique, and
  // this must be the caption a lookup by name would accept.
  int at = folders.cased_find(folder);
  if (at < 0) return HARBIX_STATUS_PROFILE_NOT_FOUND;  // gone meanwhile
  info.valid = true;
  info.dirname = folder;
  info.caption = captions[at];
  ProfileUtils::profile_path(info.path, folder);
  return HARBIX_STATUS_SUCCESS;
}

// Compares the folder name, so it also catches the template when it was reached by another
// reference than its bare name.
bool is_factory(const ProfileInfo& info) {
  return info.dirname == HipControl::PROFILE_FACTORY_DIRNAME;
}

// Makes "profile-<n>" for the first free n, mode 0755 whatever the umask.
// A number whose name exists in any form is skipped, and so is the name that
// ".current" still names after its folder was deleted: a new profile there
// would become the active one without ever being activated. True with the
// folder name; false when the store refuses new folders or no number is free.
bool make_profile_folder(std::string& folder) {
  folder.clear();
  ScopedFd root(open_store_root());
  if (root.get() < 0) return false;
  // Read once before the loop: the name in ".current" is the same for every number tried.
  ProfileUtils::DotCurrentProfile current;
  for (int n = kFirstFolderNumber; n <= kLastFolderNumber; ++n) {
    // The longest name, "profile-999998", takes 14 characters and a NUL, so 32 bytes are enough
    // and snprintf never cuts it.
    char name[32];
    snprintf(name, sizeof name, "profile-%d", n);
    if (current.valid && current.dirname == name) continue;
    // mkdirat both tests and claims the name in one step, so two creates running at once cannot
    // get the same folder: the loser sees EEXIST and goes on to the next number. Any other error
    // ends the search, since a store that refuses one name would likely refuse the rest too.
    if (::mkdirat(root.get(), name, 0755) != 0) {
      if (errno == EEXIST) continue;
      std::string root_path = ProfileInfo::PROFILES_ROOTDIR();
      KVX_LOG_ERROR("could not make profile folder").add("path", root_path + name).addErrno();
      return false;
    }
    ScopedFd dir(::openat(root.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // mkdirat takes the umask off the mode: with umask 077, 0755 becomes 0700. Setting the mode
    // again on the opened folder restores 0755. A failure here is ignored and the folder is used
    // as it is.
    if (dir.get() >= 0) (void)::fchmod(dir.get(), 0755);
    folder = name;
    return true;
  }
  return false;
}

// Picks the caption of a new profile against the current list. 1 with the
// caption; 0x12000001 when the list cannot be read, the caption is taken
// and renaming is not allowed, or no suffix is free.
int choose_caption(std::string& caption, const std::string& wanted, bool allow_rename) {
  caption.clear();
  std::vector<ProfileInfo*> list;
  if (!ProfileInfo::load_profiles(list)) return HARBIX_STATUS_APPLICATION_ERROR;
  int status = HARBIX_STATUS_SUCCESS;
  // A negative index means the caption is free. From here on the function sets status instead of
  // returning, so that clear_vector(list) runs for every outcome.
  if (ProfileInfo::find_caption(list, wanted) < 0) {
    caption = wanted;
  } else if (!allow_rename) {
    status = HARBIX_STATUS_APPLICATION_ERROR;
  } else {
    // Stays an error unless the loop finds a free suffix. With "lab" and "lab#2" in the list, a
    // wanted "lab" is tried as "lab#2", which is taken, then as "lab#3", which is returned.
    status = HARBIX_STATUS_APPLICATION_ERROR;
    for (int n = kFirstCaptionSuffix; n <= kLastCaptionSuffix; ++n) {
      std::string candidate = wanted + "#" + std::to_string(n);
      if (ProfileInfo::find_caption(list, candidate) < 0) {
        caption.swap(candidate);
        status = HARBIX_STATUS_SUCCESS;
        break;
      }
    }
  }
  clear_vector(list);
  return status;
}

// Removes a profile folder with every kind of entry in it, never following
// a link.
bool remove_profile_folder(const std::string& folder) {
  std::string path;
  // When no path can be made for the folder name, nothing is removed; removeTree must never run on
  // a path that was not built here.
  if (!ProfileUtils::profile_path(path, folder)) return false;
  StatusResult removed = FileUtils::removeTree(path);
  if (removed.is_error()) {
    KVX_LOG_ERROR("could not remove profile folder").add("path", path).addHex("status", static_cast<unsigned>(removed.code));
    return false;
  }
  return true;
}

}  // namespace

// ---- profile references ----

int resolve_active_profile(ProfileInfo& info) {
  info.clear();
  std::string folder;
  int read = read_dot_current(folder);
  if (read != HARBIX_STATUS_SUCCESS) return read;
  // An empty name stands for a missing store, a missing ".current" or an empty first line, which
  // read_dot_current all reports as success. Each of them means there is no active profile.
  if (folder.empty()) return HARBIX_STATUS_PROFILE_NOT_FOUND;
  int status = load_plain_folder(info, folder);
  if (status != HARBIX_STATUS_SUCCESS) return status;
  // The folder came from ".current" itself, so only the service state is left to ask;
  // status_of_folder would read the file a second time.
  return HipControl::wrapIsServiceOn() == HipControl::TRISTATE_YES ? HARBIX_STATUS_PROFILE_RUNNING
                                                                   : HARBIX_STATUS_PROFILE_ACTIVE;
}

// The part after "dir=" comes in here, so a bare "dir=" is an invalid argument and not the active
// profile, which an empty reference would mean in resolve_profile.
int resolve_profile_directory(ProfileInfo& info, const char* folder) {
  info.clear();
  std::string name(text_or_empty(folder));
  if (name.empty()) return HARBIX_STATUS_INVALID_ARGUMENT;
  int status = load_plain_folder(info, name);
  if (status != HARBIX_STATUS_SUCCESS) return status;
  return status_of_folder(name);
}

// Works from the list alone, without a further look at the folder: its caption is matched there
// and the folder is taken from the same index. An unreadable list gives 0x12000001, so a caller
// can tell it from a caption that is not there.
int resolve_named_profile(ProfileInfo& info, const KXSTR& caption) {
  info.clear();
  StringVector captions;
  StringVector folders;
  if (!HipControl::read_profile_list(captions, folders)) return HARBIX_STATUS_APPLICATION_ERROR;
  int at = captions.cased_find(caption);
  if (at < 0) return HARBIX_STATUS_PROFILE_NOT_FOUND;
  // The list holds real folders with plain names only.
  info.valid = true;
  info.dirname = folders[at];
  info.caption = captions[at];
  ProfileUtils::profile_path(info.path, info.dirname);
  return status_of_folder(info.dirname);
}

// The order of the tests decides what a text means: active aliases first, then "dir=", then the
// template's folder name, and only then a caption. So "dir=profile-123123" is read as a folder
// even if some profile has that text as its caption; such a profile is reached by its folder.
int resolve_profile(ProfileInfo& info, const KXSTR& reference) {
  info.clear();
  std::string ref(reference.c_str());
  if (ref.empty() || ref == kDotCurrent || ref == kActiveAlias) return resolve_active_profile(info);
  if (ref.compare(0, 4, kDirPrefix) == 0) return resolve_profile_directory(info, ref.c_str() + 4);
  if (ref == HipControl::PROFILE_FACTORY_DIRNAME) {
    // The template is answered without the profile list and without asking for ".current", so its
    // status is 1. Commands that must not change it test is_factory afterwards.
    info.valid = true;
    info.dirname = HipControl::PROFILE_FACTORY_DIRNAME;
    info.caption = HipControl::PROFILE_FACTORY_DIRNAME;
    ProfileUtils::factory_path(info.path);
    return HARBIX_STATUS_SUCCESS;
  }
  return resolve_named_profile(info, ref);
}

namespace HipControl {

// Both lists come back empty on failure, and otherwise captions[i] belongs to folders[i]. Lookups
// by caption and by folder both rest on that pairing, so entries must be added, sorted or removed
// in both together.
bool read_profile_list(StringVector& captions, StringVector& folders) {
  captions.clear();
  folders.clear();
  ScopedFd root(open_store_root());
  if (root.get() < 0) return false;
  // Folders only: links to folders are listed apart and are no profiles.
  FileUtils::DirectoryContents listing(ProfileInfo::PROFILES_ROOTDIR());
  if (listing.status != HARBIX_STATUS_SUCCESS) return false;

  // The same rules as ProfileInfo::load_profiles, minus its writes.
  int rootfd = root.get();
  // The callback reads each caption through rootfd, so root has to stay open until this call
  // returns.
  ProfileUtils::unique_profile_captions(folders, captions, listing.folders,
                                        [rootfd](const std::string& folder) { return read_caption(rootfd, folder); });
  // Both lists are passed, so that the folders move along with the captions being sorted.
  StringVector::sort_strings(captions, folders);
  return true;
}

bool verify_new_profile_name(std::string& accepted, const KXSTR& name) {
  // The copy is taken before accepted is cleared, so the call also works when both refer to the
  // same string.
  std::string wanted(name.c_str());
  if (wanted.empty()) wanted = kDefaultCaption;
  accepted.clear();
  // A caption is kept as the first line of its file, so a line break within it would cut it short
  // at the next read.
  if (!config_value_is_clean(wanted)) return false;
  ProfileInfo info;
  // Only "not found" lets a name through. A caption in use and the template's folder name both
  // resolve and are refused, and so is any name while the list cannot be read, since its being
  // free cannot be shown then.
  if (resolve_profile(info, wanted) != HARBIX_STATUS_PROFILE_NOT_FOUND) return false;
  accepted.swap(wanted);
  return true;
}

void cmdCreateProfile(ProfileInfo& created, CommandResult& result, const CallerAuth& auth,
                      const char* sys, const char* new_name, bool allow_rename,
                      const char* orvex_host, int orvex_port, const char* network,
                      const char* invitation, bool activate) {
  // Stays cleared on every path that refuses or undoes the create, and is filled only when the
  // profile is there to stay. A caller may thus find it filled along with an error: that of the
  // service start.
  created.clear();
  if (!authHasRoot(auth)) {
    result.set(HARBIX_STATUS_AUTH_ERROR);
    return;
  }
  const std::string name(text_or_empty(new_name));
  const std::string host(text_or_empty(orvex_host));
  const std::string net(text_or_empty(network));
  const std::string code(text_or_empty(invitation));
  // The array holds references to the four strings above, which must outlive it. The first value
  // that fails is named in the error, as in "control character in network". All of this runs
  // before anything on disk or the service is touched, so there is nothing to undo.
  const struct {
    const std::string& value;
    const char* what;
  } values[] = {{name, "new_name"}, {host, "orvex"}, {net, "network"}, {code, "invitation"}};
  for (const auto& v : values) {
    if (!config_value_is_clean(v.value)) {
      result.set(HARBIX_STATUS_INVALID_ARGUMENT, std::string("control character in ") + v.what,
                 "profile create");
      return;
    }
  }

  // The caption comes first, so the new folder cannot take it for itself.
  std::string caption;
  int chosen = choose_caption(caption, name.empty() ? kDefaultCaption : name, allow_rename);
  if (chosen != HARBIX_STATUS_SUCCESS) {
    result.set(chosen);
    return;
  }
  std::string folder;
  if (!make_profile_folder(folder)) {
    result.set(HARBIX_STATUS_APPLICATION_ERROR);
    return;
  }
  ProfileInfo made;
  made.valid = true;
  made.dirname = folder;
  made.caption = caption;
  ProfileUtils::profile_path(made.path, folder);

  bool stopped = false;
  // Stops the service for any answer but a definite "no". This happens only when the new profile
  // is to become active; otherwise the service is left alone.
  if (activate && wrapIsServiceOn() != TRISTATE_NO) {
    CommandResult stop;
    cmdServiceStop(stop, auth, sys);
    stopped = true;
  }
  // Undoes the create: the folder goes, a service stopped here runs again.
  auto fail = [&](const CommandResult& why) {
    remove_profile_folder(folder);
    if (stopped) {
      CommandResult start;
      cmdServiceStart(start, auth, sys);
    }
    result = why;
  };

  std::string factory;
  ProfileUtils::factory_path(factory);
  CommandResult step;
  local_copy_files(step, made.path.c_str(), factory.c_str());
  if (step.is_error()) return fail(step);
  // Has to follow the template copy: a name file in the template would otherwise overwrite the new
  // caption.
  int written = write_profile_file(folder, ProfileInfo::PROFILE_NAME_FILE, caption + "\n");
  if (status_is_error(written)) return fail(CommandResult(written));

  // Every profile gets its certificate folder; the template's certificates
  // are optional, so neither step can fail the create.
  std::string certs = made.path + "/" + kCaCerts;
  std::string factory_certs = factory + "/" + kCaCerts;
  FileUtils::makeDir(certs, 0755);
  if (FileUtils::dirExists(factory_certs)) {
    // A result of its own keeps a failed certificate copy out of step. The separate copy is needed
    // because local_copy_files takes only the files directly in a folder, not those in its
    // subfolders.
    CommandResult ignored;
    local_copy_files(ignored, certs.c_str(), factory_certs.c_str());
  }

  // Each setting starts from a fresh result, so that fail reports the status and text of that step
  // alone.
  step = CommandResult();
  writeOrvexAddress(step, made, host, orvex_port);
  if (step.is_error()) return fail(step);
  // Without a network or an invitation code these steps are skipped and the files copied from the
  // template stay as they are. The orvex address above is written in any case, even with an empty
  // host.
  if (!net.empty()) {
    step = CommandResult();
    writeMasterInterface(step, made, net);
    if (step.is_error()) return fail(step);
  }
  if (!code.empty()) {
    int coded = writeInvitationCode(folder.c_str(), code.c_str());
    if (status_is_error(coded)) return fail(CommandResult(coded));
  }

  if (activate) {
    // Written last, when the folder is complete, so ".current" never names a profile that is still
    // being filled. Until this succeeds, fail can undo everything.
    if (!ProfileUtils::write_dot_current(folder)) {
      KVX_LOG_ERROR("could not write .current").add("profile_dir", folder);
      return fail(CommandResult(HARBIX_STATUS_APPLICATION_ERROR));
    }
    // From here the profile is in use: a failed start is reported, the
    // profile stays.
    CommandResult start;
    cmdServiceStart(start, auth, sys);
    created.assign(made);
    result = start;
    return;
  }
  created.assign(made);
  result.set(HARBIX_STATUS_SUCCESS);
}

void wrapShowProfile(CommandResult& result, ProfileDetails& details, const char* profile) {
  Hipcmd_ShowProfile::cmdGetProfileDetails(result, details, profile);
}

void wrapRenameProfile(std::string& caption, CommandResult& result, const CallerAuth& auth,
                       const char* profile, const char* new_name) {
  Hipcmd_RenameProfile::doRenameProfile(caption, result, auth, profile, new_name);
}

}  // namespace HipControl

// Stops at the first file that fails and keeps that file's error; files copied before it stay in
// place, so cleaning up is left to the caller. An empty source folder is a success.
void local_copy_files(CommandResult& result, const char* to_folder, const char* from_folder) {
  FileUtils::DirectoryContents listing(text_or_empty(from_folder));
  if (listing.status != HARBIX_STATUS_SUCCESS) {
    result.set(listing.status, text_or_empty(from_folder), "local_copy_files");
    return;
  }
  // Regular files only: a link in the template is not followed.
  for (int i = 0; i < listing.files.size(); ++i) {
    local_copy_single_file(result, to_folder, from_folder, listing.files[i].c_str());
    if (result.is_error()) return;
  }
  result.set(HARBIX_STATUS_SUCCESS);
}

void local_copy_single_file(CommandResult& result, const char* to_folder, const char* from_folder,
                            const char* name) {
  std::string from;
  std::string to;
  FileUtils::join_filename(from, text_or_empty(from_folder), text_or_empty(name));
  FileUtils::join_filename(to, text_or_empty(to_folder), text_or_empty(name));
  StatusResult copied = FileUtils::copyFile(from, to);
  // The code, detail and context are passed on unchanged, so the caller's result describes the
  // copy that failed.
  result.set(copied.code, copied.detail, copied.context);
}

// ---- result kinds ----

ProfileDetailsResultField::ProfileDetailsResultField(ResultParamSet& results)
    : ResultParamBase(results, "details") {}

// With present off nothing is written; a quiet "profile create" uses this to leave the details
// out.
void ProfileDetailsResultField::emit_value(ValueBinder& binder) const {
  if (present) Hipcmd_ShowProfile::render_profile(binder, details);
}

void ProfileDetailsResultField::render_result_usage(std::string& out) const {
  out = "profile-details";
}

Hipcmd_GetProfiles::ProfileListResultField::ProfileListResultField(ResultParamSet& results)
    : ResultParamBase(results, "_profiles") {}

// Plain output is one caption for each profile. Verbose output puts the folder first, then a tab
// and the quoted caption: folder "profile-123123" with caption "lab" gives "profile-123123", a
// tab, then 'lab'.
void Hipcmd_GetProfiles::ProfileListResultField::emit_value(ValueBinder& binder) const {
  StringVector texts;
  for (int i = 0; i < folders.size(); ++i) {
    if (!verbose) {
      texts.append(captions[i]);
      continue;
    }
    std::string line(folders[i]);
    line += "\t'";
    line += captions[i];
    line += "'";
    texts.append(line);
  }
  binder.bind_from_vector(name.c_str(), texts);
}

void Hipcmd_GetProfiles::ProfileListResultField::render_result_usage(std::string& out) const {
  out = "profile-list";
}

// ---- profile create ----

const CommandHelpText Hipcmd_CreateProfile::HELP = {
    " <new profile name>", "Creates a new profile.   The name and orvex settings are required.",
    "makes a new profile"};

Hipcmd_CreateProfile::Hipcmd_CreateProfile(const char* positional)
    : HarbixCommandInstance("profile create"),
      new_name(params, "new_name", positional),
      allow_rename(params, "allow_rename", true),
      orvex(params, true),
      network(params),
      invitation(params),
      sys(params),
      activate(params, "activate"),
      details(results),
      profile_name(results, "profile_name") {
  new_name.hidden = true;
}

void Hipcmd_CreateProfile::impl_exec(CommandResult& result) {
  ProfileInfo created;
  HipControl::cmdCreateProfile(created, result, auth.caller(), sys.value.c_str(), new_name.c_str(),
                               allow_rename.value, orvex.host.c_str(), orvex.port,
                               network.value.c_str(), invitation.value.c_str(),
                               activate.is_present());
  if (result.is_error()) return;
  // The caption actually given, which may differ from the one asked for: "lab" can have become
  // "lab#2".
  profile_name.value = created.caption;
  // By folder: the new caption names the same profile, but the folder
  // cannot be mistaken.
  CommandResult shown;
  std::string ref = std::string(kDirPrefix) + created.dirname;
  Hipcmd_ShowProfile::cmdGetProfileDetails(shown, details.details, ref.c_str());
  if (quiet) details.present = false;
}

void Hipcmd_CreateProfile::command_help(StringVector& lines) {
  command_help_page<Hipcmd_CreateProfile>(lines, HELP, "");
}

void Hipcmd_CreateProfile::command_usage(StringVector& lines) {
  command_usage_block<Hipcmd_CreateProfile>(lines, "profile create <new profile name>", "");
}

// ---- profile activate ----

const CommandHelpText Hipcmd_ActivateProfile::HELP = {
    " <profile name>",
    "Makes the given profile the active profile, possibly restarting the service along the way.",
    "designates which profile is currently active"};

Hipcmd_ActivateProfile::Hipcmd_ActivateProfile(const char* positional)
    : HarbixCommandInstance("profile activate"),
      profile(params, positional),
      sys(params),
      profile_name(results, "profile_name") {
  profile.hidden = true;
}

// An empty reference is refused here, although resolve_profile would take it as the active
// profile; the aliases ".current" and "--active" still reach it and just start its service when
// that is not on.
void Hipcmd_ActivateProfile::doActivateProfile(std::string& caption, CommandResult& result,
                                               const char* sys, const char* profile) {
  caption.clear();
  std::string ref(text_or_empty(profile));
  if (ref.empty()) {
    result.set(HARBIX_STATUS_INVALID_ARGUMENT);
    return;
  }
  ProfileInfo info;
  int status = resolve_profile(info, ref);
  if (status_is_error(status)) {
    result.set(status);
    return;
  }
  if (is_factory(info)) {
    result.set(HARBIX_STATUS_INVALID_ARGUMENT);
    return;
  }
  caption = info.caption;
  CommandResult service;
  // The status from resolve_profile picks the work. 0x1001 means ".current" is already right and
  // only a start is needed. 1 means another profile, or none, is active, so ".current" is
  // rewritten and a service that may be on is stopped and started again. With 0x1002 the profile
  // is already in use and nothing is done.
  if (status == HARBIX_STATUS_PROFILE_ACTIVE) {
    HipControl::authlessStart(service, sys);
  } else if (status == HARBIX_STATUS_SUCCESS) {
    // ".current" first: when it cannot be written the running profile stays.
    if (!ProfileUtils::write_dot_current(info.dirname)) {
      KVX_LOG_ERROR("could not write .current").add("profile_dir", info.dirname);
      // Cleared again because it was set before the write, and a failed activate must not report a
      // caption.
      caption.clear();
      result.set(HARBIX_STATUS_APPLICATION_ERROR);
      return;
    }
    if (HipControl::wrapIsServiceOn() != HipControl::TRISTATE_NO) {
      HipControl::authlessStop(service, sys);
    }
    HipControl::authlessStart(service, sys);
  }
  result.set(HARBIX_STATUS_SUCCESS);
}

void Hipcmd_ActivateProfile::impl_exec(CommandResult& result) {
  std::string caption;
  doActivateProfile(caption, result, sys.value.c_str(), profile.value.c_str());
  if (result.is_success()) profile_name.value = caption;
}

void Hipcmd_ActivateProfile::command_help(StringVector& lines) {
  command_help_page<Hipcmd_ActivateProfile>(lines, HELP, "");
}

void Hipcmd_ActivateProfile::command_usage(StringVector& lines) {
  command_usage_block<Hipcmd_ActivateProfile>(lines, "profile activate <profile name>", "");
}

// ---- profile delete ----

const CommandHelpText Hipcmd_DeleteProfile::HELP = {" <profile name>", "Removes a profile.",
                                                    "removes a profile"};

Hipcmd_DeleteProfile::Hipcmd_DeleteProfile(const char* positional)
    : HarbixCommandInstance("profile delete"), profile(params, positional) {
  profile.hidden = true;
}

void Hipcmd_DeleteProfile::doDeleteProfile(CommandResult& result, const CallerAuth& auth,
                                           const char* profile) {
  // Checked before the reference is resolved, so a caller without root gets the same status
  // whatever profile it names.
  if (!HipControl::authHasRoot(auth)) {
    result.set(HARBIX_STATUS_AUTH_ERROR);
    return;
  }
  // The template and the active-profile aliases are never deleted by name.
  std::string ref(text_or_empty(profile));
  if (ref.empty() || ref == HipControl::PROFILE_FACTORY_DIRNAME || ref == kDotCurrent ||
      ref == kActiveAlias) {
    result.set(HARBIX_STATUS_INVALID_ARGUMENT);
    return;
  }
  ProfileInfo info;
  int status = resolve_profile(info, ref);
  if (status_is_error(status)) {
    result.set(status);
    return;
  }
  // The first test on ref sees only the bare names; this one looks at the folder the reference led
  // to, which a "dir=" reference also gives.
  if (is_factory(info) || !ProfileUtils::is_profile_dirname(info.dirname)) {
    result.set(HARBIX_STATUS_INVALID_ARGUMENT);
    return;
  }
  // Only a profile whose service is on is refused. An active one with the service off may be
  // deleted, and the steps below then look for a successor.
  if (status == HARBIX_STATUS_PROFILE_RUNNING) {
    result.set(HARBIX_STATUS_PROFILE_BUSY);
    return;
  }
  if (!remove_profile_folder(info.dirname)) {
    result.set(HARBIX_STATUS_APPLICATION_ERROR);
    return;
  }

  // Keep an active profile: the one ".current" names while it still has a
  // hip.conf, else the first listed, else a new one.
  ProfileUtils::DotCurrentProfile current;
  std::string hipconf;
  struct stat st;
  if (!current.dirname.empty() &&
      ProfileUtils::file_in_profile(hipconf, current.dirname, kHipConf) &&
      ::lstat(hipconf.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    result.set(HARBIX_STATUS_SUCCESS);
    return;
  }
  std::vector<ProfileInfo*> list;
  bool listed = ProfileInfo::load_profiles(list);
  if (listed && !list.empty()) {
    if (!ProfileUtils::write_dot_current(list[0]->dirname)) {
      // Only logged: the profile asked for is already gone, so the delete itself still succeeds.
      KVX_LOG_ERROR("could not write .current").add("profile_dir", list[0]->dirname);
    }
  } else {
    ProfileInfo created;
    CommandResult made;
    // Also reached when the list cannot be read. Renaming is allowed, so a caption "profile"
    // already in use does not by itself stop the create. Its result stays in made and does not
    // change the outcome of the delete.
    HipControl::cmdCreateProfile(created, made, auth, nullptr, kDefaultCaption, true, nullptr, -1,
                                 nullptr, nullptr, false);
  }
  clear_vector(list);
  result.set(HARBIX_STATUS_SUCCESS);
}

void Hipcmd_DeleteProfile::impl_exec(CommandResult& result) {
  doDeleteProfile(result, auth.caller(), profile.value.c_str());
}

void Hipcmd_DeleteProfile::command_help(StringVector& lines) {
  command_help_page<Hipcmd_DeleteProfile>(lines, HELP, "");
}

void Hipcmd_DeleteProfile::command_usage(StringVector& lines) {
  command_usage_block<Hipcmd_DeleteProfile>(lines, "profile delete <profile name>", "");
}

// ---- profile details ----

const CommandHelpText Hipcmd_ShowProfile::HELP = {
    " <profile name>", "Displays the configuration associated with the given profile.",
    "displays configured profile settings"};

Hipcmd_ShowProfile::Hipcmd_ShowProfile(const char* positional)
    : HarbixCommandInstance("profile details"), profile(params, positional), details(results) {
  profile.hidden = true;
}

// Fills details step by step after the reference is resolved. Each setting is copied only when its
// read gives a value, so one that is missing keeps what details held before the call. On an
// unresolved reference details is not touched.
void Hipcmd_ShowProfile::cmdGetProfileDetails(CommandResult& result, ProfileDetails& details,
                                              const char* profile) {
  ProfileInfo info;
  int status = resolve_profile(info, text_or_empty(profile));
  if (status_is_error(status)) {
    result.set(status);
    return;
  }
  details.profile.assign(info);
  const std::string& folder = info.dirname;
  std::string value;
  if (read_master_interface(value, folder)) details.network = value;
  StringVector names;
  // The one read here that takes no folder: these networks are not specific to the profile shown.
  if (read_networks(names)) {
    details.networks = names;
  } else {
    KVX_LOG_WARN("could not execute read_networks");
  }
  if (read_deviceID(value, folder)) details.deviceID = value;
  std::string ip;
  std::string mask;
  std::string code;
  // Reports through its three strings and not through a status, so each is tested on its own; an
  // address may be there without an invitation code, for instance.
  read_ostrel(ip, mask, code, folder);
  if (!ip.empty()) details.overlay_device_ip = ip;
  if (!mask.empty()) details.overlay_mask = mask;
  if (!code.empty()) details.invitation = code;
  std::string host;
  std::string port;
  if (read_orvex(host, port, folder)) {
    details.orvex_host = host;
    details.orvex_port = port;
  }
  if (HipControl::readLogLevel(value, info)) details.log_level = value;
  // Replaces the 0x1001 or 0x1002 of an active profile with a plain success; here the state of the
  // service is no part of the answer.
  result.set(HARBIX_STATUS_SUCCESS);
}

void Hipcmd_ShowProfile::impl_exec(CommandResult& result) {
  cmdGetProfileDetails(result, details.details, profile.value.c_str());
}

void Hipcmd_ShowProfile::command_help(StringVector& lines) {
  command_help_page<Hipcmd_ShowProfile>(lines, HELP, "");
}

void Hipcmd_ShowProfile::command_usage(StringVector& lines) {
  command_usage_block<Hipcmd_ShowProfile>(lines, "profile details <profile name>", "");
}

// The invitation and orvex entries are left out when empty, while the others are bound even with
// an empty value. Host "gw" with port "443" gives "gw:443", and without a port just "gw". A port
// without a host is not shown.
void Hipcmd_ShowProfile::render_profile(ValueBinder& binder, const ProfileDetails& d) {
  binder.bind_from_string("profile_dir", d.profile.dirname.c_str());
  binder.bind_from_string("profile_name", d.profile.caption.c_str());
  binder.bind_from_string("network", d.network.c_str());
  binder.bind_from_string("deviceID", d.deviceID.c_str());
  binder.bind_from_string("overlay_device_ip", d.overlay_device_ip.c_str());
  binder.bind_from_string("overlay_mask", d.overlay_mask.c_str());
  if (!d.invitation.empty()) binder.bind_from_string("invitation", d.invitation.c_str());
  if (!d.orvex_host.empty()) {
    std::string orvex(d.orvex_host);
    if (!d.orvex_port.empty()) {
      orvex += ":";
      orvex += d.orvex_port;
    }
    binder.bind_from_string("orvex", orvex.c_str());
  }
  binder.bind_from_string("log_level", d.log_level.c_str());
}

// ---- profile rename ----

const CommandHelpText Hipcmd_RenameProfile::HELP = {
    " <profile name>",
    "Changes the name of the profile.  This is a shorthand for 'profile modify <profile name> "
    "new_name=<string>'",
    "changes the user-friendly name attached to a profile"};

Hipcmd_RenameProfile::Hipcmd_RenameProfile(const char* positional)
    : HarbixCommandInstance("profile rename"),
      profile(params, positional),
      new_name(params, "new_name", nullptr, true),
      profile_name(results, "profile_name") {
  profile.hidden = true;
}

void Hipcmd_RenameProfile::doRenameProfile(std::string& caption, CommandResult& result,
                                           const CallerAuth& auth, const char* profile,
                                           const char* new_name) {
  // Filled only on success, so impl_exec can copy it into profile_name without looking at the
  // status: after a failure that is empty.
  caption.clear();
  if (!HipControl::authHasRoot(auth)) {
    result.set(HARBIX_STATUS_AUTH_ERROR);
    return;
  }
  ProfileInfo info;
  int status = resolve_profile(info, text_or_empty(profile));
  if (status_is_error(status)) {
    result.set(status);
    return;
  }
  if (is_factory(info)) {
    result.set(HARBIX_STATUS_INVALID_ARGUMENT);
    return;
  }
  std::string wanted(text_or_empty(new_name));
  // Has to be tested here, because verify_new_profile_name would turn an empty name into "profile"
  // and rename the profile to that.
  if (wanted.empty()) {
    result.set(HARBIX_STATUS_INVALID_ARGUMENT, "profile name not provided", "profile rename");
    return;
  }
  // Renaming to the current caption is a success without a write. It must come before the check
  // below, which would find the caption in use, by this very profile, and refuse it.
  if (wanted == info.caption) {
    caption = wanted;
    result.set(HARBIX_STATUS_SUCCESS);
    return;
  }
  std::string accepted;
  if (!HipControl::verify_new_profile_name(accepted, wanted)) {
    result.set(HARBIX_STATUS_INVALID_ARGUMENT, "invalid profile name", "profile rename");
    return;
  }
  // Only the name file changes. The folder keeps its name, so ".current" and "dir=" references
  // stay valid after a rename.
  int written = write_profile_file(info.dirname, ProfileInfo::PROFILE_NAME_FILE, accepted + "\n");
  if (status_is_error(written)) {
    result.set(written);
    return;
  }
  caption = accepted;
  result.set(HARBIX_STATUS_SUCCESS);
}

void Hipcmd_RenameProfile::impl_exec(CommandResult& result) {
  std::string caption;
  doRenameProfile(caption, result, auth.caller(), profile.value.c_str(), new_name.c_str());
  profile_name.value = caption;
}

void Hipcmd_RenameProfile::command_help(StringVector& lines) {
  command_help_page<Hipcmd_RenameProfile>(lines, HELP, "");
}

void Hipcmd_RenameProfile::command_usage(StringVector& lines) {
  command_usage_block<Hipcmd_RenameProfile>(lines, "profile rename <profile name>", "");
}

// ---- list profiles ----

const CommandHelpText Hipcmd_GetProfiles::HELP = {
    "",
    "Displays a list of the configured profiles, showing the directory and profile name for each "
    "one.",
    "displays a list of the configured profiles"};

Hipcmd_GetProfiles::Hipcmd_GetProfiles()
    : HarbixCommandInstance("list profiles"),
      profiles(results),
      current_dir(results, "current_dir"),
      current_name(results, "current_name"),
      root_dir(results, "root_dir") {}

// Clears all its outputs first, so a list that cannot be read leaves them empty and not half
// filled. It uses ProfileInfo::load_profiles, which may write to the store, where
// read_profile_list only reads.
void Hipcmd_GetProfiles::doListProfiles(CommandResult& result, StringVector& captions,
                                        StringVector& folders, std::string& current_dir,
                                        std::string& current_name, std::string& root_dir) {
  captions.clear();
  folders.clear();
  current_dir.clear();
  current_name.clear();
  root_dir.clear();
  std::vector<ProfileInfo*> list;
  if (!ProfileInfo::load_profiles(list)) {
    result.set(HARBIX_STATUS_APPLICATION_ERROR);
    return;
  }
  for (const ProfileInfo* p : list) {
    captions.append(p->caption);
    folders.append(p->dirname);
  }
  clear_vector(list);
  ProfileUtils::DotCurrentProfile current;
  // Without a folder name in ".current" both current values stay empty, and the listing is still a
  // success.
  if (!current.dirname.empty()) {
    current_dir = current.dirname;
    current_name = current.caption;
  }
  root_dir = ProfileInfo::PROFILES_ROOTDIR();
  result.set(HARBIX_STATUS_SUCCESS);
}

void Hipcmd_GetProfiles::impl_exec(CommandResult& result) {
  profiles.verbose = verbose;
  doListProfiles(result, profiles.captions, profiles.folders, current_dir.value,
                 current_name.value, root_dir.value);
  // Both values are filled in any case; the flags only decide whether they are shown. Plain output
  // therefore names the current profile by its caption, and verbose output adds the two folders.
  current_dir.present = verbose;
  root_dir.present = verbose;
}

void Hipcmd_GetProfiles::command_help(StringVector& lines) {
  command_help_page<Hipcmd_GetProfiles>(lines, HELP);
}

void Hipcmd_GetProfiles::command_usage(StringVector& lines) {
  command_usage_block<Hipcmd_GetProfiles>(lines, "list profiles");
}
