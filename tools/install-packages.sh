#!/usr/bin/env bash
# Installs the Debian packages of a list, only those that are missing: by
# default tools/debian-packages (everything the project and its tests
# need); given a file, that list (tools/debian-packages-demo: what the demo
# build alone needs). Uses sudo when not run as root.
# Usage: install-packages.sh [LIST]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
list=${1:-$here/debian-packages}
missing=()
while read -r pkg; do
  [ -z "$pkg" ] && continue
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done < "$list"
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-packages: everything needed is installed"
  exit 0
fi
echo "install-packages: installing ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq "${missing[@]}"
