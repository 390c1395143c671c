#!/usr/bin/env bash
# An install puts the module and the sample configuration where the PBX looks for them, and
# nothing else: for the configured prefix (the gateway's /opt/asterisk unless the build chose
# another), for /usr (configuration in /etc/asterisk, as the PBX's own install does), and for
# a prefix of an integrator's own.
#
#   check_install.sh CMAKE BUILD_DIR SAMPLE
set -euo pipefail

cmake=$1
build=$2
sample=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cached() {
  sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"
}
configured=$(cached CMAKE_INSTALL_PREFIX)
moddir_setting=$(cached DWL_PBX_MODDIR)
etcdir_setting=$(cached DWL_PBX_ETCDIR)
failed=0

# PREFIX MODDIR ETCDIR: installs into a folder of its own and checks what arrived there.
check() {
  local prefix=$1 moddir=$2 etcdir=$3 dest=$work/$4 args=()
  [ "$prefix" = configured ] && prefix=$configured || args=(--prefix "$prefix")
  if ! DESTDIR=$dest "$cmake" --install "$build" --component module "${args[@]}" >"$work/log" 2>&1; then
    echo "install_layout: cmake --install ${args[*]} failed:" >&2
    cat "$work/log" >&2
    failed=1
    return
  fi
  local want got
  want=$(printf '%s\n' "$dest$moddir/app_dwlbroker.so" "$dest$etcdir/dwlbroker.conf.sample" | sort)
  got=$(find "$dest" -type f -o -type l | sort)
  if [ "$got" != "$want" ]; then
    echo "install_layout: prefix $prefix installed" >&2
    printf '  %s\n' ${got//$dest/} >&2
    echo "  instead of" >&2
    printf '  %s\n' ${want//$dest/} >&2
    failed=1
    return
  fi
  if [ "$(stat -c %a "$dest$moddir/app_dwlbroker.so")" != 755 ] ||
     [ "$(stat -c %a "$dest$etcdir/dwlbroker.conf.sample")" != 644 ]; then
    echo "install_layout: prefix $prefix: modes $(stat -c '%n %a' "$dest$moddir/app_dwlbroker.so" "$dest$etcdir/dwlbroker.conf.sample")" >&2
    failed=1
  fi
  if ! cmp -s "$sample" "$dest$etcdir/dwlbroker.conf.sample"; then
    echo "install_layout: prefix $prefix: the installed sample differs from $sample" >&2
    failed=1
  fi
  if ! cmp -s "$build/modules/app_dwlbroker.so" "$dest$moddir/app_dwlbroker.so"; then
    echo "install_layout: prefix $prefix: the installed module is not the built one" >&2
    failed=1
  fi
}

# The folders a prefix should get: the settings of the build (lib/asterisk/modules and an empty
# configuration folder unless changed), the PBX's rule for an empty one.
mod_of() {
  case $moddir_setting in /*) echo "$moddir_setting" ;; *) echo "$1/$moddir_setting" ;; esac
}
etc_of() {
  case $etcdir_setting in
    '') [ "$1" = /usr ] && echo /etc/asterisk || echo "$1/etc/asterisk" ;;
    /*) echo "$etcdir_setting" ;;
    *) echo "$1/$etcdir_setting" ;;
  esac
}

check configured "$(mod_of "$configured")" "$(etc_of "$configured")" configured
check /usr "$(mod_of /usr)" "$(etc_of /usr)" usr
check /srv/pbx "$(mod_of /srv/pbx)" "$(etc_of /srv/pbx)" own

[ "$failed" -eq 0 ] && echo "install_layout: module and sample only, in the PBX's folders (prefix $configured, /usr, /srv/pbx)"
exit "$failed"
