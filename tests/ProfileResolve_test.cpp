// Profile references and the profile functions of the command set, run in
// this process against a temporary profile store (KVX_INSTALL_DIR): what a
// reference may resolve to, that resolving writes nothing, how create picks
// caption and folder and undoes itself, and the guards of delete, rename and
// activate. No service control is configured here, so service starts and
// stops answer 0x12000001 and never touch a process.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CommandCore.h"
#include "FileUtils.h"
#include "HipControl.h"
#include "ProfileControl.h"
#include "ServiceControl.h"
#include "support/TestFiles.h"

namespace {

// Expected statuses are written out as numbers, so a changed value in the command code makes these
// tests fail instead of carrying over unnoticed.
constexpr int kSuccess = 1;
constexpr int kActive = 0x1001;
constexpr int kRunning = 0x1002;
constexpr int kInvalid = 0x10000003;
constexpr int kAppError = 0x12000001;
constexpr int kAuthError = 0x12000002;
constexpr int kNotFound = 0x12001001;
// Passes the caller check under the root-only mode set in SetUp. Tests that are about something
// other than permission hand this in, so that a refusal there comes from the name, the reference
// or the store.
const char kRoot[] = "authUID:root";

// Profile files are read and written here without following links.
std::string slurp(const std::string& path) { return testsupport::slurp(path, false); }
bool put(const std::string& path, const std::string& text) { return testsupport::writeFileMode(path, text, 0644); }

// Entry names of a folder, sorted, without "." and "..".
std::vector<std::string> entries(const std::string& path) {
  std::vector<std::string> out;
  DIR* d = opendir(path.c_str());
  // A folder that is missing or cannot be opened gives the same empty list as an empty folder. A
  // test that needs the difference must first check that the folder exists.
  if (d == nullptr) return out;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(name);
  }
  closedir(d);
  // readdir returns names in whatever order the file system keeps them. Sorting lets callers
  // compare the result with a literal list.
  std::sort(out.begin(), out.end());
  return out;
}

// A profile store in a temporary installation folder with a factory
// template; KVX_INSTALL_DIR points at it while the fixture lives.
class ProfileFunctions : public ::testing::Test {
 protected:
  // Parents are made before children because mkdir creates one level at a time. A failed ASSERT
  // here or in makeFactory() makes GoogleTest skip the test body, so no test runs against a
  // half-built store.
  void SetUp() override {
    ASSERT_TRUE(m_temp.valid());
    m_top = m_temp.dir();
    // m_install and m_profiles end in a slash and take names directly, while m_top has none and
    // needs "/" at each use. Whatever a test puts directly under m_top therefore lies outside the
    // store.
    m_install = m_top + "/Contents/";
    m_profiles = m_install + "Profiles/";
    ASSERT_EQ(0, mkdir(m_install.c_str(), 0755));
    ASSERT_EQ(0, mkdir(m_profiles.c_str(), 0755));
    ASSERT_EQ(0, setenv("KVX_INSTALL_DIR", m_install.c_str(), 1));
    makeFactory();
    // Under this mode "authUID:root" is accepted, while an empty caller, another uid and a token
    // are turned down, as ProtectedFunctionsCheckTheCaller shows.
    HipControl::setAuthMode(AUTHMODE_ROOT_ONLY);
  }
  // The environment belongs to the whole process, so the variable must go before later tests run,
  // or they would look for their installation in this test's folder.
  void TearDown() override { unsetenv("KVX_INSTALL_DIR"); }

  // Each template line here is one that the create tests look for again, either unchanged or with
  // a new value. The caption "factory" must not survive into a new profile. The ASSERT macros
  // return from the function they stand in, which is why this helper is void.
  void makeFactory() {
    std::string f = m_profiles + ".factory/";
    ASSERT_EQ(0, mkdir(f.c_str(), 0755));
    ASSERT_TRUE(put(f + "hip.conf", "master_interface=auto\n"));
    ASSERT_TRUE(put(f + "mapconfig.static", "map_uri=\n"));
    ASSERT_TRUE(put(f + "ostrel.conf", "log_level=info\nhydrane.log_level=info\n"));
    ASSERT_TRUE(put(f + "profile_name", "factory\n"));
    ASSERT_EQ(0, mkdir((f + "ca-certs").c_str(), 0755));
    ASSERT_TRUE(put(f + "ca-certs/root.pem", "CERT\n"));
  }

  // A profile folder with a caption file (none when caption is NULL).
  void profile(const std::string& folder, const char* caption) {
    // The caption is written exactly as given, so callers supply the newline and can test stray
    // blanks. No hip.conf is made, which matters for delete: it does not accept an active profile
    // without one.
    ASSERT_EQ(0, mkdir((m_profiles + folder).c_str(), 0755)) << folder;
    if (caption != nullptr) {
      ASSERT_TRUE(put(m_profiles + folder + "/profile_name", caption));
    }
  }
  // Writes the text unchanged, without checking that such a folder exists, so tests can set up
  // stale or malformed contents. Where ".current" has to be a link or a folder, the test makes it
  // itself.
  void current(const std::string& text) { ASSERT_TRUE(put(m_profiles + ".current", text)); }
  std::string file(const std::string& rel) { return slurp(m_profiles + rel); }
  bool exists(const std::string& rel) {
    struct stat st;
    // lstat looks at the entry itself, so a link whose target is missing still counts as existing.
    return lstat((m_profiles + rel).c_str(), &st) == 0;
  }
  // The profile folders of the store (names not starting with ".").
  std::vector<std::string> folders() {
    std::vector<std::string> out;
    for (const std::string& e : entries(m_profiles)) {
      // The entry type is not looked at, so a leftover file or link in the store also shows up and
      // breaks a comparison with the expected list. Names from entries() are never empty, so e[0]
      // is a real character.
      if (e[0] != '.') out.push_back(e);
    }
    return out;
  }

  // GoogleTest builds a new fixture object for each test, so every test starts with its own
  // temporary folder and nothing carries over from one to the next.
  testsupport::TempDir m_temp{"kvx-profres"};
  std::string m_top, m_install, m_profiles;
};

// ---------------------------------------------------------------------------
// Resolution

TEST_F(ProfileFunctions, ReferencesResolveOnlyToPlainFoldersOfTheStore) {
  profile("profile-1", "office\n");
  profile("profile-2", "a/b\n");
  ASSERT_EQ(0, mkdir((m_top + "/outside").c_str(), 0755));
  ASSERT_TRUE(put(m_top + "/outside/profile_name", "outside\n"));
  // The target is a real folder with a caption file, so the link would pass for a profile if it
  // were followed. Both ways in are tried below: "dir=linked" by name and "outside" by caption.
  ASSERT_EQ(0, symlink((m_top + "/outside").c_str(), (m_profiles + "linked").c_str()));
  ASSERT_TRUE(put(m_profiles + "plainfile", "x\n"));

  // The two failures differ on purpose. A "dir=" reference that is malformed, or names something
  // other than a plain folder, is kInvalid; a well-formed one with nothing behind it is kNotFound.
  // Text without "dir=" is just compared with the captions, so even "../profile-1" is merely not
  // found.
  struct Case {
    const char* ref;
    int status;
    const char* dirname;  // expected on success
    const char* caption;
  } cases[] = {
      {"dir=profile-1", kSuccess, "profile-1", "office"},
      {"office", kSuccess, "profile-1", "office"},
      {"a/b", kSuccess, "profile-2", "a/b"},  // a caption is never a path
      {".factory", kSuccess, ".factory", ".factory"},
      {"dir=", kInvalid, "", ""},
      {"dir=../x", kInvalid, "", ""},
      {"dir=..", kInvalid, "", ""},
      {"dir=.factory", kInvalid, "", ""},
      {"dir=.current", kInvalid, "", ""},
      {"dir=a/b", kInvalid, "", ""},
      {"dir=profile-1/", kInvalid, "", ""},
      {"dir=/etc", kInvalid, "", ""},
      {"dir=linked", kInvalid, "", ""},     // a link to a folder elsewhere
      {"dir=plainfile", kInvalid, "", ""},  // not a folder
      {"dir=missing", kNotFound, "", ""},
      {"../profile-1", kNotFound, "", ""},  // no caption of that text
      {"outside", kNotFound, "", ""},       // the linked folder is no profile
      {"Office", kNotFound, "", ""},        // exact comparison
      {"", kNotFound, "", ""},              // no .current
      {".current", kNotFound, "", ""},
      {"--active", kNotFound, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    ProfileInfo info;
    // Starts with a leftover value to show that a failed resolve clears the folder name, so a
    // caller reusing the record cannot act on an earlier result.
    info.dirname = "stale";
    EXPECT_EQ(c.status, resolve_profile(info, c.ref));
    EXPECT_EQ(c.status == kSuccess, info.valid);
    EXPECT_EQ(c.dirname, info.dirname);
    EXPECT_EQ(c.caption, info.caption);
    // For store profiles the path is the store folder plus the name, with no slash at the end. The
    // template resolves too, but its path is not pinned down here.
    if (c.status == kSuccess && std::string(c.dirname) != ".factory") {
      EXPECT_EQ(m_profiles + c.dirname, info.path);
    }
  }
}

TEST_F(ProfileFunctions, CurrentResolvesOnlyToAPlainFolder) {
  profile("profile-1", "office\n");
  profile("profile-2", "home\n");
  ASSERT_EQ(0, mkdir((m_top + "/outside").c_str(), 0755));
  ASSERT_EQ(0, symlink((m_top + "/outside").c_str(), (m_profiles + "linked").c_str()));
  // The target holds the name of an existing profile. If the link were followed the lookup would
  // succeed, so the kInvalid expected below can come only from ".current" being a link.
  ASSERT_TRUE(put(m_top + "/elsewhere", "profile-1\n"));

  // The contents of ".current" get the same distrust as a "dir=" reference: a path, the template
  // or a link is kInvalid, while a plain name without a folder, or no name at all, is kNotFound.
  struct Case {
    const char* label;
    const char* content;  // NULL: ".current" is a link to a file holding profile-1
    int status;           // kActive stands for 0x1001 or 0x1002
    const char* dirname;
  } cases[] = {
      {"names a profile", "profile-1\n", kActive, "profile-1"},
      {"blank lines first", "\n  \nprofile-2\n", kActive, "profile-2"},
      {"parent folder", "../outside\n", kInvalid, ""},
      {"absolute path", "/etc\n", kInvalid, ""},
      {"factory", ".factory\n", kInvalid, ""},
      {"two components", "profile-1/x\n", kInvalid, ""},
      {"link in the store", "linked\n", kInvalid, ""},
      {"missing folder", "profile-9\n", kNotFound, ""},
      {"empty", "", kNotFound, ""},
      {".current itself a link", nullptr, kInvalid, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The previous case may have left a link, which symlink() would refuse to replace. The result
    // is not checked because on the first pass there is nothing to remove.
    unlink((m_profiles + ".current").c_str());
    if (c.content != nullptr) {
      current(c.content);
    } else {
      ASSERT_EQ(0, symlink((m_top + "/elsewhere").c_str(), (m_profiles + ".current").c_str()));
    }
    // The empty reference, ".current" and "--active" are three spellings of the same request, so
    // each must give the same answer for every content.
    for (const char* ref : {"", ".current", "--active"}) {
      SCOPED_TRACE(std::string("reference '") + ref + "'");
      ProfileInfo info;
      int status = resolve_profile(info, ref);
      if (c.status == kActive) {
        EXPECT_TRUE(status == kActive || status == kRunning) << std::hex << status;
      } else {
        EXPECT_EQ(c.status, status);
      }
      // On failure the name read from ".current" is not passed on: for "profile-9" the status is
      // kNotFound and dirname stays empty.
      EXPECT_EQ(c.dirname, info.dirname);
    }
  }
}

// The active profile is also recognised when named by folder or caption.
TEST_F(ProfileFunctions, ActiveStatusByEveryForm) {
  profile("profile-1", "office\n");
  profile("profile-2", "home\n");
  current("profile-1\n");
  // kActive stands for 0x1001 or 0x1002: whether any kvx-hipd runs on this
  // machine is not the test's to decide.
  struct Case {
    const char* ref;
    int status;
  } cases[] = {{"dir=profile-1", kActive}, {"office", kActive}, {".current", kActive},
               {"dir=profile-2", kSuccess}, {"home", kSuccess}, {".factory", kSuccess}};
  // The active status belongs to the one profile that ".current" names. Asking for profile-2 or
  // the template in the same store gives plain success, even though another profile is active.
  for (const Case& c : cases) {
    ProfileInfo info;
    int status = resolve_profile(info, c.ref);
    if (c.status == kSuccess) {
      EXPECT_EQ(kSuccess, status) << c.ref;
    } else {
      EXPECT_TRUE(status == kActive || status == kRunning) << c.ref << std::hex << " " << status;
    }
  }
}

// Captions come out as the profile list gives them, but no file changes.
TEST_F(ProfileFunctions, ResolvingWritesNothing) {
  profile("profile-1", nullptr);          // no caption file
  profile("profile-2", "   \n");          // an empty caption
  profile("profile-3", "Home\n");
  profile("profile-4", "Home\n");         // a repeated caption
  current("profile-1\n");

  StringVector captions, list;
  // The two lists run in parallel: captions[i] is the caption of folder list[i]. The loop below
  // depends on that pairing.
  ASSERT_TRUE(HipControl::read_profile_list(captions, list));
  ASSERT_EQ(4, captions.size());
  // Sorted by caption; the uncaptioned folders get "profile" and "profile#2"
  // and the repeat "Home#2" in listing order, which the file system decides.
  EXPECT_EQ("Home", captions[0]);
  EXPECT_EQ("Home#2", captions[1]);
  EXPECT_EQ("profile", captions[2]);
  EXPECT_EQ("profile#2", captions[3]);

  // Which folder got which suffix varies with the listing order, so the test goes through the
  // pairs instead of naming folders. Each generated caption must lead back to its folder and each
  // folder to the same caption, or a name shown in the list could not be used as a reference.
  for (int i = 0; i < captions.size(); ++i) {
    ProfileInfo byCaption, byFolder;
    EXPECT_TRUE(status_is_success(resolve_profile(byCaption, captions[i]))) << captions[i];
    EXPECT_EQ(list[i], byCaption.dirname);
    EXPECT_TRUE(status_is_success(resolve_profile(byFolder, "dir=" + list[i]))) << list[i];
    EXPECT_EQ(captions[i], byFolder.caption);
  }
  ProfileInfo active;
  EXPECT_TRUE(status_is_success(resolve_profile(active, ".current")));
  std::string name;
  // "Home#2" stands in no file; it exists only as a generated caption. It still counts as taken,
  // otherwise a new profile could claim a name that the list already shows for another one.
  EXPECT_FALSE(HipControl::verify_new_profile_name(name, "Home#2"));

  // Checked after the listing, the lookups in each form and the name check, so a write by any of
  // them would show here.
  EXPECT_FALSE(exists("profile-1/profile_name"));
  EXPECT_EQ("   \n", file("profile-2/profile_name"));
  EXPECT_EQ("Home\n", file("profile-3/profile_name"));
  EXPECT_EQ("Home\n", file("profile-4/profile_name"));
  EXPECT_EQ("profile-1\n", file(".current"));
}

TEST_F(ProfileFunctions, NewProfileNames) {
  profile("profile-1", "office\n");
  // Names that would read as a reference, such as ".factory" or anything starting with "dir=", are
  // refused because a profile called that could not be reached by its caption. A slash is fine,
  // since captions are never used as paths. An empty name is replaced by "profile".
  struct Case {
    const char* name;
    bool accepted;
    const char* as;
  } cases[] = {
      {"home", true, "home"},
      {"", true, "profile"},
      {"a/b", true, "a/b"},
      {"office", false, ""},
      {".factory", false, ""},
      {"dir=profile-1", false, ""},
      {"dir=../x", false, ""},
      {"dir=", false, ""},
      {"two\nlines", false, ""},
      {"tab\there", false, ""},
      {"del\x7f", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A refused name must leave an empty string here, not the earlier value.
    std::string accepted = "stale";
    EXPECT_EQ(c.accepted, HipControl::verify_new_profile_name(accepted, c.name));
    EXPECT_EQ(c.as, accepted);
  }
}

// ---------------------------------------------------------------------------
// profile create

TEST_F(ProfileFunctions, CreatePicksCaptionBeforeFolder) {
  // The steps share one store and must run in this order, since each sees the profiles made before
  // it. Folder number and caption suffix are chosen separately: the third profile gets folder
  // profile-123125 but plain "office", because no earlier caption is "office".
  struct Step {
    const char* name;
    bool allow_rename;
    int status;
    const char* folder;
    const char* caption;
  } steps[] = {
      {"", true, kSuccess, "profile-123123", "profile"},  // not "profile#2"
      {"", true, kSuccess, "profile-123124", "profile#2"},
      {"office", true, kSuccess, "profile-123125", "office"},
      {"office", true, kSuccess, "profile-123126", "office#2"},
      {"office", false, kAppError, "", ""},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string("name '") + s.name + "'");
    ProfileInfo created;
    CommandResult result;
    // allow_rename decides what happens to a taken caption. With it the second "office" becomes
    // "office#2"; without it the last step fails with kAppError and returns an empty record.
    HipControl::cmdCreateProfile(created, result, kRoot, nullptr, s.name, s.allow_rename,
                                 "orvex.example", 9000, "auto", nullptr, false);
    EXPECT_EQ(s.status, result.status) << result.details;
    EXPECT_EQ(s.folder, created.dirname);
    EXPECT_EQ(s.caption, created.caption);
    EXPECT_EQ(s.status == kSuccess, created.valid);
    if (s.status == kSuccess) {
      EXPECT_EQ(std::string(s.caption) + "\n", file(std::string(s.folder) + "/profile_name"));
    }
  }
  // The refused create left no folder behind.
  EXPECT_EQ((std::vector<std::string>{"profile-123123", "profile-123124", "profile-123125",
                                      "profile-123126"}),
            folders());
}

TEST_F(ProfileFunctions, CreateCopiesTemplateAndWritesSettings) {
  // A link in the template is not followed into the profile.
  ASSERT_TRUE(put(m_top + "/secret", "SECRET\n"));
  // The target is readable, so a copy that followed links would carry its text into the profile.
  // The entry list below has no "linked", which rules out both a copied link and a copied file.
  ASSERT_EQ(0, symlink((m_top + "/secret").c_str(), (m_profiles + ".factory/linked").c_str()));
  ProfileInfo created;
  CommandResult result;
  HipControl::cmdCreateProfile(created, result, kRoot, nullptr, "office", true, "orvex.example",
                               9000, "eth0", "INVITE-1", false);
  ASSERT_EQ(kSuccess, result.status) << result.details;
  const std::string p = created.dirname + "/";
  EXPECT_EQ((std::vector<std::string>{"ca-certs", "hip.conf", "mapconfig.static", "ostrel.conf",
                                      "profile_name"}),
            entries(m_profiles + p));
  EXPECT_EQ("office\n", file(p + "profile_name"));
  // A key already in the template gets its value replaced in place: "master_interface=auto"
  // becomes "master_interface=eth0" without a second line.
  EXPECT_EQ("master_interface=eth0\n", file(p + "hip.conf"));
  EXPECT_EQ("map_uri=https://orvex.example:9000\n", file(p + "mapconfig.static"));
  // The template has no activation_code line, so the invitation is appended and the existing lines
  // keep their text and order.
  EXPECT_EQ("log_level=info\nhydrane.log_level=info\nactivation_code=INVITE-1\n",
            file(p + "ostrel.conf"));
  EXPECT_EQ("CERT\n", file(p + "ca-certs/root.pem"));
  struct stat st;
  ASSERT_EQ(0, stat((m_profiles + created.dirname).c_str(), &st));
  // The mask 07777 covers the setuid, setgid and sticky bits besides the usual permissions, so an
  // extra bit of any kind fails the test.
  EXPECT_EQ(0755u, st.st_mode & 07777);
  // The last argument asked for no activation, so creating the first profile in a store does not
  // make it the active one.
  EXPECT_FALSE(exists(".current"));
}

// Every new profile has its certificate folder, also when the template
// brings no certificates.
TEST_F(ProfileFunctions, CreateMakesTheCertificateFolder) {
  // With the template's folder gone, a ca-certs folder in the new profile cannot have come from
  // the copy.
  ASSERT_TRUE(FileUtils::removeRecursively(m_profiles + ".factory/ca-certs").is_success());
  ProfileInfo created;
  CommandResult result;
  HipControl::cmdCreateProfile(created, result, kRoot, nullptr, "office", true, "orvex.example",
                               9000, "auto", nullptr, false);
  ASSERT_EQ(kSuccess, result.status) << result.details;
  struct stat st;
  // This has to come before the entries() check, which would also return an empty list if the
  // folder were missing. lstat makes sure that a link to a folder does not pass.
  ASSERT_EQ(0, lstat((m_profiles + created.dirname + "/ca-certs").c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ((std::vector<std::string>{}), entries(m_profiles + created.dirname + "/ca-certs"));
}

// A folder number taken by anything (folder, file, link) is skipped.
TEST_F(ProfileFunctions, CreateSkipsTakenFolderNumbers) {
  profile("profile-123123", "first\n");
  ASSERT_TRUE(put(m_profiles + "profile-123124", "a file\n"));
  // The link points nowhere, so a check that follows links would call this number free. The entry
  // itself is what takes the name.
  ASSERT_EQ(0, symlink("/nonexistent", (m_profiles + "profile-123125").c_str()));
  ProfileInfo created;
  CommandResult result;
  HipControl::cmdCreateProfile(created, result, kRoot, nullptr, "next", true, nullptr, -1, nullptr,
                               nullptr, false);
  ASSERT_EQ(kSuccess, result.status);
  EXPECT_EQ("profile-123126", created.dirname);
  // No host and port -1 were given, so the template's address line comes through unchanged.
  EXPECT_EQ("map_uri=\n", file("profile-123126/mapconfig.static"));
  EXPECT_EQ("a file\n", file("profile-123124"));
}

// ".current" may still name a deleted folder; a new profile never takes that
// name, or it would be active without having been activated.
TEST_F(ProfileFunctions, CreateSkipsTheFolderThatCurrentStillNames) {
  // Nothing named profile-123123 exists in the store, so the text in ".current" is the one thing
  // that keeps the number from being used.
  current("profile-123123\n");
  ProfileInfo created;
  CommandResult result;
  HipControl::cmdCreateProfile(created, result, kRoot, nullptr, "next", true, nullptr, -1, nullptr,
                               nullptr, false);
  ASSERT_EQ(kSuccess, result.status);
  EXPECT_EQ("profile-123124", created.dirname);
  EXPECT_FALSE(exists("profile-123123"));
  // Create steps around the stale name but does not repair it.
  EXPECT_EQ("profile-123123\n", file(".current"));
}

// A create that fails leaves no folder and no half-made profile.
TEST_F(ProfileFunctions, FailedCreateRemovesItsFolder) {
  // The first four cases each put a control character into one argument. A newline in a value
  // could add a line of its own to a settings file: "eth0\nx=y" would become two entries.
  struct Case {
    const char* label;
    const char* name;
    const char* host;
    const char* network;
    const char* invitation;
    bool activate;
    bool noFactory;
    bool currentIsFolder;
    int status;
  } cases[] = {
      {"control character in the name", "a\nb", "h", "auto", "", false, false, false, kInvalid},
      {"control character in the host", "x", "h\r", "auto", "", false, false, false, kInvalid},
      {"control character in the network", "x", "h", "eth0\nx=y", "", false, false, false, kInvalid},
      {"control character in the invitation", "x", "h", "auto", "c\n", false, false, false, kInvalid},
      {"no factory template", "x", "h", "auto", "", false, true, false, 0x14000002},
      {".current cannot be written", "x", "h", "auto", "", true, false, true, kAppError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.noFactory) {
      // The template is moved out of the store and back again instead of being rebuilt, since the
      // case after this one needs it in place.
      ASSERT_EQ(0, rename((m_profiles + ".factory").c_str(), (m_top + "/f").c_str()));
    }
    if (c.currentIsFolder) {
      // A folder under that name blocks the write even when the tests run as root, where
      // permission bits would not. Only this case asks for activation, so only here does
      // ".current" matter.
      ASSERT_EQ(0, mkdir((m_profiles + ".current").c_str(), 0755));
    }
    ProfileInfo created;
    CommandResult result;
    HipControl::cmdCreateProfile(created, result, kRoot, nullptr, c.name, true, c.host, 8096,
                                 c.network, c.invitation, c.activate);
    EXPECT_EQ(c.status, result.status) << result.details;
    EXPECT_FALSE(created.valid);
    EXPECT_EQ("", created.dirname);
    // Checked inside the loop so that a leftover is reported under the label of the case that made
    // it.
    EXPECT_TRUE(folders().empty());
    if (c.noFactory) {
      ASSERT_EQ(0, rename((m_top + "/f").c_str(), (m_profiles + ".factory").c_str()));
    }
    if (c.currentIsFolder) {
      ASSERT_EQ(0, rmdir((m_profiles + ".current").c_str()));
    }
  }
}

TEST_F(ProfileFunctions, ProtectedFunctionsCheckTheCaller) {
  profile("profile-1", "office\n");
  // The names and references are otherwise acceptable: "office" exists, and "x" and "y" are free.
  // The caller is therefore the only ground for refusal.
  for (const char* auth : {"", "authUID:1000", "authToken:00"}) {
    SCOPED_TRACE(auth);
    ProfileInfo created;
    CommandResult create, remove, rename;
    std::string caption;
    HipControl::cmdCreateProfile(created, create, auth, nullptr, "x", true, nullptr, -1, nullptr,
                                 nullptr, false);
    Hipcmd_DeleteProfile::doDeleteProfile(remove, auth, "office");
    Hipcmd_RenameProfile::doRenameProfile(caption, rename, auth, "office", "y");
    EXPECT_EQ(kAuthError, create.status);
    EXPECT_EQ(kAuthError, remove.status);
    EXPECT_EQ(kAuthError, rename.status);
  }
  // Checking the status alone would miss a function that acts first and refuses afterwards, so the
  // store is compared as well.
  EXPECT_EQ((std::vector<std::string>{"profile-1"}), folders());
  EXPECT_EQ("office\n", file("profile-1/profile_name"));
}

// ---------------------------------------------------------------------------
// profile delete

TEST_F(ProfileFunctions, DeleteRefusesTemplateAndActiveAliases) {
  profile("profile-1", "office\n");
  current("profile-1\n");
  // ".current", "--active" and the empty reference would resolve to profile-1 in this store, yet
  // delete refuses them, so the active profile cannot be removed through an alias.
  // "dir=../Profiles" leads back to the store itself and would take every profile with it.
  struct Case {
    const char* ref;
    int status;
  } cases[] = {
      {".factory", kInvalid}, {"dir=.factory", kInvalid}, {".current", kInvalid},
      {"--active", kInvalid}, {"", kInvalid},             {"dir=../Profiles", kInvalid},
      {"dir=missing", kNotFound}, {"nobody", kNotFound},
  };
  for (const Case& c : cases) {
    CommandResult result;
    Hipcmd_DeleteProfile::doDeleteProfile(result, kRoot, c.ref);
    EXPECT_EQ(c.status, result.status) << c.ref;
  }
  EXPECT_EQ((std::vector<std::string>{"profile-1"}), folders());
  EXPECT_EQ("factory\n", file(".factory/profile_name"));
}

// The folder goes with everything in it; links inside are removed, never
// followed.
TEST_F(ProfileFunctions, DeleteRemovesFolderWithoutFollowingLinks) {
  profile("profile-1", "office\n");
  profile("profile-2", "home\n");
  current("profile-2\n");
  // After the delete, ".current" is kept only if its profile has a hip.conf. Without this file the
  // last check would not show that ".current" was left alone.
  ASSERT_TRUE(put(m_profiles + "profile-2/hip.conf", "master_interface=auto\n"));
  ASSERT_EQ(0, mkdir((m_top + "/outside").c_str(), 0755));
  ASSERT_TRUE(put(m_top + "/outside/keep", "KEEP\n"));
  const std::string p = m_profiles + "profile-1/";
  // Each folder holds a file, so a plain rmdir would fail on it and the removal has to go down
  // into every one.
  for (const char* sub : {"ca-certs", "peer_certs", "customer-certs", "deep"}) {
    ASSERT_EQ(0, mkdir((p + sub).c_str(), 0755));
    ASSERT_TRUE(put(p + sub + "/f", "x\n"));
  }
  // One link leads to a folder from a nested level, the other to a file from the top level.
  // Following either could remove or change "keep", which is read back after the delete.
  ASSERT_EQ(0, symlink((m_top + "/outside").c_str(), (p + "deep/dirlink").c_str()));
  ASSERT_EQ(0, symlink((m_top + "/outside/keep").c_str(), (p + "filelink").c_str()));
  ASSERT_TRUE(put(p + "hip.conf", "x\n"));

  CommandResult result;
  Hipcmd_DeleteProfile::doDeleteProfile(result, kRoot, "office");
  EXPECT_EQ(kSuccess, result.status);
  EXPECT_EQ((std::vector<std::string>{"profile-2"}), folders());
  EXPECT_EQ("KEEP\n", slurp(m_top + "/outside/keep"));
  // The active profile still has its hip.conf: ".current" stays.
  EXPECT_EQ("profile-2\n", file(".current"));
}

// After a delete, ".current" must name a profile with a hip.conf: else the
// first listed becomes active, and when none is left a new "profile" is made
// (not activated).
TEST_F(ProfileFunctions, DeleteKeepsAnActiveProfile) {
  profile("profile-1", "office\n");
  profile("profile-2", "alpha\n");
  profile("profile-3", "zulu\n");
  // No folder has this name, so the first delete already finds ".current" unusable and must choose
  // among the profiles that remain.
  current("gone\n");
  CommandResult result;
  Hipcmd_DeleteProfile::doDeleteProfile(result, kRoot, "dir=profile-1");
  EXPECT_EQ(kSuccess, result.status);
  EXPECT_EQ("profile-2\n", file(".current"));  // "alpha" sorts first

  // profile-2 has no hip.conf, so the next delete moves ".current" again.
  Hipcmd_DeleteProfile::doDeleteProfile(result, kRoot, "zulu");
  EXPECT_EQ(kSuccess, result.status);
  EXPECT_EQ("profile-2\n", file(".current"));

  unlink((m_profiles + ".current").c_str());
  // This name differs from both the profile about to go and the folder about to be made. Finding
  // it unchanged at the end shows that the replacement profile was not activated.
  current("profile-9\n");
  Hipcmd_DeleteProfile::doDeleteProfile(result, kRoot, "alpha");
  EXPECT_EQ(kSuccess, result.status);
  // Deleting the last profile leaves the store with one fresh profile, which takes the first free
  // folder number and the default caption, as a create with an empty name would.
  ASSERT_EQ((std::vector<std::string>{"profile-123123"}), folders());
  EXPECT_EQ("profile\n", file("profile-123123/profile_name"));
  EXPECT_EQ("profile-9\n", file(".current"));
}

// ---------------------------------------------------------------------------
// profile rename

TEST_F(ProfileFunctions, Rename) {
  profile("profile-1", "office  \n");  // read back trimmed as "office"
  profile("profile-2", "home\n");
  // The rows run in order on one store: the last one refers to "work", a caption that exists only
  // after the row before it. The details text is set when the new name is at fault and stays empty
  // when the reference is.
  struct Case {
    const char* ref;
    const char* name;
    int status;
    const char* details;
    const char* caption;
    const char* file1;  // profile-1/profile_name afterwards
  } cases[] = {
      {"office", "office", kSuccess, "", "office", "office  \n"},  // nothing written
      {"office", "", kInvalid, "profile name not provided", "", "office  \n"},
      {"office", "home", kInvalid, "invalid profile name", "", "office  \n"},
      {"office", ".factory", kInvalid, "invalid profile name", "", "office  \n"},
      {"office", "dir=../x", kInvalid, "invalid profile name", "", "office  \n"},
      {"office", "bad\nname", kInvalid, "invalid profile name", "", "office  \n"},
      {".factory", "x", kInvalid, "", "", "office  \n"},
      {"dir=../Profiles", "x", kInvalid, "", "", "office  \n"},
      {"nobody", "x", kNotFound, "", "", "office  \n"},
      {"dir=profile-1", "work", kSuccess, "", "work", "work\n"},
      {"work", "a/b", kSuccess, "", "a/b", "a/b\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ref) + " -> " + c.name);
    // A refused rename must clear this, so that the caller does not report an old caption as the
    // new one.
    std::string caption = "stale";
    CommandResult result;
    Hipcmd_RenameProfile::doRenameProfile(caption, result, kRoot, c.ref, c.name);
    EXPECT_EQ(c.status, result.status);
    EXPECT_EQ(c.details, result.details);
    EXPECT_EQ(c.caption, caption);
    EXPECT_EQ(c.file1, file("profile-1/profile_name"));
  }
  // Neither the refused rename of the template nor the refused clash with "home" may have touched
  // the other caption files.
  EXPECT_EQ("factory\n", file(".factory/profile_name"));
  EXPECT_EQ("home\n", file("profile-2/profile_name"));
}

// The caption file is replaced, never written through a link.
TEST_F(ProfileFunctions, RenameReplacesALinkedCaptionFile) {
  profile("profile-1", nullptr);
  ASSERT_TRUE(put(m_top + "/target", "office\n"));
  // profile() was told to write no caption, because this link has to take the place of the file.
  ASSERT_EQ(0, symlink((m_top + "/target").c_str(), (m_profiles + "profile-1/profile_name").c_str()));
  std::string caption;
  CommandResult result;
  Hipcmd_RenameProfile::doRenameProfile(caption, result, kRoot, "dir=profile-1", "work");
  EXPECT_EQ(kSuccess, result.status);
  // file() does not follow links, so reading "work" here means that the name now belongs to a
  // regular file. The old target keeps its text.
  EXPECT_EQ("work\n", file("profile-1/profile_name"));
  EXPECT_EQ("office\n", slurp(m_top + "/target"));
}

// ---------------------------------------------------------------------------
// profile activate

TEST_F(ProfileFunctions, ActivateGuards) {
  profile("profile-1", "office\n");
  profile("profile-2", "home\n");
  current("profile-2\n");
  // ".current" names a valid profile here, so the empty reference would resolve. Refusing it is a
  // rule of activate itself, as is refusing ".factory", which resolves elsewhere.
  struct Case {
    const char* ref;
    int status;
  } cases[] = {{"", kInvalid}, {".factory", kInvalid}, {"dir=.factory", kInvalid},
               {"dir=../x", kInvalid}, {"nobody", kNotFound}};
  for (const Case& c : cases) {
    std::string caption = "stale";
    CommandResult result;
    Hipcmd_ActivateProfile::doActivateProfile(caption, result, nullptr, c.ref);
    EXPECT_EQ(c.status, result.status) << c.ref;
    EXPECT_EQ("", caption) << c.ref;
  }
  EXPECT_EQ("profile-2\n", file(".current"));

  // ".current" that cannot be replaced: a failure, nothing changed.
  ASSERT_EQ(0, unlink((m_profiles + ".current").c_str()));
  ASSERT_EQ(0, mkdir((m_profiles + ".current").c_str(), 0755));
  std::string caption;
  CommandResult result;
  Hipcmd_ActivateProfile::doActivateProfile(caption, result, nullptr, "office");
  EXPECT_EQ(kAppError, result.status);
  EXPECT_EQ("", caption);
  // The folder must still be empty: the failed attempt may not leave a new file inside it.
  EXPECT_EQ((std::vector<std::string>{}), entries(m_profiles + ".current"));
  ASSERT_EQ(0, rmdir((m_profiles + ".current").c_str()));

  // Writable again: activated (the service start fails here and does not
  // count).
  Hipcmd_ActivateProfile::doActivateProfile(caption, result, nullptr, "office");
  EXPECT_EQ(kSuccess, result.status);
  EXPECT_EQ("office", caption);
  EXPECT_EQ("profile-1\n", file(".current"));
}

// ---------------------------------------------------------------------------
// profile details and the template copy

TEST_F(ProfileFunctions, DetailsReadTheProfileFiles) {
  profile("profile-1", "office\n");
  const std::string p = m_profiles + "profile-1/";
  ASSERT_TRUE(put(p + "hip.conf", "master_interface=eth0\n"));
  ASSERT_TRUE(put(p + "mapconfig.static", "map_uri=https://orvex.example:9000\n"));
  ASSERT_TRUE(put(p + "ostrel.conf",
                  "device_ip=10.1.0.2\ndevice_mask=255.255.0.0\nactivation_code=C1\nlog_level=debug\n"));
  // The blank first line is deliberate: the id is expected as "DEV-1", so reading just the first
  // line would not be enough.
  ASSERT_TRUE(put(p + "device_id", "\nDEV-1\n"));

  ProfileDetails d;
  CommandResult result;
  Hipcmd_ShowProfile::cmdGetProfileDetails(result, d, "office");
  ASSERT_EQ(kSuccess, result.status);
  StringVector lines;
  // The binder collects the rendered output in lines, one entry per field. They are joined below
  // so that one comparison covers text, order and completeness.
  StringVectorValueBinder binder(&lines);
  Hipcmd_ShowProfile::render_profile(binder, d);
  std::string text;
  for (int i = 0; i < lines.size(); ++i) text += lines[i] + "\n";
  EXPECT_EQ(
      "profile_dir: profile-1\nprofile_name: office\nnetwork: eth0\ndeviceID: DEV-1\n"
      "overlay_device_ip: 10.1.0.2\noverlay_mask: 255.255.0.0\ninvitation: C1\n"
      "orvex: orvex.example:9000\nlog_level: debug\n",
      text);

  // A reference that does not resolve leaves the record alone.
  ProfileDetails untouched;
  // A marker value shows whether the record was written to, which a default-constructed field
  // could not.
  untouched.network = "keep";
  Hipcmd_ShowProfile::cmdGetProfileDetails(result, untouched, "dir=../x");
  EXPECT_EQ(kInvalid, result.status);
  EXPECT_EQ("keep", untouched.network);
  EXPECT_EQ("", untouched.profile.dirname);
}

TEST_F(ProfileFunctions, CopyFilesTakesRegularFilesOnly) {
  const std::string from = m_top + "/from", to = m_top + "/to";
  ASSERT_EQ(0, mkdir(from.c_str(), 0755));
  ASSERT_EQ(0, mkdir(to.c_str(), 0755));
  ASSERT_TRUE(put(from + "/a", "A\n"));
  ASSERT_TRUE(put(from + "/b", "B\n"));
  // The target already has an "a" with other contents, so the copy has to replace an existing file
  // as well as add a new one.
  ASSERT_TRUE(put(to + "/a", "old\n"));
  ASSERT_EQ(0, mkdir((from + "/sub").c_str(), 0755));
  // The link points to a regular file inside the source folder, so it is skipped for being a link
  // and not for what it leads to.
  ASSERT_EQ(0, symlink((from + "/a").c_str(), (from + "/link").c_str()));
  CommandResult result;
  // The destination comes before the source in this call.
  local_copy_files(result, to.c_str(), from.c_str());
  EXPECT_EQ(kSuccess, result.status);
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), entries(to));
  EXPECT_EQ("A\n", slurp(to + "/a"));

  // The result still holds success from the first copy, so a source folder that cannot be read
  // must overwrite it. Create reports the same status when the template is missing.
  local_copy_files(result, to.c_str(), (m_top + "/missing").c_str());
  EXPECT_EQ(0x14000002, result.status);
}

}  // namespace
