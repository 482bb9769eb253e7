#!/usr/bin/env bash
# Optimised build of the station into build/ (the station folder is build/bin).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
configure_and_build "$ROOT/build" -DCMAKE_BUILD_TYPE=Release -DORVA_BUILD_TESTS=OFF
