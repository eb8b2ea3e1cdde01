#!/bin/sh
# The man pages name every setting the launcher reads and every mirror subcommand it has.
#   man_pages_check.sh SOURCE_DIR MIRROR_BINARY
# Settings are the package defaults (g.set in package_define.cpp) and the named setting constants
# (k...Setting = "Name") of the sources; subcommands are those `mirror --help` lists.
set -eu
src=$1
mirror=$2
fail=0
launcher_page="$src/packaging/man/launcher.1"
mirror_page="$src/packaging/man/mirror.1"

# A preference the launcher writes for itself and flags set once the defaults are in are no settings.
not_settings=" UnfinishedResVersion packageDefine "

settings=$( (grep -ho 'g\.set("[A-Za-z_]*"' "$src/src/launch/core/package_define.cpp" | sed 's/g\.set("//; s/"$//'
             grep -rhoE 'k[A-Za-z]*Setting[A-Za-z]* = "[A-Za-z_]+"' "$src/src" | sed 's/.*= "//; s/"$//') | sort -u)
[ -n "$settings" ] || { echo "no settings found in the sources"; exit 1; }
section=$(sed -n '/^\.SH SETTINGS/,/^\.SH /p' "$launcher_page")
for name in $settings; do
  case "$not_settings" in *" $name "*) continue ;; esac
  # A name in bold (.B NAME, or in a .BR list) of the SETTINGS section.
  if ! printf '%s\n' "$section" | grep -qE "^\.BR? (.* )?\"?$name\"?( |,|$)"; then
    echo "launcher.1 SETTINGS does not list $name"
    fail=1
  fi
done

subcommands=$("$mirror" --help | sed -n '/^Subcommands:/,/^$/p' | sed -n 's/^  \([a-z][a-z-]*\) .*/\1/p')
[ -n "$subcommands" ] || { echo "mirror --help listed no subcommands"; exit 1; }
synopsis=$(sed -n '/^\.SH SYNOPSIS/,/^\.SH /p' "$mirror_page")
for sub in $subcommands; do
  if ! printf '%s\n' "$synopsis" | grep -qx "\.B mirror $sub"; then
    echo "mirror.1 SYNOPSIS does not list mirror $sub"
    fail=1
  fi
done
exit $fail
