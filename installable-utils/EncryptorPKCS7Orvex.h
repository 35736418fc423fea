// The credential envelope: a sign-in password sealed as PKCS#7 enveloped
// data for the X.509 certificate of the active profile, rendered as PEM text.
// Only the holder of the certificate's private key can open it.
#pragma once

#include <cstdint>

// Largest certificate file Encrypt reads.
constexpr long kMaxEnvelopeCertificateBytes = 1024 * 1024;

// The envelope for the first length bytes at data (taken as they are, no
// line-end translation), sealed with AES-256 for the first PEM certificate of
// the file certPath: "-----BEGIN PKCS7-----\n", the Base64 of the DER
// structure in lines of 64 characters each ending in "\n", "-----END
// PKCS7-----\n" and a terminating zero; the buffer is the Base64 length plus
// 43 bytes. The file is opened without following a link and must be a regular
// file of at most kMaxEnvelopeCertificateBytes.
//
// Returns a new[] character array that the caller owns (free it with
// delete[]), or null on any failure: a negative length, no data, a file that
// cannot be read, no certificate in it, or an envelope that cannot be made.
// Keeps no state; safe on any thread.
char* Encrypt(const char* certPath, const void* data, int32_t length);
