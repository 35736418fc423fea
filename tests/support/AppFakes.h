// Fakes of the menu-bar application's ports, for driving the core headless:
// every call is recorded, every answer can be set. AppRig bundles one of
// each with the application object. Header-only.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "AppDelegate.h"
#include "AuthRights.h"

namespace appfakes {

// Joins words with blanks (for recorded calls).
inline std::string words(const std::vector<std::string>& parts) {
  std::string out;
  // The blank depends on whether out is still empty, so empty words at the front leave no blank,
  // while a later one shows as two blanks: {"a", "", "b"} gives "a  b".
  for (const std::string& p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

// A 64-digit token for the fakes.
inline std::string token() { return std::string(64, 'A'); }

// m_mutex guards the recorded calls, logs and counters, so the code under test may call from
// another thread. callsOf and logged take the lock themselves; reading calls or logs directly does
// not.
class FakeCommands : public CommandPort {
 public:
  bool isConnected = true;
  bool statusOk = true;
  // Copied to the caller by servicestatus only while statusOk is true.
  bool running = false, orvex = false, tunnel = false;
  // Details by profile name ("" for the active profile); a missing name fails.
  std::map<std::string, std::vector<std::string>> details;
  std::string created;  // what profilecreate answers
  bool commandOk = true;  // what the other commands answer
  // false: execURI, profiledelete and profilerename get no reply at all.
  bool commandAnswered = true;
  bool interfacesOk = true;
  std::vector<std::string> interfaces{"eth0", "wlan0"};
  std::vector<std::string> logs;
  std::vector<std::string> calls;  // every command but writelog and servicestatus
  int statusCalls = 0;
  int disconnects = 0;

  bool connected() override { return isConnected; }
  void disconnect() override {
    std::lock_guard<std::mutex> hold(m_mutex);
    ++disconnects;
  }
  bool writelog(const std::string& text) override {
    std::lock_guard<std::mutex> hold(m_mutex);
    // An empty text is dropped but still answered with true, so logs holds no empty entries.
    if (!text.empty()) logs.push_back(text);
    return true;
  }
  bool servicestatus(bool& r, bool& o, bool& t) override {
    std::lock_guard<std::mutex> hold(m_mutex);
    // Counted before statusOk is looked at, so failed queries count too. On failure the caller's
    // three flags keep their values.
    ++statusCalls;
    if (!statusOk) return false;
    r = running;
    o = orvex;
    t = tunnel;
    return true;
  }
  // commandOk has no effect on bounce, start and stop. record returns true, so start and stop fail
  // only for an empty token, and && then skips record, leaving no entry in calls.
  bool servicebounce(bool full) override { return record({"servicebounce", full ? "full" : "plain"}); }
  bool servicestart(const std::string& tok) override { return !tok.empty() && record({"servicestart", tok}); }
  bool servicestop(const std::string& tok) override { return !tok.empty() && record({"servicestop", tok}); }
  bool profiledetails(std::vector<std::string>& lines, const std::string& name) override {
    // record locks m_mutex itself and std::mutex is not recursive, so it has to run before the
    // lock below is taken. The active profile is recorded as "--active" but looked up under "".
    record({"profiledetails", name.empty() ? "--active" : name});
    std::lock_guard<std::mutex> hold(m_mutex);
    // Cleared before the lookup, so a missing name leaves an empty list rather than the caller's
    // old lines.
    lines.clear();
    auto at = details.find(name);
    if (at == details.end()) return false;
    lines = at->second;
    return true;
  }
  std::string profilecreate(const std::string& tok, const std::string& name, bool allowRename,
                            const std::string& address, const std::string& network, const std::string& invitation,
                            const std::string& level, bool activate) override {
    // Without a token nothing is recorded, and the answer is the same empty string that an unset
    // created gives.
    if (tok.empty()) return std::string();
    // The labels keep empty arguments visible: an empty network shows as "net=". The address has
    // no label here, whereas profilemodify writes it as "orvex=".
    record({"profilecreate", tok, name, allowRename ? "rename" : "exact", address, "net=" + network,
            "code=" + invitation, "level=" + level, activate ? "activate" : "keep"});
    return created;
  }
  bool profilemodify(const std::string& tok, const std::string& name, const std::string& newName,
                     const std::string& address, const std::string& network, const std::string& invitation,
                     const std::string& level, bool activate) override {
    if (tok.empty()) return false;
    // record stands before commandOk, so a modification that is set to fail still appears in
    // calls.
    return record({"profilemodify", tok, name, "new=" + newName, "orvex=" + address, "net=" + network,
                   "code=" + invitation, "level=" + level, activate ? "activate" : "keep"}) &&
           commandOk;
  }
  CommandResult profiledelete(const std::string& tok, const std::string& name) override {
    // The token is checked before commandAnswered, so an empty one gives Failed even when no
    // replies are simulated.
    if (tok.empty()) return CommandResult::Failed;
    record({"profiledelete", tok, name});
    return result();
  }
  CommandResult profilerename(const std::string& tok, const std::string& name, const std::string& newName) override {
    if (tok.empty()) return CommandResult::Failed;
    record({"profilerename", tok, name, newName});
    return result();
  }
  bool profileactivate(const std::string& name) override { return record({"profileactivate", name}) && commandOk; }
  CommandResult execURI(const std::string& tok, const std::string& url) override {
    // Unlike the profile commands, a call without a token is recorded and goes on to the set
    // result. The brackets show where the URL begins and ends; an empty one reads "[]".
    record({"execURI", tok.empty() ? "<no token>" : tok, "[" + url + "]"});
    return result();
  }
  bool getinterfaces(std::vector<std::string>& names) override {
    // Emptied first, so a failure leaves no names behind. The call leaves no entry in calls.
    names.clear();
    if (!interfacesOk) return false;
    names = interfaces;
    return true;
  }

  // Calls whose text starts with prefix.
  std::vector<std::string> callsOf(const std::string& prefix) {
    std::lock_guard<std::mutex> hold(m_mutex);
    std::vector<std::string> out;
    for (const std::string& c : calls) {
      // A call shorter than prefix does not match, and an empty prefix matches every call.
      // "profile" finds profiledetails as well as profilecreate.
      if (c.compare(0, prefix.size(), prefix) == 0) out.push_back(c);
    }
    return out;
  }
  bool logged(const std::string& text) {
    std::lock_guard<std::mutex> hold(m_mutex);
    for (const std::string& l : logs) {
      // Compares the whole text; part of a logged line is not enough.
      if (l == text) return true;
    }
    return false;
  }

 private:
  CommandResult result() const {
    // Tested first, so NoAnswer wins whatever commandOk says.
    if (!commandAnswered) return CommandResult::NoAnswer;
    return commandOk ? CommandResult::Done : CommandResult::Failed;
  }
  // Returns true so that callers can chain it with &&. It takes m_mutex, so no caller may hold
  // that lock.
  bool record(const std::vector<std::string>& call) {
    std::lock_guard<std::mutex> hold(m_mutex);
    calls.push_back(words(call));
    return true;
  }
  std::mutex m_mutex;
};

// The two setters keep requested and authorized from both being true: a new request withdraws an
// earlier authorization, and granting one settles the request. There is no lock here, unlike in
// FakeCommands.
class FakeNotices : public NotificationPort {
 public:
  bool isConnected = true;
  bool requested = false, authorized = false;
  std::deque<std::string> messages;
  bool credsOk = true;
  std::vector<std::pair<std::string, std::string>> creds;
  int reconnects = 0;

  bool connected() override { return isConnected; }
  // Only counted; isConnected stays as the test set it.
  void reconnect() override { ++reconnects; }
  bool is_user_auth_requested() override { return requested; }
  void set_auth_request(bool v) override {
    requested = v;
    // Runs for v == false too, so withdrawing a request also clears the authorization.
    authorized = false;
  }
  bool is_user_auth_authorized() override { return authorized; }
  void set_user_auth_authorized(bool v) override {
    authorized = v;
    // Refusing (v == false) leaves the request standing.
    if (v) requested = false;
  }
  bool has_pushed_message() override { return !messages.empty(); }
  bool pushed_message_content(std::string& text) override {
    if (messages.empty()) return false;
    // Only looks at the first message; it stays queued until remove_first_pushed_message, so
    // reading twice gives the same text. With no message, text is left untouched.
    text = messages.front();
    return true;
  }
  void remove_first_pushed_message() override {
    if (!messages.empty()) messages.pop_front();
  }
  bool provide_user_auth_creds(const std::string& u, const std::string& p) override {
    // Recorded even when credsOk makes the call fail.
    creds.emplace_back(u, p);
    return credsOk;
  }
};

class FakeRights : public RightsPort {
 public:
  int32_t initStatus = 0;
  int32_t acquireStatus = 0;
  int acquires = 0, releases = 0;
  bool held = false;

  int32_t init_auth() override { return initStatus; }
  int32_t acquire_right() override {
    ++acquires;
    // 0 counts as success. A failed acquire also drops a right held from an earlier one.
    held = acquireStatus == 0;
    return acquireStatus;
  }
  // The token exists only between a successful acquire and the release. Outside that span the
  // string is empty, which FakeCommands refuses for start, stop and the profile changes that take
  // a token.
  std::string auth_string() override { return held ? token() : std::string(); }
  void release_right() override {
    // Counts releases without a held right too, so a test can compare it with acquires.
    ++releases;
    held = false;
  }
};

class FakeUI : public AppUI {
 public:
  struct Shown {
    bool visible = false;
    WindowRequest how;
    int shows = 0;
  };
  std::vector<std::string> images;
  std::vector<MenuEntry> menu;
  std::vector<MenuEntry> profileMenu;
  // Asking for a window's visibility goes through operator[] and adds a hidden entry, so the size
  // of this map does not tell how many windows were shown.
  std::map<AppWindow, Shown> windows;
  std::map<TextControl, std::string> texts;
  std::map<ChoiceControl, std::pair<std::vector<std::string>, int>> choices;
  std::vector<ProfileRow> rows;
  int selectedRow = -1;
  std::vector<AlertRequest> alerts;
  std::deque<int> alertAnswers;  // the button each next alert ends with (0 when empty)
  std::function<void()> duringAlert;  // run while an alert is up
  int activations = 0, deactivations = 0, terminations = 0;

  void setStatusImage(const std::string& image) override { images.push_back(image); }
  void setStatusMenu(const std::vector<MenuEntry>& entries) override { menu = entries; }
  void addStatusMenuItem(const MenuEntry& entry) override { menu.push_back(entry); }
  void removeStatusMenuItem(AppAction action) override {
    for (size_t i = 0; i < menu.size(); ++i) {
      // erase moves the next entry into slot i, so i steps back and the loop's ++i visits that
      // slot again. For i = 0 the unsigned value wraps round and ++i brings it back to 0. Two
      // matching neighbours are thus both removed.
      if (menu[i].action == action) menu.erase(menu.begin() + static_cast<long>(i--));
    }
  }
  void setProfileActionsMenu(const std::vector<MenuEntry>& entries) override { profileMenu = entries; }
  void showWindow(AppWindow w, const WindowRequest& how) override {
    Shown& s = windows[w];
    s.visible = true;
    s.how = how;
    ++s.shows;
  }
  // Only visible changes; the last request and the count of shows stay readable after hiding.
  void hideWindow(AppWindow w) override { windows[w].visible = false; }
  bool isWindowVisible(AppWindow w) override { return windows[w].visible; }
  void setText(TextControl c, const std::string& t) override { texts[c] = t; }
  std::string text(TextControl c) override { return texts[c]; }
  void setChoices(ChoiceControl c, const std::vector<std::string>& items, int selected) override {
    choices[c] = {items, selected};
  }
  // Gives back the index last passed to setChoices, or 0 for a control not yet filled. A test
  // plays the user's pick by writing the pair's second value.
  int selectedChoice(ChoiceControl c) override { return choices[c].second; }
  void setProfileRows(const std::vector<ProfileRow>& r, int selected) override {
    rows = r;
    selectedRow = selected;
  }
  int runAlert(const AlertRequest& alert) override {
    alerts.push_back(alert);
    if (duringAlert) {
      std::function<void()> f;
      // The swap empties duringAlert before the hook runs, so it runs for one alert only. The hook
      // may therefore raise another alert without calling itself again, or set a new hook for the
      // next one.
      f.swap(duringAlert);
      f();
    }
    // Looked at after the hook, so the hook can still queue the answer to this very alert. An
    // alert raised inside the hook takes its answer first.
    if (alertAnswers.empty()) return 0;
    int a = alertAnswers.front();
    alertAnswers.pop_front();
    return a;
  }
  void activate() override { ++activations; }
  void deactivate() override { ++deactivations; }
  void terminate() override { ++terminations; }

  bool visible(AppWindow w) { return windows[w].visible; }
  bool menuHas(AppAction a) const {
    // Searches the status menu only, not profileMenu.
    for (const MenuEntry& e : menu) {
      if (e.action == a) return true;
    }
    return false;
  }
  // The informative texts of the alerts shown, in order.
  std::vector<std::string> alertTexts() const {
    std::vector<std::string> out;
    for (const AlertRequest& a : alerts) out.push_back(a.informative);
    return out;
  }
};

class FakeFiles : public ProfileFiles {
 public:
  std::vector<ProfileEntry> entries;
  bool listOk = true;
  std::string activeDir, activeCaption;
  std::map<std::string, std::string> certificates;  // folder -> path
  bool haveFirmware = false;
  std::string firmware;
  int activeReads = 0;

  bool listProfiles(std::vector<ProfileEntry>& list) override {
    // A failed listing empties the caller's list instead of leaving the old entries in it.
    list = listOk ? entries : std::vector<ProfileEntry>();
    return listOk;
  }
  void activeProfile(std::string& dir, std::string& caption) override {
    ++activeReads;
    dir = activeDir;
    caption = activeCaption;
  }
  std::string certificatePath(const std::string& dir) override {
    auto at = certificates.find(dir);
    return at == certificates.end() ? std::string() : at->second;
  }
  bool firmwareRevision(std::string& text) override {
    // Filled in even when haveFirmware is false; only the return value tells whether it counts.
    text = firmware;
    return haveFirmware;
  }
  std::string resourcePath(const std::string& name) override { return "/fake/Resources/" + name; }
};

class FakePrefs : public Preferences {
 public:
  std::map<std::string, std::string> values;
  bool value(const std::string& key, std::string& out) override {
    auto at = values.find(key);
    out = at == values.end() ? std::string() : at->second;
    // Tells a missing key from one stored with an empty value, as out is empty for both.
    return at != values.end();
  }
};

class FakeSystem : public AppSystem {
 public:
  uint32_t euid = 1000;
  int console = 1000;
  std::map<uint32_t, std::string> accounts{{0, "root"}, {1000, "alice"}, {1001, "bob"}};
  bool changeUserOk = true;
  int lockFD = 7;  // what acquireLock gives
  std::vector<std::string> lockLines;
  std::string lockDir = "/run/user/1000/";

  std::vector<uint32_t> changedTo, setUIDs;
  std::vector<std::string> lockPaths;
  std::vector<int> released, sleeps, exits;
  std::vector<std::string> ran;
  std::map<std::string, bool> existing;
  std::function<void(const std::string&)> onRun;

  uint32_t effectiveUserID() override { return euid; }
  int consoleOwner() override { return console; }
  bool accountName(uint32_t uid, std::string& name) override {
    auto at = accounts.find(uid);
    name = at == accounts.end() ? std::string() : at->second;
    return at != accounts.end();
  }
  bool changeUser(uint32_t uid) override {
    changedTo.push_back(uid);
    // The attempt is recorded either way, but effectiveUserID reports the new user only after a
    // success.
    if (changeUserOk) euid = uid;
    return changeUserOk;
  }
  // Only recorded: euid does not follow, unlike with changeUser.
  void setUserID(uint32_t uid) override { setUIDs.push_back(uid); }
  std::string lockFolder(uint32_t) override { return lockDir; }
  int acquireLock(const std::string& path, std::vector<std::string>& lines) override {
    lockPaths.push_back(path);
    // Handed over whatever lockFD is, so a test can pair a refused lock with the lines found in
    // the file.
    lines = lockLines;
    return lockFD;
  }
  void releaseLock(int fd) override { released.push_back(fd); }
  void sleepSeconds(int s) override { sleeps.push_back(s); }
  // Returns to its caller, unlike a real exit, so the code after the call still runs in a test.
  void exitProcess(int status) override { exits.push_back(status); }
  int runProgram(const std::string& path) override {
    ran.push_back(path);
    // Called after the path is recorded, so a test can change the other fakes as if the program
    // had done it.
    if (onRun) onRun(path);
    return 0;
  }
  bool fileExists(const std::string& path) override {
    auto at = existing.find(path);
    // A path not listed counts as existing; a test makes one absent by storing false for it.
    return at == existing.end() || at->second;
  }
};

// Main tasks wait until the test runs them; background tasks (the poll's
// next pass) are only counted, the test runs passes itself.
class ManualDispatcher : public Dispatcher {
 public:
  // Set by the test, not taken from the running thread.
  bool onMain = true;
  int backgroundPosts = 0;
  std::deque<std::function<void()>> mainTasks;

  void postMain(std::function<void()> task) override { mainTasks.push_back(std::move(task)); }
  // Both the delay and the task are dropped, so nothing posted here runs later.
  void postBackground(long long, std::function<void()>) override { ++backgroundPosts; }
  bool isMainThread() override { return onMain; }
  // Runs every queued main task, and those they post.
  int runMain() {
    int n = 0;
    while (!mainTasks.empty()) {
      std::function<void()> t = std::move(mainTasks.front());
      // Taken off the queue before it runs, so a task that calls runMain itself does not start
      // itself again. The loop ends only when the queue is empty; a task that keeps reposting
      // itself would hold it for ever.
      mainTasks.pop_front();
      t();
      ++n;
    }
    return n;
  }
};

// One application object over a full set of fakes.
struct AppRig {
  FakeCommands commands;
  FakeNotices notices;
  FakeRights rights;
  FakeUI ui;
  ManualDispatcher dispatch;
  FakeFiles files;
  FakePrefs prefs;
  FakeSystem system;
  // Declared after the fakes, so they are built before the application and outlive it. The order
  // in the braces must match the members of AppPorts.
  AppDelegate app{AppPorts{commands, notices, rights, ui, dispatch, files, prefs, system}};

  AppContext& ctx() { return app.context(); }
  // One poll pass, then the main tasks it posted.
  void pass() {
    app.poll().updateMenuBarIcon();
    // Also runs main tasks that were queued before this pass.
    dispatch.runMain();
  }
  // Two profiles, "Home" active (folder profile-1) and "Office".
  void twoProfiles() {
    files.entries = {{"profile-1", "Home"}, {"profile-2", "Office"}};
    files.activeDir = "profile-1";
    files.activeCaption = "Home";
    // profiledetails looks names up exactly, so the active profile is stored under "" and under
    // its own name. Making "Office" active takes a change of activeDir, activeCaption and this
    // entry; profileactivate only records the call.
    commands.details[""] = {"profile_dir=profile-1", "profile_name=Home", "orvex.address=orvex.example",
                            "orvex.port=9000", "network.master=eth0", "activation_code=CODE1"};
    commands.details["Home"] = commands.details[""];
    // Differs in shape from "Home": the address is blank, there is a log_level line and no
    // activation_code.
    commands.details["Office"] = {"profile_dir=profile-2", "profile_name=Office", "orvex.address=",
                                  "orvex.port=8096", "network.master=auto", "log_level=WARN"};
  }
};

}  // namespace appfakes
