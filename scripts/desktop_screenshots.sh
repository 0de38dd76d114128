#!/usr/bin/env bash
# Screenshots of the desktop application for the README, taken under Xvfb with
# a private session bus (the same session the desktop test runs): the tray
# menu as a panel shows it, and the settings window's first screens.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/env.sh
program="${1:-$BUILD_DIR/brands/quenvar/quenvar-bridge}"
/usr/bin/python3 brands/quenvar/tests/desktop_session.py "$program" docs/screenshots
# Signed in against the test gateway: the agents screen.
/usr/bin/python3 brands/quenvar/tests/desktop_session.py "$program" docs/screenshots "$BUILD_DIR/tools/quenvar-test-gateway"
ls -l docs/screenshots
