#!/usr/bin/env bash
# Builds the Debian package in a build directory, unpacks it into a temporary root and
# checks what it holds: the files and their modes, the control data, the unit (with
# systemd-analyze verify), lintian's verdict, the manual page, the binary's hardening,
# and that the packaged binary runs.
#
#   packaging/check-package.sh BUILD_DIR BIN_DIR CONFIG_DIR UNIT_DIR DOC_DIR MAN_DIR
# (the directories as the build installs them; CMake passes them to the "package" test)
set -euo pipefail
build=$1 bin=$2 config=$3 unit_dir=$4 doc=$5 man=$6

fail() { echo "check-package: $*" >&2; exit 1; }

rm -f "$build"/ahu-gateway_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/ahu-gateway_*.deb)
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$root/DEBIAN"

# Exactly these files, no more.
source=$(cd "$(dirname "$0")/.." && pwd)
share="${doc%/doc/ahu-gateway}/ahu-gateway"  # /usr/share/ahu-gateway: the monitoring
expected=$( (printf '%s\n' "$bin/ahu-gateway" "$config/config.toml" \
  "$unit_dir/ahu-gateway.service" "$doc/README.md" "$doc/copyright" "$doc/changelog.gz" \
  "$man/man8/ahu-gateway.8.gz" "/usr/share/lintian/overrides/ahu-gateway"
  cd "$source" && find docs -type f | sed "s|^|$doc/|"
  cd "$source/ops/monitoring" && find . -type f | sed "s|^\.|$share|") | sort)
actual=$(cd "$root" && find . -path ./DEBIAN -prune -o -type f -print | sed 's|^\.||' | sort)
[ "$actual" = "$expected" ] ||
  fail "files differ:"$'\n'"$(diff <(echo "$expected") <(echo "$actual"))"

[ -x "$root$bin/ahu-gateway" ] || fail "$bin/ahu-gateway is not executable"
# It holds the product key: not for every user (postinst gives it the gateway's group).
[ "$(stat -c %a "$root$config/config.toml")" = 640 ] || fail "config.toml is not mode 640"
grep -q 'chown root:ahu-gateway "$config"' "$root/DEBIAN/postinst" ||
  fail "postinst does not give the configuration the gateway's group"
grep -qx 'User=ahu-gateway' "$root$unit_dir/ahu-gateway.service" ||
  fail "the unit does not run as the user that postinst makes"
# Stripped: no debug sections in the packaged binary.
if readelf -S "$root$bin/ahu-gateway" | grep -q '\.debug_info'; then fail "binary not stripped"; fi
conffile="$root$config/config.toml"
cmp -s "$conffile" "$(dirname "$0")/config.production.toml" ||
  fail "config.toml is not packaging/config.production.toml"

# Control data: the configuration is a conffile, dependencies were found.
grep -qx "$config/config.toml" "$root/DEBIAN/conffiles" || fail "config.toml is not a conffile"
grep -q '^Package: ahu-gateway$' "$root/DEBIAN/control" || fail "package name"
grep -q '^Depends: .*libcurl4' "$root/DEBIAN/control" || fail "no library dependencies"
for script in postinst prerm postrm; do
  [ -x "$root/DEBIAN/$script" ] || fail "$script missing or not executable"
  sh -n "$root/DEBIAN/$script" || fail "$script does not parse"
done

# The unit: what the service needs, then systemd's own check. systemd-analyze verify
# wants the binary where ExecStart names it, so a copy of the unit names the unpacked one.
unit="$root$unit_dir/ahu-gateway.service"
grep -qx "ExecStart=$bin/ahu-gateway --config-file $config/config.toml" "$unit" ||
  fail "ExecStart does not name the packaged binary and configuration"
grep -qx 'Restart=on-failure' "$unit" || fail "no Restart=on-failure"
grep -qx 'DynamicUser=yes' "$unit" || fail "no user of its own"
grep -qx 'Type=notify' "$unit" || fail "not Type=notify: systemd would not know when it is ready"
grep -q '^WatchdogSec=' "$unit" || fail "no watchdog"
grep -q '^LogRateLimitBurst=' "$unit" || fail "no journal rate limit of the unit's own"
limit=$(sed -n 's/^LimitNOFILE=//p' "$unit")
[ "${limit:-0}" -ge 100100 ] || fail "LimitNOFILE=$limit is too low for 100,000 terminals"
verify_dir="$root/verify"
mkdir -p "$verify_dir"
sed "s|^ExecStart=$bin/|ExecStart=$root$bin/|" "$unit" >"$verify_dir/ahu-gateway.service"
# It reports what it ignores (an unknown key, a bad value) without failing: any word from
# it is a fault.
# It looks for the manual page that Documentation= names: the one unpacked here.
report=$(MANPATH="$root$man" systemd-analyze verify "$verify_dir/ahu-gateway.service" 2>&1) ||
  fail "systemd-analyze verify failed: $report"
[ -z "$report" ] || fail "systemd-analyze verify: $report"

# lintian: no error and no warning, but those its override file explains, each with its
# reason on the comment line above it.
overrides="$root/usr/share/lintian/overrides/ahu-gateway"
if [ -f "$overrides" ]; then
  awk '/^ahu-gateway:/ && prev !~ /^#/ { print "override without a reason: " $0; bad = 1 }
       { prev = $0 } END { exit bad }' "$overrides" || fail "lintian overrides need reasons"
fi
report=$(lintian --fail-on error,warning --no-tag-display-limit "$deb" 2>&1) ||
  fail "lintian:"$'\n'"$report"

# The manual page, as man formats it, without a warning from groff.
page="$root$man/man8/ahu-gateway.8.gz"
report=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
  man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null) ||
  fail "man could not format the manual page: $report"
[ -z "$report" ] || fail "man --warnings:"$'\n'"$report"
version=$(sed -n 's/^Version: //p' "$root/DEBIAN/control")
zcat "$page" | grep -q "^\.TH AHU-GATEWAY 8 .*ahu-gateway $version" ||
  fail "the manual page does not name the package's version"

# Hardening: no "no" from hardening-check. Control-flow protection is marked in a program
# only when every object linked carries it, which the C runtime's start files of Debian 12
# (crti.o and the like) do not; where they do not, the gateway's own code must carry it
# (an endbr64 at every function that may be reached indirectly) in place of the mark.
binary="$root$bin/ahu-gateway"
skip=()
if [ "$(uname -m)" != x86_64 ]; then
  skip=(--nocfprotection)
elif ! readelf -n "$(gcc -print-file-name=crti.o)" | grep -q 'x86 feature: IBT'; then
  skip=(--nocfprotection)
  endbr=$(objdump -d --no-show-raw-insn "$binary" | grep -c 'endbr64')
  # (some thousands; a build without -fcf-protection has two, from the C runtime)
  [ "$endbr" -gt 1000 ] || fail "the gateway's code has no control-flow protection ($endbr endbr64)"
fi
report=$(hardening-check "${skip[@]}" "$binary" 2>&1) || fail "hardening-check:"$'\n'"$report"
if grep ': no' <<<"$report" | grep -qv '(ignored)$'; then
  fail "hardening-check:"$'\n'"$report"
fi

# The packaged binary runs, and reads the packaged configuration as usable.
version=$(sed -n 's/^Version: //p' "$root/DEBIAN/control")
[ "$("$root$bin/ahu-gateway" --version)" = "ahu-gateway $version" ] ||
  fail "--version does not match the package version"
# The configuration of a site: what only the site knows is left empty, and --check-config
# says so and nothing else (and, unless run as root, that the state directory, which
# systemd makes at the first start, cannot be made yet).
status=0
check=$("$root$bin/ahu-gateway" --check-config --config-file "$conffile") || status=$?
[ "$status" = 2 ] || fail "--check-config of the packaged configuration exits $status:"$'\n'"$check"
expected_store='^error: Nimbra\.StoreDir = "/var/lib/ahu-gateway/store" cannot be used: '
expected_store+='it cannot be made'
errors=$(grep -E '^(error|warning):' <<<"$check" |
  grep -vE '^error: Nimbra\.(ProductKey|DeviceCode) is empty' | grep -vE "$expected_store" || true)
[ -z "$errors" ] || fail "the packaged configuration:"$'\n'"$errors"
for key in ProductKey DeviceCode; do
  grep -q "^error: Nimbra.$key is empty" <<<"$check" || fail "Nimbra.$key is not left empty"
done
for line in 'RunMode = "PROD"' 'Debug = false' 'StatusAddr = "127.0.0.1:9100"' \
  'StoreDir = "/var/lib/ahu-gateway/store"'; do
  grep -qx "$line" "$conffile" || fail "the packaged configuration lacks: $line"
done
grep -qx 'StateDirectory=ahu-gateway' "$unit" || fail "the store's directory is not the unit's"
# Every key the gateway reads is in it, set or commented out, in a paragraph whose first
# line is a comment.
for key in $(sed -n 's/^\([A-Za-z]*\.[A-Za-z]*\) *= .*/\1/p' <<<"$check"); do
  awk -v table="${key%%.*}" -v name="${key#*.}" '
    /^\[/ { current = substr($0, 2, length($0) - 2); first = ""; next }
    /^$/ { first = "" ; next }
    first == "" { first = $0 }
    current == table && $0 ~ "^(# )?" name " = " { found = 1; if (first !~ /^#/) bare = 1 }
    END { exit !(found && !bare) }' "$conffile" ||
    fail "the packaged configuration does not give $key with a comment"
done
echo "check-package: $(basename "$deb") is sound"
