# Compiles files with the very command a build recorded for one of its sources
# (compile_commands.json), so that a check compiles what the build would, flags and all. Source it.

# The directory and the compile command of one source file, as CMake recorded them (one JSON
# string per line: "directory", "command", "file"): two lines, or nothing for a file the build
# does not compile.
compile_entry() {
    local commands="$1" file="$2"
    awk -v file="$file" '
        /^ *"directory": / { directory = $0 }
        /^ *"command": / { command = $0 }
        /^ *"file": / {
            line = $0
            sub(/^ *"file": "/, "", line); sub(/",? *$/, "", line)
            if (line == file) { print directory; print command; exit }
        }' "$commands" |
        sed -e 's/^ *"[a-z]*": "//' -e 's/",\{0,1\} *$//' -e 's/\\"/"/g' -e 's/\\\\/\\/g'
}

# Compiles `copy` with the command recorded for `original`, syntax only; prints what the compiler
# said and answers its status.
compile_as() {
    local directory="$1" command="$2" original="$3" copy="$4"
    (cd "$directory" && eval "${command/" -c $original"/" -fsyntax-only -c $copy"}") 2>&1
}
