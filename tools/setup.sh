#!/usr/bin/env bash
# Installs the Debian packages the project needs when any is missing and the
# browser tests' node modules, then configures and builds the plain
# configuration in build/release.
#   tools/setup.sh            packages and build
#   tools/setup.sh --packages packages only
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

missing=()
while read -r package; do
  [[ -z "$package" || "$package" == \#* ]] && continue
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done < "$top/tools/packages.txt"

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The browser tests' node modules (playwright-core, pinned by its lock file),
# never a browser download: the tests drive Debian's chromium.
browser="$top/monitor/testing/browser"
if [[ ! -d "$browser/node_modules/playwright-core" ]]; then
  echo "setup: installing the browser tests' node modules"
  (cd "$browser" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
fi

[[ "${1:-}" == "--packages" ]] && exit 0

cmake -S "$top" -B "$top/build/release" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$top/build/release"
