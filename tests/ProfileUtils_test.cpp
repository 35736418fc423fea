/*
 * Runs the profile store functions against real folders, files and symbolic links, and checks the
 * returned paths, the filled records and the bytes left on disk. The fixture points
 * KVX_INSTALL_DIR at a folder tree made for the test; tests seed it with profile() and put(), call
 * the code, then read files back with slurp(). Files under outside serve as link targets, so an
 * unchanged target shows that nothing was written through a link. Where a result depends on the
 * order the file system lists folders in, the expectation is taken from listing_order() before
 * load_profiles runs.
 */
#include "ProfileUtils.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FileUtils.h"
#include "support/TestFiles.h"

namespace {

// GoogleTest takes ownership of the environment, so it must not be deleted here. The pointer
// exists to run the registration during static initialization, ahead of RUN_ALL_TESTS, and is not
// read afterwards.
[[maybe_unused]] const auto* const g_env =
    ::testing::AddGlobalTestEnvironment(new testsupport::ProgramFolder("kvx-profileutils"));

using testsupport::is_link;
using testsupport::put;
using testsupport::slurp;

// Each test runs against its own installation folder (KVX_INSTALL_DIR).
class ProfileStoreTest : public ::testing::Test {
 protected:
  // mkdir makes one level at a time and fails on an existing folder, so parents come before
  // children and caseFolder() has to name a folder that does not exist yet. A failed assertion
  // here keeps the test body from running.
  void SetUp() override {
    base = testsupport::caseFolder();
    // install and root end in a slash, so names are appended to them directly. The slash also
    // counts in comparisons, as installation_path is expected to return this exact text.
    install = base + "/install/";
    root = install + "Profiles/";
    ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(install.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    outside = base + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    setenv("KVX_INSTALL_DIR", install.c_str(), 1);
  }
  // The variable belongs to the whole process and would otherwise still point at this test's
  // folder when the next test starts.
  void TearDown() override { unsetenv("KVX_INSTALL_DIR"); }

  // A profile folder; caption nullptr leaves out "profile_name".
  void profile(const std::string& name, const char* caption) {
    // A failed assertion leaves this helper but not the calling test. The caption is written byte
    // for byte, so callers supply the newline themselves.
    ASSERT_EQ(mkdir((root + name).c_str(), 0755), 0);
    if (caption != nullptr) put(root + name + "/profile_name", caption);
  }
  // Returns the raw file content, with blanks and newline, not the trimmed caption a record holds.
  // An absent file is expected to read as "<missing>".
  std::string caption_file(const std::string& name) { return slurp(root + name + "/profile_name"); }

  // base contains the other three. outside has no trailing slash, unlike install and root, so a
  // slash is added when naming something in it.
  std::string base, install, root, outside;
};

// Copies the text into plain pairs so that one comparison checks content, length and order
// together. The list keeps its pointers.
std::vector<std::pair<std::string, std::string>> entries(const std::vector<ProfileInfo*>& list) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const ProfileInfo* p : list) out.emplace_back(p->dirname, p->caption);
  return out;
}

// The sub-folders of root in the order the file system lists them.
std::vector<std::string> listing_order(const std::string& root, const std::vector<std::string>& among) {
  FileUtils::DirectoryContents dc(root);
  std::vector<std::string> out;
  for (int i = 0; i < dc.folders.size(); ++i) {
    // The result follows the listing, not the order of among. A wanted name that is not listed is
    // simply left out, which callers notice by checking the size.
    if (std::find(among.begin(), among.end(), dc.folders[i]) != among.end()) out.push_back(dc.folders[i]);
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Paths

TEST_F(ProfileStoreTest, FixedPathsAndFolderNames) {
  std::string out;
  ProfileUtils::installation_path(out);
  EXPECT_EQ(out, install);
  EXPECT_EQ(ProfileInfo::PROFILES_ROOTDIR(), root);
  EXPECT_EQ(ProfileInfo::CURRENT_PROFILE_FILENAME(), root + ".current");
  EXPECT_TRUE(ProfileUtils::factory_path(out));
  EXPECT_EQ(out, root + ".factory");
  EXPECT_TRUE(ProfileUtils::dotcurrent_path(out));
  EXPECT_EQ(out, root + ".current");

  // The name with an embedded NUL needs its explicit length of 3: built from the bare literal it
  // would end at the NUL and become "a", an acceptable name.
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"profile-3", true}, {"Home Net", true},  {"", false},      {".", false},
      {"..", false},       {".factory", false}, {"a/b", false},   {"../etc", false},
      {"/abs", false},     {"x/", false},       {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The old text shows that a refused call empties the output instead of leaving the previous
    // path in it.
    out = "stale";
    EXPECT_EQ(ProfileUtils::is_profile_dirname(c.name), c.ok);
    EXPECT_EQ(ProfileUtils::profile_path(out, c.name), c.ok);
    EXPECT_EQ(out, c.ok ? root + c.name : "");
    out = "stale";
    EXPECT_EQ(ProfileUtils::file_in_profile(out, c.name, "hip.conf"), c.ok);
    EXPECT_EQ(out, c.ok ? root + c.name + "/hip.conf" : "");
  }
  // A good folder name is not enough: an empty file name is refused too, rather than giving the
  // folder path with a slash at the end.
  EXPECT_FALSE(ProfileUtils::file_in_profile(out, "profile-3", ""));
  EXPECT_EQ(out, "");
}

TEST_F(ProfileStoreTest, CurrentProfilePath) {
  // The link's target holds a perfectly good name, so the link itself is the one possible reason
  // for refusing that case.
  put(outside + "/fake", "profile-7\n");
  struct Case {
    const char* name;
    const char* dotcurrent;  // nullptr: none; "->": a link to a file holding a good name
    std::string path;
  } cases[] = {
      {"no .current", nullptr, ""},
      {"a name", "\n  profile-2  \n", root + "profile-2"},
      {"only blanks", " \n\n", ""},
      {"climbs out", "../../etc\n", ""},
      {"hidden name", ".factory\n", ""},
      {"link", "->", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // symlink fails if the path exists, and the first case needs the file absent. The result is
    // ignored because there may be nothing to remove.
    unlink((root + ".current").c_str());
    if (c.dotcurrent != nullptr && std::string(c.dotcurrent) == "->") {
      ASSERT_EQ(symlink((outside + "/fake").c_str(), (root + ".current").c_str()), 0);
    } else if (c.dotcurrent != nullptr) {
      put(root + ".current", c.dotcurrent);
    }
    std::string out = "stale";
    // An empty expected path doubles as the expected refusal. In the "a name" case the blank first
    // line is skipped and "  profile-2  " is trimmed, which gives root + "profile-2".
    EXPECT_EQ(ProfileUtils::current_profile_path(out), !c.path.empty());
    EXPECT_EQ(out, c.path);
    out = "stale";
    EXPECT_EQ(ProfileUtils::file_in_current(out, "hipvars.txt"), !c.path.empty());
    EXPECT_EQ(out, c.path.empty() ? "" : c.path + "/hipvars.txt");
  }
  std::string out = "stale";
  EXPECT_FALSE(ProfileUtils::file_in_current(out, ""));
}

TEST_F(ProfileStoreTest, WriteDotCurrentReplacesTheFileWithMode0644) {
  // With the mask cleared, mode 0644 must come from the function itself. Under a common mask of
  // 022, a file created with 0666 would also end up as 0644 and hide a difference.
  mode_t old_mask = umask(0);
  EXPECT_TRUE(ProfileUtils::write_dot_current("profile-2"));
  umask(old_mask);
  EXPECT_EQ(slurp(root + ".current"), "profile-2\n");
  struct stat st;
  // lstat describes the entry itself, where stat would follow a link. The 07777 mask below drops
  // the file type bits and keeps the permissions.
  ASSERT_EQ(lstat((root + ".current").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // Never through a link: the link is replaced, its target untouched.
  put(outside + "/target", "untouched\n");
  unlink((root + ".current").c_str());
  ASSERT_EQ(symlink((outside + "/target").c_str(), (root + ".current").c_str()), 0);
  EXPECT_TRUE(ProfileUtils::write_dot_current("profile-4"));
  EXPECT_FALSE(is_link(root + ".current"));
  EXPECT_EQ(slurp(root + ".current"), "profile-4\n");
  EXPECT_EQ(slurp(outside + "/target"), "untouched\n");

  // Besides unsafe names, names that would read back as another folder
  // (the first line of ".current" is trimmed) are refused.
  for (const char* bad : {"", "../x", "a/b", ".hidden", " profile-1", "profile-1 ", "profile-1\t",
                          "profile\n1", "profile\r1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ProfileUtils::write_dot_current(bad));
    EXPECT_FALSE(profileutils_write_dot_current(bad));
  }
  EXPECT_FALSE(profileutils_write_dot_current(nullptr));
  // After the whole series of refusals the last accepted name is still there, so a refused name
  // must not truncate or remove the file.
  EXPECT_EQ(slurp(root + ".current"), "profile-4\n");

  // Here the folder that should hold ".current" does not exist, and the failed write has to be
  // reported through the return value.
  setenv("KVX_INSTALL_DIR", (base + "/no-such-install/").c_str(), 1);
  EXPECT_FALSE(ProfileUtils::write_dot_current("profile-1"));
}

TEST_F(ProfileStoreTest, DotCurrentProfile) {
  profile("profile-1", "Office\n");
  profile("profile-2", nullptr);
  profile("profile-3", nullptr);
  put(outside + "/caption", "Stolen\n");
  ASSERT_EQ(symlink((outside + "/caption").c_str(), (root + "profile-3/profile_name").c_str()), 0);
  // valid tells whether ".current" could be dealt with, not whether a profile was found: no file
  // or an unsafe name gives a valid record with an empty dirname. A missing caption file leaves
  // the caption empty, while a linked one gives the folder name, so profile-3 shows "profile-3"
  // and not "Stolen".
  struct Case {
    const char* name;
    const char* dotcurrent;
    bool valid;
    std::string dirname, caption;
  } cases[] = {
      {"no .current", nullptr, true, "", ""},
      {"captioned", "profile-1\n", true, "profile-1", "Office"},
      {"no caption file", "profile-2\n", true, "profile-2", ""},
      {"caption file is a link", "profile-3\n", true, "profile-3", "profile-3"},
      {"missing folder", "profile-9\n", true, "profile-9", ""},
      {"unsafe name", "../outside\n", true, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink((root + ".current").c_str());
    if (c.dotcurrent != nullptr) put(root + ".current", c.dotcurrent);
    // The constructor does the reading, so ".current" has to be in its final state before this
    // line.
    ProfileUtils::DotCurrentProfile cur;
    EXPECT_EQ(cur.valid, c.valid);
    EXPECT_EQ(cur.dotcurrent_path, root + ".current");
    EXPECT_EQ(cur.dirname, c.dirname);
    EXPECT_EQ(cur.profile_path, c.dirname.empty() ? "" : root + c.dirname);
    EXPECT_EQ(cur.caption, c.caption);
    EXPECT_EQ(cur.profiles_root, root);
  }
  // A ".current" that cannot be read (here a link) makes the record unusable.
  unlink((root + ".current").c_str());
  ASSERT_EQ(symlink((outside + "/caption").c_str(), (root + ".current").c_str()), 0);
  ProfileUtils::DotCurrentProfile linked;
  EXPECT_FALSE(linked.valid);
  EXPECT_EQ(linked.dirname, "");
  EXPECT_EQ(slurp(root + "profile-2/profile_name"), "<missing>");  // nothing written
}

// ---------------------------------------------------------------------------
// Profile records

TEST_F(ProfileStoreTest, FromProfiledir) {
  profile("captioned", "  Home  \n");
  profile("bare", nullptr);
  profile("blank", "\n \n");
  profile("linked-caption", nullptr);
  put(outside + "/caption", "Elsewhere\n");
  ASSERT_EQ(symlink((outside + "/caption").c_str(), (root + "linked-caption/profile_name").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), (root + "linked-folder").c_str()), 0);
  // Loading a folder without a usable caption also writes one. No numbering happens at this level:
  // "bare", "blank" and "linked-caption" each end up as plain "profile". An existing caption is
  // trimmed in the record, but its file keeps the blanks.
  struct Case {
    std::string name;
    bool valid;
    std::string caption;
    std::string file_after;  // profile_name afterwards
  } cases[] = {
      {"captioned", true, "Home", "  Home  \n"},
      {"bare", true, "profile", "profile\n"},
      {"blank", true, "profile", "profile\n"},
      {"linked-caption", true, "profile", "profile\n"},
      {"missing", false, "", "<missing>"},
      {"linked-folder", false, "", "<missing>"},
      {"../outside", false, "", "<missing>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProfileInfo info;
    // A failed load must not leave the caption of an earlier one behind.
    info.caption = "stale";
    EXPECT_EQ(info.from_profiledir(c.name), c.valid);
    EXPECT_EQ(info.valid, c.valid);
    // dirname repeats the requested name even when loading fails, "../outside" included, so
    // callers must look at valid before building anything from it.
    EXPECT_EQ(info.dirname, c.name);
    EXPECT_EQ(info.caption, c.caption);
    if (ProfileUtils::is_profile_dirname(c.name)) {
      EXPECT_EQ(info.path, root + c.name);
      EXPECT_FALSE(is_link(root + c.name + "/profile_name") && c.valid);
      // Reading through the linked folder would show files of outside, so that case is left to the
      // check after the loop.
      if (!is_link(root + c.name)) {
        EXPECT_EQ(slurp(root + c.name + "/profile_name"), c.file_after);
      }
    }
  }
  // Links were replaced, never written through.
  EXPECT_EQ(slurp(outside + "/caption"), "Elsewhere\n");
  // "linked-folder" points at outside, so a caption written through the folder link would turn up
  // here.
  EXPECT_EQ(slurp(outside + "/profile_name"), "<missing>");
}

TEST_F(ProfileStoreTest, FromCaptionAndDotcurrent) {
  profile("profile-1", "Home\n");
  profile("profile-2", "Office\n");
  profile("profile-3", nullptr);
  // The leading dot makes this an unacceptable profile name, so the search for "Secret" below must
  // fail although the caption exists.
  profile(".hidden", "Secret\n");

  ProfileInfo info;
  EXPECT_TRUE(info.from_caption("Office"));
  EXPECT_TRUE(info.valid);
  EXPECT_EQ(info.dirname, "profile-2");
  EXPECT_EQ(info.path, root + "profile-2");
  EXPECT_EQ(info.caption, "Office");
  // Captions are compared with case. The failed search also has to clear the record filled by the
  // successful one above.
  EXPECT_FALSE(info.from_caption("office"));
  EXPECT_FALSE(info.valid);
  EXPECT_EQ(info.dirname, "");
  EXPECT_FALSE(info.from_caption("Secret"));
  // The default caption that from_profiledir would write for profile-3 is not assumed by a search.
  EXPECT_FALSE(info.from_caption("profile"));
  EXPECT_FALSE(info.from_caption(""));  // profile-3 has no caption, not an empty one
  EXPECT_FALSE(info.valid);
  EXPECT_EQ(slurp(root + "profile-3/profile_name"), "<missing>");  // writes nothing

  EXPECT_FALSE(info.from_dotcurrent());
  put(root + ".current", "profile-1\n");
  EXPECT_TRUE(info.from_dotcurrent());
  EXPECT_EQ(info.caption, "Home");
  put(root + ".current", "../profile-1\n");
  EXPECT_FALSE(info.from_dotcurrent());
  put(root + ".current", "\n");
  EXPECT_FALSE(info.from_dotcurrent());

  ProfileInfo copy;
  // info is invalid at this point because the last from_dotcurrent failed. Copying it first shows
  // that the later assignment replaces the whole state, valid flag included.
  copy.assign(info);
  info.from_profiledir("profile-2");
  copy = info;
  // Assigning a record to itself must leave its fields intact.
  copy.assign(copy);
  EXPECT_EQ(copy.caption, "Office");
  EXPECT_TRUE(copy.valid);
  ProfileInfo fresh;
  EXPECT_FALSE(fresh.valid);
  EXPECT_EQ(fresh.path + fresh.dirname + fresh.caption, "");
}

// ---------------------------------------------------------------------------
// The profile list

TEST_F(ProfileStoreTest, LoadProfilesMakesDuplicateCaptionsUnique) {
  profile("A", "Home\n");
  profile("B", "Home\n");
  profile("C", "Home#2\n");
  // Whichever of A and B is listed first keeps "Home"; the other is the
  // duplicate and gets the smallest free number, 3.
  std::vector<std::string> order = listing_order(root, {"A", "B"});
  // The next line indexes both entries, so a shorter listing has to stop the test here.
  ASSERT_EQ(order.size(), 2u);
  const std::string keeper = order[0], renamed = order[1];

  std::vector<ProfileInfo*> list;
  list.push_back(new ProfileInfo());  // old entries are freed
  ASSERT_TRUE(ProfileInfo::load_profiles(list));
  // This holds wherever C is listed, so the numbering must know the captions of folders it has not
  // reached yet. Otherwise the duplicate could take "Home#2" before C is seen.
  EXPECT_EQ(entries(list), (std::vector<std::pair<std::string, std::string>>{
                               {keeper, "Home"}, {"C", "Home#2"}, {renamed, "Home#3"}}));
  // List entries carry just dirname and caption. Code that needs a path or a valid record has to
  // load the folder separately.
  for (const ProfileInfo* p : list) {
    EXPECT_FALSE(p->valid);
    EXPECT_EQ(p->path, "");
  }
  // The new caption is stored in the renamed folder, and the other two files keep their content.
  EXPECT_EQ(caption_file(keeper), "Home\n");
  EXPECT_EQ(caption_file(renamed), "Home#3\n");
  EXPECT_EQ(caption_file("C"), "Home#2\n");
  // The result is an index into the sorted list, here the last of three, and -1 stands for no
  // exact match.
  EXPECT_EQ(ProfileInfo::find_caption(list, "Home#3"), 2);
  EXPECT_EQ(ProfileInfo::find_caption(list, "home"), -1);
  EXPECT_EQ(ProfileInfo::find_caption(list, ""), -1);

  // A second load finds nothing left to change.
  ASSERT_TRUE(ProfileInfo::load_profiles(list));
  // Three entries and not six: loading replaces the content of the list instead of appending to
  // it.
  EXPECT_EQ(list.size(), 3u);
  // The caller owns the loaded entries through raw pointers, and a plain clear() would drop them
  // without deleting the objects.
  clear_vector(list);
}

TEST_F(ProfileStoreTest, LoadProfilesCaptionsUncaptionedFolders) {
  profile("x", nullptr);
  // A file with nothing but line breaks counts as no caption, just like the missing file of x.
  profile("y", "\n\n");
  profile("z", "profile\n");
  profile("w", "Alpha\n");
  std::vector<std::string> order = listing_order(root, {"x", "y"});
  ASSERT_EQ(order.size(), 2u);

  std::vector<ProfileInfo*> list;
  ASSERT_TRUE(ProfileInfo::load_profiles(list));
  // "profile" is taken by z, so the uncaptioned folders get #2 and #3 in
  // listing order; the list is sorted by caption bytes.
  EXPECT_EQ(entries(list), (std::vector<std::pair<std::string, std::string>>{
                               {"w", "Alpha"}, {"z", "profile"}, {order[0], "profile#2"},
                               {order[1], "profile#3"}}));
  // The generated captions are saved, so the next load reads them as ordinary captions.
  EXPECT_EQ(caption_file(order[0]), "profile#2\n");
  EXPECT_EQ(caption_file(order[1]), "profile#3\n");
  clear_vector(list);
}

TEST_F(ProfileStoreTest, LoadProfilesSkipsWhatIsNotAProfile) {
  profile("real", "Real\n");
  profile(".factory", "Factory\n");
  put(root + ".current", "real\n");
  put(root + "stray-file", "x");
  ASSERT_EQ(mkdir((outside + "/elsewhere").c_str(), 0755), 0);
  put(outside + "/elsewhere/profile_name", "Elsewhere\n");
  // The target is a proper folder with a readable caption, so being a link is what keeps "linked"
  // out of the list.
  ASSERT_EQ(symlink((outside + "/elsewhere").c_str(), (root + "linked").c_str()), 0);
  // A caption file that is a link is not read through; the folder is
  // captioned anew and the link's target stays as it was.
  profile("trap", nullptr);
  put(outside + "/secret", "Secret\n");
  ASSERT_EQ(symlink((outside + "/secret").c_str(), (root + "trap/profile_name").c_str()), 0);

  std::vector<ProfileInfo*> list;
  ASSERT_TRUE(ProfileInfo::load_profiles(list));
  // "trap" gets the plain default caption because no other listed folder uses "profile" here.
  EXPECT_EQ(entries(list), (std::vector<std::pair<std::string, std::string>>{
                               {"real", "Real"}, {"trap", "profile"}}));
  EXPECT_FALSE(is_link(root + "trap/profile_name"));
  EXPECT_EQ(slurp(outside + "/secret"), "Secret\n");
  EXPECT_EQ(slurp(outside + "/elsewhere/profile_name"), "Elsewhere\n");
  clear_vector(list);
}

TEST_F(ProfileStoreTest, LoadProfilesFailures) {
  // A caption that cannot be written (profile_name is a folder).
  profile("ok", "Fine\n");
  profile("broken", nullptr);
  // A folder under this name can neither be read as a caption nor be replaced by a file, so the
  // default caption cannot be stored.
  ASSERT_EQ(mkdir((root + "broken/profile_name").c_str(), 0755), 0);
  std::vector<ProfileInfo*> list;
  list.push_back(new ProfileInfo());
  // One folder that cannot be captioned fails the whole load: "ok" is not returned either, and the
  // entry that was in the list before is gone as well.
  EXPECT_FALSE(ProfileInfo::load_profiles(list));
  EXPECT_TRUE(list.empty());

  setenv("KVX_INSTALL_DIR", (base + "/no-such-install/").c_str(), 1);
  // The list is filled again so that its being empty afterwards is a result of this call.
  list.push_back(new ProfileInfo());
  EXPECT_FALSE(ProfileInfo::load_profiles(list));
  EXPECT_TRUE(list.empty());
}

TEST(ProfileNames, MakeUniqueProfileName) {
  StringVector taken;
  for (const char* c : {"Home", "Home#2", "Work", "profile", "profile#3"}) taken.append(c);
  // The smallest free number wins, not the highest plus one: "profile#3" is taken, yet "profile"
  // becomes "profile#2". A suffix already present is treated as ordinary text, so "Home#2" becomes
  // "Home#2#2" and not "Home#3".
  struct Case {
    std::string caption, expected;
  } cases[] = {
      {"Home", "Home#3"}, {"Work", "Work#2"}, {"New", "New"}, {"profile", "profile#2"},
      {"home", "home"},   {"Home#2", "Home#2#2"},
  };
  for (const Case& c : cases) {
    std::string out = "stale";
    ProfileUtils::make_unique_profile_name(out, c.caption, taken);
    EXPECT_EQ(out, c.expected) << c.caption;
  }
}

TEST_F(ProfileStoreTest, FlatInterface) {
  char buf[4096];
  EXPECT_TRUE(profileutils_installation_path(buf, sizeof buf));
  EXPECT_EQ(std::string(buf), install);
  // The size includes the terminating NUL: with 5 bytes, 4 characters are stored. Cut-off text is
  // still written, so callers must go by the return value.
  EXPECT_FALSE(profileutils_installation_path(buf, 5));
  EXPECT_EQ(std::string(buf), install.substr(0, 4));
  EXPECT_TRUE(profileutils_profile_path(buf, sizeof buf, "p1"));
  EXPECT_EQ(std::string(buf), root + "p1");
  EXPECT_FALSE(profileutils_profile_path(buf, sizeof buf, "../p1"));
  EXPECT_FALSE(profileutils_profile_path(buf, sizeof buf, nullptr));
  EXPECT_TRUE(profileutils_factory_path(buf, sizeof buf));
  EXPECT_EQ(std::string(buf), root + ".factory");
  EXPECT_TRUE(profileutils_dotcurrent_path(buf, sizeof buf));
  EXPECT_EQ(std::string(buf), root + ".current");
  // Nothing has written ".current" yet, so this must fail. The write on the next line is what
  // makes the same call succeed afterwards.
  EXPECT_FALSE(profileutils_current_profile_path(buf, sizeof buf));
  EXPECT_TRUE(profileutils_write_dot_current("p1"));
  EXPECT_TRUE(profileutils_current_profile_path(buf, sizeof buf));
  EXPECT_EQ(std::string(buf), root + "p1");
  EXPECT_TRUE(profileutils_file_in_current(buf, sizeof buf, "hip.conf"));
  EXPECT_EQ(std::string(buf), root + "p1/hip.conf");
  EXPECT_FALSE(profileutils_file_in_current(buf, 10, "hip.conf"));
  // The path is put together from the names alone; no folder "p2" exists in this test.
  EXPECT_TRUE(profileutils_file_in_profile(buf, sizeof buf, "p2", "hip.log"));
  EXPECT_EQ(std::string(buf), root + "p2/hip.log");
  EXPECT_FALSE(profileutils_file_in_profile(buf, sizeof buf, "p2", nullptr));
}
