#!/usr/bin/env bash
# The package's maintainer script without a PBX, run as a gateway runs it: under dash, and under
# busybox's sh with busybox's tools alone on PATH (when busybox is there), each case in a root of
# its own (DWLBROKER_ROOT).
#   - purge takes from sip.conf the cloud's peer section and the cloud's register line (both
#     forms), and keeps every other byte: comments, other sections, other registrations, CRLF
#     lines, a last line without a line end, the file's mode; a sip.conf without the cloud is not
#     rewritten at all, and a link at its place is not followed;
#   - purge removes the module's files (short-term secret, TANs, cookie file, pipes, trace log,
#     error files and the SIP writer's working folder left by a crash) and keeps the factory
#     secrets, the integrator's configuration, the CA file and the door controller's pipe;
#   - prerm, postinst and postrm are silent and succeed with no PBX running.
#
#   check_purge.sh SCRIPT
set -euo pipefail

script=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
  echo "maintainer_script_purge: $*" >&2
  failed=1
}

# The shells a gateway may have: dash, and busybox's sh with nothing but busybox's tools.
shells=(dash)
if command -v busybox >/dev/null; then
  mkdir "$work/busybox"
  busybox --install -s "$work/busybox"
  shells+=(busybox)
fi

# run SHELL ROOT ACTION ARGS...: the script called by its package name, as dpkg calls it.
run() {
  local sh=$1 root=$2 action=$3
  shift 3
  ln -sf "$script" "$work/dwlbroker.$action"
  case $sh in
    dash) DWLBROKER_ROOT=$root dash "$work/dwlbroker.$action" "$@" ;;
    busybox) PATH=$work/busybox DWLBROKER_ROOT=$root "$work/busybox/sh" "$work/dwlbroker.$action" "$@" ;;
  esac
}

newroot() {
  local root=$work/root-$1
  rm -rf "$root"
  mkdir -p "$root/opt/asterisk/etc/asterisk" "$root/etc/ca" "$root/tmp" "$root/data/pic_storage"
  printf '%s\n' "$root"
}

# The integrator's sip.conf before the module wrote into it, and the cloud's entries as the
# module writes them (minIni: "register=>" in [general], the peer appended at the end).
integrator=$'; the gateway\'s SIP\n[general]\ncontext = default ; calls of unknown peers\ntcpenable = yes\nregister => office:officepw@pbx.example.net/200\n\n; handset 1\n[hs1]\ntype = friend\nsecret = hs1pw\n'
peer=$'[sip_quv_in]\ntype=peer\ncontext=quv_in\nhost=sip.quv.example\nfromdomain=sip.quv.example\nusername=gw0123\nfromuser=gw0123\nsecret=cloudpw\nport=5070\ntransport=tcp\n'
reg_new='register=>tcp://gw0123:cloudpw@sip.quv.example:5070/0123456789'
reg_old='register=>gw0123:cloudpw@sip.quv.example/0123456789'
# Fills in @INTEGRATOR+NEW@ (the integrator's file with the new register line after tcpenable),
# @INTEGRATOR+OLD@, @NEW@, @OLD@, @PEER@.
fill() {
  local t=$1
  t=${t//@INTEGRATOR+NEW@/${integrator/$'tcpenable = yes\n'/$'tcpenable = yes\n'$reg_new$'\n'}$peer}
  t=${t//@INTEGRATOR+OLD@/${integrator/$'tcpenable = yes\n'/$'tcpenable = yes\n'$reg_old$'\n'}$peer}
  t=${t//@INTEGRATOR@/$integrator}
  t=${t//@NEW@/$reg_new}
  t=${t//@OLD@/$reg_old}
  t=${t//@PEER@/$peer}
  printf '%s' "$t"
}

# name, uid in dwlbroker.conf, sip.conf before purge, sip.conf after purge: four entries a case.
cases=(
  "new register form, peer at the end" "" "@INTEGRATOR+NEW@" "@INTEGRATOR@"
  "old register form" "" "@INTEGRATOR+OLD@" "@INTEGRATOR@"
  "peer in the middle, the next section's comment kept" ""
    $'[general]\n@NEW@\n@PEER@\n; the door phone\n[door]\ntype = friend\n'
    $'[general]\n\n; the door phone\n[door]\ntype = friend\n'
  "CRLF lines and no line end at the end" ""
    $'[general]\r\ncontext = default\r\n@NEW@\r\n[sip_quv_in]\r\nhost=sip.quv.example\r\nusername=gw0123\r\nsecret=cloudpw\r\n[hs1]\r\ntype = friend'
    $'[general]\r\ncontext = default\r\n[hs1]\r\ntype = friend'
  "peer section gone, register found by the identifier" 0123456789
    $'[general]\n@OLD@\nregister => office:officepw@pbx.example.net/200\n'
    $'[general]\nregister => office:officepw@pbx.example.net/200\n'
  "a commented-out cloud register and one in a block comment stay" ""
    $'[general]\n;@NEW@\n;--\n@NEW@\n--;\n@NEW@\n@PEER@'
    $'[general]\n;@NEW@\n;--\n@NEW@\n--;\n'
  "peer headers with a template, a comment, other case" ""
    $'[general]\n[sip_quv_in](!) ; the cloud\nhost=sip.quv.example\n[Sip_Quv_In]\nsecret=cloudpw\n[hs1]\n'
    $'[general]\n[hs1]\n'
)

for sh in "${shells[@]}"; do
  for ((i = 0; i < ${#cases[@]}; i += 4)); do
    name=${cases[i]} uid=${cases[i + 1]}
    root=$(newroot case)
    conf=$root/opt/asterisk/etc/asterisk/sip.conf
    fill "${cases[i + 2]}" >"$conf"
    fill "${cases[i + 3]}" >"$work/want"
    chmod 640 "$conf"
    [ -n "$uid" ] && printf '[cloud]\nuid = %s\n' "$uid" >"$root/opt/asterisk/etc/asterisk/dwlbroker.conf"
    run "$sh" "$root" postrm purge >/dev/null 2>"$work/err" || { fail "$sh, $name: postrm purge failed: $(cat "$work/err")"; continue; }
    if ! cmp -s "$conf" "$work/want"; then
      fail "$sh, $name: sip.conf after purge is"
      od -c "$conf" | sed 's/^/    /' >&2
      echo "  instead of" >&2
      od -c "$work/want" | sed 's/^/    /' >&2
    fi
    [ "$(stat -c %a "$conf")" = 640 ] || fail "$sh, $name: sip.conf has mode $(stat -c %a "$conf") after purge, not 640"
    [ -s "$work/err" ] && fail "$sh, $name: purge wrote to stderr: $(cat "$work/err")"
  done

  # A sip.conf without anything of the cloud is not rewritten; a link at its place not followed.
  root=$(newroot untouched)
  conf=$root/opt/asterisk/etc/asterisk/sip.conf
  printf '%s' "$integrator" >"$conf"
  touch -d '2020-01-01 00:00' "$conf"
  before=$(stat -c '%i %Y' "$conf")
  run "$sh" "$root" postrm purge >/dev/null 2>&1 || fail "$sh: purge of a sip.conf without the cloud failed"
  [ "$(stat -c '%i %Y' "$conf")" = "$before" ] || fail "$sh: a sip.conf without the cloud was rewritten"
  fill @INTEGRATOR+NEW@ >"$work/elsewhere.conf"
  rm "$conf"
  ln -s "$work/elsewhere.conf" "$conf"
  run "$sh" "$root" postrm purge >/dev/null 2>&1 || fail "$sh: purge with a link at sip.conf failed"
  grep -q sip_quv_in "$work/elsewhere.conf" || fail "$sh: purge followed the link at sip.conf"

  # A sip.conf with a NUL byte (damaged by a power cut) is left as it is, and purge says so.
  root=$(newroot nul)
  conf=$root/opt/asterisk/etc/asterisk/sip.conf
  { fill @INTEGRATOR+NEW@; printf 'x=a\000b\n\000\000\n'; } >"$conf"
  cp "$conf" "$work/nul.conf"
  out=$(run "$sh" "$root" postrm purge 2>&1) || fail "$sh: purge of a sip.conf with NUL bytes failed: $out"
  cmp -s "$conf" "$work/nul.conf" || fail "$sh: a sip.conf with NUL bytes was rewritten"
  case $out in *"NUL bytes"*) ;; *) fail "$sh: purge did not say why sip.conf with NUL bytes stays: $out" ;; esac

  # The module's files go, the others stay.
  root=$(newroot files)
  for f in etc/sts.secret etc/door.tan etc/light.tan tmp/cookies tmp/logfile.txt tmp/dwlbrk_err_a1B2c3 \
    tmp/quv_err_Zz9yY8 tmp/dwlbrk_ca_q1w2e3 etc/lts.secret etc/applts.secret etc/ca/cacert.pem data/mgnt.db \
    data/pic_storage/1700000000-Haustuer.jpg opt/asterisk/etc/asterisk/dwlbroker.conf tmp/other.txt; do
    echo x >"$root/$f"
  done
  mkfifo "$root/tmp/cmd.fifo" "$root/tmp/vframe.fifo" "$root/tmp/dwellosignal.fifo"
  mkdir -p "$root/opt/asterisk/etc/asterisk/.sip.conf.Ab12Cd"
  echo "secret=cloudpw" >"$root/opt/asterisk/etc/asterisk/.sip.conf.Ab12Cd/sip.conf"
  echo keep >"$work/target"
  rm "$root/etc/light.tan"
  ln -s "$work/target" "$root/etc/light.tan"
  mkdir "$root/tmp/logfile.txt.d"
  run "$sh" "$root" postrm purge >"$work/out" 2>&1 || fail "$sh: purge of the files failed: $(cat "$work/out")"
  for f in etc/sts.secret etc/door.tan etc/light.tan tmp/cookies tmp/logfile.txt tmp/dwlbrk_err_a1B2c3 \
    tmp/quv_err_Zz9yY8 tmp/dwlbrk_ca_q1w2e3 tmp/cmd.fifo tmp/vframe.fifo opt/asterisk/etc/asterisk/.sip.conf.Ab12Cd; do
    [ -e "$root/$f" ] || [ -L "$root/$f" ] && fail "$sh: purge left $f"
  done
  for f in etc/lts.secret etc/applts.secret etc/ca/cacert.pem data/mgnt.db data/pic_storage/1700000000-Haustuer.jpg \
    opt/asterisk/etc/asterisk/dwlbroker.conf tmp/other.txt tmp/dwellosignal.fifo tmp/logfile.txt.d; do
    [ -e "$root/$f" ] || fail "$sh: purge removed $f"
  done
  [ "$(cat "$work/target")" = keep ] || fail "$sh: purge followed the link at etc/light.tan"
  grep -q 'PBX is not running' "$work/out" || fail "$sh: purge without a PBX did not say that the database keys stay"

  # A full disk: the copy cannot be made, and sip.conf stays as it was (never a cut one). As
  # root only: a small file system of its own in a mount namespace of its own.
  if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null; then
    root=$(newroot full)
    fill @INTEGRATOR+NEW@ >"$work/full.conf"
    ln -sf "$script" "$work/dwlbroker.postrm"
    case $sh in
      dash) cmd=(env DWLBROKER_ROOT="$root" dash "$work/dwlbroker.postrm" purge) ;;
      busybox) cmd=(env PATH="$work/busybox" DWLBROKER_ROOT="$root" "$work/busybox/sh" "$work/dwlbroker.postrm" purge) ;;
    esac
    if out=$(unshare -m bash -c '
        etc=$1/opt/asterisk/etc/asterisk conf=$2
        shift 2
        mount -t tmpfs -o size=16k tmpfs "$etc" || exit 3
        cp "$conf" "$etc/sip.conf"
        head -c 1M /dev/zero >"$etc/pad" 2>/dev/null
        "$@" 2>&1 || exit 1
        cmp -s "$etc/sip.conf" "$conf" || { echo "sip.conf changed"; exit 1; }' _ "$root" "$work/full.conf" "${cmd[@]}"); then
      case $out in *"could not be rewritten"*) ;; *) fail "$sh: a full disk was not reported: $out" ;; esac
    else
      fail "$sh: purge on a full disk: $out"
    fi
  fi

  # Without a PBX every other step is silent and succeeds.
  root=$(newroot quiet)
  for step in "prerm upgrade 0.1" "prerm remove" "postinst configure 0.1" "postinst configure" "postrm remove" \
    "postrm upgrade 0.1" "postinst abort-upgrade 0.1"; do
    # shellcheck disable=SC2086
    out=$(run "$sh" "$root" $step 2>&1) || fail "$sh: '$step' without a PBX failed: $out"
    [ -z "$out" ] || fail "$sh: '$step' without a PBX said: $out"
  done
done

[ "$failed" -eq 0 ] && echo "maintainer_script_purge: purge keeps every byte but the cloud's, removes the module's files only; quiet without a PBX (${shells[*]})"
exit "$failed"
