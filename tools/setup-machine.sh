#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and test Koralin.
set -euo pipefail
pkgs=(cmake g++ g++-multilib make pkg-config
      # the sanitizer, ThreadSanitizer and fuzzing trees build with clang (libFuzzer, sanitizer runtimes)
      clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev
      libsndfile1-dev juce-modules-source tshark libcli11-dev nlohmann-json3-dev libsndfile1-dev:i386
      # the panel's GUI tests: a virtual X server, a window manager, a system tray, input
      # and screenshots
      xvfb xauth xdotool x11-apps imagemagick openbox trayer)
missing=()
for p in "${pkgs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  # The 32-bit asiohost links libsndfile for i386.
  dpkg --print-foreign-architectures | grep -qx i386 || $sudo_cmd dpkg --add-architecture i386
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
