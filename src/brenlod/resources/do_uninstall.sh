#!/bin/sh
# Started by the menu-bar application's uninstall button, as the logged-in
# user, who waits for it: runs uninstall.sh, which asks for administrator
# rights with pkexec. The application then looks whether this script is
# gone (the uninstall succeeded) and quits if so.
exec '@KVX_CONTENTS@Resources/uninstall.sh'
