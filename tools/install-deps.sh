#!/bin/sh
# Installs what the build and the tests need on Debian 12.
set -e
SUDO=""
[ "$(id -u)" = 0 ] || SUDO=sudo
$SUDO apt-get update
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
    g++ cmake ninja-build pkg-config git ca-certificates python3 \
    libgtest-dev googletest \
    libavformat-dev libavcodec-dev libavutil-dev libswscale-dev \
    clang libclang-rt-14-dev \
    qemu-user
