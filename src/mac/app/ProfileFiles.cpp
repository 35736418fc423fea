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

bool is_utf8(const std::string& text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    int extra;
    unsigned long cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + static_cast<size_t>(extra) >= n) return false;
    for (int k = 1; k <= extra; ++k) {
      unsigned char cc = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static const unsigned long kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += static_cast<size_t>(extra) + 1;
  }
  return true;
}

bool StoreProfileFiles::listProfiles(std::vector<ProfileEntry>& list) {
  list.clear();
  StringVector folders, captions;
  if (!ProfileInfo::peek_profiles(folders, captions)) return false;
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
    text.clear();
    return false;
  }
  return true;
}

std::string StoreProfileFiles::resourcePath(const std::string& name) {
  std::string root;
  ProfileUtils::installation_path(root);
  return root + "Resources/" + name;
}
