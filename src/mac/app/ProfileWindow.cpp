// The profile configuration window's logic.
#include "ProfileWindow.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>

#include "AuthRights.h"
#include "ProfileFiles.h"

namespace {

// Unicode's letter cases, whatever locale the process runs in (none when
// the C library has no UTF-8 locale: then ASCII letters only).
locale_t unicode_cases() {
  // Made once and kept for the life of the process. Initialization of a local static is
  // thread-safe, which matters because updateProfilesList may run on the status poll's thread.
  static const locale_t cases = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return cases;
}

// The code points of text, each lower-cased (Unicode's simple mapping). A
// byte that does not belong to a well-formed UTF-8 sequence stands for
// itself, moved out of the way of the real characters (0xDC80 + byte).
std::u32string lowered(const std::string& text) {
  std::u32string out;
  const locale_t cases = unicode_cases();
  size_t at = 0;
  while (at < text.size()) {
    char32_t cp;
    if (!utf8_next(text, at, cp)) {
      // The result lies in the surrogate range, which utf8_next never yields, so a stray byte
      // cannot compare equal to a real character: 0xFF becomes 0xDCFF. Decoding resumes at the
      // very next byte.
      out.push_back(0xDC00 + static_cast<unsigned char>(text[at++]));
      continue;
    }
    if (cases != static_cast<locale_t>(0)) {
      cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), cases));
    } else if (cp >= 'A' && cp <= 'Z') {
      cp += 'a' - 'A';
    }
    out.push_back(cp);
  }
  return out;
}

}  // namespace

ProfileWindow::ProfileWindow(AppContext& app) : m_app(app) {}

void ProfileWindow::onMenuItemConfigure() {
  updateProfilesList();
  // The empty name asks for the active profile, so the controls first show its settings. If
  // reloadTable then selects a different row from before, that row's settings replace them.
  m_app.g_Config = loadConfigFromHelper("");
  applyConfigToControls();
  m_app.ui.setProfileActionsMenu({{AppAction::MakeActive, "Make Active"},
                                  {AppAction::Rename, "Rename"},
                                  {AppAction::Separator, ""},
                                  {AppAction::Logs, "Logs"}});
  reloadTable();
  WindowRequest how;
  how.takeFocus = true;
  m_app.ui.showWindow(AppWindow::ProfileConfiguration, how);
  m_app.ui.activate();
}

// Builds the snapshot in a local and hands it over in one call, so the names and the active
// profile come from the same pass.
void ProfileWindow::updateProfilesList() {
  ProfileSnapshot snap;
  std::vector<ProfileEntry> entries;
  // The result is not needed: a failed listing leaves entries empty, and the active profile can
  // still be named from its own caption.
  m_app.files.listProfiles(entries);

  std::string fileCaption;
  m_app.files.activeProfile(snap.currentDir, fileCaption);
  snap.currentName = snap.currentDir;
  if (!snap.currentDir.empty()) {
    // The active profile goes by the name brenlod gives it; a folder that
    // is not listed keeps its own caption.
    snap.currentName = fileCaption.empty() ? snap.currentDir : fileCaption;
    // The listed caption wins over the one in the folder because the listed ones are unique.
    // reloadTable finds the active row by comparing this name with names, so both must come from
    // the same list.
    for (const ProfileEntry& e : entries) {
      if (e.dirname == snap.currentDir) snap.currentName = e.caption;
    }
  }

  // The stable sort keeps names that differ only in case, such as "Home" and "home", in listing
  // order, so rows do not swap between refreshes.
  std::stable_sort(entries.begin(), entries.end(), [](const ProfileEntry& a, const ProfileEntry& b) {
    return lowered(a.caption) < lowered(b.caption);
  });
  for (const ProfileEntry& e : entries) snap.names.push_back(e.caption);
  m_app.setProfiles(snap);
}

std::vector<std::string> ProfileWindow::loadConfigFromHelper(const std::string& profile) {
  std::vector<std::string> lines;
  // Drops lines received before a failure, so that part of a profile is not taken for the whole.
  if (!m_app.commands.profiledetails(lines, profile)) lines.clear();
  return lines;
}

std::string ProfileWindow::findConfigValue(const std::vector<std::string>& cfgdict, const std::string& key) {
  // The "=" belongs to the prefix so that a key does not match a longer one: "orvex.port" must not
  // find "orvex.portal=x". A key with an empty value gives the same result as a missing key.
  const std::string prefix = key + "=";
  for (const std::string& line : cfgdict) {
    if (line.compare(0, prefix.size(), prefix) == 0) return line.substr(prefix.size());
  }
  return std::string();
}

void ProfileWindow::applyConfigToControls() {
  const std::vector<std::string>& cfg = m_app.g_Config;
  std::string network = findConfigValue(cfg, "network.master");
  // Both values mean that no particular interface is set, so they lead to the dummy item at index
  // 0.
  if (network == "###" || network == "auto") network.clear();

  // Item 0 is always the dummy. The vector must match the items given to the control, because
  // doSaveConfig turns the selected index back into a name through it.
  m_interfaceItems.assign(1, DIALOG_INTERFACE_DUMMY);
  std::vector<std::string> names;
  if (!m_app.commands.getinterfaces(names)) {
    m_app.log("ctld_getinterfaces failed");
  } else if (names.empty()) {
    m_app.log("received zero network interfaces");
  }
  m_interfaceItems.insert(m_interfaceItems.end(), names.begin(), names.end());
  int selected = 0;
  if (!network.empty()) {
    // The search starts after the dummy so that it cannot match a stored name. With items dummy,
    // en0 and en1, "en1" selects 2; a stored interface that is now absent selects -1, not the
    // dummy, which would pass for automatic choice.
    auto at = std::find(m_interfaceItems.begin() + 1, m_interfaceItems.end(), network);
    selected = at == m_interfaceItems.end() ? -1 : static_cast<int>(at - m_interfaceItems.begin());
  }
  m_app.ui.setChoices(ChoiceControl::NetworkInterfaces, m_interfaceItems, selected);

  const std::string address = findConfigValue(cfg, "orvex.address");
  std::string port = findConfigValue(cfg, "orvex.port");
  // The default goes only into the control; g_Config keeps the setting as it was read.
  if (port.empty()) port = DEFAULT_ORVEX_PORT;
  m_app.ui.setText(TextControl::OrvexAddress, address);
  m_app.ui.setText(TextControl::OrvexPort, port);
  m_app.ui.setText(TextControl::DeviceID, findConfigValue(cfg, "deviceID"));
  m_app.ui.setText(TextControl::OstrelIP, findConfigValue(cfg, "ostrel.device_ip"));
  m_app.ui.setText(TextControl::OstrelMask, findConfigValue(cfg, "ostrel.device_mask"));
  m_app.ui.setText(TextControl::InvitationCode, findConfigValue(cfg, "activation_code"));
  m_app.ui.setText(TextControl::HeaderMessage, address.empty() ? HEADER_NO_ORVEX : HEADER_WITH_ORVEX);
}

void ProfileWindow::reloadTable() {
  ProfileSnapshot snap = m_app.profiles();
  std::vector<ProfileRow> rows;
  int selected = -1;
  for (size_t i = 0; i < snap.names.size(); ++i) {
    ProfileRow row;
    row.name = snap.names[i];
    row.active = row.name == snap.currentName;
    // Only the first match is selected, though every row with the active name is marked active.
    if (row.active && selected < 0) selected = static_cast<int>(i);
    rows.push_back(row);
  }
  // Without an active row the table keeps a selection that still exists.
  // The controls may show another profile's settings by now (the active
  // one's), so that row's are loaded again: a save would write them to it.
  if (selected < 0 && m_app.selectedRow < static_cast<int>(rows.size())) {
    selected = m_app.selectedRow;
    // Forgetting the row makes tableViewSelectionDidChange see a change. With row 2 of 4 selected
    // and no active row, it gets 2, compares it with -1 and loads the settings; without this step
    // it would return at once.
    m_app.selectedRow = -1;
  }
  m_app.ui.setProfileRows(rows, selected);
  // Called directly, so a selection made here loads its settings in the same way as one made by
  // the user.
  tableViewSelectionDidChange(selected);
}

void ProfileWindow::tableViewSelectionDidChange(int row) {
  // The same row again loads nothing, so text typed into the controls is not overwritten by the
  // stored settings.
  if (row == m_app.selectedRow) return;
  m_app.selectedRow = row;
  if (row < 0) return;
  m_app.g_Config = loadConfigFromHelper(m_app.selectedProfileName());
  applyConfigToControls();
}

bool ProfileWindow::isStateChanged(const std::string& destProfile, const std::string& setOrvexAddress,
                                   const std::string& setOrvexPort, const std::string& setActivationCode,
                                   const std::string& setNetwork) {
  // The comparison uses what brenlod holds now, not g_Config, which may be out of date by the time
  // of saving.
  std::vector<std::string> stored = loadConfigFromHelper(destProfile);
  return setOrvexAddress != findConfigValue(stored, "orvex.address") ||
         setOrvexPort != findConfigValue(stored, "orvex.port") ||
         setActivationCode != findConfigValue(stored, "activation_code") ||
         setNetwork != findConfigValue(stored, "network.master");
}

void ProfileWindow::doSaveConfig() {
  m_app.log("processing command: saving config state to files");
  const std::string address = m_app.ui.text(TextControl::OrvexAddress);
  const std::string port = m_app.ui.text(TextControl::OrvexPort);
  const std::string code = m_app.ui.text(TextControl::InvitationCode);
  std::string network;
  int choice = m_app.ui.selectedChoice(ChoiceControl::NetworkInterfaces);
  // An index outside the list, such as -1 for no selection, leaves network empty. The dummy's text
  // is only for display, so it is turned into "auto", which applyConfigToControls maps back to
  // item 0.
  if (choice >= 0 && choice < static_cast<int>(m_interfaceItems.size())) {
    network = m_interfaceItems[static_cast<size_t>(choice)];
    if (network == DIALOG_INTERFACE_DUMMY) network = "auto";
  }

  const std::string profile = m_app.selectedProfileName();
  if (profile.empty()) return;

  // With nothing changed, the window closes without authorization, a command or a restart of the
  // service.
  if (!isStateChanged(profile, address, port, code, network)) {
    m_app.ui.hideWindow(AppWindow::ProfileConfiguration);
    m_app.ui.deactivate();
    return;
  }
  // On refusal the window stays open, so the edits remain and can be saved again.
  if (m_app.acquire_auth(true) != kAuthStatusSuccess) {
    m_app.log("could not acquire rights to save config");
    return;
  }
  const std::string token = m_app.rights.auth_string();
  // Address and port travel as one argument: "host" and "443" become "host:443". The log level's
  // place stays empty, since ProfileActions::doneWithLogs saves that setting.
  m_app.commands.profilemodify(token, profile, "", address + ":" + port, network, code, "", false);
  m_app.ui.hideWindow(AppWindow::ProfileConfiguration);
  m_app.ui.deactivate();
  m_app.restartService();
}
