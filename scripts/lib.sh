# Shared by the scripts: where things live, and how Wine is reached. Source it, don't run it.
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build"
export WINEPREFIX="$BUILD/wineprefix"
export WINEDEBUG=-all
# No Mono or Gecko: the prefix needs neither, and their installers would ask for a network.
export WINEDLLOVERRIDES="mscoree,mshtml="

# Stops the persistent wineserver of our prefix, so that nothing outlives the script.
stop_wineserver() {
    if command -v wineserver >/dev/null 2>&1; then
        wineserver -k >/dev/null 2>&1 || true
    fi
}

# Configures and builds one architecture into build/<arch>.
build_arch() {
    local arch="$1"; shift
    cmake -S "$ROOT" -B "$BUILD/$arch" \
        -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-$arch.cmake" \
        -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
    cmake --build "$BUILD/$arch" --parallel "$(nproc)"
}
