// The interface list over getifaddrs.
#include "NetworkList.h"

#include <ifaddrs.h>

#include "ConfigControl.h"

NetworkDetailsBase::~NetworkDetailsBase() {}

const char* NetworkDetailsBase::address() const { return ""; }

const char* NetworkDetailsBase::netmask() const { return ""; }

NetworkDetailsIP4::~NetworkDetailsIP4() {}

// The name comparison is exact, letter case included.
bool NetworkDetailsIP4::equals(const NetworkDetailsBase* other) const {
  return other != nullptr && other->type() == 0 && other->name == name;
}

NetworkList::NetworkList() {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return;
  for (struct ifaddrs* e = list; e != nullptr; e = e->ifa_next) {
    if (!overlay_interface_address(e)) continue;
    bool named = e->ifa_name != nullptr && e->ifa_name[0] != '\0';
    NetworkDetailsIP4* entry = new NetworkDetailsIP4(named ? e->ifa_name : UNNAMED);
    // getifaddrs gives a node per address, so an interface with two IPv4 addresses comes up twice;
    // the second entry equals the first and is dropped. Interfaces without a name share UNNAMED
    // and end up as one entry.
    if (contains(entry)) {
      delete entry;
    } else {
      entries.push_back(entry);
    }
  }
  // Each entry holds its own copy of the name, so the system's list can go now.
  freeifaddrs(list);
}

NetworkList::~NetworkList() {
  for (NetworkDetailsBase* entry : entries) delete entry;
}

bool NetworkList::contains(const NetworkDetailsBase* entry) const {
  if (entry == nullptr) return false;
  for (const NetworkDetailsBase* known : entries) {
    if (entry->equals(known)) return true;
  }
  return false;
}
