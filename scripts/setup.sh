#!/usr/bin/env bash
# Installs the Debian packages the build and the local database need; silent when all are present.
#   scripts/setup.sh          build and run (the tests' sanitizer build uses the same g++)
#   scripts/setup.sh --test   also what the test command needs beyond the build: Node and Chromium
#                             for the API and browser tests, promtool, nginx
#   scripts/setup.sh --bench  also the load generator and the library the benchmarks use
#   scripts/setup.sh --fuzz   also clang 16 and its libFuzzer runtime for the fuzz preset
#   scripts/setup.sh --lint   also clang-tidy 16 for scripts/lint.sh
# Flags combine: scripts/setup.sh --test --fuzz
set -euo pipefail

packages=(build-essential g++ cmake ninja-build pkg-config libboost1.81-dev libboost-json1.81-dev
  libpq-dev nettle-dev libexpat1-dev prometheus-cpp-dev libgtest-dev libgmock-dev googletest
  postgresql-15 postgresql-client-15 ca-certificates)
for flag in "$@"; do
  case $flag in
    --test)
      # The metrics test checks the exposition with promtool; the deployment test puts nginx in
      # front of two instances.
      packages+=(prometheus nginx-light)
      # The pooler test puts the service behind a connection pooler in transaction mode.
      packages+=(pgbouncer)
      # The chaos soak (bench/soak) is a Python 3 script.
      packages+=(python3)
      # The API's contract and browser tests: Node (any packaging of it; Debian's is enough) and
      # Debian's Chromium, which the browser test drives headless.
      command -v node >/dev/null || packages+=(nodejs)
      command -v npm >/dev/null || packages+=(npm)
      # The tooling is also checked under Debian 12's own Node (scripts/debian-node.sh). Where
      # another packaging of Node is installed, Debian's is unpacked beside it and needs the
      # built-in modules Debian keeps in /usr/share/nodejs and the libraries libnode links.
      node_version=$(dpkg-query -W -f='${Version}' nodejs 2>/dev/null || true)
      if [[ -n $node_version && ($node_version != *dfsg* || $node_version == *nodesource*) ]]; then
        packages+=(node-acorn node-cjs-module-lexer node-undici libuv1 libc-ares2 libicu72
          libnghttp2-14 libbrotli1 libssl3)
      fi
      packages+=(chromium)
      ;;
    --bench) packages+=(wrk libbenchmark-dev) ;;
    # libcrypt-dev: libxcrypt, the second bcrypt the interleaved bcrypt fuzz target compares with.
    --fuzz) packages+=(clang-16 libclang-rt-16-dev libcrypt-dev) ;;
    # Clang 14, Debian's default clang-tidy, cannot parse GCC 12's std::source_location.
    --lint) packages+=(clang-tidy-16) ;;
    *) echo "usage: scripts/setup.sh [--test] [--bench] [--fuzz] [--lint]" >&2; exit 2 ;;
  esac
done

missing=()
for pkg in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
  [[ $status == installed ]] || missing+=("$pkg")
done
((${#missing[@]} == 0)) && exit 0

if [[ $(id -u) -eq 0 ]]; then
  sudo=()
elif command -v sudo >/dev/null; then
  sudo=(sudo)
else
  echo "setup.sh: these packages are missing and installing them needs root (no sudo here):" >&2
  echo "  ${missing[*]}" >&2
  exit 1
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
