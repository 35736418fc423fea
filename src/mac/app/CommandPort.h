// The application's command connection to brenlod: the commands of the ctld_
// interface, one method each. The core reaches brenlod only through this
// port; tests give it a fake.
//
// Calls come from the main thread and from the status poll. The system port
// serializes them: one command at a time on the one connection.
#pragma once

#include <string>
#include <vector>

#include "Locking.h"

class SimpleControlClient;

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
  virtual bool profiledelete(const std::string& token, const std::string& name) = 0;
  virtual bool profilerename(const std::string& token, const std::string& name, const std::string& newName) = 0;
  virtual bool profileactivate(const std::string& name) = 0;
  virtual bool execURI(const std::string& token, const std::string& url) = 0;
  // The interface names; names is emptied first.
  virtual bool getinterfaces(std::vector<std::string>& names) = 0;
};

// The port over the ctld_ functions and one client made with ctld_connect
// at construction. Every call holds the port's mutex, so the main thread
// and the poll never overlap on the connection.
class CtldCommandPort : public CommandPort {
 public:
  // Connects (ctld_connect); connected() tells whether it worked.
  CtldCommandPort();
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
  bool profiledelete(const std::string& token, const std::string& name) override;
  bool profilerename(const std::string& token, const std::string& name, const std::string& newName) override;
  bool profileactivate(const std::string& name) override;
  bool execURI(const std::string& token, const std::string& url) override;
  bool getinterfaces(std::vector<std::string>& names) override;

 private:
  PortableMutex m_mutex;  // held across every call
  SimpleControlClient* m_client;  // owned; null when ctld_connect failed
};
