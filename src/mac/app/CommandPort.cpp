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
    // A null entry is kept as an empty string: std::string cannot be built from null, and skipping
    // it would shift the positions of the entries after it.
    lines.push_back(text != nullptr ? text : "");
    // The text has been copied into lines by now; each fetched string is given back separately
    // from the list itself.
    ctld_string_dispose(text);
  }
  ctld_stringvec_dispose(list);
}

}  // namespace

CommandPort::~CommandPort() {}

CtldCommandPort::CtldCommandPort() : m_client(ctld_connect()) {}

CtldCommandPort::~CtldCommandPort() {
  // Taking the mutex lets a call that is already inside it finish before the client goes. The
  // runner is not used here.
  ScopedLock hold(m_mutex);
  if (m_client != nullptr) {
    ctld_disconnect(m_client);
    delete m_client;
    m_client = nullptr;
  }
}

// run reads m_runner without the mutex, so setting it while another thread makes calls would be a
// data race.
void CtldCommandPort::setCallRunner(CallRunner runner) { m_runner = std::move(runner); }

// Carries a call's result out of a runner that itself returns nothing: the closure stores it in a
// local that is returned afterwards. The runner must therefore have finished the closure before it
// returns, because the closure refers to this stack frame. One that was never run would leave the
// zero value: false, null or CommandResult::Done.
template <typename Call>
auto CtldCommandPort::run(Call call) -> decltype(call()) {
  decltype(call()) result{};
  auto locked = [&] {
    // Locked inside the closure, not before the runner is called, so the thread that runs the call
    // is also the one that waits for and owns the mutex.
    ScopedLock hold(m_mutex);
    result = call();
  };
  if (m_runner) {
    m_runner(locked);
  } else {
    locked();
  }
  return result;
}

// Clearing the outcome, making the call and reading the outcome all happen under one hold of the
// mutex, so another thread's command cannot change the outcome in between.
template <typename Call>
CommandResult CtldCommandPort::runForResult(Call call) {
  return run([&] {
    // Without this, a NoAnswer left by an earlier command could be taken for the outcome of this
    // one.
    if (m_client != nullptr) m_client->clear_outcome();
    if (call()) return CommandResult::Done;
    // Looked at only after call() gave false. Without a client there is no outcome to ask for, and
    // the result is Failed.
    const bool unanswered =
        m_client != nullptr && m_client->last_outcome() == SimpleControlClient::Outcome::NoAnswer;
    return unanswered ? CommandResult::NoAnswer : CommandResult::Failed;
  });
}

// Stays true after disconnect(), which closes the connection but keeps the client object; only the
// destructor sets the pointer to null.
bool CtldCommandPort::connected() {
  ScopedLock hold(m_mutex);
  return m_client != nullptr;
}

void CtldCommandPort::disconnect() {
  run([&] {
    ctld_disconnect(m_client);
    // run stores and returns a value, so the closure has to give one; nobody reads it.
    return true;
  });
}

bool CtldCommandPort::writelog(const std::string& text) {
  return run([&] { return ctld_writelog(m_client, text.c_str()); });
}

bool CtldCommandPort::servicestatus(bool& running, bool& orvex, bool& tunnel) {
  // The flags go to locals first, so a failed call leaves the caller's variables as they were.
  bool r = false, o = false, t = false;
  if (!run([&] { return ctld_servicestatus(m_client, &r, &o, &t); })) return false;
  running = r;
  orvex = o;
  tunnel = t;
  return true;
}

bool CtldCommandPort::servicebounce(bool full) {
  return run([&] { return ctld_servicebounce(m_client, full); });
}

bool CtldCommandPort::servicestart(const std::string& token) {
  return run([&] { return ctld_servicestart(m_client, token.c_str()); });
}

bool CtldCommandPort::servicestop(const std::string& token) {
  return run([&] { return ctld_servicestop(m_client, token.c_str()); });
}

bool CtldCommandPort::profiledetails(std::vector<std::string>& lines, const std::string& name) {
  lines.clear();
  StringVector* list = nullptr;
  bool ok = run([&] { return ctld_profiledetails(m_client, &list, name.c_str()); });
  // Done outside the mutex, since the list belongs to this call alone. It also runs after a
  // failure, so a list that came with one is still freed.
  take_list(lines, list);
  // Success also needs a list, whereas getinterfaces reports the call's own result alone.
  return ok && list != nullptr;
}

std::string CtldCommandPort::profilecreate(const std::string& token, const std::string& name, bool allowRename,
                                           const std::string& orvexAddress, const std::string& network,
                                           const std::string& invitation, const std::string& logLevel,
                                           bool activate) {
  char* created = run([&] {
    return ctld_profilecreate(m_client, token.c_str(), name.c_str(), allowRename, orvexAddress.c_str(),
                              network.c_str(), invitation.c_str(), logLevel.c_str(), activate);
  });
  // Copied before the C string is disposed of; null becomes the empty name that tells the caller
  // no profile name came back.
  std::string out = created != nullptr ? created : "";
  ctld_string_dispose(created);
  return out;
}

bool CtldCommandPort::profilemodify(const std::string& token, const std::string& name, const std::string& newName,
                                    const std::string& orvexAddress, const std::string& network,
                                    const std::string& invitation, const std::string& logLevel, bool activate) {
  return run([&] {
    return ctld_profilemodify(m_client, token.c_str(), name.c_str(), newName.c_str(), orvexAddress.c_str(),
                              network.c_str(), invitation.c_str(), logLevel.c_str(), activate);
  });
}

CommandResult CtldCommandPort::profiledelete(const std::string& token, const std::string& name) {
  return runForResult([&] { return ctld_profiledelete(m_client, token.c_str(), name.c_str()); });
}

CommandResult CtldCommandPort::profilerename(const std::string& token, const std::string& name,
                                             const std::string& newName) {
  return runForResult([&] { return ctld_profilerename(m_client, token.c_str(), name.c_str(), newName.c_str()); });
}

bool CtldCommandPort::profileactivate(const std::string& name) {
  return run([&] { return ctld_profileactivate(m_client, name.c_str()); });
}

CommandResult CtldCommandPort::execURI(const std::string& token, const std::string& url) {
  return runForResult([&] { return ctld_execURI(m_client, token.c_str(), url.c_str()); });
}

bool CtldCommandPort::getinterfaces(std::vector<std::string>& names) {
  names.clear();
  StringVector* list = nullptr;
  bool ok = run([&] { return ctld_getinterfaces(m_client, &list); });
  take_list(names, list);
  return ok;
}
