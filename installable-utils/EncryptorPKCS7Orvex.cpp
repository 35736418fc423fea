// The credential envelope, built on OpenSSL's libcrypto: PKCS7_encrypt for
// one recipient, DER through a Base64 filter, framed as PEM.
#include "EncryptorPKCS7Orvex.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <string>

#include "FileUtils.h"

namespace {

const char kBeginLine[] = "-----BEGIN PKCS7-----\n";
const char kEndLine[] = "-----END PKCS7-----\n";

struct BioChainFree {
  void operator()(BIO* b) const { BIO_free_all(b); }
};
struct CertStackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
struct Pkcs7Free {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};
using ScopedBio = std::unique_ptr<BIO, BioChainFree>;
using ScopedCertStack = std::unique_ptr<STACK_OF(X509), CertStackFree>;
using ScopedPkcs7 = std::unique_ptr<PKCS7, Pkcs7Free>;

}  // namespace

char* Encrypt(const char* certPath, const void* data, int32_t length) {
  if (length < 0 || (data == nullptr && length > 0)) return nullptr;

  ScopedBio content(BIO_new(BIO_s_mem()));
  if (!content || (length > 0 && BIO_write(content.get(), data, length) != length)) return nullptr;
  (void)BIO_flush(content.get());

  ScopedCertStack recipients(sk_X509_new_null());
  if (!recipients) return nullptr;

  std::string pem;
  // Never through a link, never a FIFO or device.
  if (!FileUtils::readSmallFile(certPath, kMaxEnvelopeCertificateBytes, pem).is_success() ||
      pem.size() > static_cast<size_t>(INT32_MAX)) {
    return nullptr;
  }
  ScopedBio pemBio(BIO_new(BIO_s_mem()));
  if (!pemBio || BIO_write(pemBio.get(), pem.data(), static_cast<int>(pem.size())) != static_cast<int>(pem.size())) {
    return nullptr;
  }
  (void)BIO_flush(pemBio.get());
  X509* cert = PEM_read_bio_X509(pemBio.get(), nullptr, nullptr, nullptr);
  if (cert == nullptr) return nullptr;
  if (sk_X509_push(recipients.get(), cert) <= 0) {
    X509_free(cert);
    return nullptr;
  }

  ScopedPkcs7 envelope(PKCS7_encrypt(recipients.get(), content.get(), EVP_aes_256_ecb(), PKCS7_BINARY));
  if (!envelope) return nullptr;

  // The Base64 filter in front of a memory sink; freeing the chain frees both.
  BIO* sink = BIO_new(BIO_s_mem());
  if (sink == nullptr) return nullptr;
  BIO* base64 = BIO_new(BIO_f_base64());
  if (base64 == nullptr) {
    BIO_free(sink);
    return nullptr;
  }
  ScopedBio chain(BIO_push(base64, sink));
  if (i2d_PKCS7_bio(chain.get(), envelope.get()) < 1) return nullptr;
  if (BIO_flush(chain.get()) != 1) return nullptr;
  // The sink is not marked read-only: a read-only memory stream would not
  // free its buffer.
  char* body = nullptr;
  long bodyLength = BIO_get_mem_data(sink, &body);
  if (bodyLength <= 0 || body == nullptr) return nullptr;

  const size_t beginLength = sizeof kBeginLine - 1;
  const size_t endLength = sizeof kEndLine - 1;
  const size_t total = static_cast<size_t>(bodyLength) + beginLength + endLength + 1;
  char* out = new char[total];
  memcpy(out, kBeginLine, beginLength);
  memcpy(out + beginLength, body, static_cast<size_t>(bodyLength));
  memcpy(out + beginLength + bodyLength, kEndLine, endLength);
  out[total - 1] = '\0';
  return out;
}
