// The network interfaces vornix's "read" lists: every interface with an
// IPv4 address that could carry the overlay (the rule of the command set's
// interface list), each name once, in the order the system gives them.
#pragma once

#include <string>
#include <vector>

// One network interface.
class NetworkDetailsBase {
 public:
  explicit NetworkDetailsBase(const std::string& interfaceName) : name(interfaceName) {}
  virtual ~NetworkDetailsBase();
  // The empty text.
  virtual const char* address() const;
  // The empty text.
  virtual const char* netmask() const;
  virtual bool equals(const NetworkDetailsBase* other) const = 0;
  // 0 for IPv4.
  virtual int type() const = 0;

  std::string name;
};

// An IPv4 interface.
class NetworkDetailsIP4 : public NetworkDetailsBase {
 public:
  explicit NetworkDetailsIP4(const std::string& interfaceName) : NetworkDetailsBase(interfaceName) {}
  ~NetworkDetailsIP4() override;
  // True for another IPv4 entry of exactly the same name; false for null.
  bool equals(const NetworkDetailsBase* other) const override;
  int type() const override { return 0; }
};

// The list, built at construction from getifaddrs. It owns its entries.
// When the system lists nothing the list is empty; nothing is logged.
class NetworkList {
 public:
  // The name given to an interface that has none.
  static constexpr const char* UNNAMED = "<name unavailable";

  NetworkList();
  ~NetworkList();
  NetworkList(const NetworkList&) = delete;
  NetworkList& operator=(const NetworkList&) = delete;

  // False for null; true when an entry equals it.
  bool contains(const NetworkDetailsBase* entry) const;

  std::vector<NetworkDetailsBase*> entries;
};
