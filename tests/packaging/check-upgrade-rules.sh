#!/usr/bin/env bash
# Runs the package's maintainer scripts as dpkg runs them on a first
# installation, an upgrade and a removal, against a stand-in systemctl that
# records its calls and keeps the unit's enabled and active state, in a mount
# namespace of its own where /run/systemd/system exists (systemd "runs") and
# /var/lib is a scratch directory. Nothing of the machine's own systemd is
# touched.
# Usage: check-upgrade-rules.sh PACKAGING_DIR
set -euo pipefail
scripts=$(cd "$1" && pwd)
if [ "${TRK_IN_SCRATCH_NS:-}" != 1 ]; then
  if [ "$(id -u)" != 0 ] || ! command -v unshare >/dev/null; then
    echo "needs root and unshare for a private mount namespace: skipped"; exit 77
  fi
  TRK_IN_SCRATCH_NS=1 exec unshare -m -- "$0" "$@"
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
if ! { mount --make-rprivate / && mount -t tmpfs tmpfs /run && mount -t tmpfs tmpfs /var/lib; } 2>/dev/null; then
  echo "cannot mount scratch /run and /var/lib in a private namespace: skipped"; exit 77
fi
fail=0
bad() { echo "FAIL: $*"; fail=1; }

mkdir -p "$scratch/bin"
cat > "$scratch/bin/systemctl" <<'STANDIN'
#!/bin/sh
# Stand-in systemctl: one line per call in $STANDIN_STATE/calls; the unit is
# enabled while $STANDIN_STATE/enabled exists and active while .../active does.
s=$STANDIN_STATE
echo "$*" >> "$s/calls"
verb=
for a in "$@"; do
  case "$a" in --*) ;; *) verb=$a; break ;; esac
done
case "$verb" in
  enable) touch "$s/enabled" ;;
  disable) rm -f "$s/enabled" ;;
  start) touch "$s/active" ;;
  stop) rm -f "$s/active" ;;
  restart) touch "$s/active"; echo x >> "$s/restarts" ;;
  try-restart) if [ -e "$s/active" ]; then echo x >> "$s/restarts"; fi ;;
  is-enabled) [ -e "$s/enabled" ] ;;
  is-active) [ -e "$s/active" ] ;;
  daemon-reload) ;;
  *) echo "stand-in systemctl: unexpected call: $*" >&2; exit 1 ;;
esac
STANDIN
chmod +x "$scratch/bin/systemctl"
export PATH="$scratch/bin:$PATH"
export STANDIN_STATE="$scratch/state"

# name | systemd runs | steps (maintainer script and arguments, ';' between)
#      | enabled before | active before | enabled after | active after | restarted
cases='
first-install|yes|postinst configure|no|no|yes|yes|no
first-install-offline|no|postinst configure|no|no|yes|no|no
upgrade-running|yes|prerm upgrade 1.1;postinst configure 1.0|yes|yes|yes|yes|yes
upgrade-disabled-stopped|yes|prerm upgrade 1.1;postinst configure 1.0|no|no|no|no|no
upgrade-enabled-stopped|yes|prerm upgrade 1.1;postinst configure 1.0|yes|no|yes|no|no
upgrade-disabled-running|yes|prerm upgrade 1.1;postinst configure 1.0|no|yes|no|yes|yes
remove|yes|prerm remove;postrm remove|yes|yes|no|no|no
'
state() { [ -e "$STANDIN_STATE/$1" ] && echo yes || echo no; }
while IFS='|' read -r name systemd steps en_before act_before en_after act_after restarted; do
  [ -n "$name" ] || continue
  rm -rf "$STANDIN_STATE" /run/systemd /var/lib/trkservice
  mkdir -p "$STANDIN_STATE" /var/lib/trkservice
  # An existing repository: postinst keeps it and needs no trkctl.
  echo "; kept" > /var/lib/trkservice/SrvCfg.ini
  [ "$systemd" = yes ] && mkdir -p /run/systemd/system
  [ "$en_before" = yes ] && touch "$STANDIN_STATE/enabled"
  [ "$act_before" = yes ] && touch "$STANDIN_STATE/active"
  IFS=';' read -ra list <<< "$steps"
  for step in "${list[@]}"; do
    read -ra words <<< "$step"
    sh "$scripts/${words[0]}" "${words[@]:1}" || bad "$name: ${words[*]} failed"
  done
  calls=$(cat "$STANDIN_STATE/calls" 2>/dev/null || true)
  [ "$(state enabled)" = "$en_after" ] || bad "$name: enabled is $(state enabled), expected $en_after (calls: $calls)"
  [ "$(state active)" = "$act_after" ] || bad "$name: active is $(state active), expected $act_after (calls: $calls)"
  [ "$(state restarts)" = "$restarted" ] || bad "$name: restarted is $(state restarts), expected $restarted (calls: $calls)"
  # The unit file is read again before anything starts on it.
  if echo "$calls" | grep -qE '^(start|restart|try-restart) '; then
    first_reload=$(echo "$calls" | grep -n 'daemon-reload' | head -1 | cut -d: -f1)
    first_start=$(echo "$calls" | grep -nE '^(start|restart|try-restart) ' | head -1 | cut -d: -f1)
    [ -n "$first_reload" ] && [ "$first_reload" -lt "$first_start" ] || bad "$name: started before daemon-reload ($calls)"
  fi
  grep -q "; kept" /var/lib/trkservice/SrvCfg.ini || bad "$name: the repository was replaced"
  case "$steps" in *"postinst configure"*)
    [ "$(stat -c %a /var/lib/trkservice)" = 700 ] || bad "$name: service directory not 0700" ;;
  esac
done <<< "$cases"

[ $fail -eq 0 ] && echo "upgrade rules OK"
exit $fail
