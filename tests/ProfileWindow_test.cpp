// The configuration window and the profile actions headless, against a fake
// command port and a fake profile store.
#include "ProfileWindow.h"

#include <gtest/gtest.h>

#include "ProfileActions.h"
#include "support/AppFakes.h"

namespace {

using appfakes::AppRig;
using appfakes::token;

// Folds the active flag into the name, so that one comparison covers order, names and marking: an
// active "Home" becomes "Home*".
std::vector<std::string> rowNames(const std::vector<ProfileRow>& rows) {
  std::vector<std::string> out;
  for (const ProfileRow& r : rows) out.push_back(r.name + (r.active ? "*" : ""));
  return out;
}

TEST(ProfileList, SortedByLowerCasedNamesKeepingListingOrderForEqualForms) {
  // Names are compared by their lower-cased form, and equal forms stay in listing order. "Alpha"
  // and "alpha" therefore appear in whichever order they were listed, which requires a stable
  // sort.
  struct Case {
    std::vector<std::string> listed;
    std::vector<std::string> shown;
  } cases[] = {
      {{"beta", "Alpha", "alpha"}, {"Alpha", "alpha", "beta"}},
      {{"alpha", "beta", "Alpha"}, {"alpha", "Alpha", "beta"}},
      {{"b", "a#2", "a"}, {"a", "a#2", "b"}},
      // Every letter is lower-cased, not only ASCII ones: "É" sorts as "é",
      // after "z", and "ÉCOLE" and "école" are equal forms.
      {{"Émile", "zeta", "éclair"}, {"zeta", "éclair", "Émile"}},
      {{"ÉCOLE", "école", "ZÜRICH", "Zürich"}, {"ZÜRICH", "Zürich", "ÉCOLE", "école"}},
      {{"Ωmega", "ωmega", "Delta"}, {"Delta", "Ωmega", "ωmega"}},
      // A name that is not UTF-8 keeps its place among the others.
      {{"b\xFF", "B\xFE", "a"}, {"a", "B\xFE", "b\xFF"}},
  };
  for (const Case& c : cases) {
    // A new rig for each case keeps the entries of one case out of the next.
    AppRig rig;
    for (size_t i = 0; i < c.listed.size(); ++i) {
      // The folder names count up in listing order, so an accidental sort by folder would leave
      // the captions unsorted and fail.
      rig.files.entries.push_back({"profile-" + std::to_string(i + 1), c.listed[i]});
    }
    rig.app.profileWindow().updateProfilesList();
    // In the case that is not UTF-8, the letter B is still lower-cased: "B\xFE" is placed as
    // "b\xFE", after "a" and before "b\xFF". Compared as it stands, it would come before "a".
    EXPECT_EQ(c.shown, rig.ctx().profiles().names);
  }
}

TEST(ProfileList, TheActiveProfileGoesByTheNameBrenlodGivesIt) {
  // The name is looked for in three steps: the listed name of the active folder, then the caption
  // from its own file, then the folder name. So profile-3 shows "Home#2" although its file says
  // "Home", and profile-8 falls back to "profile-8".
  struct Case {
    const char* what;
    std::string activeDir, fileCaption;
    std::string name;
  } cases[] = {
      // Two folders captioned "Home": brenlod calls the second "Home#2".
      {"a repeated caption", "profile-3", "Home", "Home#2"},
      {"a listed folder", "profile-1", "Home", "Home"},
      {"a folder that is not listed", "profile-7", "Lab", "Lab"},
      {"an unlisted folder without a caption", "profile-8", "", "profile-8"},
      {"no active profile", "", "", ""},
  };
  for (const Case& c : cases) {
    AppRig rig;
    rig.files.entries = {{"profile-1", "Home"}, {"profile-3", "Home#2"}};
    rig.files.activeDir = c.activeDir;
    rig.files.activeCaption = c.fileCaption;
    rig.app.profileWindow().updateProfilesList();
    // The active folder is recorded even when the list has no entry for it.
    EXPECT_EQ(c.activeDir, rig.ctx().profiles().currentDir) << c.what;
    EXPECT_EQ(c.name, rig.ctx().profiles().currentName) << c.what;
  }
}

TEST(ProfileList, FindConfigValueMatchesWholeKeysOnly) {
  // The first entry shares its beginning with the wanted key, so matching by prefix would return
  // "wrong". Of two entries with the same key, the earlier one counts.
  std::vector<std::string> cfg{"orvex.addressX=wrong", "orvex.address=right", "orvex.address=second", "empty="};
  EXPECT_EQ("right", ProfileWindow::findConfigValue(cfg, "orvex.address"));
  EXPECT_EQ("", ProfileWindow::findConfigValue(cfg, "Orvex.address"));
  // A key with an empty value gives the same result as a missing key, so callers cannot tell the
  // two apart.
  EXPECT_EQ("", ProfileWindow::findConfigValue(cfg, "empty"));
  EXPECT_EQ("", ProfileWindow::findConfigValue(cfg, "missing"));
}

class ConfigWindow : public ::testing::Test {
 protected:
  // The profiles are set up but the window is not opened, so a test can still change the fake data
  // first or act while no row is selected.
  void SetUp() override { rig.twoProfiles(); }
  void open() { rig.app.perform(AppAction::Configure); }
  AppRig rig;
};

TEST_F(ConfigWindow, OpeningShowsTheActiveProfileMarkedSelectedAndFilledIn) {
  open();
  // The active profile is both marked and selected on opening. The selected row is kept in the
  // context as well as in the table, and the two have to agree.
  EXPECT_EQ((std::vector<std::string>{"Home*", "Office"}), rowNames(rig.ui.rows));
  EXPECT_EQ(0, rig.ui.selectedRow);
  EXPECT_EQ(0, rig.ctx().selectedRow);
  EXPECT_TRUE(rig.ui.visible(AppWindow::ProfileConfiguration));
  EXPECT_GE(rig.ui.activations, 1);
  EXPECT_EQ("orvex.example", rig.ui.texts[TextControl::OrvexAddress]);
  EXPECT_EQ("9000", rig.ui.texts[TextControl::OrvexPort]);
  EXPECT_EQ("CODE1", rig.ui.texts[TextControl::InvitationCode]);
  EXPECT_EQ(HEADER_WITH_ORVEX, rig.ui.texts[TextControl::HeaderMessage]);
  auto& net = rig.ui.choices[ChoiceControl::NetworkInterfaces];
  // The first item is not an interface, so an interface's index in the control is its place in the
  // list plus one: eth0, listed first, is item 1.
  EXPECT_EQ((std::vector<std::string>{"[allow application to choose]", "eth0", "wlan0"}), net.first);
  EXPECT_EQ(1, net.second);
  // Separators are written as "-" to keep their position in the comparison without depending on a
  // title.
  std::vector<std::string> pulldown;
  for (const MenuEntry& e : rig.ui.profileMenu) pulldown.push_back(e.action == AppAction::Separator ? "-" : e.title);
  EXPECT_EQ((std::vector<std::string>{"Make Active", "Rename", "-", "Logs"}), pulldown);
}

TEST_F(ConfigWindow, SelectingARowShowsThatProfile) {
  open();
  rig.app.profileWindow().tableViewSelectionDidChange(1);
  EXPECT_EQ("", rig.ui.texts[TextControl::OrvexAddress]);
  EXPECT_EQ("8096", rig.ui.texts[TextControl::OrvexPort]);
  // The header depends on the address: it was HEADER_WITH_ORVEX for "orvex.example" above and
  // changes to HEADER_NO_ORVEX once the address is empty.
  EXPECT_EQ(HEADER_NO_ORVEX, rig.ui.texts[TextControl::HeaderMessage]);
  EXPECT_EQ(0, rig.ui.choices[ChoiceControl::NetworkInterfaces].second) << "\"auto\" is the first item";
}

TEST_F(ConfigWindow, UnreadableDetailsAndInterfacesLeaveDefaults) {
  // Without any details the port control falls back to "8096". The failed interface query leaves
  // the automatic choice as the sole item, and the window is still filled in.
  rig.commands.details.clear();
  rig.commands.interfacesOk = false;
  open();
  EXPECT_EQ("", rig.ui.texts[TextControl::OrvexAddress]);
  EXPECT_EQ("8096", rig.ui.texts[TextControl::OrvexPort]);
  EXPECT_EQ(HEADER_NO_ORVEX, rig.ui.texts[TextControl::HeaderMessage]);
  EXPECT_EQ(std::vector<std::string>{"[allow application to choose]"},
            rig.ui.choices[ChoiceControl::NetworkInterfaces].first);
  EXPECT_TRUE(rig.commands.logged("ctld_getinterfaces failed"));

  // An answer with no interfaces in it is logged with its own message, apart from a query that
  // failed.
  AppRig none;
  none.commands.interfaces.clear();
  none.app.profileWindow().applyConfigToControls();
  EXPECT_TRUE(none.commands.logged("received zero network interfaces"));
}

TEST_F(ConfigWindow, SavingUnchangedSettingsOnlyClosesTheWindow) {
  open();
  // Drops the calls made while opening, so what is checked below comes from saving.
  rig.commands.calls.clear();
  rig.app.perform(AppAction::SaveConfig);
  EXPECT_TRUE(rig.commands.logged("processing command: saving config state to files"));
  // The comparison with the stored settings comes before the request for rights, so an unchanged
  // save never gets as far as acquiring them.
  EXPECT_EQ(0, rig.rights.acquires);
  EXPECT_TRUE(rig.commands.callsOf("profilemodify").empty());
  EXPECT_FALSE(rig.ui.visible(AppWindow::ProfileConfiguration));
  EXPECT_EQ(1, rig.ui.deactivations);
}

TEST_F(ConfigWindow, SavingChangedSettingsModifiesTheProfileAndRestarts) {
  open();
  // Changes the controls directly, as a user would. Interface item 0 is the automatic choice and
  // has to reach the command as net=auto.
  rig.ui.texts[TextControl::OrvexPort] = "9443";
  rig.ui.choices[ChoiceControl::NetworkInterfaces].second = 0;
  rig.app.perform(AppAction::SaveConfig);
  EXPECT_EQ(1, rig.rights.acquires);
  // The address and port controls are joined into one value, "orvex.example:9443". The fields for
  // a new name and a log level stay empty because this window changes neither.
  EXPECT_EQ(std::vector<std::string>{"profilemodify " + token() +
                                     " Home new= orvex=orvex.example:9443 net=auto code=CODE1 level= keep"},
            rig.commands.callsOf("profilemodify"));
  EXPECT_EQ(std::vector<std::string>{"servicebounce plain"}, rig.commands.callsOf("servicebounce"));
  EXPECT_FALSE(rig.ui.visible(AppWindow::ProfileConfiguration));
}

TEST_F(ConfigWindow, AMissingStoredPortCountsAsAChange) {
  // There is no orvex.port line here, so the control shows the default instead of a stored value.
  rig.commands.details["Home"] = {"profile_name=Home", "orvex.address=a", "network.master=eth0"};
  // Home is the active profile, and the entry under the empty name gets the same text, so the
  // outcome does not depend on which of the two is read.
  rig.commands.details[""] = rig.commands.details["Home"];
  open();
  EXPECT_EQ("8096", rig.ui.texts[TextControl::OrvexPort]);
  rig.app.perform(AppAction::SaveConfig);
  // Nothing was typed, yet the displayed "8096" differs from the absent stored port. One modify
  // command is expected, which writes the default down.
  EXPECT_EQ(1u, rig.commands.callsOf("profilemodify").size());
}

TEST_F(ConfigWindow, RefusedRightsKeepTheWindowAndSendNothing) {
  open();
  rig.ui.texts[TextControl::InvitationCode] = "NEW";
  // Rights are asked for before anything is sent. A refusal therefore has nothing to undo, and the
  // typed code stays in the open window for another try.
  rig.rights.acquireStatus = kAuthStatusCanceled;
  rig.app.perform(AppAction::SaveConfig);
  EXPECT_TRUE(rig.commands.logged("could not acquire rights to save config"));
  EXPECT_TRUE(rig.commands.callsOf("profilemodify").empty());
  EXPECT_TRUE(rig.ui.visible(AppWindow::ProfileConfiguration));
  EXPECT_EQ("NEW", rig.ui.texts[TextControl::InvitationCode]);
}

TEST_F(ConfigWindow, AKeptSelectionShowsItsOwnSettingsAndSavingThemUnchangedSendsNothing) {
  // No active profile: reopening the window (as the add button does) keeps
  // the selected row, and the controls must show that row's profile, not the
  // empty settings of "--active".
  rig.files.activeDir.clear();
  rig.files.activeCaption.clear();
  rig.commands.details.erase("");
  // These values differ from Home's and from the defaults, so each control reveals whose settings
  // it is showing.
  rig.commands.details["Office"] = {"profile_name=Office", "orvex.address=office.example", "orvex.port=8443",
                                    "network.master=wlan0", "activation_code=OFF1"};
  open();
  rig.app.profileWindow().tableViewSelectionDidChange(1);
  // With no active profile there is no row to jump to, so the second opening must leave row 1
  // selected.
  open();
  EXPECT_EQ(1, rig.ctx().selectedRow);
  EXPECT_EQ(1, rig.ui.selectedRow);
  EXPECT_EQ("office.example", rig.ui.texts[TextControl::OrvexAddress]);
  EXPECT_EQ("8443", rig.ui.texts[TextControl::OrvexPort]);
  EXPECT_EQ("OFF1", rig.ui.texts[TextControl::InvitationCode]);
  // wlan0 is the second interface and comes after the automatic choice, which makes it item 2.
  EXPECT_EQ(2, rig.ui.choices[ChoiceControl::NetworkInterfaces].second);
  rig.app.perform(AppAction::SaveConfig);
  EXPECT_TRUE(rig.commands.callsOf("profilemodify").empty()) << "Office's settings are not overwritten";
  EXPECT_EQ(0, rig.rights.acquires);
}

TEST_F(ConfigWindow, SavingWithoutASelectedRowDoesNothingMore) {
  // The window was never opened, so no row is selected. An empty call list covers the restart as
  // well as the modify command.
  rig.app.perform(AppAction::SaveConfig);
  EXPECT_TRUE(rig.commands.calls.empty());
}

// ---- profile actions

TEST_F(ConfigWindow, AddCreatesAnEmptyProfileAndRestarts) {
  open();
  // The service may pick another name than the "profile" that was asked for, and the notice has to
  // show the name it reports back.
  rig.commands.created = "profile#2";
  rig.commands.calls.clear();
  rig.app.profileActions().addProfile();
  // The next check reads calls[0], which must exist. Since the list was cleared above, the create
  // command also has to be the very first call.
  ASSERT_FALSE(rig.commands.calls.empty());
  EXPECT_EQ("profilecreate " + token() + " profile rename orvex net= code= level= keep", rig.commands.calls[0]);
  EXPECT_EQ(std::vector<std::string>{"created profile with initial name: profile#2"},
            rig.ctx().g_PendingNotify.snapshot());
  EXPECT_EQ(std::vector<std::string>{"servicebounce plain"}, rig.commands.callsOf("servicebounce"));

  // A refused request for rights ends the add without a notice, unlike a delete, which reports
  // "profile was not deleted".
  AppRig cancelled;
  cancelled.rights.acquireStatus = kAuthStatusCanceled;
  cancelled.app.profileActions().onMenuItemCreateEmptyProfile();
  EXPECT_TRUE(cancelled.commands.calls.empty());
  EXPECT_TRUE(cancelled.ctx().g_PendingNotify.snapshot().empty());
}

TEST_F(ConfigWindow, DeleteAsksFirst) {
  open();
  rig.app.profileWindow().tableViewSelectionDidChange(1);
  // The answer is a button index: 1 is "Cancel" in the list {"Delete", "Cancel"}. The default
  // button has the same index.
  rig.ui.alertAnswers = {1};
  rig.app.profileActions().removeProfile();
  ASSERT_EQ(1u, rig.ui.alerts.size());
  EXPECT_EQ("Delete Profile", rig.ui.alerts[0].message);
  EXPECT_EQ("Are you sure you want to delete Orvex Profile  \"Office\"?", rig.ui.alerts[0].informative);
  EXPECT_EQ((std::vector<std::string>{"Delete", "Cancel"}), rig.ui.alerts[0].buttons);
  EXPECT_EQ(1u, rig.ui.alerts[0].defaultButton) << "Return keeps the profile";
  EXPECT_EQ("pellux", rig.ui.alerts[0].title);
  EXPECT_TRUE(rig.commands.callsOf("profiledelete").empty());

  // The delete applies to the selected row, so Office is selected again before the command is
  // expected to name it.
  rig.app.profileWindow().tableViewSelectionDidChange(1);
  rig.app.profileActions().onMenuItemDeleteProfile();
  EXPECT_EQ(std::vector<std::string>{"profiledelete " + token() + " Office"}, rig.commands.callsOf("profiledelete"));
  EXPECT_EQ(std::vector<std::string>{"servicebounce plain"}, rig.commands.callsOf("servicebounce"));
  EXPECT_TRUE(rig.ui.windows[AppWindow::ProfileConfiguration].how.takeFocus) << "restored after the dialog";
}

TEST_F(ConfigWindow, AFailedOrUnauthorizedDeleteSaysSo) {
  // The first round fails at the service and the second at the request for rights. Both must end
  // in the same single notice and without a restart.
  for (bool cancelDialog : {false, true}) {
    AppRig r;
    r.twoProfiles();
    r.app.perform(AppAction::Configure);
    r.commands.commandOk = false;
    if (cancelDialog) r.rights.acquireStatus = kAuthStatusCanceled;
    r.app.profileActions().onMenuItemDeleteProfile();
    EXPECT_EQ(std::vector<std::string>{"profile was not deleted"}, r.ctx().g_PendingNotify.snapshot());
    EXPECT_TRUE(r.commands.callsOf("servicebounce").empty());
  }
}

// brenlod hung: a delete or rename it never answered is not reported as
// failed (it may still be carried out), and nothing follows it.
TEST_F(ConfigWindow, AnUnansweredDeleteOrRenameSaysNoAnswer) {
  for (bool rename : {false, true}) {
    SCOPED_TRACE(rename ? "rename" : "delete");
    AppRig r;
    r.twoProfiles();
    r.app.perform(AppAction::Configure);
    r.app.profileWindow().tableViewSelectionDidChange(1);
    // No answer at all is a different state from commandOk being false, which stands for an answer
    // that reports failure.
    r.commands.commandAnswered = false;
    if (rename) {
      r.ui.texts[TextControl::RenameText] = "Lab";
      r.app.profileActions().renameProfile();
    } else {
      r.app.profileActions().onMenuItemDeleteProfile();
    }
    // Exactly one call: an unanswered command is not sent again, as the first may still take
    // effect.
    EXPECT_EQ(1u, r.commands.callsOf(rename ? "profilerename" : "profiledelete").size());
    EXPECT_EQ(std::vector<std::string>{"No answer from the service."}, r.ctx().g_PendingNotify.snapshot());
    EXPECT_TRUE(r.commands.callsOf("servicebounce").empty());
  }
}

TEST_F(ConfigWindow, RenameChecksTheNewName) {
  // Added before the window opens, because opening loads the list. The rows are then Home, Office
  // and office.
  rig.files.entries.push_back({"profile-3", "office"});
  open();
  rig.app.profileWindow().tableViewSelectionDidChange(1);  // "Office", listed before "office"
  // The cases below rely on row 1 being "Office". If the sort order put "office" there, they would
  // test the wrong profile.
  ASSERT_EQ("Office", rig.ctx().selectedProfileName());
  rig.app.perform(AppAction::Rename);
  EXPECT_TRUE(rig.ui.visible(AppWindow::Rename));
  EXPECT_EQ("Office", rig.ui.texts[TextControl::RenameText]);
  const WindowRequest& how = rig.ui.windows[AppWindow::Rename].how;
  EXPECT_TRUE(how.placeRelative && how.dx == 120 && how.dy == 262 && how.immovable && how.onTop);

  // The typed text is trimmed first, so " Office " equals the current name and nothing happens.
  // Names in use are compared with case: "office" belongs to another profile, whereas "OFFICE"
  // matches none and is sent.
  struct Case {
    const char* typed;
    std::string notice;  // empty: none
    bool sent;
  } cases[] = {
      {" Office ", "", false},
      {"   ", "Profile names must contain text", false},
      {"office", "That name is already in use by another profile", false},
      {"Home", "That name is already in use by another profile", false},
      {"OFFICE", "", true},
  };
  for (const Case& c : cases) {
    // Empties the queue, so a notice from the previous case cannot satisfy this one.
    rig.ctx().g_PendingNotify.takeAll();
    rig.commands.calls.clear();
    rig.ui.texts[TextControl::RenameText] = c.typed;
    // A rename that is sent closes the window, so each case starts with it shown and with row 1
    // selected again.
    rig.ui.windows[AppWindow::Rename].visible = true;
    rig.ctx().selectedRow = 1;
    rig.app.profileActions().renameProfileActionTriggered();
    std::vector<std::string> notices = rig.ctx().g_PendingNotify.snapshot();
    EXPECT_EQ(c.notice.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.notice}, notices) << c.typed;
    EXPECT_EQ(c.sent ? 1u : 0u, rig.commands.callsOf("profilerename").size()) << c.typed;
    // The window closes just when the command was sent. A rejected or unchanged name leaves it
    // open for correction.
    EXPECT_EQ(!c.sent, rig.ui.visible(AppWindow::Rename)) << c.typed;
  }
  // Calls are cleared at the start of each round, so this sees the last case alone. The case that
  // is sent must therefore stay at the end of the table.
  EXPECT_EQ(std::vector<std::string>{"profilerename " + token() + " Office OFFICE"}, rig.commands.callsOf("profilerename"));
  EXPECT_EQ(1u, rig.commands.callsOf("servicebounce").size());

  // The service answers here but reports failure, which gives a different notice from the one for
  // a missing answer.
  rig.commands.commandOk = false;
  rig.ctx().g_PendingNotify.takeAll();
  rig.ctx().selectedRow = 1;
  rig.ui.texts[TextControl::RenameText] = "Lab";
  rig.app.profileActions().renameProfile();
  EXPECT_EQ(std::vector<std::string>{"The profile could not be renamed"}, rig.ctx().g_PendingNotify.snapshot());

  rig.app.profileActions().doCancel();
  EXPECT_FALSE(rig.ui.visible(AppWindow::Rename));
}

TEST_F(ConfigWindow, MakeActiveSkipsTheActiveProfile) {
  // The window has not been opened, so no row is selected and the attempt is merely logged.
  rig.app.profileActions().onMenuItemMakeActiveProfile();
  EXPECT_TRUE(rig.commands.logged("selecting profile, but none chosen"));
  open();
  // Opening selected Home, which is already active, so a double click on it must not cause an
  // activation or a restart.
  rig.app.profileActions().doubleClickedProfile();
  EXPECT_TRUE(rig.commands.logged("selecting profile that was already selected: Home"));
  EXPECT_TRUE(rig.commands.callsOf("profileactivate").empty());

  rig.app.profileWindow().tableViewSelectionDidChange(1);
  rig.app.perform(AppAction::MakeActive);
  EXPECT_EQ(std::vector<std::string>{"profileactivate Office"}, rig.commands.callsOf("profileactivate"));
  EXPECT_EQ(std::vector<std::string>{"servicebounce plain"}, rig.commands.callsOf("servicebounce"));
  EXPECT_TRUE(rig.commands.logged("changed the active profile to Office"));
  EXPECT_EQ(0, rig.rights.acquires) << "activating needs no rights";
}

TEST_F(ConfigWindow, LogLevelWindowShowsTheStoredLevelAndSavesTheChosenOne) {
  // Before the first opening the profile list has not been loaded, so there is no profile whose
  // level could be shown.
  rig.app.perform(AppAction::Logs);
  EXPECT_TRUE(rig.commands.logged("no profiles available"));
  EXPECT_FALSE(rig.ui.visible(AppWindow::LogLevel));

  open();
  rig.app.perform(AppAction::Logs);
  auto& levels = rig.ui.choices[ChoiceControl::LogLevel];
  EXPECT_EQ((std::vector<std::string>{"trace", "debug", "info", "warn", "error"}), levels.first);
  // Item 2 of the five levels is "info", the choice shown when the profile stores no level.
  EXPECT_EQ(2, levels.second) << "no log_level shows \"info\"";
  EXPECT_EQ("Set Log Type", rig.ui.windows[AppWindow::LogLevel].how.title);

  rig.app.profileWindow().tableViewSelectionDidChange(1);
  rig.app.perform(AppAction::Logs);
  EXPECT_EQ(3, rig.ui.choices[ChoiceControl::LogLevel].second) << "\"WARN\" shows \"warn\"";
  // "warn" chosen here is stored as "warning": both are the same choice.
  for (const char* stored : {"warning", "Warning", "err"}) {
    // Replaces the last line of Office's details, which has to be the log_level line for this loop
    // to change the level and nothing else.
    rig.commands.details["Office"].back() = std::string("log_level=") + stored;
    rig.app.perform(AppAction::Logs);
    // A stored level that is not recognized selects nothing: "err" is not taken for "error" and
    // gives -1, unlike a missing level, which shows "info". The std::string makes this a
    // comparison of text and not of pointers.
    EXPECT_EQ(stored == std::string("err") ? -1 : 3, rig.ui.choices[ChoiceControl::LogLevel].second) << stored;
  }

  // Confirming before any choice only closes the window.
  rig.app.profileActions().doneWithLogs();
  EXPECT_FALSE(rig.ui.visible(AppWindow::LogLevel));
  EXPECT_TRUE(rig.commands.callsOf("profilemodify").empty());

  rig.app.perform(AppAction::Logs);
  rig.app.profileActions().setLogMode("debug");
  rig.app.profileActions().doneWithLogs();
  // Just the level field is filled in, so the save leaves the name, address, interface and code
  // fields empty.
  EXPECT_EQ(std::vector<std::string>{"profilemodify " + token() + " Office new= orvex= net= code= level=debug keep"},
            rig.commands.callsOf("profilemodify"));
  EXPECT_TRUE(rig.commands.logged("processing command: saving log level"));
  EXPECT_EQ(1u, rig.commands.callsOf("servicebounce").size());
  EXPECT_FALSE(rig.ui.visible(AppWindow::LogLevel));

  // Refused rights: logged, nothing sent.
  rig.rights.acquireStatus = kAuthStatusDenied;
  // The window is not reopened and no level is chosen again: "debug" is still held from before,
  // which is why this call gets as far as asking for rights.
  rig.app.profileActions().doneWithLogs();
  EXPECT_TRUE(rig.commands.logged("could not acquire rights to change profile log level"));
  // The count is still the one from the successful save above, so the refused attempt added no
  // command.
  EXPECT_EQ(1u, rig.commands.callsOf("profilemodify").size());
}

}  // namespace
