#!/usr/bin/env bash
# The README's commands, checked where they can be checked here:
# - every ```bat block runs under Wine's cmd as printed, with a stand-in (argv_echo) for the tool
#   and for the system's programs it starts (icacls, powershell, eventcreate, reg) that records
#   what the C runtime gives each. No argument holds a quote, except where the README shows the
#   quoting trap on purpose (a "ONE argument" remark), whose command must then get exactly one;
#   the tool is given full paths only; the undo's /restore is given the drive's root.
# - the Group Policy script runs on a fresh computer (its Program Files folder made afresh, the
#   share a local folder): it makes the tool's folder, copies the tool, runs it on its folders and
#   checks each of them by the SID S-1-5-18; with the checks failing it writes one event per
#   folder and ends with 1. Where it keeps the tool is under Program Files.
# - the Ansible play parses as YAML, uses only options that its modules document, makes the
#   folder it copies into before the copy, keeps the tool under Program Files, and checks by the
#   SID every folder it grants.
#   readme_commands_test.sh <argv_echo.exe> <source folder>
set -uo pipefail
echo_exe="$1"
source=$(cd "$2" && pwd)
. "$source/scripts/lib.sh"
export LC_ALL=C
fail() { echo "FAIL: $*"; exit 1; }

work="$BUILD/readme-commands"
rm -rf "$work"
mkdir -p "$work/bin" "$work/share"
for program in grant_system_access icacls powershell eventcreate reg; do
    cp "$echo_exe" "$work/bin/$program.exe"
done
cp "$echo_exe" "$work/share/grant_system_access.exe"
winpath() { "$WINE" winepath -w "$1" 2>/dev/null; }
bin_w=$(winpath "$work/bin")
share_w=$(winpath "$work/share")

# The blocks, each to a batch file of its own (CRLF), with the stand-ins first on the PATH.
python3 - "$source/README.md" "$work" "$bin_w" "$share_w" <<'EOF' || fail "cannot extract the README's blocks"
import re, sys
readme, work, bin_w, share_w = sys.argv[1:]
text = open(readme, encoding="utf-8").read()
blocks = re.findall(r"^```(bat|yaml)\n(.*?)^```$", text, re.M | re.S)
bats = [b for kind, b in blocks if kind == "bat"]
yamls = [b for kind, b in blocks if kind == "yaml"]
if len(yamls) != 1 or not any("\\\\fileserver\\" in b for b in bats):
    sys.exit(f"expected one Ansible play and a Group Policy script (copying from \\\\fileserver\\...), "
             f"found {len(yamls)} plays")
open(f"{work}/play.yaml", "w", encoding="utf-8").write(yamls[0])
for i, block in enumerate(bats):
    lines = block.rstrip("\n").split("\n")
    name = "gp" if "\\\\fileserver\\" in block else f"block{i}"
    # Every program the block starts by its full path is the stand-in of the same name.
    lines = [re.sub(r'"[A-Za-z]:\\[^"%]*\\grant_system_access\.exe"', "grant_system_access.exe", l) for l in lines]
    if name == "gp":
        # A fresh computer: Program Files as the test makes it, the share a local folder.
        lines = [l.replace("\\\\fileserver\\deploy$", share_w) for l in lines]
    header = [f'@set "PATH={bin_w};%PATH%"']
    if name == "gp":
        header += ['@set "ProgramFiles=%GP_PROGRAM_FILES%"', '@set "ProgramData=%GP_PROGRAM_DATA%"']
    with open(f"{work}/{name}.bat", "w", encoding="utf-8", newline="\r\n") as f:
        f.write("\n".join(header + lines) + "\n")
    # The remarks that announce the trap, for the check below.
    if any("ONE argument" in l for l in lines):
        open(f"{work}/{name}.trap", "w").close()
EOF

# Runs a batch file under cmd; the stand-ins' records go to <name>.calls, cmd's output to
# <name>.out, and its exit code is printed.
run_batch() {
    local name="$1"
    shift
    rm -f "$work/$name.calls"
    env ARGV_ECHO_LOG="$(winpath "$work")\\$name.calls" "$@" \
        "$WINE" cmd /c "$(winpath "$work/$name.bat")" >"$work/$name.out" 2>&1 </dev/null
    echo $?
}

# What the stand-ins were given, for each call: its name and its arguments, as JSON.
calls_of() {
    python3 - "$work/$1.calls" <<'EOF'
import json, sys
calls, current = [], None
try:
    lines = open(sys.argv[1], encoding="utf-8", errors="replace").read().split("\n")
except OSError:
    lines = []
for line in lines:
    if line.startswith("call "):
        current = {"program": line[5:], "args": [], "split_differs": False}
    elif line.startswith("arg ") and current is not None:
        current["args"].append(line[4:])
    elif line == "split differs" and current is not None:
        current["split_differs"] = True
    elif line == "end" and current is not None:
        calls.append(current)
        current = None
print(json.dumps(calls))
EOF
}

# Checks that hold for every command of every block.
check_calls() {
    local name="$1" trap_expected="$2"
    python3 - "$name" "$trap_expected" "$(calls_of "$name")" <<'EOF'
import json, re, sys
name, trap_expected, calls = sys.argv[1], sys.argv[2] == "yes", json.loads(sys.argv[3])
problems = []
if not calls:
    problems.append("no command of the block was started")
trap_seen = False
for call in calls:
    shown = f"{call['program']} {call['args']}"
    if call["split_differs"]:
        problems.append(f"WideArgumentReader splits the line otherwise than the C runtime: {shown}")
    quoted = [a for a in call["args"] if '"' in a]
    if call["program"] == "grant_system_access":
        if trap_expected:
            if len(call["args"]) == 1 and quoted:
                trap_seen = True
                continue
            problems.append(f"the quoting trap shown does not give ONE argument with a quote: {shown}")
            continue
        relative = [a for a in call["args"] if not re.match(r"^([A-Za-z]:\\|\\\\)", a)]
        if relative:
            problems.append(f"the tool is given paths that are not full: {relative}")
    if quoted:
        problems.append(f"an argument swallowed a quote (the quoting trap): {shown}")
    if call["program"] == "icacls" and "/restore" in call["args"] and call["args"][0] != "D:\\":
        problems.append(f"/restore is not given the drive's root D:\\: {shown}")
if trap_expected and not trap_seen:
    problems.append("the block that shows the quoting trap never starts the tool with it")
if problems:
    print(f"{name}: " + "\n  ".join(problems))
    sys.exit(1)
EOF
}

blocks=0
for batch in "$work"/block*.bat; do
    name=$(basename "$batch" .bat)
    status=$(run_batch "$name")
    trap_expected=no
    [ -f "$work/$name.trap" ] && trap_expected=yes
    check_calls "$name" "$trap_expected" || { cat "$batch"; cat "$work/$name.out"; fail "the README's block above"; }
    blocks=$((blocks + 1))
done
echo "$blocks batch blocks of the README ran under cmd: every argument whole, the trap shown where it is meant"

# --- the Group Policy script, on a fresh computer -------------------------------------------------
program_files="$work/Program Files"
program_data="$work/ProgramData"
mkdir -p "$program_files" "$program_data"
pf_w=$(winpath "$program_files")
pd_w=$(winpath "$program_data")
status=$(run_batch gp GP_PROGRAM_FILES="$pf_w" GP_PROGRAM_DATA="$pd_w")
check_calls gp no || { cat "$work/gp.out"; fail "the Group Policy script's commands"; }
[ "$status" -eq 0 ] || { cat "$work/gp.out"; fail "the Group Policy script ended with $status while every check passed"; }
cmp -s "$program_files/Tavrin/grant_system_access.exe" "$echo_exe" ||
    fail "the Group Policy script did not copy the tool into a folder it made under Program Files"
python3 - "$(calls_of gp)" <<'EOF' || fail "the Group Policy script's run"
import json, sys
calls = json.loads(sys.argv[1])
folders = ["D:\\Data", "E:\\Shares\\Team"]
programs = [c["program"] for c in calls]
expected = ["grant_system_access", "powershell", "powershell"]
if programs != expected:
    sys.exit(f"it started {programs}, not {expected}")
if calls[0]["args"] != folders:
    sys.exit(f"the tool was given {calls[0]['args']}, not {folders}")
for call, folder in zip(calls[1:], folders):
    command = call["args"][-1]
    if call["args"][-2] != "-Command" or f"Get-Acl '{folder}'" not in command or "'S-1-5-18'" not in command \
            or "SYSTEM" in command.replace("SecurityIdentifier", ""):
        sys.exit(f"{folder} is not checked by the SID S-1-5-18: {call['args']}")
EOF
status=$(run_batch gp GP_PROGRAM_FILES="$pf_w" GP_PROGRAM_DATA="$pd_w" ARGV_ECHO_FAIL=powershell)
[ "$status" -eq 1 ] || { cat "$work/gp.out"; fail "the Group Policy script ended with $status while every check failed"; }
python3 - "$(calls_of gp)" <<'EOF' || fail "the Group Policy script with failing checks"
import json, sys
calls = json.loads(sys.argv[1])
events = [c["args"] for c in calls if c["program"] == "eventcreate"]
wanted = [["/t", "ERROR", "/id", "100", "/l", "APPLICATION", "/so", "grant_system_access", "/d",
           f"The local system account lacks full access to {folder}"] for folder in ("D:\\Data", "E:\\Shares\\Team")]
if events != wanted:
    sys.exit(f"the events written: {events}, not {wanted}")
EOF
echo "the Group Policy script on a fresh computer: made its folder under Program Files, copied and ran the tool, checked both folders by S-1-5-18; with failing checks, one event each and exit code 1"

# --- the Ansible play -------------------------------------------------------------------------------
# Debian's own Python, with python3-yaml, which scripts/setup installs: another python3 on the
# PATH may lack it.
yaml_python=/usr/bin/python3
[ -x "$yaml_python" ] || yaml_python=python3
"$yaml_python" -c 'import yaml' 2>/dev/null || fail "python3-yaml is missing: scripts/setup installs it"
"$yaml_python" - "$work/play.yaml" <<'EOF' || fail "the README's Ansible play"
import ntpath, sys, yaml
tasks = yaml.safe_load(open(sys.argv[1], encoding="utf-8"))
# The options each module documents (ansible.windows), of those a play like this one may use.
documented = {
    "ansible.windows.win_file": {"path", "state"},
    "ansible.windows.win_copy": {"src", "dest", "content", "force", "remote_src", "backup", "decrypt", "local_follow"},
    "ansible.windows.win_command": {"argv", "cmd", "chdir", "creates", "removes", "stdin", "output_encoding_override"},
    "ansible.windows.win_powershell": {"script", "parameters", "arguments", "chdir", "creates", "removes", "depth",
                                       "error_action", "executable", "sensitive_parameters"},
}
task_keys = {"name", "register", "changed_when", "failed_when", "when", "become", "become_method", "become_user"}
problems, made, copied, granted, checked = [], set(), [], [], []
if not isinstance(tasks, list):
    sys.exit("the play is not a list of tasks")
for task in tasks:
    modules = [k for k in task if k not in task_keys]
    if len(modules) != 1 or modules[0] not in documented:
        problems.append(f"task {task.get('name')!r} uses {modules}, not one of {sorted(documented)}")
        continue
    module, options = modules[0], task[modules[0]]
    if not isinstance(options, dict):
        problems.append(f"{module} is given a free-form line, quoted by hand: {options!r}")
        continue
    unknown = set(options) - documented[module]
    if unknown:
        problems.append(f"{module} has no option {sorted(unknown)}")
    if module.endswith("win_file"):
        if options.get("state") == "directory":
            made.add(options["path"].lower())
    elif module.endswith("win_copy"):
        folder = ntpath.dirname(options["dest"])
        if folder.lower() not in made:
            problems.append(f"win_copy into {folder}, which no earlier task makes: it fails on a fresh computer")
        copied.append(options["dest"])
    elif module.endswith("win_command"):
        argv = options.get("argv")
        if not argv:
            problems.append("the tool is run without argv, so its arguments are quoted by hand")
            continue
        if argv[0] not in copied:
            problems.append(f"win_command runs {argv[0]}, which the play did not put in place")
        granted += argv[1:]
    elif module.endswith("win_powershell"):
        script = options.get("script", "")
        if "'S-1-5-18'" not in script or "SecurityIdentifier" not in script:
            problems.append("the check does not look for the SID S-1-5-18")
        if "SYSTEM" in script.replace("SecurityIdentifier", ""):
            problems.append("the check looks for the account's name, which is translated")
        if "$Ansible.Failed = $true" not in script:
            problems.append("the check never fails the task")
        checked += (options.get("parameters") or {}).get("Folders", [])
for dest in copied:
    if not dest.lower().startswith("c:\\program files\\"):
        problems.append(f"the tool is kept in {dest}, not under Program Files")
if not granted or sorted(granted) != sorted(checked):
    problems.append(f"the play grants {granted} but checks {checked}")
if problems:
    print("\n".join(problems))
    sys.exit(1)
print(f"the Ansible play: {len(tasks)} tasks, documented options only; the folder is made before the copy; "
      f"the tool is kept under Program Files; the folders it grants, {granted}, are checked by S-1-5-18")
EOF
