// The profile store as the application reads it: the same folders and
// captions brenlod names profiles by, the active folder, each profile's
// certificate and the factory's firmware revision. The application never
// writes the store. Tests give it a fake.
#pragma once

#include <string>
#include <vector>

// One profile: its folder name and the caption brenlod knows it by.
struct ProfileEntry {
  std::string dirname;
  std::string caption;
};

class ProfileFiles {
 public:
  virtual ~ProfileFiles();
  // Every profile folder of the store in listing order, with the unique
  // captions brenlod gives them (plain folders only; "." names and links are
  // not profiles). False, with list empty, when the store cannot be listed.
  virtual bool listProfiles(std::vector<ProfileEntry>& list) = 0;
  // The active folder: the first line of ".current" when it is one plain
  // folder name, else empty. caption receives the first line of that
  // folder's "profile_name", or the folder name when that is empty or
  // missing (empty with an empty folder).
  virtual void activeProfile(std::string& dirname, std::string& caption) = 0;
  // The path of the folder's certificate "scmp.pem"; empty when dirname is
  // not a plain folder name or the store holds no folder (a link is none) of
  // that name.
  virtual std::string certificatePath(const std::string& dirname) = 0;
  // The whole content of the factory's "firmware_revision"; false when it is
  // missing, unreadable or not UTF-8.
  virtual bool firmwareRevision(std::string& text) = 0;
  // "<installation folder>Resources/" followed by name.
  virtual std::string resourcePath(const std::string& name) = 0;
};

// The store of the installation folder (KVX_INSTALL_DIR honoured).
class StoreProfileFiles : public ProfileFiles {
 public:
  bool listProfiles(std::vector<ProfileEntry>& list) override;
  void activeProfile(std::string& dirname, std::string& caption) override;
  std::string certificatePath(const std::string& dirname) override;
  bool firmwareRevision(std::string& text) override;
  std::string resourcePath(const std::string& name) override;
};

// True when text is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_utf8(const std::string& text);
// Decodes the character at text[at] into cp and moves at past it; false
// (at unchanged) at the end or at a byte that begins no well-formed UTF-8
// character.
bool utf8_next(const std::string& text, size_t& at, char32_t& cp);
