// Stand-ins for an actor's surroundings when a test drives one actor alone.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "ServiceCore.h"

namespace testsupport {

// An actor context outside any manager: it finds nothing and counts the
// shutdown requests it gets.
class StubContext : public kxsvc::ActorContext {
 public:
  StubContext(const std::string& name, const std::string& cls) : m_name(name), m_class(cls) {}
  const std::string& getName() const override { return m_name; }
  const std::string& getClass() const override { return m_class; }
  kxsvc::Actor* findByName(const KXSTR&) const override { return nullptr; }
  kxsvc::ActorInterface* findByInterface(const KXSTR&) const override { return nullptr; }
  void findAllByInterface(std::vector<kxsvc::ActorInterface*>& out, const KXSTR&) const override { out.clear(); }
  void requestShutdown() override { ++shutdownRequests; }

  std::atomic<int> shutdownRequests{0};

 private:
  std::string m_name;
  std::string m_class;
};

}  // namespace testsupport
