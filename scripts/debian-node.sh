#!/usr/bin/env bash
# Prints the path of a Node.js from Debian 12's own nodejs package (Node 18 with Debian's ICU 72),
# so that the JavaScript tooling can be checked under it even where a newer Node is installed.
#   scripts/debian-node.sh      prints the command to run; exits 1 when there is none
# When the installed nodejs is Debian's, that is the one. Otherwise Debian's nodejs and libnode
# packages are fetched with `apt-get download` into build/debian-node/ and unpacked there (nothing
# is installed); the built-in modules Debian's Node loads from /usr/share/nodejs and its shared
# libraries come from Debian packages that scripts/setup.sh --test installs.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir=$root/build/debian-node

debian_version() { [[ $1 == *dfsg* && $1 != *nodesource* ]]; }

installed=$(dpkg-query -W -f='${Version}' nodejs 2>/dev/null || true)
if debian_version "$installed" && [[ -x /usr/bin/nodejs ]]; then
  echo /usr/bin/nodejs
  exit 0
fi

# The newest nodejs the Debian archives offer (bookworm and its security updates).
version=$(apt-cache madison nodejs 2>/dev/null | awk -F'|' '{gsub(/ /, "", $2); print $2}' |
  while read -r v; do debian_version "$v" && echo "$v"; done | sort -V | tail -1)
if [[ -z $version ]]; then
  echo "debian-node.sh: no Debian nodejs package is known to apt (run apt-get update)" >&2
  exit 1
fi

runner=$dir/$version/node
if [[ ! -x $runner ]]; then
  libnode=$(apt-cache show "nodejs=$version" | sed -n 's/^Depends:.*\(libnode[0-9]*\) (= [^)]*).*/\1/p' | head -1)
  [[ -n $libnode ]] || { echo "debian-node.sh: cannot tell which libnode nodejs $version needs" >&2; exit 1; }
  rm -rf "$dir/$version.partial"
  mkdir -p "$dir/$version.partial/debs"
  (cd "$dir/$version.partial/debs" && apt-get download -q "nodejs=$version" "$libnode=$version" >&2)
  for deb in "$dir/$version.partial/debs"/*.deb; do dpkg-deb -x "$deb" "$dir/$version.partial/root"; done
  cat >"$dir/$version.partial/node" <<WRAPPER
#!/bin/sh
# Debian's Node $version, unpacked here; its libnode is beside it.
LD_LIBRARY_PATH="$dir/$version/root/usr/lib/x86_64-linux-gnu\${LD_LIBRARY_PATH:+:\$LD_LIBRARY_PATH}" \\
  exec "$dir/$version/root/usr/bin/node" "\$@"
WRAPPER
  chmod +x "$dir/$version.partial/node"
  rm -rf "${dir:?}/$version"
  mv "$dir/$version.partial" "$dir/$version"
fi
"$runner" --version >/dev/null || { echo "debian-node.sh: $runner does not start" >&2; exit 1; }
echo "$runner"
