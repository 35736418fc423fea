// Reading the application's preferences from INI files.
#include "Preferences.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "FileUtils.h"
#include "StringUtils.h"

namespace {

constexpr const char* kUserFile = "/.config/KorvaneNetworks/KorvaneNetworksHIP.conf";
constexpr const char* kSystemFile = "/etc/xdg/KorvaneNetworks/KorvaneNetworksHIP.conf";
constexpr const char* kGeneralGroup = "General";

// Reads the whole of path into out. On false, out may hold part of the file, so a caller must not
// use it then.
bool read_small_file(std::string& out, const std::string& path) {
  out.clear();
  // O_NONBLOCK keeps open from waiting for a writer when the path is a FIFO; the S_ISREG test then
  // turns it down. O_CLOEXEC keeps the descriptor out of programs started meanwhile.
  FileUtils::ScopedFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return false;
  struct stat st;
  // The open descriptor is examined, not the path, so the file tested is the file read even if the
  // path is replaced in between.
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxPreferencesBytes) return false;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
    // The file can grow after fstat, so the limit is applied again to the bytes really read.
    if (static_cast<long>(out.size()) > kMaxPreferencesBytes) return false;
  }
}

// A value as written: quoted values lose their quotes and escapes.
std::string unquote(const std::string& raw) {
  std::string v;
  string_trim(v, raw);
  // A lone quote is both first and last character; the length test keeps it as a plain value.
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return v;
  std::string out;
  for (size_t i = 1; i + 1 < v.size(); ++i) {
    if (v[i] == '\\' && i + 2 < v.size()) ++i;
    out += v[i];
  }
  return out;
}

// The value of key in the [General] group of text (keys outside any group
// count as General too).
bool find_in_ini(const std::string& text, const std::string& key, std::string& out) {
  std::istringstream lines(text);
  std::string line, group = kGeneralGroup;
  while (std::getline(lines, line)) {
    std::string t;
    string_trim(t, line);
    if (t.empty() || t[0] == ';' || t[0] == '#') continue;
    // A single character cannot be both brackets, so t has at least two here and the substr length
    // cannot wrap. "[]" gives an empty group name, whose keys are passed over.
    if (t.front() == '[' && t.back() == ']') {
      group = t.substr(1, t.size() - 2);
      continue;
    }
    if (group != kGeneralGroup) continue;
    // The first '=' divides the line, so a value may itself contain one: "a=b=c" is key "a" with
    // value "b=c".
    size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    std::string name;
    string_trim(name, t.substr(0, eq));
    if (name != key) continue;
    out = unquote(t.substr(eq + 1));
    return true;
  }
  return false;
}

}  // namespace

Preferences::~Preferences() {}

IniPreferences::IniPreferences(const std::vector<std::string>& files) : m_files(files) {}

std::vector<std::string> IniPreferences::files_for_user(uid_t uid) {
  std::vector<std::string> files;
  struct passwd pw, *found = nullptr;
  // getpwuid_r puts the strings that pw points to in buf, so buf must outlive the copy of pw_dir.
  // An unknown user gives 0 with found null, which is why both are tested.
  std::vector<char> buf(16384);
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_dir != nullptr &&
      found->pw_dir[0] == '/') {
    std::string home = found->pw_dir;
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    files.push_back(home + kUserFile);
  }
  // The order is the precedence: value() takes the first file that holds the key, so the user's
  // setting overrides the system's. Without a usable home folder this is the only entry.
  files.push_back(kSystemFile);
  return files;
}

bool IniPreferences::value(const std::string& key, std::string& out) {
  out.clear();
  for (const std::string& file : m_files) {
    std::string text;
    // A missing or rejected file is no error; the search moves on to the next one.
    if (!read_small_file(text, file)) continue;
    // A key written with an empty value counts as found: it gives true with an empty out and hides
    // the same key in later files.
    if (find_in_ini(text, key, out)) return true;
  }
  return false;
}
