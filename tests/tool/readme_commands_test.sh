#!/usr/bin/env bash
# The README's commands, checked where they can be checked here:
# - every ```bat block runs under Wine's cmd as printed, with a stand-in (argv_echo) for the tool
#   and for the system's programs it starts (icacls, powershell, eventcreate, reg) that records
#   what the C runtime gives each. No argument holds a quote, except where the README shows the
#   quoting trap on purpose (a "ONE argument" remark), whose command must then get exactly one;
#   the tool is given full paths only; the undo's /restore is given the drive's root.
# - the Group Policy startup script runs on simulated computers (a Program Files folder of their
#   own, the share a local folder, the stand-ins keeping which folders are granted): on a fresh
#   one it makes the tool's folder, copies the tool, checks each folder by the SID S-1-5-18 with
#   -LiteralPath and the name as data, runs the tool on each and checks it again; run again, it
#   checks and grants nothing. Folders named D:\Data[1], D:\Bob's and D:\100% & more are checked
#   and granted by their literal names. A copy that fails writes an event (and one for the missing
#   tool on a fresh computer), a grant that does not take one per folder, each run then ending
#   with 1.
# - the undo makes its folder under Program Files, makes Administrators its owner, keeps only
#   their and SYSTEM's entries, checks that by SID, saves the DACL into it and restores it from
#   there; with the check failing it saves nothing.
# - the Ansible play parses as YAML, uses only options that its modules document, makes the
#   folder it copies into before the copy, keeps the tool under Program Files, and checks by the
#   SID every folder it grants, before and after, reporting changed only where it ran the tool.
# - the installer's custom action parses as XML, is deferred without impersonation (type 3090)
#   after InstallFiles, and its command line, with a directory property in it, gives the tool one
#   full path without a quote; the check in PowerShell uses -LiteralPath and the SID.
#   readme_commands_test.sh <argv_echo.exe> <source folder>
set -uo pipefail
echo_exe="$1"
source=$(cd "$2" && pwd)
. "$source/scripts/lib.sh"
export LC_ALL=C
fail() { echo "FAIL: $*"; exit 1; }

work="$BUILD/readme-commands"
rm -rf "$work"
mkdir -p "$work/bin"
for program in grant_system_access icacls powershell eventcreate reg; do
    cp "$echo_exe" "$work/bin/$program.exe"
done
winpath() { "$WINE" winepath -w "$1" 2>/dev/null; }
bin_w=$(winpath "$work/bin")

# The folders the names test puts on the startup script's loop, as an administrator writes them
# there (a % written %%), and as the script must take them.
names_line='"D:\Data[1]" "D:\Bob'"'"'s" "D:\100%% & more" "E:\Shares\Team"'
names=('D:\Data[1]' "D:\\Bob's" 'D:\100% & more' 'E:\Shares\Team')

# The blocks, each bat block to a batch file of its own (CRLF), with the stand-ins first on the
# PATH; the marked ones under their names, the others as block<n>.
python3 - "$source/README.md" "$work" "$bin_w" "$names_line" <<'EOF' || fail "cannot extract the README's blocks"
import re, sys
readme, work, bin_w, names_line = sys.argv[1:]
text = open(readme, encoding="utf-8").read()
blocks = re.findall(r"^(?:<!-- readme-txt: (\S+) -->\n)?```(\w+)\n(.*?)^```$", text, re.M | re.S)
marked = {name: body for name, kind, body in blocks if name}
wanted = ["startup.bat", "undo.bat", "play.yml", "installer.wxs", "check.ps1"]
missing = [name for name in wanted if name not in marked]
if missing:
    sys.exit(f"the README marks no {', '.join(missing)} (<!-- readme-txt: NAME --> above its block)")
if len([b for _, kind, b in blocks if kind == "yaml"]) != 1:
    sys.exit("the README holds more than one Ansible play")
for name in ("play.yml", "installer.wxs", "check.ps1"):
    open(f"{work}/{name}", "w", encoding="utf-8").write(marked[name])

def write_batch(name, body, computer):
    lines = body.rstrip("\n").split("\n")
    # Every program the block starts by its full path is the stand-in of the same name.
    lines = [re.sub(r'"[A-Za-z]:\\[^"%]*\\grant_system_access\.exe"', "grant_system_access.exe", l) for l in lines]
    header = [f'@set "PATH={bin_w};%PATH%"']
    if computer:
        # A simulated computer: Program Files as the test makes it, the share a local folder.
        header += ['@set "ProgramFiles=%TEST_PROGRAM_FILES%"', '@set "ProgramData=%TEST_PROGRAM_DATA%"']
        lines = [l.replace("\\\\fileserver\\deploy$", "%TEST_SHARE%") for l in lines]
    with open(f"{work}/{name}.bat", "w", encoding="utf-8", newline="\r\n") as f:
        f.write("\n".join(header + lines) + "\n")
    # The remarks that announce the trap, for the check of every call.
    if any("ONE argument" in l for l in lines):
        open(f"{work}/{name}.trap", "w").close()

for i, (name, kind, body) in enumerate(blocks):
    if kind == "bat" and not name:
        write_batch(f"block{i}", body, False)
startup = marked["startup.bat"]
if "\\\\fileserver\\deploy$" not in startup:
    sys.exit("the startup script copies from no \\\\fileserver\\deploy$ share")
folders = re.findall(r"^for %%F in \((.*)\) do \($", startup, re.M)
if folders != ['"D:\\Data" "E:\\Shares\\Team"']:
    sys.exit(f"the startup script's loop is not over \"D:\\Data\" \"E:\\Shares\\Team\": {folders}")
write_batch("startup", startup, True)
write_batch("startup-names", startup.replace(f"for %%F in ({folders[0]}) do (", f"for %%F in ({names_line}) do ("), True)
write_batch("undo", marked["undo.bat"], True)
# The README's check reads the folder from this variable, which the stand-in reads too.
variable = re.findall(r"-LiteralPath \$env:(\w+)", startup)
if len(set(variable)) != 1:
    sys.exit(f"the startup script's check does not read the folder with -LiteralPath $env:<one variable>: {variable}")
open(f"{work}/check.variable", "w").write(variable[0])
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

# What the stand-ins were given, for each call: its name, its arguments and the folder it
# checked, as JSON.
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
        current = {"program": line[5:], "args": [], "split_differs": False, "checked": None, "notes": []}
    elif current is None:
        continue
    elif line.startswith("arg "):
        current["args"].append(line[4:])
    elif line == "split differs":
        current["split_differs"] = True
    elif line.startswith("checked "):
        current["checked"] = line[8:]
    elif line == "end":
        calls.append(current)
        current = None
    elif line:
        current["notes"].append(line)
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
    if call["notes"]:
        problems.append(f"the stand-in noted {call['notes']}: {shown}")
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

# --- simulated computers --------------------------------------------------------------------------
# A computer of its own: an empty Program Files and ProgramData, and a folder where the stand-ins
# keep which folders are granted. Sets computer and its Windows paths.
new_computer() {
    computer="$work/computers/$1"
    mkdir -p "$computer/Program Files" "$computer/ProgramData" "$computer/state"
    pf_w=$(winpath "$computer/Program Files")
    pd_w=$(winpath "$computer/ProgramData")
    state_w=$(winpath "$computer/state")
}
share="$work/share"
empty_share="$work/empty-share"
mkdir -p "$share" "$empty_share"
cp "$echo_exe" "$share/grant_system_access.exe"
share_w=$(winpath "$share")
empty_share_w=$(winpath "$empty_share")
check_variable=$(cat "$work/check.variable")

# Runs a batch file on the current computer; prints its exit code.
run_on_computer() {
    local name="$1" share_to_use="$2"
    shift 2
    run_batch "$name" TEST_PROGRAM_FILES="$pf_w" TEST_PROGRAM_DATA="$pd_w" TEST_SHARE="$share_to_use" \
        ARGV_ECHO_STATE="$state_w" ARGV_ECHO_CHECK="$check_variable" "$@"
}

# The calls of a run in short, one line each: "check <folder>", "grant <folders>", "event <id>:
# <description>", or the program and its arguments; every check and event is checked whole here.
summary_of() {
    python3 - "$(calls_of "$1")" <<'EOF'
import json, sys
for call in json.loads(sys.argv[1]):
    program, args = call["program"], call["args"]
    if program == "powershell" and call["checked"] is not None:
        command = args[-1] if args else ""
        if args[-2:-1] != ["-Command"] or "Get-Acl -LiteralPath $env:" not in command or "'S-1-5-18'" not in command \
                or "SecurityIdentifier" not in command or "SYSTEM" in command.replace("SecurityIdentifier", ""):
            sys.exit(f"a check that is not by the SID S-1-5-18 with -LiteralPath and the name as data: {args}")
        print(f"check {call['checked']}")
    elif program == "grant_system_access":
        print("grant " + " | ".join(args))
    elif program == "eventcreate":
        if len(args) != 10 or args[:3] != ["/t", "ERROR", "/id"] or args[4:9] != ["/l", "APPLICATION", "/so",
                                                                                     "grant_system_access", "/d"]:
            sys.exit(f"an event that is not an error of the source grant_system_access in the Application log: {args}")
        print(f"event {args[3]}: {args[9]}")
    else:
        print(" ".join([program] + args))
EOF
}

# Checks a run of the startup script: its exit code, and its calls against the lines expected.
expect_run() {
    local what="$1" name="$2" status="$3" wanted_status="$4" expected="$5" got
    check_calls "$name" no || { cat "$work/$name.out"; fail "$what: the startup script's commands"; }
    got=$(summary_of "$name") || { echo "$got"; fail "$what"; }
    if [ "$status" -ne "$wanted_status" ] || [ "$got" != "$expected" ]; then
        cat "$work/$name.out"
        echo "-- it made these calls:"
        echo "$got"
        echo "-- these were expected:"
        echo "$expected"
        fail "$what: ended with $status (expected $wanted_status) and made the calls above"
    fi
}
# The calls expected for each folder: checked, granted and checked again; or only checked.
granted_fresh() { local f; for f in "$@"; do printf 'check %s\ngrant %s\ncheck %s\n' "$f" "$f" "$f"; done; }
checked_only() { local f; for f in "$@"; do printf 'check %s\n' "$f"; done; }
lacking() {
    local f
    for f in "$@"; do printf 'check %s\n%scheck %s\nevent 100: The local system account lacks full access to %s\n' \
        "$f" "${grant_line:+grant $f$'\n'}" "$f" "$f"; done
}
folders=('D:\Data' 'E:\Shares\Team')

# A fresh computer, started twice.
new_computer fresh
status=$(run_on_computer startup "$share_w")
expect_run "a fresh computer's first start" startup "$status" 0 "$(granted_fresh "${folders[@]}")"
cmp -s "$computer/Program Files/Tavrin/grant_system_access.exe" "$echo_exe" ||
    fail "the startup script did not copy the tool into a folder it made under Program Files"
[ "$(ls -A "$computer/Program Files/Tavrin")" = grant_system_access.exe ] ||
    fail "the startup script left in its folder: $(ls -A "$computer/Program Files/Tavrin")"
[ -z "$(ls -A "$computer/ProgramData")" ] || fail "the startup script wrote into ProgramData"
status=$(run_on_computer startup "$share_w")
expect_run "the second start" startup "$status" 0 "$(checked_only "${folders[@]}")"

# The share cannot be reached: on the computer that has the tool, and on a fresh one.
status=$(run_on_computer startup "$empty_share_w")
copy_event="event 101: Could not copy $empty_share_w\\grant_system_access.exe to $pf_w\\Tavrin\\grant_system_access.exe"
expect_run "a start without the share, the tool in place" startup "$status" 1 "$copy_event
$(checked_only "${folders[@]}")"
new_computer offline
status=$(run_on_computer startup "$empty_share_w")
copy_event="event 101: Could not copy $empty_share_w\\grant_system_access.exe to $pf_w\\Tavrin\\grant_system_access.exe"
expect_run "a fresh computer without the share" startup "$status" 1 "$copy_event
event 102: $pf_w\\Tavrin\\grant_system_access.exe is missing: no folder can be granted
$(grant_line='' lacking "${folders[@]}")"

# A grant that does not take: each folder still lacks the entry afterwards.
new_computer refusing
status=$(run_on_computer startup "$share_w" ARGV_ECHO_FAIL=grant_system_access)
expect_run "a grant that does not take" startup "$status" 1 "$(grant_line=yes lacking "${folders[@]}")"
echo "the startup script: on a fresh computer it copied the tool under Program Files, checked each folder by S-1-5-18, granted it and checked it again; at the next start it only checked; a copy that failed, a missing tool and a folder still lacking the entry each wrote their event and ended with 1"

# Names that cmd or PowerShell could take for code, on the loop's line as the README says.
new_computer names
status=$(run_on_computer startup-names "$share_w")
expect_run "folders named ${names[*]}" startup-names "$status" 0 "$(granted_fresh "${names[@]}")"
status=$(run_on_computer startup-names "$share_w")
expect_run "folders named ${names[*]}, the second start" startup-names "$status" 0 "$(checked_only "${names[@]}")"
echo "the startup script checked and granted ${names[*]} by their literal names"

# --- the undo ---------------------------------------------------------------------------------------
new_computer undo
saved="$pf_w\\Tavrin\\Saved DACLs"
undo_calls() {  # <whether the folder's check passes>
    printf 'icacls %s /setowner *S-1-5-32-544\n' "$saved"
    printf 'icacls %s /inheritance:r /grant:r *S-1-5-32-544:(OI)(CI)F *S-1-5-18:(OI)(CI)F\n' "$saved"
    printf 'powershell\n'
    [ "$1" = passes ] && printf 'icacls D:\\Data /save %s\\D-Data.txt\n' "$saved"
    printf 'grant D:\\Data\nicacls D:\\ /restore %s\\D-Data.txt\n' "$saved"
}
for case in passes fails; do
    fail_check=()
    [ "$case" = fails ] && fail_check=(ARGV_ECHO_FAIL=powershell)
    run_batch undo TEST_PROGRAM_FILES="$pf_w" TEST_PROGRAM_DATA="$pd_w" "${fail_check[@]}" >/dev/null
    check_calls undo no || { cat "$work/undo.out"; fail "the undo's commands"; }
    got=$(summary_of undo | sed 's/^powershell .*/powershell/') || fail "the undo's calls"
    [ "$got" = "$(undo_calls "$case")" ] || {
        cat "$work/undo.out"
        printf -- '-- it made these calls:\n%s\n-- these were expected:\n%s\n' "$got" "$(undo_calls "$case")"
        fail "the undo, its folder's check $case, made the calls above"
    }
done
[ -d "$computer/Program Files/Tavrin/Saved DACLs" ] || fail "the undo did not make its folder under Program Files"
python3 - "$(calls_of undo)" <<'EOF' || fail "the undo's check of its folder"
import json, sys
checks = [c["args"] for c in json.loads(sys.argv[1]) if c["program"] == "powershell"]
command = checks[0][-1]
for wanted in ("Get-Acl -LiteralPath (Join-Path $env:ProgramFiles 'Tavrin\\Saved DACLs')", "GetOwner(",
               "'S-1-5-18'", "'S-1-5-32-544'", "GetAccessRules($true, $true, [Security.Principal.SecurityIdentifier])",
               "exit 1"):
    if wanted not in command:
        sys.exit(f"the check of the folder for saved DACLs lacks {wanted}: {command}")
EOF
echo "the undo: its folder made under Program Files, owned by Administrators, with entries for them and SYSTEM alone, checked by SID; the DACL saved into it and restored from it, and not saved when the check fails"

# --- the installer's custom action and the check ------------------------------------------------------
python3 - "$work/installer.wxs" "$work" "$source/README.md" "$bin_w" <<'EOF' || fail "the installer's custom action"
import re, sys, xml.etree.ElementTree as ET
block, work, readme, bin_w = sys.argv[1:]
root = ET.fromstring("<Fragment>" + open(block, encoding="utf-8").read() + "</Fragment>")
actions = root.findall("CustomAction")
if len(actions) != 1:
    sys.exit(f"{len(actions)} custom actions, not one")
action = actions[0].attrib
# The type's bits: an executable installed with the product (18), in the script (1024), as the
# local system account (2048).
kind = (18 if "FileRef" in action or "FileKey" in action else 0) + (1024 if action.get("Execute") == "deferred" else 0) \
    + (2048 if action.get("Impersonate") == "no" else 0)
if kind != 3090 or "type 3090" not in open(readme, encoding="utf-8").read():
    sys.exit(f"the action is of type {kind}, not the 3090 the README names: {action}")
sequenced = [c.attrib for c in root.iter("Custom") if c.get("Action") == action.get("Id")]
if len(sequenced) != 1 or sequenced[0].get("After") != "InstallFiles":
    sys.exit(f"the action is not sequenced after InstallFiles: {sequenced}")
# Windows Installer puts a directory's path, which ends in \, in place of each [PROPERTY].
command = re.sub(r"\[[A-Z_]+\]", lambda m: "D:\\Data\\", action.get("ExeCommand", ""))
with open(f"{work}/installer.bat", "w", encoding="utf-8", newline="\r\n") as f:
    f.write(f'@set "PATH={bin_w};%PATH%"\n@grant_system_access.exe {command}\n')
EOF
run_batch installer >/dev/null
check_calls installer no || fail "the installer's command line"
[ "$(summary_of installer)" = 'grant D:\Data\.' ] || fail "the installer's command line gives the tool $(summary_of installer)"
grep -qF "(Get-Acl -LiteralPath 'D:\\Data')" "$work/check.ps1" && grep -qF "'S-1-5-18'" "$work/check.ps1" ||
    fail "the README's check is not by -LiteralPath and the SID: $(cat "$work/check.ps1")"
echo "the installer's custom action: type 3090, after InstallFiles, gives the tool one full path; the check uses -LiteralPath and the SID"

# --- the Ansible play -------------------------------------------------------------------------------
# Debian's own Python, with python3-yaml, which scripts/setup installs: another python3 on the
# PATH may lack it.
yaml_python=/usr/bin/python3
[ -x "$yaml_python" ] || yaml_python=python3
"$yaml_python" -c 'import yaml' 2>/dev/null || fail "python3-yaml is missing: scripts/setup installs it"
"$yaml_python" - "$work/play.yml" <<'EOF' || fail "the README's Ansible play"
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
problems, made, copied, granted = [], set(), [], []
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
        problems.append("win_command grants without checking first")
    elif module.endswith("win_powershell"):
        script = options.get("script", "")
        parameters = options.get("parameters") or {}
        if parameters.get("Tool") not in copied:
            problems.append(f"the script runs {parameters.get('Tool')}, which the play did not put in place")
        granted += parameters.get("Folders") or []
        if "'S-1-5-18'" not in script or "SecurityIdentifier" not in script or "Get-Acl -LiteralPath $Folder" not in script:
            problems.append("the check does not look for the SID S-1-5-18 with -LiteralPath")
        if "SYSTEM" in script.replace("SecurityIdentifier", ""):
            problems.append("the check looks for the account's name, which is translated")
        # In this order: nothing changed yet; the tool run only on the folders the check finds
        # lacking, each run a change; the check again; a folder still lacking fails the task.
        steps = ["$Ansible.Changed = $false", "Where-Object { -not (Test-Granted $_) }", "& $Tool $folder",
                 "$Ansible.Changed = $true", "$lacking = @($Folders | Where-Object { -not (Test-Granted $_) })",
                 "$Ansible.Failed = $true"]
        at = [script.find(step) for step in steps]
        if -1 in at or at != sorted(at) or script.count("$Ansible.Changed = $true") != 1 or script.count("& $Tool") != 1:
            problems.append(f"the script does not check, grant what lacks, check again and fail in that order: {at}")
        lines = script.split("\n")
        run = next(i for i, l in enumerate(lines) if "& $Tool $folder" in l) if "& $Tool $folder" in script else -1
        if run < 1 or not lines[run - 1].lstrip().startswith("foreach ($folder in @($Folders | Where-Object { -not (Test-Granted"):
            problems.append("the tool is not run in the loop over the folders the check finds lacking")
for dest in copied:
    if not dest.lower().startswith("c:\\program files\\"):
        problems.append(f"the tool is kept in {dest}, not under Program Files")
if not granted:
    problems.append("the play grants no folder")
if problems:
    print("\n".join(problems))
    sys.exit(1)
print(f"the Ansible play: {len(tasks)} tasks, documented options only; the folder is made before the copy; "
      f"the tool is kept under Program Files; {granted} checked by S-1-5-18 before and after, changed only where granted")
EOF
