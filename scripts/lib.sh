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

# Configures and builds one architecture into build/<arch> (only $TARGET when it is set); shows
# the build's output only when it fails.
build_arch() {
    local arch="$1"; shift
    local log="$BUILD/build-$arch.log"
    mkdir -p "$BUILD"
    echo "building $arch"
    if ! { cmake -S "$ROOT" -B "$BUILD/$arch" \
               -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-$arch.cmake" \
               -DCMAKE_BUILD_TYPE=Release "$@" &&
           cmake --build "$BUILD/$arch" --parallel "$(nproc)" ${TARGET:+--target "$TARGET"}; } >"$log" 2>&1; then
        cat "$log"
        echo "build of $arch failed" >&2
        return 1
    fi
}
