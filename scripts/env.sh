# Shared build settings for the scripts (sourced).
BUILD_DIR="${BUILD_DIR:-build}"
JOBS="${JOBS:-$(nproc)}"
# ccache keeps its cache outside the clone so repeated CI runs on one machine are fast.
export CCACHE_DIR="${CCACHE_DIR:-/var/tmp/quenvar-ccache}"
export CCACHE_BASEDIR="$(pwd)"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
