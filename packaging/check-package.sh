#!/usr/bin/env bash
# Builds the Debian package in a build directory, unpacks it into a temporary root and
# checks what it holds: the files and their modes, the control data, the unit (with
# systemd-analyze verify) and that the packaged binary runs.
#
#   packaging/check-package.sh BUILD_DIR BIN_DIR CONFIG_DIR UNIT_DIR DOC_DIR
# (the directories as the build installs them; CMake passes them to the "package" test)
set -euo pipefail
build=$1 bin=$2 config=$3 unit_dir=$4 doc=$5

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
  "$unit_dir/ahu-gateway.service" "$doc/README.md"
  cd "$source" && find docs -type f | sed "s|^|$doc/|"
  cd "$source/ops/monitoring" && find . -type f | sed "s|^\.|$share|") | sort)
actual=$(cd "$root" && find . -path ./DEBIAN -prune -o -type f -print | sed 's|^\.||' | sort)
[ "$actual" = "$expected" ] ||
  fail "files differ:"$'\n'"$(diff <(echo "$expected") <(echo "$actual"))"

[ -x "$root$bin/ahu-gateway" ] || fail "$bin/ahu-gateway is not executable"
[ "$(stat -c %a "$root$config/config.toml")" = 644 ] || fail "config.toml is not mode 644"
# Stripped: no debug sections in the packaged binary.
if readelf -S "$root$bin/ahu-gateway" | grep -q '\.debug_info'; then fail "binary not stripped"; fi
cmp -s "$root$config/config.toml" "$(dirname "$0")/../config.toml" ||
  fail "config.toml is not the bundled example"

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
grep -q '^LogRateLimitBurst=' "$unit" || fail "no journal rate limit of the unit's own"
limit=$(sed -n 's/^LimitNOFILE=//p' "$unit")
[ "${limit:-0}" -ge 100100 ] || fail "LimitNOFILE=$limit is too low for 100,000 terminals"
verify_dir="$root/verify"
mkdir -p "$verify_dir"
sed "s|^ExecStart=$bin/|ExecStart=$root$bin/|" "$unit" >"$verify_dir/ahu-gateway.service"
# It reports what it ignores (an unknown key, a bad value) without failing: any word from
# it is a fault.
report=$(systemd-analyze verify "$verify_dir/ahu-gateway.service" 2>&1) ||
  fail "systemd-analyze verify failed: $report"
[ -z "$report" ] || fail "systemd-analyze verify: $report"

# The packaged binary runs, and reads the packaged configuration as usable.
version=$(sed -n 's/^Version: //p' "$root/DEBIAN/control")
[ "$("$root$bin/ahu-gateway" --version)" = "ahu-gateway $version" ] ||
  fail "--version does not match the package version"
"$root$bin/ahu-gateway" --check-config --config-file "$root$config/config.toml" >/dev/null ||
  fail "the packaged configuration does not check"
echo "check-package: $(basename "$deb") is sound"
