#!/bin/sh
# Installs what the build and the tests need on Debian 12. mkvtoolnix (mkvinfo),
# flvmeta, ffmpeg (ffprobe) and mediainfo are the validators the container tests
# run on every file they write; a missing one fails those tests.
set -e
SUDO=""
[ "$(id -u)" = 0 ] || SUDO=sudo
$SUDO apt-get update
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
    g++ cmake ninja-build pkg-config git ca-certificates python3 \
    libgtest-dev googletest \
    libavformat-dev libavcodec-dev libavutil-dev libswscale-dev \
    clang libclang-rt-14-dev \
    mkvtoolnix flvmeta ffmpeg mediainfo \
    qemu-user
