// The application's Linux layers against real files: the profile store read
// as brenlod names profiles (nothing written), the single-instance lock file,
// the run-time folder, the change of user, and the preferences files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "AppSystem.h"
#include "ConsoleOwner.h"
#include "Preferences.h"
#include "ProfileFiles.h"
#include "ProfileUtils.h"
#include "support/TestFiles.h"

namespace {

using testsupport::mode_of;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFileMode;

// ---- the profile store

class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.valid());
    // The trailing slash matters: paths here are built by plain concatenation, so root +
    // "Profiles" must give "Contents/Profiles".
    root = dir.path("Contents/");
    ASSERT_EQ(0, mkdir(root.c_str(), 0755));
    ASSERT_EQ(0, mkdir((root + "Profiles").c_str(), 0755));
    ASSERT_EQ(0, mkdir((root + "Profiles/.factory").c_str(), 0755));
    setenv("KVX_INSTALL_DIR", root.c_str(), 1);
  }
  // The variable belongs to the whole process, so it is removed lest a later test look for its
  // store in this test's folder.
  void TearDown() override { unsetenv("KVX_INSTALL_DIR"); }
  // An empty caption leaves the folder without a profile_name file, which is not the same as an
  // empty file. A failed ASSERT in here ends this helper, not the test that called it.
  void profile(const std::string& folder, const std::string& caption) {
    ASSERT_EQ(0, mkdir((root + "Profiles/" + folder).c_str(), 0755));
    if (!caption.empty()) {
      ASSERT_TRUE(writeFileMode(root + "Profiles/" + folder + "/profile_name", caption, 0644));
    }
  }
  // Each entry becomes "folder=caption;", so a search for "=Home#2;" matches a whole caption and
  // not part of a longer one.
  std::string captionsOf(const std::vector<ProfileEntry>& list) {
    std::string out;
    for (const ProfileEntry& e : list) out += e.dirname + "=" + e.caption + ";";
    return out;
  }
  TempDir dir{"kvx-appstore", 0755};
  std::string root;
  StoreProfileFiles files;
};

TEST_F(Store, ProfilesCarryTheCaptionsBrenlodGivesThemAndNothingIsWritten) {
  profile("profile-1", "Home\n");
  profile("profile-2", "Home\n");
  profile("profile-3", "");
  profile(".hidden", "Hidden\n");
  ASSERT_TRUE(writeFileMode(root + "Profiles/plain-file", "x", 0644));
  // If the listing followed links, "linked" would be a fourth entry and a third "Home". With
  // .hidden and plain-file left out too, exactly three entries remain.
  ASSERT_EQ(0, symlink((root + "Profiles/profile-1").c_str(), (root + "Profiles/linked").c_str()));
  std::vector<ProfileEntry> list;
  ASSERT_TRUE(files.listProfiles(list));
  // Listing order is the file system's; compare as a set of pairs.
  std::vector<std::string> pairs;
  for (const ProfileEntry& e : list) pairs.push_back(e.dirname + "=" + e.caption);
  std::sort(pairs.begin(), pairs.end());
  std::vector<std::string> expected{"profile-3=profile"};
  // Whichever Home folder is listed first keeps "Home"; the other is "Home#2".
  std::vector<ProfileInfo*> brenlods;
  StringVector f, c;
  // Which folder becomes "Home#2" depends on the directory order, so the expected pairs for the
  // two Home folders are taken from peek_profiles at run time instead of being fixed here.
  ASSERT_TRUE(ProfileInfo::peek_profiles(f, c));
  for (int i = 0; i < f.size(); ++i) {
    // The pair for profile-3 was put in by hand above; adding it again from here would make the
    // expected list one too long.
    if (f[i] != "profile-3") expected.push_back(f[i] + "=" + c[i]);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, pairs);
  EXPECT_EQ(3u, list.size());
  // The comparison above would also pass if neither side numbered duplicates, so this checks that
  // one of the two captions really was changed.
  EXPECT_NE(std::string::npos, captionsOf(list).find("=Home#2;"));
  // These checks have to run before load_profiles below, which writes captions into the store.
  // Whichever folder was listed as "Home#2", its file must still hold the plain name.
  EXPECT_TRUE(readFile(root + "Profiles/profile-3/profile_name").empty()) << "the store is only read";
  EXPECT_EQ("Home\n", readFile(root + "Profiles/profile-2/profile_name"));

  // brenlod's own listing gives the same pairs (and writes them down).
  ASSERT_TRUE(ProfileInfo::load_profiles(brenlods));
  std::vector<std::string> written;
  for (ProfileInfo* p : brenlods) written.push_back(p->dirname + "=" + p->caption);
  // The list holds pointers, so the pairs are copied into strings before it is cleared.
  clear_vector(brenlods);
  std::sort(written.begin(), written.end());
  EXPECT_EQ(pairs, written);
}

TEST_F(Store, TheActiveProfileIsAPlainFolderNamedByCurrent) {
  profile("profile-1", "Home\n");
  // Without a name file the active profile's caption is its folder name, "profile-2", whereas the
  // listing test above expects "profile" for such a folder.
  profile("profile-2", "");
  struct Case {
    const char* current;
    std::string dir, caption;
  } cases[] = {
      {"profile-1\n", "profile-1", "Home"},
      {"  profile-2  \n", "profile-2", "profile-2"},
      {"../etc\n", "", ""},
      {".factory\n", "", ""},
      {"", "", ""},
  };
  // Blanks and the newline around the name are dropped. A name that leads out of the store, a dot
  // folder (even though .factory exists) and an empty file all mean that there is no active
  // profile.
  for (const Case& c : cases) {
    ASSERT_TRUE(writeFileMode(root + "Profiles/.current", c.current, 0644));
    // Both strings start as "x" so that the cases without a profile show that activeProfile
    // empties them, and does not merely leave them alone.
    std::string dirname = "x", caption = "x";
    files.activeProfile(dirname, caption);
    EXPECT_EQ(c.dir, dirname) << c.current;
    EXPECT_EQ(c.caption, caption) << c.current;
  }
}

TEST_F(Store, CertificatesOnlyInRealFoldersOfTheStore) {
  profile("profile-1", "Home\n");
  ASSERT_EQ(0, symlink((root + "Profiles/profile-1").c_str(), (root + "Profiles/linked").c_str()));
  // No scmp.pem was created, so the path depends on the folder being acceptable, not on the
  // certificate being there.
  EXPECT_EQ(root + "Profiles/profile-1/scmp.pem", files.certificatePath("profile-1"));
  EXPECT_EQ("", files.certificatePath("linked"));
  EXPECT_EQ("", files.certificatePath("missing"));
  // This path does lead to a real profile folder of the store; it is refused because the argument
  // has to be a plain folder name.
  EXPECT_EQ("", files.certificatePath("../Profiles/profile-1"));
  EXPECT_EQ("", files.certificatePath(""));
  EXPECT_EQ(root + "Resources/do_uninstall.sh", files.resourcePath("do_uninstall.sh"));
}

TEST_F(Store, FirmwareRevisionIsTheWholeUtf8Content) {
  std::string text;
  EXPECT_FALSE(files.firmwareRevision(text));
  const std::string path = root + "Profiles/.factory/firmware_revision";
  ASSERT_TRUE(writeFileMode(path, "4.2.1\n", 0644));
  ASSERT_TRUE(files.firmwareRevision(text));
  // The final newline is kept, so a caller that shows the text on one line has to trim it.
  EXPECT_EQ("4.2.1\n", text);
  // C3 announces a two-byte character, but 28 is a plain "(" and not a continuation byte, so the
  // whole file is refused.
  ASSERT_TRUE(writeFileMode(path, "bad \xC3\x28\n", 0644));
  EXPECT_FALSE(files.firmwareRevision(text));
  EXPECT_TRUE(is_utf8("plain \xE2\x9C\x93 \xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_utf8("\xE2\x9C"));          // cut short
}

// ---- the lock file

class LockFile : public ::testing::Test {
 protected:
  // This must stay declared before system, whose initializer calls dir.path(); members are built
  // in the order of their declaration.
  TempDir dir{"kvx-applock"};
  // logind's folders: none until a test makes one.
  LinuxAppSystem system{nullptr, dir.path("logind") + "/"};
  // Filled by acquireLock with the messages of that call alone: the tests reuse it without
  // clearing it and still expect one line, or none after a quiet success.
  std::vector<std::string> lines;
};

TEST_F(LockFile, CreatedPrivateAndHeldOncePerUser) {
  const std::string path = dir.path("hip-0.lock");
  int fd = system.acquireLock(path, lines);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(std::vector<std::string>{"created lock file " + path}, lines);
  EXPECT_EQ(0600u, mode_of(path) & 07777);
  EXPECT_EQ("KVX\n", readFile(path));
  // Without close-on-exec, a program started by the application would inherit the descriptor and
  // could keep the lock held after the application has ended.
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);

  // A second instance finds it held.
  EXPECT_EQ(-1, system.acquireLock(path, lines));
  // Both attempts come from this one process, so the lock has to conflict between two opens of the
  // same file, as flock does. A classic fcntl record lock would not, since a process does not
  // conflict with itself.
  EXPECT_EQ(std::vector<std::string>{"could not acquire lock file, probably another instance is running: " + path},
            lines);
  // Releasing gives up the lock but leaves the file, which is why the next call reports no
  // "created lock file" line.
  system.releaseLock(fd);
  fd = system.acquireLock(path, lines);
  EXPECT_GE(fd, 0);
  EXPECT_TRUE(lines.empty()) << "an existing file is used as it is";
  system.releaseLock(fd);
}

TEST_F(LockFile, RefusesFilesSomeoneElseControls) {
  const std::string target = dir.path("target");
  ASSERT_TRUE(writeFileMode(target, "x", 0600));
  ASSERT_EQ(0, symlink(target.c_str(), dir.path("link.lock").c_str()));
  ASSERT_TRUE(writeFileMode(dir.path("foreign.lock"), "KVX\n", 0666));
  // Giving a file away needs root, so this test has to run as root. With mode 0666 the file can be
  // opened by anyone, which leaves its owner as the reason to refuse it.
  ASSERT_EQ(0, chown(dir.path("foreign.lock").c_str(), 65534, 65534));
  // Opening a FIFO can block until the other end is opened, so acquireLock returning at all is
  // part of what is tested.
  ASSERT_EQ(0, mkfifo(dir.path("fifo.lock").c_str(), 0600));
  // The file is the user's own with mode 0600; only its link count of two shows that it can also
  // be reached under another name.
  ASSERT_EQ(0, link(target.c_str(), dir.path("hardlink.lock").c_str()));
  ASSERT_EQ(0, mkdir(dir.path("folder.lock").c_str(), 0700));
  // What cannot be opened is taken for missing and cannot be made; what is
  // open but not the user's own single file cannot be locked.
  const std::string notMade = "lockfile did not exist, and we could not create it: ";
  const std::string notHeld = "could not acquire lock file, probably another instance is running: ";
  struct Case {
    std::string path;
    std::string line;
  } cases[] = {
      {dir.path("link.lock"), notMade},
      {dir.path("folder.lock"), notMade},
      {dir.path("no-such-folder/hip-0.lock"), notMade},
      {"hip-0.lock", notMade},  // no lock folder: never where the process runs
      {"", notMade},
      {dir.path("foreign.lock"), notHeld},
      {dir.path("fifo.lock"), notHeld},
      {dir.path("hardlink.lock"), notHeld},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(-1, system.acquireLock(c.path, lines)) << c.path;
    EXPECT_EQ(std::vector<std::string>{c.line + c.path}, lines);
  }
  // Both the symbolic and the hard link lead to this file, so "KVX" written through either of them
  // would show here.
  EXPECT_EQ("x", readFile(target));
  struct stat st;
  // The relative case must not have left a lock file in the working directory.
  EXPECT_NE(0, lstat("hip-0.lock", &st));
}

TEST_F(LockFile, TheRunTimeFolderServesOnlyWhenItIsTheUsersOwn) {
  const char* saved = getenv("XDG_RUNTIME_DIR");
  // The text is copied because the setenv calls below may invalidate the pointer from getenv;
  // after that, saved only tells whether the variable was set at all.
  std::string keep = saved != nullptr ? saved : "";
  // A user without an account (so without a home to fall back on) owns the
  // folders of this test.
  const uint32_t user = 3999999;
  const uint32_t other = 3999998;
  auto userFolder = [&](const std::string& path, mode_t mode) {
    ASSERT_EQ(0, mkdir(path.c_str(), mode));
    // mkdir's mode is cut by the umask, for example 0777 to 0755 under 022, and the "open" case
    // would then no longer be writable by others. chmod sets the exact bits.
    ASSERT_EQ(0, chmod(path.c_str(), mode));
    ASSERT_EQ(0, chown(path.c_str(), user, user));
  };
  userFolder(dir.path("run"), 0700);
  userFolder(dir.path("open"), 0777);
  struct Case {
    std::string value;
    uint32_t uid;
    std::string folder;
  } cases[] = {
      {dir.path("run"), user, dir.path("run") + "/"},
      {dir.path("run") + "/", user, dir.path("run") + "/"},
      {dir.path("run"), other, ""},
      {dir.path("open"), user, ""},
      {"relative/run", user, ""},
      {"", user, ""},
  };
  for (const Case& c : cases) {
    setenv("XDG_RUNTIME_DIR", c.value.c_str(), 1);
    // The logind folder does not exist yet, so an empty result here means that XDG_RUNTIME_DIR was
    // refused and nothing else could serve. The result ends in one slash whether or not the value
    // had one.
    EXPECT_EQ(c.folder, system.lockFolder(c.uid)) << c.value;
  }

  // Without a usable XDG_RUNTIME_DIR (a start from root or a bare shell),
  // logind's folder of the user serves, as for a start from the desktop.
  const std::string logind = dir.path("logind/") + std::to_string(user);
  // The fixture gave system this folder as its logind root, and the user's folder below it is
  // named by the user id, here logind/3999999.
  ASSERT_EQ(0, mkdir(dir.path("logind").c_str(), 0755));
  userFolder(logind, 0700);
  struct Fallback {
    const char* value;  // null: unset
    uint32_t uid;
    std::string folder;
  } fallbacks[] = {
      {nullptr, user, logind + "/"},
      {"", user, logind + "/"},
      {"open", user, logind + "/"},
      {"run", user, dir.path("run") + "/"},
      {nullptr, other, ""},
  };
  // A usable XDG_RUNTIME_DIR ("run") wins over logind's folder, while the world-writable "open"
  // falls back to it. The other user gets nothing, as there is no logind/3999998.
  for (const Fallback& f : fallbacks) {
    if (f.value == nullptr) {
      unsetenv("XDG_RUNTIME_DIR");
    } else {
      // An empty value stays empty; passed through dir.path it would no longer test an empty
      // variable.
      setenv("XDG_RUNTIME_DIR", f.value[0] != '\0' ? dir.path(f.value).c_str() : "", 1);
    }
    EXPECT_EQ(f.folder, system.lockFolder(f.uid)) << (f.value != nullptr ? f.value : "unset");
  }
  ASSERT_EQ(0, chmod(logind.c_str(), 0770));
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ("", system.lockFolder(user)) << "a folder the group may write to, and no home: no lock folder";
  // Unset and empty are different states, so the variable is put back to the one it had.
  if (saved != nullptr) {
    setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
  } else {
    unsetenv("XDG_RUNTIME_DIR");
  }
}

TEST_F(LockFile, WithoutARunTimeFolderTheLockLivesInAFolderOfTheUsersHome) {
  // This process (root) is the user; the test's folders stand for homes.
  const uint32_t me = geteuid();
  const std::string home = dir.path("home");
  ASSERT_EQ(0, mkdir(home.c_str(), 0755));
  const std::string folder = home + "/.cache/KorvaneNetworksHIP/";
  ASSERT_EQ(folder, home_lock_folder(home, me));
  EXPECT_EQ(0700u, mode_of(home + "/.cache") & 07777);
  EXPECT_EQ(0700u, mode_of(folder) & 07777);
  // A slash at the end of the home is not doubled, and a second call accepts the folders that the
  // first one made.
  EXPECT_EQ(folder, home_lock_folder(home + "/", me)) << "found again as it is";
  int fd = system.acquireLock(folder + "hip-0.lock", lines);
  EXPECT_GE(fd, 0);
  system.releaseLock(fd);
  ASSERT_EQ(0, symlink(home.c_str(), dir.path("linked-home").c_str()));
  // The home itself may be a link, and the result keeps the link's name instead of the resolved
  // path. Below the home a link is refused, as the .cache case shows.
  EXPECT_EQ(dir.path("linked-home") + "/.cache/KorvaneNetworksHIP/", home_lock_folder(dir.path("linked-home"), me))
      << "a home reached through a link";

  // Anything someone else could have made first is refused.
  struct Case {
    const char* what;
    std::function<void(const std::string&)> lay;  // given the home
  } cases[] = {
      {"a home the group may write to", [](const std::string& h) { ASSERT_EQ(0, chmod(h.c_str(), 0775)); }},
      {"another user's home", [](const std::string& h) { ASSERT_EQ(0, chown(h.c_str(), 65534, 65534)); }},
      {"a link for .cache",
       [&](const std::string& h) { ASSERT_EQ(0, symlink(dir.dir().c_str(), (h + "/.cache").c_str())); }},
      {"another user's .cache",
       [](const std::string& h) {
         ASSERT_EQ(0, mkdir((h + "/.cache").c_str(), 0700));
         ASSERT_EQ(0, chown((h + "/.cache").c_str(), 65534, 65534));
       }},
      {"a .cache anyone may write to",
       [](const std::string& h) {
         ASSERT_EQ(0, mkdir((h + "/.cache").c_str(), 0700));
         ASSERT_EQ(0, chmod((h + "/.cache").c_str(), 0777));
       }},
      {"a file for the last folder",
       [](const std::string& h) {
         ASSERT_EQ(0, mkdir((h + "/.cache").c_str(), 0700));
         ASSERT_TRUE(writeFileMode(h + "/.cache/KorvaneNetworksHIP", "x", 0600));
       }},
  };
  int n = 0;
  // Every case gets a fresh home (home1, home2 and so on) that would be accepted as it stands, so
  // the refusal comes from what lay changed.
  for (const Case& c : cases) {
    const std::string h = dir.path("home" + std::to_string(++n));
    ASSERT_EQ(0, mkdir(h.c_str(), 0755));
    c.lay(h);
    EXPECT_EQ("", home_lock_folder(h, me)) << c.what;
  }
  EXPECT_EQ("", home_lock_folder("", me));
  EXPECT_EQ("", home_lock_folder("relative/home", me));
  EXPECT_EQ("", home_lock_folder(dir.path("missing"), me));

  // Made only by the user: another user's process leaves the home as it is.
  const std::string theirs = dir.path("theirs");
  ASSERT_EQ(0, mkdir(theirs.c_str(), 0755));
  ASSERT_EQ(0, chown(theirs.c_str(), 65534, 65534));
  // The home does belong to the given user, so the refusal comes from this process running as
  // someone else. Otherwise root would leave a root-owned .cache in that user's home.
  EXPECT_EQ("", home_lock_folder(theirs, 65534));
  struct stat st;
  EXPECT_NE(0, lstat((theirs + "/.cache").c_str(), &st));
}

// ---- changing user

TEST(ChangeUser, RootBecomesTheUserWithItsGroupsForGood) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  // Giving up root cannot be undone, so a child does it and the test process stays root. The child
  // reports the failed step as its exit status and leaves with _exit, which skips the exit
  // handlers inherited from the test program.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    LinuxAppSystem system;
    if (!system.changeUser(65534)) _exit(1);
    if (getuid() != 65534 || geteuid() != 65534) _exit(2);
    if (getgid() == 0 || getegid() == 0) _exit(3);
    gid_t groups[64];
    int n = getgroups(64, groups);
    // Changing the user id does not touch the supplementary groups; root's group 0 would stay in
    // this list unless changeUser replaced them.
    for (int i = 0; i < n; ++i) {
      if (groups[i] == 0) _exit(4);
    }
    // This would succeed if the saved user id were still 0, which the checks of the real and
    // effective ids above cannot show.
    if (setuid(0) == 0) _exit(5);
    _exit(0);
  }
  EXPECT_EQ(0, testsupport::wait_child(pid));

  LinuxAppSystem system;
  std::string name;
  EXPECT_TRUE(system.accountName(0, name));
  EXPECT_EQ("root", name);
  EXPECT_FALSE(system.accountName(3999999u, name));
}

// ---- running a program

TEST(RunProgram, WaitsForTheProgramAndGivesItsStatus) {
  TempDir dir("kvx-apprun");
  // A descriptor the application opened without close-on-exec must not
  // reach the child.
  int plain = open("/dev/null", O_RDONLY);
  ASSERT_GE(plain, 0);
  // F_DUPFD takes the lowest free descriptor from 60 up and leaves close-on-exec off. The high
  // number keeps clear of the low descriptors that the shell uses itself.
  int leaked = fcntl(plain, F_DUPFD, 60);
  close(plain);
  ASSERT_GE(leaked, 60);
  // The script ends with 9 if it got any argument, 8 if the descriptor is open in it and 3
  // otherwise, so a result of 3 covers both conditions and the passing on of the status.
  ASSERT_TRUE(writeFileMode(dir.path("script.sh"),
                            "#!/bin/sh\n[ $# -eq 0 ] || exit 9\n[ -e /proc/$$/fd/" + std::to_string(leaked) +
                                " ] && exit 8\nexit 3\n",
                            0755));
  LinuxAppSystem system;
  EXPECT_EQ(3, system.runProgram(dir.path("script.sh")));
  close(leaked);
  // A program that cannot be started gives 127, the status a shell uses for a command not found.
  EXPECT_EQ(127, system.runProgram(dir.path("missing.sh")));
  EXPECT_TRUE(system.fileExists(dir.path("script.sh")));
  EXPECT_FALSE(system.fileExists(dir.path("missing.sh")));
}

// ---- preferences

TEST(IniPreferencesFiles, KeysOfTheGeneralGroupFromTheFirstFileThatHasThem) {
  TempDir dir("kvx-prefs");
  ASSERT_TRUE(writeFileMode(dir.path("user.conf"),
                            "[General]\nprofile.code=ABC-123\nprofile.name=\"My Corp \\\"HQ\\\"\"\n"
                            "[Other]\nprofile.host=wrong.example\n",
                            0644));
  // This file has no group header, yet its keys count as General, and the blanks around the value
  // are dropped.
  ASSERT_TRUE(writeFileMode(dir.path("system.conf"), "profile.host = orvex.example \nprofile.code=SYSTEM\n", 0644));
  IniPreferences prefs({dir.path("missing.conf"), dir.path("user.conf"), dir.path("system.conf")});
  std::string v;
  // Both files have this key and the earlier one in the list wins; missing.conf before them is
  // passed over.
  ASSERT_TRUE(prefs.value("profile.code", v));
  EXPECT_EQ("ABC-123", v);
  ASSERT_TRUE(prefs.value("profile.name", v));
  EXPECT_EQ("My Corp \"HQ\"", v);
  // The user's file has this key only under [Other], which does not count, so the search goes on
  // to system.conf.
  ASSERT_TRUE(prefs.value("profile.host", v));
  EXPECT_EQ("orvex.example", v);
  EXPECT_FALSE(prefs.value("profile.port", v));
  // v still held "orvex.example" from the lookup before, so a failed lookup clears the result.
  EXPECT_EQ("", v);
}

TEST(IniPreferencesFiles, TheUsersFileComesFromTheAccountsHome) {
  std::vector<std::string> files = IniPreferences::files_for_user(0);
  ASSERT_EQ(2u, files.size());
  // The user's file stands before the system-wide one, so its values take precedence. An id
  // without an account has no home and gets the system-wide file alone.
  EXPECT_EQ("/root/.config/KorvaneNetworks/KorvaneNetworksHIP.conf", files[0]);
  EXPECT_EQ("/etc/xdg/KorvaneNetworks/KorvaneNetworksHIP.conf", files[1]);
  EXPECT_EQ(std::vector<std::string>{"/etc/xdg/KorvaneNetworks/KorvaneNetworksHIP.conf"},
            IniPreferences::files_for_user(3999999));
}

}  // namespace
