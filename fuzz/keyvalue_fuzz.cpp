// Fuzzes the key=value settings files (brenlod.conf, the profile files):
// any file content, then a write, a removal or a whole rewrite with keys
// and values from outside (the settings commands take both from a client).
//
// The input: one flag byte (which operation), then the file's text, the key
// and the value, separated by the byte 0xFF; for a whole rewrite the rest
// holds further key and value texts, separated the same way.
//
// Property: what is written reads back the same, or the write is refused.
// After a successful set the key reads back as the value and every other
// key keeps its value; after a removal the key is gone and the others keep
// theirs; after a whole rewrite the file holds exactly the settings given.
// A refused operation leaves the file's settings as they were.
#include <string>

#include "ConfigUtils.h"
#include "FuzzSupport.h"

namespace {

const char kSep = static_cast<char>(0xFF);

ConfigUtils::ConfigMap read_settings(const std::string& path) {
  ConfigUtils::ConfigMap values;
  FUZZ_CHECK(ConfigUtils::getConfig(path, values, '='));
  return values;
}

// Every key of before but except reads the same in after, and after holds
// no key that before lacked (but except).
void check_others_kept(const ConfigUtils::ConfigMap& before, const ConfigUtils::ConfigMap& after,
                       const std::string& except) {
  for (const auto& entry : before) {
    if (entry.first == except) continue;
    auto it = after.find(entry.first);
    FUZZ_CHECK(it != after.end());
    FUZZ_CHECK(it->second == entry.second);
  }
  for (const auto& entry : after) {
    if (entry.first == except) continue;
    FUZZ_CHECK(before.count(entry.first) == 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::install_folder();
  fuzzsupport::quiet_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 100000) return 0;
  const std::string path = fuzzsupport::install_folder() + "Resources/settings.conf";
  fuzzsupport::InputReader in(data, size);
  const uint8_t flags = in.byte();
  const std::string content = in.text(kSep);
  const std::string key = in.text(kSep);
  const std::string value = in.text(kSep);
  FUZZ_CHECK(fuzzsupport::write_file(path, content));

  const ConfigUtils::ConfigMap before = read_settings(path);
  // Each key the file holds is found by the single-value reader as well.
  for (const auto& entry : before) FUZZ_CHECK(ConfigUtils::getConfigValue(path, entry.first) == entry.second);

  switch (flags % 3) {
    case 0: {
      bool ok = ConfigUtils::setConfigValue(path, key, value);
      const ConfigUtils::ConfigMap after = read_settings(path);
      if (!ok) {
        FUZZ_CHECK(after == before);
        break;
      }
      auto it = after.find(key);
      if (value.empty() && before.count(key) == 0) {
        FUZZ_CHECK(it == after.end());  // an absent key counts as empty: nothing written
      } else {
        FUZZ_CHECK(it != after.end() && it->second == value);
      }
      FUZZ_CHECK(ConfigUtils::getConfigValue(path, key) == value);
      check_others_kept(before, after, key);
      break;
    }
    case 1: {
      bool ok = ConfigUtils::removeConfigValue(path, key, '=');
      const ConfigUtils::ConfigMap after = read_settings(path);
      if (!ok) {
        FUZZ_CHECK(after == before);
        break;
      }
      FUZZ_CHECK(after.count(key) == 0);
      check_others_kept(before, after, key);
      break;
    }
    default: {
      ConfigUtils::ConfigMap wanted;
      wanted[key] = value;
      while (!in.empty()) {
        std::string k = in.text(kSep);
        wanted[k] = in.text(kSep);
      }
      bool ok = ConfigUtils::writeConfig(path, wanted, '=');
      const ConfigUtils::ConfigMap after = read_settings(path);
      FUZZ_CHECK(after == (ok ? wanted : before));
      break;
    }
  }
  fuzzsupport::drain_logging();
  return 0;
}
