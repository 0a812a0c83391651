#!/usr/bin/env bash
# Installs wrk from Debian when it is missing (with sudo unless run as root).
set -euo pipefail
command -v wrk >/dev/null && exit 0
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
$sudo apt-get install -y wrk >/dev/null || { $sudo apt-get update >/dev/null && $sudo apt-get install -y wrk >/dev/null; }
command -v wrk >/dev/null
