// The application's preferences (organization "KorvaneNetworks", application
// "KorvaneNetworksHIP"), read by key. The core reads them through this
// interface only; IniPreferences reads the INI files the desktop's settings
// store keeps, and the desktop layer may put its own store behind it.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

class Preferences {
 public:
  virtual ~Preferences();
  // The text value of key; false when it is absent.
  virtual bool value(const std::string& key, std::string& out) = 0;
};

// INI files in the desktop settings form: "key=value" lines, the keys
// without a group under "[General]". The first file that holds a key gives
// its value. A value in double quotes is unquoted (with \" and \\ read as
// the character); others are trimmed. Files larger than kMaxPreferencesBytes
// or that are not regular files are not read.
class IniPreferences : public Preferences {
 public:
  explicit IniPreferences(const std::vector<std::string>& files);
  // The user's file "<home>/.config/KorvaneNetworks/KorvaneNetworksHIP.conf"
  // (home from the password database), then the system-wide
  // "/etc/xdg/KorvaneNetworks/KorvaneNetworksHIP.conf".
  static std::vector<std::string> files_for_user(uid_t uid);

  bool value(const std::string& key, std::string& out) override;

 private:
  std::vector<std::string> m_files;
};

constexpr long kMaxPreferencesBytes = 256 * 1024;
