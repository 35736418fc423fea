// The command port over the ctld_ functions.
#include "CommandPort.h"

#include "SimpleControlClient.h"

namespace {

// Moves a ctld_ string list into lines and frees it.
void take_list(std::vector<std::string>& lines, StringVector* list) {
  lines.clear();
  int n = ctld_stringvec_size(list);
  for (int i = 0; i < n; ++i) {
    char* text = ctld_stringvec_fetch(list, i);
    lines.push_back(text != nullptr ? text : "");
    ctld_string_dispose(text);
  }
  ctld_stringvec_dispose(list);
}

}  // namespace

CommandPort::~CommandPort() {}

CtldCommandPort::CtldCommandPort() : m_client(ctld_connect()) {}

CtldCommandPort::~CtldCommandPort() {
  ScopedLock hold(m_mutex);
  if (m_client != nullptr) {
    ctld_disconnect(m_client);
    delete m_client;
    m_client = nullptr;
  }
}

bool CtldCommandPort::connected() {
  ScopedLock hold(m_mutex);
  return m_client != nullptr;
}

void CtldCommandPort::disconnect() {
  ScopedLock hold(m_mutex);
  ctld_disconnect(m_client);
}

bool CtldCommandPort::writelog(const std::string& text) {
  ScopedLock hold(m_mutex);
  return ctld_writelog(m_client, text.c_str());
}

bool CtldCommandPort::servicestatus(bool& running, bool& orvex, bool& tunnel) {
  ScopedLock hold(m_mutex);
  bool r = false, o = false, t = false;
  if (!ctld_servicestatus(m_client, &r, &o, &t)) return false;
  running = r;
  orvex = o;
  tunnel = t;
  return true;
}

bool CtldCommandPort::servicebounce(bool full) {
  ScopedLock hold(m_mutex);
  return ctld_servicebounce(m_client, full);
}

bool CtldCommandPort::servicestart(const std::string& token) {
  ScopedLock hold(m_mutex);
  return ctld_servicestart(m_client, token.c_str());
}

bool CtldCommandPort::servicestop(const std::string& token) {
  ScopedLock hold(m_mutex);
  return ctld_servicestop(m_client, token.c_str());
}

bool CtldCommandPort::profiledetails(std::vector<std::string>& lines, const std::string& name) {
  ScopedLock hold(m_mutex);
  lines.clear();
  StringVector* list = nullptr;
  bool ok = ctld_profiledetails(m_client, &list, name.c_str());
  take_list(lines, list);
  return ok && list != nullptr;
}

std::string CtldCommandPort::profilecreate(const std::string& token, const std::string& name, bool allowRename,
                                           const std::string& orvexAddress, const std::string& network,
                                           const std::string& invitation, const std::string& logLevel,
                                           bool activate) {
  ScopedLock hold(m_mutex);
  char* created = ctld_profilecreate(m_client, token.c_str(), name.c_str(), allowRename, orvexAddress.c_str(),
                                     network.c_str(), invitation.c_str(), logLevel.c_str(), activate);
  std::string out = created != nullptr ? created : "";
  ctld_string_dispose(created);
  return out;
}

bool CtldCommandPort::profilemodify(const std::string& token, const std::string& name, const std::string& newName,
                                    const std::string& orvexAddress, const std::string& network,
                                    const std::string& invitation, const std::string& logLevel, bool activate) {
  ScopedLock hold(m_mutex);
  return ctld_profilemodify(m_client, token.c_str(), name.c_str(), newName.c_str(), orvexAddress.c_str(),
                            network.c_str(), invitation.c_str(), logLevel.c_str(), activate);
}

bool CtldCommandPort::profiledelete(const std::string& token, const std::string& name) {
  ScopedLock hold(m_mutex);
  return ctld_profiledelete(m_client, token.c_str(), name.c_str());
}

bool CtldCommandPort::profilerename(const std::string& token, const std::string& name, const std::string& newName) {
  ScopedLock hold(m_mutex);
  return ctld_profilerename(m_client, token.c_str(), name.c_str(), newName.c_str());
}

bool CtldCommandPort::profileactivate(const std::string& name) {
  ScopedLock hold(m_mutex);
  return ctld_profileactivate(m_client, name.c_str());
}

bool CtldCommandPort::execURI(const std::string& token, const std::string& url) {
  ScopedLock hold(m_mutex);
  return ctld_execURI(m_client, token.c_str(), url.c_str());
}

bool CtldCommandPort::getinterfaces(std::vector<std::string>& names) {
  ScopedLock hold(m_mutex);
  names.clear();
  StringVector* list = nullptr;
  bool ok = ctld_getinterfaces(m_client, &list);
  take_list(names, list);
  return ok;
}
