# Shared by the scripts: where things live, and how Wine is reached. Source it, don't run it.
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build"
export WINEPREFIX="$BUILD/wineprefix"
export WINEDEBUG=-all
# No Mono or Gecko: the prefix needs neither, and their installers would ask for a network. No
# debugger either: a crash ends the process, as on a server with nobody to attach one.
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"

# A 96-byte static 32-bit x86 ELF that only exits with 42 (mov eax,1; mov ebx,42; int 0x80),
# written to $1. With a second argument the last byte of the ELF identification's padding is
# set: the kernel's own loader ignores it, but qemu's binfmt entry requires it to be 0, so that
# probe runs only where the kernel itself executes 32-bit code.
write_elf32_probe() {
    local padding='\x00'
    [ -n "${2:-}" ] && padding='\x01'
    printf '\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00'"$padding"'\x02\x00\x03\x00\x01\x00\x00\x00\x54\x80\x04\x08\x34\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x34\x00\x20\x00\x01\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x80\x04\x08\x00\x80\x04\x08\x60\x00\x00\x00\x60\x00\x00\x00\x05\x00\x00\x00\x00\x10\x00\x00\xb8\x01\x00\x00\x00\xbb\x2a\x00\x00\x00\xcd\x80' >"$1"
    chmod +x "$1"
}

run_elf32_probe() {
    local probe="$BUILD/$1"
    mkdir -p "$BUILD"
    [ -x "$probe" ] || write_elf32_probe "$probe" ${2:+native}
    local status=0
    "$probe" >/dev/null 2>&1 || status=$?
    [ "$status" -eq 42 ]
}

# Whether 32-bit x86 Linux programs run here at all: natively, or through a binfmt entry that
# hands them to qemu-user. 32-bit Wine needs one or the other.
machine_runs_32bit_code() { run_elf32_probe elf32-probe; }

# Whether the kernel itself executes 32-bit code. Some kernels have that switched off at boot
# ("32-bit emulation disabled"); then only qemu-user can run 32-bit Wine.
machine_runs_32bit_natively() { run_elf32_probe elf32-native-probe native; }

# The binfmt entry that runs 32-bit x86 programs under qemu-user, as shipped by the package.
QEMU_I386_BINFMT_CONF=/usr/share/qemu/binfmt.d/qemu-i386.conf
QEMU_I386_BINFMT_ENTRY=/proc/sys/fs/binfmt_misc/qemu-i386

# One line: how 32-bit code runs on this machine.
how_32bit_code_runs() {
    if machine_runs_32bit_natively; then
        echo "natively"
    elif machine_runs_32bit_code && [ -f "$QEMU_I386_BINFMT_ENTRY" ]; then
        local interpreter version
        interpreter=$(sed -n 's/^interpreter //p' "$QEMU_I386_BINFMT_ENTRY")
        version=$("$(readlink -f "$interpreter")" --version 2>/dev/null | sed -n '1s/.* version \([^ ]*\).*/\1/p')
        echo "under qemu-user ${version:-of unknown version} (binfmt_misc: $interpreter)"
    else
        echo "not at all"
    fi
}

# The Wine loader. The 64-bit one starts x86_64 programs itself and hands 32-bit ones to the
# 32-bit loader (/usr/lib/wine/wine, found through WINELOADER); /usr/bin/wine would start every
# program through the 32-bit loader first, which under qemu-user costs about 0.9 s a start, and
# which cannot start at all where no 32-bit code runs.
choose_wine_loader() {
    WINE=wine
    if [ -x /usr/lib/wine/wine64 ]; then
        WINE=/usr/lib/wine/wine64
        export WINELOADER="$WINE"
    fi
}
choose_wine_loader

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
