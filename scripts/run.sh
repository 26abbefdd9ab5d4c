#!/usr/bin/env bash
# Installs what is missing, builds the relay alone (not its tests) into build/, and runs it in the
# console from the installation directory install/ inside the checkout (kept out of git). Stop it
# with Ctrl+C.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/build.sh --target solbrane

install_dir=${SOLBRANE_INSTALL_DIR:-$PWD/install}
mkdir -p "$install_dir"
install -m 0755 build/src/solbrane "$install_dir/solbrane"
if [[ ! -f $install_dir/solbrane.json ]]; then
  cat >"$install_dir/solbrane.json" <<'JSON'
{
  "HTTPS": "false",
  "PortAPI": "8052"
}
JSON
fi

exec "$install_dir/solbrane" run
