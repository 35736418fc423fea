// The credential envelope: sealed for a certificate made here and opened
// with the openssl command, its PEM form, and the inputs it refuses.
#include "EncryptorPKCS7Orvex.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "support/TestFiles.h"

namespace {

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFileMode;

// Encrypt returns an array that the caller owns and that has to go back with delete[]. An Envelope
// may also hold null, the result of a refused input.
struct CharArrayFree {
  void operator()(char* p) const { delete[] p; }
};
using Envelope = std::unique_ptr<char[], CharArrayFree>;

// Two self-signed certificates with their keys, made once for all cases.
class EnvelopeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_dir = new TempDir("kvx-envelope");
    for (const char* name : {"a", "b"}) {
      // Each round makes a key and a certificate under the same short name, so open() finds both
      // from the recipient alone. With -nodes the key has no passphrase, and the later decrypt
      // does not stop to ask for one.
      std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=kvx-envelope-" +
                        std::string(name) + " -keyout '" + s_dir->path(std::string(name) + ".key") + "' -out '" +
                        s_dir->path(std::string(name) + ".pem") + "' >/dev/null 2>&1";
      ASSERT_EQ(0, system(cmd.c_str())) << cmd;
    }
  }
  static void TearDownTestSuite() {
    delete s_dir;
    s_dir = nullptr;
  }

  static std::string path(const std::string& name) { return s_dir->path(name); }

  // Opens an envelope with the openssl command and the key of recipient;
  // false when openssl cannot.
  static bool open(std::string& out, const char* envelope, const std::string& recipient) {
    // The counter gives each call its own file names, env1.pem and env1.pem.out first, so a failed
    // decrypt cannot be hidden by the output of an earlier call.
    static int count = 0;
    std::string in = path("env" + std::to_string(++count) + ".pem");
    std::string plain = in + ".out";
    EXPECT_TRUE(writeFileMode(in, envelope, 0600));
    std::string cmd = "openssl smime -decrypt -binary -inform PEM -in '" + in + "' -recip '" +
                      path(recipient + ".pem") + "' -inkey '" + path(recipient + ".key") + "' -out '" + plain +
                      "' >/dev/null 2>&1";
    // A nonzero status leaves out as it was, so callers look at the return value before the text.
    if (system(cmd.c_str()) != 0) return false;
    out = readFile(plain);
    return true;
  }

  static TempDir* s_dir;
};

TempDir* EnvelopeTest::s_dir = nullptr;

TEST_F(EnvelopeTest, TheRecipientGetsTheExactBytesBack) {
  const std::string cases[] = {
      "correct horse battery staple",
      "p\xC3\xA4sswörd \xE2\x9C\x93",      // UTF-8 beyond ASCII
      std::string("line\nfeed\r\nkept"),   // no line-end translation
      std::string("nul\0inside", 10),      // binary bytes
      std::string(300, 'x'),               // longer than one cipher block run
  };
  for (const std::string& password : cases) {
    // The length goes along separately, so the zero byte in the fourth case is part of the data:
    // three letters, the zero and six letters make its 10.
    Envelope env(Encrypt(path("a.pem").c_str(), password.data(), static_cast<int32_t>(password.size())));
    ASSERT_NE(nullptr, env) << password;
    std::string plain;
    ASSERT_TRUE(open(plain, env.get(), "a")) << password;
    EXPECT_EQ(password, plain);
  }
}

TEST_F(EnvelopeTest, ThePemFormIsBase64InLinesOf64FramedByBeginAndEnd) {
  const std::string password = "secret";
  Envelope env(Encrypt(path("a.pem").c_str(), password.data(), static_cast<int32_t>(password.size())));
  ASSERT_NE(nullptr, env);
  const std::string text = env.get();
  const std::string begin = "-----BEGIN PKCS7-----\n";
  const std::string end = "-----END PKCS7-----\n";
  ASSERT_EQ(0u, text.find(begin));
  ASSERT_GT(text.size(), begin.size() + end.size());
  // The last end line must start exactly its own length before the end of the text, which rules
  // out bytes after it.
  ASSERT_EQ(text.size() - end.size(), text.rfind(end));
  const std::string body = text.substr(begin.size(), text.size() - begin.size() - end.size());
  size_t base64 = 0;
  size_t at = 0;
  while (at < body.size()) {
    size_t nl = body.find('\n', at);
    ASSERT_NE(std::string::npos, nl) << "the last line ends in a newline";
    size_t len = nl - at;
    EXPECT_LE(len, 64u);
    if (nl + 1 < body.size()) {
      EXPECT_EQ(64u, len) << "only the last line is short";
    }
    for (size_t i = at; i < nl; ++i) {
      EXPECT_TRUE(isalnum(static_cast<unsigned char>(body[i])) || body[i] == '+' || body[i] == '/' || body[i] == '=');
    }
    base64 += len + 1;
    at = nl + 1;
  }
  // The buffer is the Base64 text plus 43 bytes, the terminating zero
  // included.
  EXPECT_EQ(base64 + 43, text.size() + 1);
}

TEST_F(EnvelopeTest, OnlyTheFirstCertificateOfAFileIsARecipient) {
  const std::string both = path("both.pem");
  // The certificate of "a" comes first, so its key must open the envelope and the key of "b" must
  // not.
  ASSERT_TRUE(writeFileMode(both, readFile(path("a.pem")) + readFile(path("b.pem")), 0644));
  Envelope env(Encrypt(both.c_str(), "pw", 2));
  ASSERT_NE(nullptr, env);
  std::string plain;
  EXPECT_TRUE(open(plain, env.get(), "a"));
  EXPECT_EQ("pw", plain);
  EXPECT_FALSE(open(plain, env.get(), "b"));
}

TEST_F(EnvelopeTest, UnusableInputGivesNull) {
  ASSERT_TRUE(writeFileMode(path("nocert.pem"), "no certificate here\n", 0644));
  ASSERT_EQ(0, symlink(path("a.pem").c_str(), path("link.pem").c_str()));
  // Nobody opens this FIFO for writing, so a plain blocking open of it would hang the test instead
  // of giving null.
  ASSERT_EQ(0, mkfifo(path("fifo.pem").c_str(), 0600));
  struct Case {
    const char* what;
    std::string cert;
    const void* data;
    int32_t length;
  } cases[] = {
      {"missing file", path("missing.pem"), "pw", 2},
      {"no certificate in the file", path("nocert.pem"), "pw", 2},
      {"a link to a certificate", path("link.pem"), "pw", 2},
      {"a FIFO", path("fifo.pem"), "pw", 2},
      {"a folder", s_dir->dir(), "pw", 2},
      {"empty path", "", "pw", 2},
      {"negative length", path("a.pem"), "pw", -1},
      {"no data", path("a.pem"), nullptr, 2},
  };
  for (const Case& c : cases) {
    char* env = Encrypt(c.cert.c_str(), c.data, c.length);
    EXPECT_EQ(nullptr, env) << c.what;
    // Frees a result that should have been null, so a failed case does not also leak; for null
    // this does nothing.
    delete[] env;
  }
  // A null path stands outside the table because cert is a std::string, which cannot be built from
  // a null pointer.
  EXPECT_EQ(nullptr, Encrypt(nullptr, "pw", 2));
}

}  // namespace
