// Fuzzes vornix's reader of standard input (the "key=value" lines that the
// words "write" and "activate" take from the menu-bar application, running
// as root) and the profile files that "write" makes of them. The word runs
// in this process against a temporary installation folder with two
// profiles; "activate" is left out, as it replaces the process with harbix.
//
// The input: one flag byte, then the text of standard input. Flag bits 0-2
// choose the profile "write" is given (none and the active one, "Work",
// "Home", a caption of no profile, the factory template, no active profile,
// the other profile active); bits 4-5 choose what the profile files held
// before.
//
// Properties: the reader gives, for each key, the first non-empty value of
// a line "key=value" as a plain reading of the lines gives it. "write"
// either refuses (exit status 2) and no file of the store changes, or
// succeeds (0) and the profile's files read back as the values given:
// server host and port (8096 when none), interface and invitation code (as
// the readers show bytes: "?" above 0x7F, the line's ends trimmed), "###"
// removing the code; the state files are gone, every other file and line
// is kept, and no other profile changes. It refuses exactly when the values
// call for it: no such profile, a control byte in a value, a host with a
// ":" or "/" (which end the host when it is read), a port that is not a
// number from 1 to 65535 beside a host.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ConfigControl.h"
#include "FuzzSupport.h"
#include "HipConfig.h"
#include "ProfileStore.h"
#include "ProfileUtils.h"
#include "StringUtils.h"
#include "ToolCommands.h"

namespace {

typedef std::map<std::string, std::string> Files;

// What the profile files may hold before "write" runs.
struct Template {
  const char* hipConf;
  const char* ostrel;
  const char* mapconfig;
};
const Template kTemplates[] = {
    {"# interfaces\nmaster_interface=eth0\nother=1\n", "device_ip=10.0.0.2\nactivation_code=OLD\nlog_level=info\n",
     "# server\nmap_uri=https://old.example:1\nkeep=yes\n"},
    {nullptr, nullptr, nullptr},
    {"master_interface=a\r\nmaster_interface=b\n# c\n", "activation_code=X\nactivation_code=Y\r\nlog_level=debug",
     "  map_uri=http://a:2/x\nmap_uri=\nplain\nmap_uri=https://b"},
    {"#master_interface=x\n", "# activation_code=Z\n\n", "map_urix=1\n#map_uri=https://c:3\n"},
};
const char* const kOtherFiles[][2] = {{"m2_cache", "x"},  {"sadb.state", "x"}, {"hip.state", "x"},
                                      {"peers", "x"},     {"map.state", "x"},  {"hipvars.txt", "x"},
                                      {"device_id", "d"}, {"device.key", "k"}};
const char* const kStateFiles[] = {"m2_cache", "sadb.state", "hip.state", "peers"};

struct Target {
  const char* caption;  // argv[3]; "" for none
  const char* current;  // what ".current" names; nullptr: no ".current"
  const char* folder;   // the profile written; "" for none
};
const Target kTargets[] = {
    {"", "profile-1", "profile-1"},  {"", "profile-1", "profile-1"},   {"Work", "profile-1", "profile-1"},
    {"Home", "profile-1", "profile-2"}, {"Nobody", "profile-1", ""},   {".factory", "profile-1", ""},
    {"", nullptr, ""},               {"", "profile-2", "profile-2"},
};

std::string g_store;  // the profile store, with a trailing "/"
std::string g_stdin;  // the file standing in for standard input
int g_here = -1;      // libFuzzer's working folder, which the tool changes

const char* const kInputKeys[] = {"orvex.address", "orvex.port", "activation_code",
                                  "network.master", "invite.profile_name", "invite.caption"};

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool printable(char c) { return static_cast<unsigned char>(c) >= 0x21 && static_cast<unsigned char>(c) <= 0x7E; }

// Standard input read plainly: lines of at most 4095 bytes (as fgets gives
// them, each ending at its first NUL), and for each key the first line
// "key=value" whose value, white space trimmed, is not empty.
std::vector<std::string> plain_settings(const std::string& text) {
  std::vector<std::string> values(sizeof kInputKeys / sizeof kInputKeys[0]);
  for (std::string line : fuzzsupport::fgets_lines(text, 4096)) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
    for (size_t k = 0; k < values.size(); ++k) {
      const std::string key = std::string(kInputKeys[k]) + "=";
      if (!values[k].empty() || line.compare(0, key.size(), key) != 0) continue;
      std::string value = line.substr(key.size());
      while (!value.empty() && space(value.back())) value.pop_back();
      while (!value.empty() && space(value.front())) value.erase(0, 1);
      values[k] = value;
    }
  }
  return values;
}

bool clean(const std::string& text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// A port given beside a host: a whole decimal number from 1 to 65535.
bool port_number(const std::string& text, long& out) {
  out = HARBIX_DEFAULT_ORVEX_PORT;
  if (text.empty()) return true;
  errno = 0;
  char* end = nullptr;
  out = strtol(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0') return false;
  size_t digit = text.find_first_of("0123456789");
  return digit != std::string::npos && text.find_first_not_of(" \t\n\v\f\r+-") == digit && out >= 1 && out <= 65535;
}

// A value as the profile readers show it behind its key: the line's end
// trimmed of every byte that is not printable ASCII, then "?" for each byte
// above 0x7F.
std::string reader_form(std::string value) {
  while (!value.empty() && !printable(value.back())) value.pop_back();
  for (char& c : value) {
    if (static_cast<unsigned char>(c) >= 0x80) c = '?';
  }
  return value;
}

// The regular files of a folder by name (other entries as "<not a file>").
Files folder_files(const std::string& folder) {
  Files files;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return files;
  while (dirent* ent = readdir(dir)) {
    const std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    std::string text = "<not a file>";
    const int fd = openat(dirfd(dir), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      text.assign(static_cast<size_t>(st.st_size), '\0');
      const ssize_t n = st.st_size > 0 ? read(fd, &text[0], text.size()) : 0;
      text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    if (fd >= 0) close(fd);
    files[name] = text;
  }
  closedir(dir);
  return files;
}

const char* const kFolders[] = {"profile-1", "profile-2", ".factory"};

// Every file of the store: "<folder>/<name>" or ".current".
Files store_files() {
  Files all = folder_files(g_store);
  for (const char* folder : kFolders) {
    all.erase(folder);
    for (const auto& file : folder_files(g_store + folder + "/")) all[std::string(folder) + "/" + file.first] = file.second;
  }
  return all;
}

// The store before "write": both profiles from one template.
Files wanted_store(const Template& t, const char* current) {
  Files store;
  if (current != nullptr) store[".current"] = std::string(current) + "\n";
  store[".factory/profile_name"] = "profile\n";
  store[".factory/hip.conf"] = "master_interface=auto\n";
  for (const char* folder : {"profile-1", "profile-2"}) {
    const std::string prefix = std::string(folder) + "/";
    store[prefix + "profile_name"] = folder == std::string("profile-1") ? "Work\n" : "Home\n";
    if (t.hipConf != nullptr) store[prefix + HARBIX_HIP_CONF] = t.hipConf;
    if (t.ostrel != nullptr) store[prefix + HARBIX_OSTREL_CONF] = t.ostrel;
    if (t.mapconfig != nullptr) store[prefix + HARBIX_MAPCONFIG] = t.mapconfig;
    for (const auto& file : kOtherFiles) store[prefix + file[0]] = file[1];
  }
  return store;
}

// Makes the store hold wanted, touching only the files that differ from
// what it holds (as last read).
Files g_held;
void make_store(const Files& wanted) {
  for (const auto& file : g_held) {
    if (wanted.count(file.first) == 0) FUZZ_CHECK(unlink((g_store + file.first).c_str()) == 0);
  }
  for (const auto& file : wanted) {
    auto it = g_held.find(file.first);
    if (it == g_held.end() || it->second != file.second) {
      FUZZ_CHECK(fuzzsupport::write_file(g_store + file.first, file.second));
    }
  }
  g_held = wanted;
}

// The lines of mapconfig.static that name no server, in order.
std::vector<std::string> other_map_lines(const std::string& text) {
  std::vector<std::string> kept;
  std::string host, port;
  StringVector lines;
  split_string(lines, text, '\n');
  // A last line feed is added when the file is rewritten.
  if (lines.size() > 0 && lines[lines.size() - 1].empty()) lines.remove(lines.size() - 1);
  for (int i = 0; i < lines.size(); ++i) {
    if (!parseURL(host, port, lines[i].c_str())) kept.push_back(lines[i]);
  }
  return kept;
}

void check_reader(const uint8_t* data, size_t size, const std::vector<std::string>& expected) {
  const int fd = memfd_create("toolinput-in", MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(size == 0 || write(fd, data, size) == static_cast<ssize_t>(size));
  FUZZ_CHECK(lseek(fd, 0, SEEK_SET) == 0);
  FILE* in = fdopen(fd, "r");
  FUZZ_CHECK(in != nullptr);
  HipConfig::InputSettings read;
  read.caption = "left over";
  HipConfig::read_input_settings(read, in);
  fclose(in);
  const std::string* got[] = {&read.host, &read.port, &read.code, &read.master, &read.profileName, &read.caption};
  for (size_t k = 0; k < expected.size(); ++k) FUZZ_CHECK(*got[k] == expected[k]);
}

// The profile files after a "write" that succeeded.
void check_written(const std::vector<std::string>& given, const std::string& folder, const Files& before,
                   const Files& after) {
  const std::string& host = given[0];
  const std::string& port = given[1];
  const std::string& code = given[2];
  const std::string& master = given[3];
  const std::string prefix = folder + "/";

  std::string readHost, readPort;
  FUZZ_CHECK(HipConfig::get_profile_orvex(readHost, readPort, folder.c_str()));
  FUZZ_CHECK(readHost == host);
  long number = 0;
  if (!host.empty()) FUZZ_CHECK(port_number(port, number) && readPort == std::to_string(number));
  auto old = before.find(prefix + HARBIX_MAPCONFIG);
  auto now = after.find(prefix + HARBIX_MAPCONFIG);
  FUZZ_CHECK(now != after.end());
  FUZZ_CHECK(other_map_lines(old == before.end() ? "" : old->second) == other_map_lines(now->second));

  if (!master.empty()) {
    std::string value;
    FUZZ_CHECK(read_master_interface(value, folder));
    FUZZ_CHECK(value == reader_form(master));
  }

  std::string ip, mask, storedCode;
  read_ostrel(ip, mask, storedCode, folder);
  std::string asStored;
  const bool found = HipConfig::get_profile_activation(asStored, folder.c_str());
  if (code == "###") {
    FUZZ_CHECK(storedCode.empty() && !found);
  } else if (!code.empty()) {
    FUZZ_CHECK(storedCode == reader_form(code));
    FUZZ_CHECK(found && asStored == code);
  }

  // Everything else as it was, but the state files, which are gone.
  auto changed = [&](const std::string& name) {
    return name == prefix + HARBIX_MAPCONFIG || (name == prefix + HARBIX_HIP_CONF && !master.empty()) ||
           (name == prefix + HARBIX_OSTREL_CONF && !code.empty());
  };
  for (const auto& file : before) {
    if (changed(file.first)) continue;
    bool state = false;
    for (const char* s : kStateFiles) state = state || file.first == prefix + s;
    auto it = after.find(file.first);
    if (state) {
      FUZZ_CHECK(it == after.end());
    } else {
      FUZZ_CHECK(it != after.end() && it->second == file.second);
    }
  }
  for (const auto& file : after) FUZZ_CHECK(changed(file.first) || before.count(file.first) == 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string& folder = fuzzsupport::install_folder();
  fuzzsupport::quiet_logging();
  g_store = folder + "Profiles/";
  g_stdin = folder + "tmp/stdin.txt";
  g_here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  FUZZ_CHECK(g_here >= 0);
  for (const char* name : kFolders) FUZZ_CHECK(mkdir((g_store + name).c_str(), 0755) == 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 100000) return 0;
  const uint8_t flags = size > 0 ? data[0] : 0;
  const uint8_t* input = size > 0 ? data + 1 : data;
  const size_t inputSize = size > 0 ? size - 1 : 0;
  const std::string text(reinterpret_cast<const char*>(input), inputSize);
  const Target& target = kTargets[flags & 7];
  const Template& before = kTemplates[(flags >> 4) & 3];

  const std::vector<std::string> given = plain_settings(text);
  check_reader(input, inputSize, given);

  const Files old = wanted_store(before, target.current);
  make_store(old);

  // One run of the tool, as main() starts it, with the input as standard input.
  FUZZ_CHECK(fuzzsupport::write_file(g_stdin, text));
  FUZZ_CHECK(freopen(g_stdin.c_str(), "re", stdin) != nullptr);
  select_profile_directory(nullptr);
  const char* argv[] = {"vornix", "write", "token", target.caption, nullptr};
  const int status = cmdWriteConfig(4, argv);
  FUZZ_CHECK(fchdir(g_here) == 0);
  const Files now = store_files();
  g_held = now;

  const std::string& host = given[0];
  const std::string& port = given[1];
  long number = 0;
  const bool server = !host.empty() || !port.empty();
  const bool acceptable = *target.folder != '\0' && clean(given[2]) && clean(given[3]) &&
                          (!server || host.empty() ||
                           (clean(host) && host.find_first_of(":/") == std::string::npos && port_number(port, number)));
  FUZZ_CHECK(status == (acceptable ? kExitDone : kExitFailed));
  if (acceptable) {
    check_written(given, target.folder, old, now);
  } else {
    FUZZ_CHECK(now == old);
  }
  unlink((fuzzsupport::install_folder() + "Resources/helper.log").c_str());
  fuzzsupport::drain_logging();
  return 0;
}
