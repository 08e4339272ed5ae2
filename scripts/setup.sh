#!/usr/bin/env bash
# Installs what the build and the tests need from Debian's packages, then
# configures and builds. Quick when everything is already in place.
#
#   scripts/setup.sh            install + build (Release, build/)
#   scripts/setup.sh --no-build install only
set -euo pipefail
cd "$(dirname "$0")/.."

# Build and unit tests; the format check; libFuzzer (clang); the page tests
# (chromium, driven from node); the benchmark's baselines (ripgrep, sqlite3).
packages=(g++ cmake make pkg-config libsqlite3-dev nlohmann-json3-dev
          libmicrohttpd-dev libicu-dev libgtest-dev python3 clang-format clang
          chromium ripgrep sqlite3)
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  echo "setup: installing ${missing[*]}" >&2
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# The page tests' node packages: playwright-core drives Debian's chromium, so
# no browser is downloaded. Installed again only when the lock file changed.
browser_tests=tests/browser
if [ ! -d "$browser_tests/node_modules" ] ||
   [ "$browser_tests/package-lock.json" -nt "$browser_tests/node_modules/.package-lock.json" ]; then
  echo "setup: npm ci in $browser_tests" >&2
  (cd "$browser_tests" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
fi

[ "${1:-}" = "--no-build" ] && exit 0
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)"
