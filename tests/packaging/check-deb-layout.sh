#!/usr/bin/env bash
# Builds the .deb of the build tree in a scratch directory, unpacks it into a
# scratch root and checks that everything is where a system expects it.
# Usage: check-deb-layout.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
command -v dpkg-deb >/dev/null || { echo "dpkg-deb missing: skipped"; exit 77; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail=0
bad() { echo "FAIL: $*"; fail=1; }

( cd "$scratch" && cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out" ) > "$scratch/cpack.log" 2>&1 \
  || { cat "$scratch/cpack.log"; echo "FAIL: cpack"; exit 1; }
deb=$(ls "$scratch"/out/trkservice_*.deb 2>/dev/null | head -1 || true)
[ -n "$deb" ] || { cat "$scratch/cpack.log"; echo "FAIL: no package"; exit 1; }
root="$scratch/root"
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$scratch/control"

# file  mode (octal, as stat prints it)
while read -r path mode; do
  if [ ! -e "$root$path" ]; then bad "missing $path"; continue; fi
  actual=$(stat -c %a "$root$path")
  [ "$actual" = "$mode" ] || bad "$path has mode $actual, expected $mode"
done <<'LIST'
/usr/sbin/TrkService 755
/usr/bin/trkctl 755
/usr/lib/systemd/system/trkservice.service 644
/usr/share/man/man8/TrkService.8.gz 644
/usr/share/man/man1/trkctl.1.gz 644
/usr/share/bash-completion/completions/trkctl 644
/usr/share/doc/trkservice/README.md 644
/usr/share/doc/trkservice/security.md 644
/usr/share/doc/trkservice/examples/demo-config.ini 644
LIST
[ -e "$root/usr/lib/trkservice/libtrkrvx.so.1" ] || bad "messaging library not in the private directory"
# Nothing of the test suite goes into the package.
[ -z "$(find "$root" -name 'trk-demo-server' -o -name 'test_*')" ] || bad "test programs in the package"

# The installed binaries find their library through the run path alone.
"$root/usr/sbin/TrkService" --version | grep -q "^TrkService " || bad "installed TrkService --version"
"$root/usr/bin/trkctl" --version | grep -q "^trkctl " || bad "installed trkctl --version"

unit="$root/usr/lib/systemd/system/trkservice.service"
for line in "Type=notify" "ExecStart=/usr/sbin/TrkService /var/lib/trkservice" "Restart=on-failure" \
            "KillMode=mixed" "StandardError=journal" "LogRateLimitBurst=2000" "TimeoutStopSec=120" "StateDirectoryMode=0700" "WantedBy=multi-user.target"; do
  grep -qx "$line" "$unit" || bad "unit lacks $line"
done
# Servers may switch accounts: nothing that takes root's powers away.
for opt in NoNewPrivileges User= DynamicUser CapabilityBoundingSet PrivateUsers; do
  ! grep -q "^$opt" "$unit" || bad "unit sets $opt"
done

# Binaries ship stripped; their debug information is in the debug package,
# under the build id of each.
dbgsym=$(ls "$scratch"/out/trkservice-dbgsym_*.ddeb 2>/dev/null | head -1 || true)
[ -n "$dbgsym" ] || bad "no debug symbol package"
[ -n "$dbgsym" ] && dpkg-deb -x "$dbgsym" "$scratch/dbg"
for elf in usr/sbin/TrkService usr/bin/trkctl usr/lib/trkservice/libtrkrvx.so.1; do
  [ -e "$root/$elf" ] || continue
  if readelf -S "$root/$elf" | grep -qE '\.debug_(info|line)|\.symtab'; then bad "$elf is not stripped"; fi
  id=$(readelf -n "$root/$elf" | awk '/Build ID/ {print $3}')
  [ -n "$id" ] || { bad "$elf has no build id"; continue; }
  debug="$scratch/dbg/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"
  [ -f "$debug" ] || { bad "no debug file for $elf ($id)"; continue; }
  readelf -S "$debug" 2>/dev/null | grep -q '\.debug_info' || bad "the debug file of $elf holds no debug information"
done

# Metadata a Debian package carries.
control="$scratch/control/control"
grep -q "^Maintainer: .*@localhost" "$control" && bad "maintainer is a local address"
# The maintainer is the build's to name (a cache variable), and it is used.
maintainer=$(sed -n 's/^TRK_PACKAGE_MAINTAINER:STRING=//p' "$build/CMakeCache.txt")
[ -n "$maintainer" ] && grep -qxF "Maintainer: $maintainer" "$control" \
  || bad "Maintainer is not TRK_PACKAGE_MAINTAINER of the build ($maintainer): $(grep '^Maintainer:' "$control")"
grep -q "^Recommends:.*bash-completion" "$control" || bad "bash-completion not recommended"
[ "$(sed -n '/^Description:/,$p' "$control" | grep -c '^ ')" -ge 3 ] || bad "no long description"
changelog="$root/usr/share/doc/trkservice/changelog.Debian.gz"
version=$(sed -n 's/^Version: //p' "$control")
[ -e "$changelog" ] && zcat "$changelog" | head -1 | grep -qF "trkservice ($version)" \
  || bad "changelog.Debian.gz missing or not of version $version"
# Pictures the shipped README shows are shipped with it.
for picture in $(grep -oE '\(docs/[^)]+\.png\)' "$root/usr/share/doc/trkservice/README.md" | tr -d '()'); do
  [ -e "$root/usr/share/doc/trkservice/$(basename "$picture")" ] || bad "README shows $picture, not shipped"
done

# Manual pages carry the programs' own help texts: trkctl's has a heading
# for every command of its overview, with every option of that command.
zcat "$root/usr/share/man/man8/TrkService.8.gz" | grep -q "SrvCfg.ini" || bad "TrkService.8 lacks the help text"
for text in trkservice.service /var/lib/trkservice "journalctl"; do
  zcat "$root/usr/share/man/man8/TrkService.8.gz" | grep -q -- "$text" || bad "TrkService.8 does not mention $text"
done
page=$(zcat "$root/usr/share/man/man1/trkctl.1.gz" | sed 's/\\-/-/g')
commands=$("$root/usr/bin/trkctl" --help | awk '/^  [a-z]/ && $1 !~ /:$/ { if ($2 ~ /^[a-z]+$/) print $1, $2; else print $1 }')
[ "$(echo "$commands" | wc -l)" -ge 20 ] || bad "trkctl --help lists too few commands: $commands"
while read -r group command; do
  section=$(echo "$page" | awk -v h=".SS \"trkctl $group${command:+ $command} " 'index($0, h) == 1 {on = 1; print; next} /^\.S[SH]/ {on = 0} on')
  [ -n "$section" ] || { bad "trkctl.1 has no section for $group $command"; continue; }
  # shellcheck disable=SC2086
  for opt in $("$root/usr/bin/trkctl" $group $command --help | grep -oE -- '--[a-z][a-z-]*' | sort -u); do
    grep -q -- "$opt" <<< "$section" || bad "trkctl.1 lacks $opt of $group $command"
  done
done <<< "$commands"

# The completion reads trkctl's own help: groups, commands, options.
completion=$(bash -c '
  _init_completion() { words=("${COMP_WORDS[@]}"); cword=$COMP_CWORD; cur=${COMP_WORDS[COMP_CWORD]}; prev=${COMP_WORDS[COMP_CWORD-1]}; }
  _filedir() { COMPREPLY=(FILE); }
  complete() { :; }
  source "$1"
  try() { COMP_WORDS=("$@"); COMP_CWORD=$(( $# - 1 )); COMPREPLY=(); _trkctl; echo "${COMPREPLY[*]}"; }
  try "$2" ""; try "$2" repo ""; try "$2" repo upload --f
' _ "$root/usr/share/bash-completion/completions/trkctl" "$root/usr/bin/trkctl")
# Line by line: groups, repo's commands, upload's options (others may be added).
line() { echo "$completion" | sed -n "$1p" | tr ' ' '\n'; }
for w in config repo key find monitor --version; do line 1 | grep -qx -- "$w" || bad "completion lacks group $w"; done
for w in init add status passwd get delete upload; do line 2 | grep -qx -- "$w" || bad "completion lacks repo $w"; done
line 2 | grep -qx -- pack && bad "completion mixes config's commands into repo's"
[ "$(line 3)" = "--force" ] || bad "completion of repo upload --f: $(line 3)"

# Server and program names come from the service's status document: here a
# trkctl whose status command prints one (as docs/trkctl-json.md has it).
cat > "$scratch/trkctl-status" <<STANDIN
#!/bin/sh
if [ "\$1" = status ]; then
  printf '%s\n' '{"computer": "plant-7", "programs": [{"guid": "p1", "name": "logger", "running": true}],' \
    ' "servers": [{"guid": "s1", "name": "demo-1", "port": 21001}, {"guid": "s2", "name": "demo-2"}]}'
  exit 0
fi
exec "$root/usr/bin/trkctl" "\$@"
STANDIN
chmod +x "$scratch/trkctl-status"
names=$(bash -c '
  _init_completion() { words=("${COMP_WORDS[@]}"); cword=$COMP_CWORD; cur=${COMP_WORDS[COMP_CWORD]}; prev=${COMP_WORDS[COMP_CWORD-1]}; }
  _filedir() { COMPREPLY=(FILE); }
  complete() { :; }
  source "$1"
  try() { COMP_WORDS=("$@"); COMP_CWORD=$(( $# - 1 )); COMPREPLY=(); _trkctl; echo "${COMPREPLY[*]}"; }
  try "$2" server stop 127.0.0.1 ""; try "$2" program start 127.0.0.1 ""; try "$2" logs 127.0.0.1 demo-
' _ "$root/usr/share/bash-completion/completions/trkctl" "$scratch/trkctl-status")
[ "$(echo "$names" | sed -n 1p)" = "demo-1 demo-2" ] || bad "completion of server names: $(echo "$names" | sed -n 1p)"
[ "$(echo "$names" | sed -n 2p)" = "logger" ] || bad "completion of program names: $(echo "$names" | sed -n 2p)"
[ "$(echo "$names" | sed -n 3p)" = "demo-1 demo-2" ] || bad "completion of logs' server: $(echo "$names" | sed -n 3p)"

for script in postinst prerm postrm; do
  [ -x "$scratch/control/$script" ] || bad "no $script"
done
# The installation into the scratch root: the service directory, its empty
# repository and the enabled unit.
DPKG_ROOT="$root" sh "$scratch/control/postinst" configure || bad "postinst failed"
[ "$(stat -c %a "$root/var/lib/trkservice" 2>/dev/null)" = 700 ] || bad "service directory is not 0700"
[ "$(stat -c %a "$root/var/lib/trkservice/SrvCfg.ini" 2>/dev/null)" = 600 ] || bad "SrvCfg.ini is not 0600"
if command -v systemctl >/dev/null; then
  [ -L "$root/etc/systemd/system/multi-user.target.wants/trkservice.service" ] || bad "unit not enabled"
fi
# A second configure (an upgrade) keeps the repository.
echo "; kept" >> "$root/var/lib/trkservice/SrvCfg.ini"
DPKG_ROOT="$root" sh "$scratch/control/postinst" configure "$version" || bad "postinst failed on upgrade"
grep -q "; kept" "$root/var/lib/trkservice/SrvCfg.ini" || bad "postinst replaced the repository"
grep -q "^Depends:.*libqt5core5a" "$scratch/control/control" || bad "no dependency on Qt"

if command -v systemd-analyze >/dev/null; then
  # A copy whose ExecStart points at the unpacked binary: verify checks that
  # the command exists. Manual pages are checked above, not through man(1).
  mkdir -p "$scratch/verify"
  sed "s|/usr/sbin/TrkService|$root/usr/sbin/TrkService|" "$unit" > "$scratch/verify/trkservice.service"
  if ! out=$(systemd-analyze verify --man=no "$scratch/verify/trkservice.service" 2>&1) || [ -n "$out" ]; then
    echo "$out"; bad "systemd-analyze verify"
  fi
else
  echo "systemd-analyze not present: unit not verified"
fi

[ $fail -eq 0 ] && echo "package layout OK: $(basename "$deb")"
exit $fail
