#!/bin/sh
# Removes this installed copy of Ostrand: the three files the install put in this folder (and the
# folder when nothing else is left in it), the launch-at-login entry when it starts this copy, and
# what the tray program keeps for itself (tray.json, its web view's storage and caches).
#
# The agent's data folder is left alone: removing it is the agent's own "uninstall" step.
# Run by the tray's self-removal (no arguments, output discarded, after the tray has ended) or by
# hand from anywhere, also from inside this folder. A second run, or a run after one that stopped
# half-way, removes what is still there and succeeds.
set -u

fail() {
  printf 'uninstall: %s\n' "$1" >&2
  exit 1
}

# Where this script really is, links resolved, so a link to it elsewhere removes nothing there.
# The "x" keeps a path that ends in a newline whole through the command substitution.
self=$(readlink -f -- "$0" && printf x) || fail "cannot tell which folder this script is in"
self=${self%?x}
folder=${self%/*}
if [ "${self##*/}" != uninstall ] || [ ! -f "$self" ]; then fail "cannot tell which folder this script is in"; fi
# The install lays out a folder of exactly this name; anything else is not ours to empty.
[ "${folder##*/}" = Ostrand ] || fail "$folder is not an installed Ostrand folder"

# The folders the tray's files live in, found as the tray and its toolkit find them: the XDG_*
# variable when it names an absolute path, else the folder in the home folder. (The toolkit would
# also take a relative one, from a working folder we cannot know: then nothing there is removed.)
home=${HOME-}
case $home in /*) ;; *) home=$(getent passwd "$(id -u)" | cut -d: -f6) ;; esac
case $home in /*) ;; *) home= ;; esac
config='' data='' cache=''
if [ -n "$home" ]; then
  config=$home/.config data=$home/.local/share cache=$home/.cache
fi
case ${XDG_CONFIG_HOME-} in /*) config=$XDG_CONFIG_HOME ;; esac
case ${XDG_DATA_HOME-} in /*) data=$XDG_DATA_HOME ;; "") ;; *) data= ;; esac
case ${XDG_CACHE_HOME-} in /*) cache=$XDG_CACHE_HOME ;; "") ;; *) cache= ;; esac

# The tray writes its entry's Exec key as the program path in double quotes (with \ before
# " ` $ and \), every % doubled, then the key file's own escapes; this is that text for our copy.
exec_of() {
  printf '%s' "$1" | sed -z -e 's/[\\"`$]/\\&/g' -e 's/%/%%/g' -e 's/\\/\\\\/g' \
    -e 's/\n/\\n/g' -e 's/\t/\\t/g' -e 's/\r/\\r/g'
  printf x
}

if [ -n "$config" ]; then
  entry=$config/autostart/Ostrand.desktop
  if [ -f "$entry" ]; then
    quoted=$(exec_of "$folder/ostrand-tray")
    quoted=\"${quoted%x}\"
    ours=
    while IFS= read -r line || [ -n "$line" ]; do
      case $line in
        "Exec=$quoted" | "Exec=$quoted "*) ours=1 ;;
      esac
    done <"$entry"
    # Another copy's entry (a build folder, say) stays: its launch at login is not ours to end.
    [ -n "$ours" ] && rm -f -- "$entry"
  fi
  # The tray's own settings; the folder goes too when nothing else is in it.
  rm -f -- "$config/dev.ostrand.tray/tray.json"
  rmdir -- "$config/dev.ostrand.tray" 2>/dev/null
fi
# The web view's storage (the page's theme and tour memory) and its caches, named after the program.
[ -n "$data" ] && rm -rf -- "$data/ostrand-tray"
[ -n "$cache" ] && rm -rf -- "$cache/ostrand-tray"

status=0
for name in ostrand-tray ostrand-hook uninstall; do
  # A folder of that name was not put there by the install.
  if [ -d "$folder/$name" ] && [ ! -L "$folder/$name" ]; then continue; fi
  rm -f -- "$folder/$name" || status=1
done
# Left when something else was put in it.
rmdir -- "$folder" 2>/dev/null

[ $status = 0 ] || fail "could not remove everything from $folder"
printf 'Removed Ostrand from %s.\n' "$folder"
