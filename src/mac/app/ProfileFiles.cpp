// Reading the profile store for the application.
#include "ProfileFiles.h"

#include <sys/stat.h>

#include "FileUtils.h"
#include "ProfileUtils.h"

namespace {

// Largest firmware revision file read.
constexpr long long kMaxFirmwareRevisionBytes = 4096;

constexpr const char* kCertificateFile = "scmp.pem";
constexpr const char* kFirmwareRevisionFile = "firmware_revision";

}  // namespace

ProfileFiles::~ProfileFiles() {}

// The lead byte gives the number of following bytes and the top bits of cp; each following byte
// adds six bits. For C3 A9, extra is 1, cp starts as 3 and becomes (3 << 6) | 0x29 = 0xE9. On
// false cp may already have been changed, so only at can be relied on.
bool utf8_next(const std::string& text, size_t& at, char32_t& cp) {
  const size_t n = text.size();
  if (at >= n) return false;
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  size_t extra;
  if (lead < 0x80) {
    extra = 0;
    cp = lead;
  } else if ((lead & 0xE0) == 0xC0) {
    extra = 1;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3;
    cp = lead & 0x07;
  } else {
    // Reached by a continuation byte without a lead (0x80 to 0xBF) and by 0xF8 to 0xFF.
    return false;
  }
  // The last byte of the sequence must lie inside text. A three-byte lead at 0 in a two-byte text
  // gives 0 + 2 >= 2 and fails before anything past the end is read.
  if (at + extra >= n) return false;
  for (size_t k = 1; k <= extra; ++k) {
    const unsigned char next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (next & 0x3F);
  }
  // Overlong forms, surrogates and values past Unicode are no characters.
  static const char32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
  // kLeast is indexed by the number of following bytes. C0 AF decodes to 0x2F, below the 0x80 that
  // a two-byte form must reach, so it is refused.
  if (cp < kLeast[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  // at moves only here, after every test, so a caller can deal with the bad byte itself and go on
  // from there.
  at += extra + 1;
  return true;
}

bool is_utf8(const std::string& text) {
  size_t at = 0;
  char32_t cp;
  // Each success moves at by at least one byte, so the loop ends. Empty text counts as valid.
  while (at < text.size()) {
    if (!utf8_next(text, at, cp)) return false;
  }
  return true;
}

bool StoreProfileFiles::listProfiles(std::vector<ProfileEntry>& list) {
  list.clear();
  StringVector folders, captions;
  if (!ProfileInfo::peek_profiles(folders, captions)) return false;
  // The two vectors run in parallel: captions[i] belongs to folders[i].
  for (int i = 0; i < folders.size(); ++i) list.push_back(ProfileEntry{folders[i], captions[i]});
  return true;
}

void StoreProfileFiles::activeProfile(std::string& dirname, std::string& caption) {
  ProfileUtils::DotCurrentProfile current;
  dirname = current.dirname;
  caption = current.caption.empty() ? current.dirname : current.caption;
  if (current.dirname.empty()) caption.clear();
}

std::string StoreProfileFiles::certificatePath(const std::string& dirname) {
  std::string folder;
  if (!ProfileUtils::profile_path(folder, dirname)) return std::string();
  struct stat st;
  // lstat does not follow a link, so a link to a folder fails S_ISDIR. Only the folder is checked:
  // a path returned here does not promise that the certificate exists.
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::string();
  return folder + "/" + kCertificateFile;
}

bool StoreProfileFiles::firmwareRevision(std::string& text) {
  text.clear();
  std::string path;
  ProfileUtils::factory_path(path);
  path += "/";
  path += kFirmwareRevisionFile;
  if (!FileUtils::readSmallFile(path, kMaxFirmwareRevisionBytes, text).is_success()) return false;
  if (!is_utf8(text)) {
    // Clearing keeps badly encoded bytes from reaching a caller that ignores the result.
    text.clear();
    return false;
  }
  return true;
}

std::string StoreProfileFiles::resourcePath(const std::string& name) {
  std::string root;
  ProfileUtils::installation_path(root);
  // No separator is added, so root has to end in "/" already; firmwareRevision, by contrast, adds
  // one after the factory path.
  return root + "Resources/" + name;
}
