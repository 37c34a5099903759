#!/usr/bin/env bash
# What the HTTP benchmark needs beyond `make setup`, installed idempotently: nginx, wrk and h2load
# (Debian), uvicorn and Starlette (PyPI, into .venv).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

missing=()
for pkg in nginx wrk nghttp2-client; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "[bench-http] installing Debian packages: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
fi
if ! "$root/.venv/bin/python" -c 'import uvicorn, starlette' 2>/dev/null; then
  echo "[bench-http] installing uvicorn and starlette"
  "$root/.venv/bin/python" -m pip install -q uvicorn starlette
fi
