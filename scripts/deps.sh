#!/usr/bin/env bash
# Installs, with apt-get, whatever the build and the tests need and this machine lacks.
set -euo pipefail
want=(cmake ninja-build g++ clang libclang-rt-14-dev googletest libgtest-dev libgmock-dev libssl-dev chromium
      python3 iproute2 nftables iperf3 tinyproxy openssl procps
      dnsmasq-base kea-dhcp4-server udhcpc isc-dhcp-client mtr-tiny traceroute vde2 nmap curl wrk nginx
      baresip vde-switch vde-wirefilter tcpdump)
# Agent-only tests: the FTP peer (Debian's module, run with /usr/bin/python3), bench references.
want+=(python3-pyftpdlib fping dnsutils)
# ffprobe: a generic RTSP client against the video test server.
want+=(ffmpeg)
# The ping that the shaped bench measures the round trip with.
want+=(iputils-ping)
if [ "${1:-}" = "--run-only" ]; then
  want=(cmake ninja-build g++ libssl-dev)
fi
missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
