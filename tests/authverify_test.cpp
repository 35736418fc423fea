// Token verification against the grant store, the SHA-256 that names grant
// files, and the issuer kvx-authgrant (run as root, as the tests are in CI).
#include "authverify.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Sha256.h"
#include "StringUtils.h"
#include "support/Grants.h"

#ifndef KVX_AUTHGRANT_PROG
// KVX_BINARY_DIR has to be a string literal, because the path is joined to it by literal
// concatenation. A build that defines KVX_AUTHGRANT_PROG itself can point the tests at an issuer
// elsewhere.
#define KVX_AUTHGRANT_PROG KVX_BINARY_DIR "/installable-utils/kvx-authgrant"
#endif

extern char** environ;

namespace {

const char* const kRight = KVX_AUTH_RIGHT_NAME;
// A plain number, so no passwd entry is needed. It serves both as the unprivileged user that runs
// the issuer and as the wrong owner of files and folders.
const uid_t kNobody = 65534;

// ---------------------------------------------------------------------------
// SHA-256

struct ShaCase {
  std::string input;
  const char* digest;
};

TEST(Sha256Test, KnownDigests) {
  // SHA-256 padding adds one marker byte and an 8-byte length. 55 bytes therefore fill a 64-byte
  // block exactly (55 + 1 + 8), while 56 push the length into a second block. 63 leave room for
  // the marker alone, and 64 need a whole extra block of padding.
  const ShaCase cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      // Lengths around the padding boundary of one block.
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
  };
  for (const ShaCase& c : cases) {
    std::string hex;
    sha256_hex(hex, c.input.data(), c.input.size());
    EXPECT_EQ(c.digest, hex) << "length " << c.input.size();
  }
}

TEST(Sha256Test, PiecewiseUpdatesMatchOneShot) {
  // A million 'a' fed in uneven pieces that straddle block edges.
  std::string chunk(997, 'a');
  Sha256 digest;
  size_t fed = 0;
  // 1003 full chunks make 999991 bytes, so the last pass feeds only 9. A chunk is 37 bytes more
  // than a multiple of 64, and as 997 is odd the start offset within a block moves through all 64
  // positions.
  while (fed < 1000000) {
    size_t n = std::min(chunk.size(), size_t(1000000) - fed);
    digest.update(chunk.data(), n);
    fed += n;
  }
  uint8_t out[kSha256DigestBytes];
  digest.finish(out);
  std::string hex;
  render_bytes(hex, reinterpret_cast<const char*>(out), kSha256DigestBytes, true, 0);
  EXPECT_EQ("cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0", hex);
}

// ---------------------------------------------------------------------------
// Token form

TEST(AuthTokenTest, DecodeAcceptsExactlySixtyFourHexDigits) {
  // Byte i of the decoded token has the value i, which lets the loop below check every position
  // without a second table.
  const std::string upper = "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F";
  std::string lower = upper;
  string_tolower(lower);
  // The bad digit and the space sit in the last place, and the "0x" form is cut to 64 characters
  // in total, so a length check alone cannot reject these three.
  const std::vector<std::pair<std::string, bool>> table = {
      {upper, true},
      {lower, true},
      {"", false},
      {upper.substr(0, 63), false},
      {upper + "0", false},
      {upper.substr(0, 63) + "g", false},
      {upper.substr(0, 63) + " ", false},
      {"0x" + upper.substr(0, 62), false},
  };
  for (const auto& c : table) {
    uint8_t bytes[kAuthTokenBytes];
    EXPECT_EQ(c.second, authtoken_decode(bytes, c.first.c_str())) << c.first;
    if (c.second) {
      for (int i = 0; i < kAuthTokenBytes; ++i) EXPECT_EQ(i, bytes[i]);
      std::string back;
      authtoken_encode(back, bytes);
      // Encoding always gives upper case here, even when the token was decoded from lower case.
      EXPECT_EQ(upper, back);
    }
  }
  uint8_t bytes[kAuthTokenBytes];
  EXPECT_FALSE(authtoken_decode(bytes, nullptr));
}

TEST(AuthTokenTest, GrantFileNameIsTheDigestOfTheBytes) {
  uint8_t bytes[kAuthTokenBytes];
  for (int i = 0; i < kAuthTokenBytes; ++i) bytes[i] = uint8_t(i);
  std::string name;
  authgrant_file_name(name, bytes);
  // The digest is taken over the 32 raw bytes and not over the 64 digits of text. Upper and lower
  // case spellings of one token therefore lead to the same grant file.
  EXPECT_EQ("630dcd2966c4336691125448bbb25b4ff412a49c732db2c8abc1b8581bd710dd", name);
  EXPECT_TRUE(authgrant_is_file_name(name.c_str()));
  // File names are accepted in lower case only, so a grant has a single valid spelling on disk.
  // The path below must fail because it would lead out of the store.
  EXPECT_FALSE(authgrant_is_file_name("630DCD2966C4336691125448BBB25B4FF412A49C732DB2C8ABC1B8581BD710DD"));
  EXPECT_FALSE(authgrant_is_file_name("../x"));
}

TEST(AuthGrantTest, ParseRefusesIncompleteOrAmbiguousRecords) {
  // The numeric fields all get different values, so a parser or renderer that swapped two of them
  // would fail the round trip.
  AuthGrant g;
  g.right = kRight;
  g.uid = 1000;
  g.pid = 42;
  g.startTime = 777;
  g.expires = 12345;
  std::string text;
  authgrant_render(text, g);
  AuthGrant back;
  ASSERT_TRUE(authgrant_parse(back, text));
  EXPECT_EQ(g.right, back.right);
  EXPECT_EQ(1000, back.uid);
  EXPECT_EQ(42, back.pid);
  EXPECT_EQ(777, back.startTime);
  EXPECT_EQ(12345, back.expires);

  const char* bad[] = {
      "",
      "right=x\nuid=1\npid=2\nstart=3\n",                       // no expiry
      "right=x\nuid=1\npid=2\nstart=3\nexpires=4\nuid=5\n",     // repeated key
      "right=\nuid=1\npid=2\nstart=3\nexpires=4\n",             // empty right
      "right=x\nuid=-1\npid=2\nstart=3\nexpires=4\n",           // negative
      "right=x\nuid=1\npid=2x\nstart=3\nexpires=4\n",           // not a number
      "right=x\nuid=1\npid=2\nstart=3\nexpires=4\nextra=1\n",   // unknown key
      "right=x\nuid=1\npid=2\nstart=3\nexpires=4\ngarbage\n",   // no "="
  };
  // back still holds the record parsed above, so only the return value says whether a text was
  // accepted.
  for (const char* t : bad) EXPECT_FALSE(authgrant_parse(back, t)) << t;
}

// ---------------------------------------------------------------------------
// The store, with a private run-time folder per test

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  // Callback for nftw, where a non-zero result stops the walk. Callers pass FTW_DEPTH so that a
  // folder is emptied before it is removed, and FTW_PHYS so that a symlink is removed itself
  // instead of being followed.
  return ::remove(path);
}

// Gives each test its own run-time folder and store, and keeps track of the child processes it
// starts. m_grants owns the store descriptor; m_store is only a copy of its number and must not be
// closed by a test.
class GrantStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp and the test body does not run, but TearDown still does. It
    // copes because m_grants is then null and m_children is empty.
    if (geteuid() != 0) GTEST_SKIP() << "the grant store belongs to root";
    m_grants.reset(new testsupport::PrivateGrantStore("kvx-authverify"));
    m_runDir = m_grants->runDir();
    m_store = m_grants->fd();
    ASSERT_GE(m_store, 0);
    m_storePath = m_runDir + "/" KVX_AUTHGRANT_STORE_NAME;
  }
  void TearDown() override {
    // SIGKILL comes first so that waitpid cannot block on a child that sleeps forever. A child
    // that is already a zombie is simply collected here.
    for (pid_t pid : m_children) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    m_grants.reset();
  }

  // A grant for the given requester, valid for the usual lifetime.
  AuthGrant liveGrant(pid_t pid) { return testsupport::grantFor(kRight, getuid(), kAuthGrantLifetimeSec, pid); }

  // Writes a grant for fresh random bytes; returns the token in upper case
  // and the file name.
  std::string plant(const AuthGrant& g, std::string* nameOut = nullptr) {
    return testsupport::plantGrant(m_store, g, nameOut);
  }

  // A child that waits until it is killed.
  pid_t sleeper() {
    pid_t pid = fork();
    if (pid == 0) {
      // The child must never leave this loop, or it would go on running the test program as a
      // second copy. pause returns after a handled signal, hence the loop.
      for (;;) pause();
    }
    m_children.push_back(pid);
    return pid;
  }
  // Once this returns, the process is fully gone and not even a zombie is left. The pid must come
  // from sleeper and be reaped once: it is taken off the list so that TearDown does not signal a
  // number the system may have given to another process.
  void reap(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    m_children.erase(std::find(m_children.begin(), m_children.end(), pid));
  }

  std::vector<std::string> storeEntries() {
    std::vector<std::string> out;
    DIR* d = opendir(m_storePath.c_str());
    // A store that cannot be opened looks the same as an empty one to the callers.
    if (d == nullptr) return out;
    while (struct dirent* e = readdir(d)) {
      // Other names with a leading dot are kept, so temporary files left in the store count as
      // entries too. The name is copied because readdir may reuse its buffer on the next call.
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
    }
    closedir(d);
    return out;
  }

  std::string m_runDir;
  std::string m_storePath;
  std::unique_ptr<testsupport::PrivateGrantStore> m_grants;
  int m_store = -1;  // m_grants's descriptor
  std::vector<pid_t> m_children;
};

// Tells the two failures apart. A token that is malformed or has no grant is AUTH_UNUSABLE, while
// a token whose grant exists but does not cover the requested right is AUTH_REFUSED.
TEST_F(GrantStoreTest, TokenFormsAgainstALiveGrant) {
  const std::string token = plant(liveGrant(getpid()));
  std::string lower = token;
  string_tolower(lower);
  std::string mixed = token.substr(0, 32) + lower.substr(32);
  std::string other = token;
  // The replacement always differs from the old digit and is still valid hex, so the lookup fails
  // for want of a grant and not because of the token's form.
  other[10] = other[10] == 'A' ? 'B' : 'A';
  std::string nonhex = token.substr(0, 63) + "G";
  std::string t63 = token.substr(0, 63), t65 = token + "0";

  // The pointers refer to the strings above, which must stay unchanged and in scope until the loop
  // has finished.
  struct Case {
    const char* label;
    const char* token;
    const char* right;
    int expected;
  } cases[] = {
      {"upper case", token.c_str(), kRight, AUTH_GRANTED},
      {"lower case", lower.c_str(), kRight, AUTH_GRANTED},
      {"mixed case", mixed.c_str(), kRight, AUTH_GRANTED},
      {"another token", other.c_str(), kRight, AUTH_UNUSABLE},
      {"63 digits", t63.c_str(), kRight, AUTH_UNUSABLE},
      {"65 digits", t65.c_str(), kRight, AUTH_UNUSABLE},
      {"empty", "", kRight, AUTH_UNUSABLE},
      {"null", nullptr, kRight, AUTH_UNUSABLE},
      {"non-hex digit", nonhex.c_str(), kRight, AUTH_UNUSABLE},
      {"another right", token.c_str(), "com.korvanenetworks.other", AUTH_REFUSED},
      {"right name prefix", token.c_str(), "com.korvanenetworks.pellux", AUTH_REFUSED},
      {"no right name", token.c_str(), nullptr, AUTH_REFUSED},
      {"empty right name", token.c_str(), "", AUTH_REFUSED},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, validate_auth(c.token, c.right, getuid())) << c.label;
  }
}

TEST_F(GrantStoreTest, GrantStatesDecideTheAnswer) {
  const long long now = authgrant_clock_now();
  pid_t ended = sleeper();
  // The grant is built while the child still exists; only afterwards is the child reaped, which
  // makes the grant describe a process that has ended.
  AuthGrant endedGrant = liveGrant(ended);
  reap(ended);
  pid_t zombie = sleeper();
  AuthGrant zombieGrant = liveGrant(zombie);
  kill(zombie, SIGKILL);  // not reaped: stays a zombie until TearDown
  siginfo_t info;
  // Waits until the child has really exited, since kill only sends the signal. WNOWAIT leaves it
  // uncollected; a plain wait would remove the zombie this case needs.
  waitid(P_PID, zombie, &info, WEXITED | WNOWAIT);

  struct Case {
    const char* label;
    AuthGrant grant;
    int expected;
  };
  std::vector<Case> cases;
  cases.push_back({"live", liveGrant(getpid()), AUTH_GRANTED});
  {
    AuthGrant g = liveGrant(getpid());
    g.expires = now - 1;
    cases.push_back({"expired", g, AUTH_REFUSED});
  }
  {
    AuthGrant g = liveGrant(getpid());
    // The expiry second itself is already too late: a grant is good only while the clock is below
    // expires. With now at 100, both 99 and 100 must be refused.
    g.expires = now;
    cases.push_back({"expires now", g, AUTH_REFUSED});
  }
  {
    AuthGrant g = liveGrant(getpid());
    g.right = "com.korvanenetworks.other";
    cases.push_back({"other right", g, AUTH_REFUSED});
  }
  cases.push_back({"requester ended", endedGrant, AUTH_REFUSED});
  cases.push_back({"requester is a zombie", zombieGrant, AUTH_REFUSED});
  {
    // The pid was reused by another process.
    AuthGrant g = liveGrant(getpid());
    // The pid still names a running process, but the start time no longer matches. The two
    // together identify the requester, so a matching pid alone is not enough.
    g.startTime += 1;
    cases.push_back({"requester pid reused", g, AUTH_REFUSED});
  }
  for (const Case& c : cases) {
    std::string token = plant(c.grant);
    EXPECT_EQ(c.expected, validate_auth(token.c_str(), kRight, getuid())) << c.label;
  }
}

// A grant is good only for the user it was issued to: a token read by
// another user (from a running program's command line) grants that user
// nothing. Root passes; an unknown caller does not.
TEST_F(GrantStoreTest, GrantIsOnlyForItsUser) {
  AuthGrant forUser = liveGrant(getpid());
  // The requester is this process, which runs as root, yet the grant names user 1000. Verification
  // compares the caller with the uid in the grant and not with the owner of the requesting
  // process.
  forUser.uid = 1000;
  const std::string userToken = plant(forUser);
  AuthGrant forRoot = liveGrant(getpid());
  forRoot.uid = 0;
  const std::string rootToken = plant(forRoot);

  struct Case {
    const char* label;
    const std::string& token;
    // Wider than uid_t and signed, so that -1 can stand for an unknown caller without turning into
    // a real user number.
    long long caller;
    int expected;
  } cases[] = {
      {"its own user", userToken, 1000, AUTH_GRANTED},
      {"another user", userToken, 1001, AUTH_REFUSED},
      {"nobody", userToken, 65534, AUTH_REFUSED},
      {"root", userToken, 0, AUTH_GRANTED},
      {"unknown caller", userToken, -1, AUTH_REFUSED},
      {"root's grant, a user", rootToken, 1000, AUTH_REFUSED},
      {"root's grant, root", rootToken, 0, AUTH_GRANTED},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, validate_auth(c.token.c_str(), kRight, c.caller)) << c.label;
  }
  // Another right stays refused for the right user too; a token without a
  // grant stays unusable for every caller.
  EXPECT_EQ(AUTH_REFUSED, validate_auth(userToken.c_str(), "com.korvanenetworks.other", 1000));
  std::string unknown = userToken;
  unknown[0] = unknown[0] == 'A' ? 'B' : 'A';
  EXPECT_EQ(AUTH_UNUSABLE, validate_auth(unknown.c_str(), kRight, 1000));
}

TEST_F(GrantStoreTest, UnsafeGrantsAndStoresGrantNothing) {
  // The damage functions capture nothing, which lets them convert to plain function pointers. An
  // ASSERT that fails inside one returns from that function only, so the loop still goes on to its
  // final check.
  struct Case {
    const char* label;
    // Damages the store or the grant file (name inside the store).
    void (*damage)(const std::string& runDir, const std::string& path, const std::string& storePath);
  } cases[] = {
      {"grant file is a symlink",
       [](const std::string& runDir, const std::string& path, const std::string&) {
         std::string elsewhere = runDir + "/elsewhere";
         // The link leads to the same intact file with its owner and mode unchanged, so being a
         // symlink is the only thing wrong with it.
         ASSERT_EQ(0, rename(path.c_str(), elsewhere.c_str()));
         ASSERT_EQ(0, symlink(elsewhere.c_str(), path.c_str()));
       }},
      {"grant file readable by others",
       [](const std::string&, const std::string& path, const std::string&) {
         ASSERT_EQ(0, chmod(path.c_str(), 0644));
       }},
      {"grant file not owned by root",
       [](const std::string&, const std::string& path, const std::string&) {
         ASSERT_EQ(0, chown(path.c_str(), kNobody, kNobody));
       }},
      {"grant file linked twice",
       [](const std::string& runDir, const std::string& path, const std::string&) {
         // The second name lies outside the store but in the same run folder, hence on the same
         // file system, as a hard link requires. The file itself stays unchanged apart from its
         // link count of 2.
         ASSERT_EQ(0, link(path.c_str(), (runDir + "/second").c_str()));
       }},
      {"grant file is a fifo",
       [](const std::string&, const std::string& path, const std::string&) {
         ASSERT_EQ(0, unlink(path.c_str()));
         // Owner and mode are those of a good grant, leaving only the file type wrong. An ordinary
         // blocking open for reading would wait here for a writer, so the verifier has to answer
         // without hanging.
         ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
       }},
      {"grant file malformed",
       [](const std::string&, const std::string& path, const std::string&) {
         int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(5, write(fd, "right", 5));
         close(fd);
       }},
      {"store writable by others",
       [](const std::string&, const std::string&, const std::string& store) {
         ASSERT_EQ(0, chmod(store.c_str(), 0777));
       }},
      {"store readable by group",
       [](const std::string&, const std::string&, const std::string& store) {
         // No write access is given to anyone else here; read and search permission for the group
         // is already enough to reject the store.
         ASSERT_EQ(0, chmod(store.c_str(), 0750));
       }},
      {"store not owned by root",
       [](const std::string&, const std::string&, const std::string& store) {
         ASSERT_EQ(0, chown(store.c_str(), kNobody, kNobody));
       }},
      {"store is a symlink to a safe folder",
       [](const std::string& runDir, const std::string&, const std::string& store) {
         std::string real = runDir + "/real-store";
         ASSERT_EQ(0, rename(store.c_str(), real.c_str()));
         ASSERT_EQ(0, symlink(real.c_str(), store.c_str()));
       }},
      {"store missing",
       [](const std::string& runDir, const std::string&, const std::string& store) {
         nftw(store.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
         (void)runDir;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh store for every case.
    nftw(m_runDir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    ASSERT_EQ(0, mkdir(m_runDir.c_str(), 0700));
    // The descriptor from the case before refers to a folder that has just been removed. Grants
    // written through it would not appear in the new store.
    m_store = m_grants->reopen();
    ASSERT_GE(m_store, 0);
    std::string name;
    std::string token = plant(liveGrant(getpid()), &name);
    // Proves that the grant works before it is damaged, so the failure that follows can only come
    // from the damage.
    ASSERT_EQ(AUTH_GRANTED, validate_auth(token.c_str(), kRight, getuid()));
    c.damage(m_runDir, m_storePath + "/" + name, m_storePath);
    EXPECT_EQ(AUTH_UNUSABLE, validate_auth(token.c_str(), kRight, getuid()));
  }
}

TEST_F(GrantStoreTest, WriteNeverReplacesAGrant) {
  // A fixed token, with the remaining bytes zero, makes both writes aim at the same file name.
  uint8_t bytes[kAuthTokenBytes] = {1, 2, 3};
  AuthGrant g = liveGrant(getpid());
  ASSERT_TRUE(authgrant_write(m_store, bytes, g));
  AuthGrant other = g;
  // The second grant names a different right so that the final check can tell which one survived:
  // had it replaced the first, kRight would be refused.
  other.right = "com.korvanenetworks.other";
  EXPECT_FALSE(authgrant_write(m_store, bytes, other));
  std::string token;
  authtoken_encode(token, bytes);
  EXPECT_EQ(AUTH_GRANTED, validate_auth(token.c_str(), kRight, getuid()));
  // No leftover of the refused write.
  EXPECT_EQ(1u, storeEntries().size());
}

// ---------------------------------------------------------------------------
// The issuer

struct RunResult {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;
};

// Runs the issuer with args, optional extra environment entries, text on its
// standard input, and optionally as another user.
// A copy of the issuer that any user may run (the build folder may be closed
// to other users), in a fresh folder; empty on failure.
std::string public_issuer_copy(std::string& folderOut) {
  // mkdtemp writes the chosen name into this array, so it cannot be a string constant.
  char templ[] = "/tmp/kvx-authgrant-copy-XXXXXX";
  if (mkdtemp(templ) == nullptr) return std::string();
  folderOut = templ;
  // mkdtemp creates the folder with mode 0700, which would keep the other user from reaching the
  // program inside.
  chmod(templ, 0755);
  std::string copy = folderOut + "/kvx-authgrant";
  int in = open(KVX_AUTHGRANT_PROG, O_RDONLY | O_CLOEXEC);
  int out = open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
  bool ok = in >= 0 && out >= 0;
  char buf[65536];
  ssize_t n;
  while (ok && (n = read(in, buf, sizeof(buf))) > 0) ok = write(out, buf, size_t(n)) == n;
  if (in >= 0) close(in);
  // The mode given to open is reduced by the umask, so it is set again here. The file must also be
  // closed before it is run, because Linux refuses to execute a file that is open for writing. ok
  // comes last so that both steps happen after a failed copy as well.
  if (out >= 0) ok = fchmod(out, 0755) == 0 && close(out) == 0 && ok;
  return ok ? copy : std::string();
}

// Returns once the issuer has ended and its whole output has been read. Status 99 means the switch
// of user failed and 98 that the program could not be started; both lie outside the codes 0 to 4
// that the tests expect from the issuer.
RunResult run_issuer(const std::vector<std::string>& args, const std::vector<std::string>& env,
                     const std::string& input, uid_t asUser = 0) {
  std::string copyFolder;
  std::string program = KVX_AUTHGRANT_PROG;
  // If the copy fails, the path is empty, execve fails and the run ends with status 98.
  if (asUser != 0) program = public_issuer_copy(copyFolder);
  RunResult r;
  int in[2], out[2];
  // Close-on-exec keeps the spare pipe ends out of the issuer. If it inherited the write end of
  // its own input, it would never see end of file there. dup2 clears the flag on descriptors 0 and
  // 1, so those stay open.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return r;
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) {
    // A value inherited from the test's own surroundings would change how the issuer behaves, so
    // only the env argument may set it. 11 is the length of the name with its equals sign.
    if (strncmp(*e, "PKEXEC_UID=", 11) != 0) envStrings.push_back(*e);
  }
  for (const std::string& e : env) envStrings.push_back(e);
  std::vector<char*> envp, argv;
  // Pointers are taken only after the last string has been added, because growing the vector could
  // move the strings and leave earlier pointers dangling.
  for (std::string& e : envStrings) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  std::vector<std::string> argStrings = {program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  for (std::string& a : argStrings) argv.push_back(&a[0]);
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    // The group has to change first: after setuid the process is no longer root and setgid would
    // fail.
    if (asUser != 0 && (setgid(asUser) != 0 || setuid(asUser) != 0)) _exit(99);
    execve(argv[0], argv.data(), envp.data());
    // _exit avoids running the test program's exit handlers and writing out its copied output
    // buffers a second time.
    _exit(98);
  }
  close(in[0]);
  // As long as the parent held this write end, the read loop below would never reach end of file.
  close(out[1]);
  // All input is written before any output is read. This works because the inputs are one token
  // long, far below what a pipe can hold.
  if (!input.empty()) (void)!write(in[1], input.data(), input.size());
  close(in[1]);
  char buf[512];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof(buf))) > 0) r.out.append(buf, size_t(n));
  close(out[0]);
  int wstatus = 0;
  // The output is drained before this wait, since an issuer blocked on a full pipe could not exit.
  // One ended by a signal leaves status at -1.
  if (waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
  // Done after the wait, when the program is no longer running from this folder. The folder name
  // is set even if the copy failed, so a half-made copy is removed too.
  if (!copyFolder.empty()) nftw(copyFolder.c_str(), remove_entry, 4, FTW_DEPTH | FTW_PHYS);
  return r;
}

bool is_token_line(const std::string& s) {
  // 64 digits and one newline make 65 characters. Checking the size first also keeps the indexing
  // below in range.
  if (s.size() != 65 || s[64] != '\n') return false;
  for (int i = 0; i < 64; ++i) {
    if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'A' && s[i] <= 'F'))) return false;
  }
  return true;
}

// Lets the issuer, a separate process, and the checks in this process work on the same store:
// KVX_RUN_DIR directs the issuer to the fixture's folder, and what it writes is read back through
// validate_auth and m_store.
class IssuerTest : public GrantStoreTest {
 protected:
  std::vector<std::string> runEnv() { return {"KVX_RUN_DIR=" + m_runDir}; }
  std::string self() { return std::to_string(getpid()); }
};

TEST_F(IssuerTest, IssueAndReleaseForTheSameUser) {
  RunResult issued = run_issuer({"issue", "--uid", "0", "--pid", self()}, runEnv(), "");
  ASSERT_EQ(0, issued.status);
  ASSERT_TRUE(is_token_line(issued.out)) << "unexpected output of length " << issued.out.size();
  std::string token = issued.out.substr(0, 64);
  EXPECT_EQ(AUTH_GRANTED, validate_auth(token.c_str(), kRight, getuid()));

  // The store holds the digest-named grant, private to root, and no token.
  std::vector<std::string> entries = storeEntries();
  ASSERT_EQ(1u, entries.size());
  uint8_t bytes[kAuthTokenBytes];
  ASSERT_TRUE(authtoken_decode(bytes, token.c_str()));
  std::string name;
  authgrant_file_name(name, bytes);
  EXPECT_EQ(name, entries[0]);
  struct stat st;
  ASSERT_EQ(0, lstat((m_storePath + "/" + name).c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The mask drops the file type but keeps the set-id and sticky bits, so a stray special bit
  // would fail the check too.
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_EQ(0u, st.st_uid);
  ASSERT_EQ(0, lstat(m_storePath.c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 07777);
  AuthGrant g;
  ASSERT_EQ(0, authgrant_read(g, m_store, name));
  EXPECT_EQ(kRight, g.right);
  EXPECT_EQ(0, g.uid);
  EXPECT_EQ(getpid(), g.pid);
  long long left = g.expires - authgrant_clock_now();
  // Some time passes between issue and this check, so up to a minute may be missing from the
  // lifetime, but the grant must never last longer than the limit.
  EXPECT_GT(left, kAuthGrantLifetimeSec - 60);
  EXPECT_LE(left, kAuthGrantLifetimeSec);
  std::string lower = token;
  string_tolower(lower);
  std::string text;
  authgrant_render(text, g);
  EXPECT_EQ(std::string::npos, text.find(token));
  EXPECT_EQ(std::string::npos, text.find(lower));

  // Another user may not release it.
  EXPECT_EQ(4, run_issuer({"release", "--uid", "1234"}, runEnv(), token + "\n").status);
  EXPECT_EQ(AUTH_GRANTED, validate_auth(token.c_str(), kRight, getuid()));
  // The same user may, with the digits in either case; a second release finds nothing.
  EXPECT_EQ(0, run_issuer({"release", "--uid", "0"}, runEnv(), lower + "\n").status);
  EXPECT_EQ(AUTH_UNUSABLE, validate_auth(token.c_str(), kRight, getuid()));
  EXPECT_TRUE(storeEntries().empty());
  // Releasing a grant that is already gone counts as success, and the token is accepted without
  // its newline. A malformed token, as in the next check, gives 4, the same code as a release by
  // the wrong user.
  EXPECT_EQ(0, run_issuer({"release", "--uid", "0"}, runEnv(), token).status);
  EXPECT_EQ(4, run_issuer({"release"}, runEnv(), token.substr(0, 63)).status);
}

TEST_F(IssuerTest, EveryIssueDrawsANewToken) {
  RunResult a = run_issuer({"issue"}, runEnv(), "");
  RunResult b = run_issuer({"issue"}, runEnv(), "");
  ASSERT_EQ(0, a.status);
  ASSERT_EQ(0, b.status);
  EXPECT_NE(a.out, b.out);
  // Without a named requester the grant belongs to the caller (our process).
  EXPECT_EQ(AUTH_GRANTED, validate_auth(a.out.substr(0, 64).c_str(), kRight, getuid()));
  // Both tokens are checked after both issues, which shows that a later grant to the same
  // requester does not cancel an earlier one.
  EXPECT_EQ(AUTH_GRANTED, validate_auth(b.out.substr(0, 64).c_str(), kRight, getuid()));
  EXPECT_EQ(2u, storeEntries().size());
}

TEST_F(IssuerTest, GrantEndsWithItsRequester) {
  pid_t requester = sleeper();
  RunResult r = run_issuer({"issue", "--uid", "0", "--pid", std::to_string(requester)}, runEnv(), "");
  ASSERT_EQ(0, r.status);
  std::string token = r.out.substr(0, 64);
  EXPECT_EQ(AUTH_GRANTED, validate_auth(token.c_str(), kRight, getuid()));
  reap(requester);
  // The answer is AUTH_REFUSED and not AUTH_UNUSABLE because the grant file is still in the store;
  // it is the ended requester that makes it worthless.
  EXPECT_EQ(AUTH_REFUSED, validate_auth(token.c_str(), kRight, getuid()));
}

TEST_F(IssuerTest, RefusedRequests) {
  // A live process owned by root, so the case that names user 1234 fails on the mismatch of users
  // and not on a missing process.
  pid_t requester = sleeper();
  const std::string pidText = std::to_string(requester);
  // Status 1 stands for a command line the issuer does not accept, 2 for a request it understands
  // but will not grant. Either way nothing may be printed and no file may stay behind.
  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::vector<std::string> env;
    uid_t asUser;
    int expected;
  } cases[] = {
      {"not root", {"issue"}, {}, kNobody, 2},
      {"requester of another user", {"issue", "--uid", "1234", "--pid", pidText}, {}, 0, 2},
      {"requester that does not exist", {"issue", "--uid", "0", "--pid", "999999999"}, {}, 0, 2},
      {"requester is init", {"issue", "--uid", "0", "--pid", "1"}, {}, 0, 2},
      // Under pkexec the requester is always the caller, never an argument.
      {"named requester under pkexec", {"issue", "--pid", pidText}, {"PKEXEC_UID=0"}, 0, 1},
      {"pkexec user is not the caller's", {"issue"}, {"PKEXEC_UID=1234"}, 0, 2},
      {"pkexec user malformed", {"issue"}, {"PKEXEC_UID=abc"}, 0, 2},
      {"no mode", {}, {}, 0, 1},
      {"unknown mode", {"grant"}, {}, 0, 1},
      {"unknown option", {"issue", "--right", "x"}, {}, 0, 1},
      {"option without value", {"issue", "--uid"}, {}, 0, 1},
  };
  for (Case& c : cases) {
    std::vector<std::string> env = runEnv();
    env.insert(env.end(), c.env.begin(), c.env.end());
    RunResult r = run_issuer(c.args, env, "", c.asUser);
    EXPECT_EQ(c.expected, r.status) << c.label;
    EXPECT_TRUE(r.out.empty()) << c.label;
    EXPECT_TRUE(storeEntries().empty()) << c.label;
  }
}

TEST_F(IssuerTest, IssueUnderPkexecBindsTheCaller) {
  // PKEXEC_UID agrees with the user of this process, which the issuer requires; the refused case
  // above uses 1234 to break that match.
  RunResult r = run_issuer({"issue"}, {"KVX_RUN_DIR=" + m_runDir, "PKEXEC_UID=0"}, "");
  ASSERT_EQ(0, r.status);
  std::string token = r.out.substr(0, 64);
  uint8_t bytes[kAuthTokenBytes];
  ASSERT_TRUE(authtoken_decode(bytes, token.c_str()));
  std::string name;
  authgrant_file_name(name, bytes);
  AuthGrant g;
  ASSERT_EQ(0, authgrant_read(g, m_store, name));
  // run_issuer starts the program directly from a fork, so the issuer's parent is this process and
  // the grant must carry our pid.
  EXPECT_EQ(getpid(), g.pid);
  EXPECT_EQ(0, g.uid);
}

TEST_F(IssuerTest, IssueSweepsGrantsThatCanNeverBeUsed) {
  std::string liveName, expiredName, endedName;
  plant(liveGrant(getpid()), &liveName);
  AuthGrant expired = liveGrant(getpid());
  expired.expires = authgrant_clock_now() - 1;
  plant(expired, &expiredName);
  pid_t gone = sleeper();
  AuthGrant ended = liveGrant(gone);
  // From here on the pid in the ended grant, and the one used in the stale file name below,
  // belongs to no running process.
  reap(gone);
  plant(ended, &endedName);
  // A write that was cut short by a writer that has gone.
  std::string stale = "." + liveName.substr(0, 63) + "0.tmp" + std::to_string(gone);
  int fd = openat(m_store, stale.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  close(fd);

  RunResult r = run_issuer({"issue"}, runEnv(), "");
  ASSERT_EQ(0, r.status);
  std::vector<std::string> entries = storeEntries();
  auto has = [&](const std::string& n) {
    return std::find(entries.begin(), entries.end(), n) != entries.end();
  };
  EXPECT_TRUE(has(liveName));
  EXPECT_FALSE(has(expiredName));
  EXPECT_FALSE(has(endedName));
  EXPECT_FALSE(has(stale));
  // The two are the grant that was still live and the one just issued; the expired, ended and
  // half-written entries are gone.
  EXPECT_EQ(2u, entries.size());
}

TEST_F(IssuerTest, IssueRefusesAnUnsafeStore) {
  ASSERT_EQ(0, chmod(m_storePath.c_str(), 0777));
  RunResult r = run_issuer({"issue"}, runEnv(), "");
  // Status 3 sets a store that cannot be used apart from a bad command line (1) and a refused
  // requester (2).
  EXPECT_EQ(3, r.status);
  EXPECT_TRUE(r.out.empty());
  struct stat st;
  ASSERT_EQ(0, lstat(m_storePath.c_str(), &st));
  EXPECT_EQ(0777u, st.st_mode & 07777);  // never "repaired" behind the admin's back
  EXPECT_TRUE(storeEntries().empty());
}

}  // namespace
