# Shared by the scripts: where things live, and how Wine is reached. Source it, don't run it.
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build"
export WINEPREFIX="$BUILD/wineprefix"
export WINEDEBUG=-all
# No Mono or Gecko: the prefix needs neither, and their installers would ask for a network.
export WINEDLLOVERRIDES="mscoree,mshtml="

# Whether the kernel executes 32-bit x86 code at all: a 96-byte static ELF that only exits with
# 42. Some kernels are built without it, and then no 32-bit Wine can start.
machine_runs_32bit_code() {
    local probe="$BUILD/elf32-probe"
    mkdir -p "$BUILD"
    if [ ! -x "$probe" ]; then
        # ELF header, one loadable segment, then: mov eax,1; mov ebx,42; int 0x80.
        printf '\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00\x01\x00\x00\x00\x54\x80\x04\x08\x34\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x34\x00\x20\x00\x01\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x80\x04\x08\x00\x80\x04\x08\x60\x00\x00\x00\x60\x00\x00\x00\x05\x00\x00\x00\x00\x10\x00\x00\xb8\x01\x00\x00\x00\xbb\x2a\x00\x00\x00\xcd\x80' >"$probe"
        chmod +x "$probe"
    fi
    local status=0
    "$probe" >/dev/null 2>&1 || status=$?
    [ "$status" -eq 42 ]
}

# The Wine loader. /usr/bin/wine starts the 32-bit loader whenever wine32 is installed, and that
# loader cannot even start where the kernel runs no 32-bit code: there only the 64-bit loader
# works, for 64-bit programs.
WINE=wine
if [ -x /usr/lib/wine/wine ] && ! machine_runs_32bit_code; then
    WINE=/usr/lib/wine/wine64
    export WINELOADER="$WINE"
fi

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

# Whether this prefix runs 32-bit Windows programs: a tiny one, built here, must exit with 42.
wine_runs_32bit_programs() {
    local probe="$BUILD/win32-probe.exe"
    if [ ! -f "$probe" ]; then
        printf 'int main(void) { return 42; }\n' >"$BUILD/win32-probe.c"
        i686-w64-mingw32-gcc-posix -static -o "$probe" "$BUILD/win32-probe.c" >/dev/null 2>&1 || return 1
    fi
    local status=0
    "$WINE" "$probe" </dev/null >/dev/null 2>&1 || status=$?
    [ "$status" -eq 42 ]
}
