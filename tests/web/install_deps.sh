#!/usr/bin/env bash
# Installs the browser tests' npm packages (playwright-core only; it downloads no browser)
# into a folder of the build tree with `npm ci` from the lock file. A later run with the same
# lock file reuses the installed packages.
# Usage: install_deps.sh <folder with package.json and package-lock.json> <target folder>
set -euo pipefail
src=$1
dest=$2
mkdir -p "$dest"
if cmp -s "$src/package-lock.json" "$dest/package-lock.json" &&
  [ -f "$dest/node_modules/playwright-core/package.json" ]; then
  echo "web test packages up to date"
  exit 0
fi
cp "$src/package.json" "$src/package-lock.json" "$dest/"
cd "$dest"
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --ignore-scripts --loglevel=error
