// The application's command connection to brenlod: the commands of the ctld_
// interface, one method each. The core reaches brenlod only through this
// port; tests give it a fake.
//
// Calls come from the main thread and from the status poll. The system port
// serializes them: one command at a time on the one connection.
//
// A command that got no reply in time is told apart from one brenlod
// refused (CommandResult) where the user is told the outcome. Such a command
// may still be carried out once brenlod gets to it (it was hung, not gone):
// its late reply is kept unclaimed by the client and changes nothing here,
// so the application neither reports it nor acts on it (no service restart
// follows); the status poll and the profile list show what came of it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Locking.h"

class SimpleControlClient;

// How a command ended: carried out, refused or failed by brenlod (or
// refused here without sending), or no reply at all.
enum class CommandResult { Done, Failed, NoAnswer };

class CommandPort {
 public:
  virtual ~CommandPort();

  // True when the connection was made (ctld_connect gave a client).
  virtual bool connected() = 0;
  // Closes the connection; the next command connects anew (with the
  // process's user IDs at that time).
  virtual void disconnect() = 0;

  // Each is true for a reply that reports success, as the ctld_ function of
  // the same name answers; a token is the administrator token or empty.
  virtual bool writelog(const std::string& text) = 0;
  // The flags are written only on success.
  virtual bool servicestatus(bool& running, bool& orvex, bool& tunnel) = 0;
  virtual bool servicebounce(bool full) = 0;
  virtual bool servicestart(const std::string& token) = 0;
  virtual bool servicestop(const std::string& token) = 0;
  // The key=value lines of the profile's details (the active profile for an
  // empty name); lines is emptied first.
  virtual bool profiledetails(std::vector<std::string>& lines, const std::string& name) = 0;
  // The name the new profile got; empty when none came back.
  virtual std::string profilecreate(const std::string& token, const std::string& name, bool allowRename,
                                    const std::string& orvexAddress, const std::string& network,
                                    const std::string& invitation, const std::string& logLevel,
                                    bool activate) = 0;
  virtual bool profilemodify(const std::string& token, const std::string& name, const std::string& newName,
                             const std::string& orvexAddress, const std::string& network,
                             const std::string& invitation, const std::string& logLevel, bool activate) = 0;
  virtual CommandResult profiledelete(const std::string& token, const std::string& name) = 0;
  virtual CommandResult profilerename(const std::string& token, const std::string& name,
                                      const std::string& newName) = 0;
  virtual bool profileactivate(const std::string& name) = 0;
  virtual CommandResult execURI(const std::string& token, const std::string& url) = 0;
  // The interface names; names is emptied first.
  virtual bool getinterfaces(std::vector<std::string>& names) = 0;
};

// The port over the ctld_ functions and one client made with ctld_connect
// at construction. Every call holds the port's mutex, so the main thread
// and the poll never overlap on the connection.
class CtldCommandPort : public CommandPort {
 public:
  // Runs a whole call (the wait for the mutex included) to its end.
  using CallRunner = std::function<void(const std::function<void()>& call)>;

  // Connects (ctld_connect); connected() tells whether it worked.
  CtldCommandPort();
  // Every later call runs through runner: the desktop has a call made on
  // its main thread wait off that thread while its windows go on
  // answering. Without one, calls run on the caller's thread.
  void setCallRunner(CallRunner runner);
  // Disconnects and frees the client.
  ~CtldCommandPort() override;
  CtldCommandPort(const CtldCommandPort&) = delete;
  CtldCommandPort& operator=(const CtldCommandPort&) = delete;

  bool connected() override;
  void disconnect() override;
  bool writelog(const std::string& text) override;
  bool servicestatus(bool& running, bool& orvex, bool& tunnel) override;
  bool servicebounce(bool full) override;
  bool servicestart(const std::string& token) override;
  bool servicestop(const std::string& token) override;
  bool profiledetails(std::vector<std::string>& lines, const std::string& name) override;
  std::string profilecreate(const std::string& token, const std::string& name, bool allowRename,
                            const std::string& orvexAddress, const std::string& network,
                            const std::string& invitation, const std::string& logLevel, bool activate) override;
  bool profilemodify(const std::string& token, const std::string& name, const std::string& newName,
                     const std::string& orvexAddress, const std::string& network, const std::string& invitation,
                     const std::string& logLevel, bool activate) override;
  CommandResult profiledelete(const std::string& token, const std::string& name) override;
  CommandResult profilerename(const std::string& token, const std::string& name, const std::string& newName) override;
  bool profileactivate(const std::string& name) override;
  CommandResult execURI(const std::string& token, const std::string& url) override;
  bool getinterfaces(std::vector<std::string>& names) override;

 private:
  // Runs call under the mutex, through the runner when there is one.
  template <typename Call>
  auto run(Call call) -> decltype(call());
  // call (a ctld_ function's success) as a result: no reply when the
  // client's command got none.
  template <typename Call>
  CommandResult runForResult(Call call);

  CallRunner m_runner;    // set before calls begin
  PortableMutex m_mutex;  // held across every call
  SimpleControlClient* m_client;  // owned; null when ctld_connect failed
};
