#!/bin/bash
# The bash completion script: sourced into plain bash, it offers the
# commands, each command's options, option values and file names.
#   completion_test.sh COMPLETION_SCRIPT
set -u
source "$1"
cd "$(mktemp -d)" || exit 1
touch image-one.bin image-two.bin
failures=0

# expect "WANTED WORDS" WORD...: completes the last word of the command line
# (split as bash splits it, '=' a word of its own) and wants exactly these.
expect() {
    local wanted=$1
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMPREPLY=()
    _fwdesc
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ')
    wanted=$(printf '%s\n' $wanted | sort | tr '\n' ' ')
    if [[ $got != "$wanted" ]]; then
        echo "FAIL: [$*]: got '$got', wanted '$wanted'"
        failures=$((failures + 1))
    fi
}

complete -p fwdesc | grep -q _fwdesc || { echo "FAIL: not registered"; failures=$((failures + 1)); }
expect "named sectioned fixed -h --help" fwdesc build ""
expect "--corrupt-section" fwdesc build sectioned --corr
expect "--allow-short" fwdesc build named --a
expect "" fwdesc build named kev
expect "VANL VIPE" fwdesc build fixed --product-code ""
expect "--status --strict" fwdesc check --st
expect "--files-from" fwdesc describe --files
expect "auto always never" fwdesc --progress = ""
expect "always" fwdesc describe --progress = alw
expect "image-one.bin image-two.bin" fwdesc ima
expect "image-one.bin image-two.bin" fwdesc build fixed --body ima
expect "check" fwdesc che
expect "manifest" fwdesc ma
expect "report" fwdesc rep
expect "--output" fwdesc report --out
expect "--ignore-missing" fwdesc check --ig
expect "line" fwdesc --format = li
expect "--format=line" fwdesc describe --format=l
expect "--sha256" fwdesc --sh
expect "-r --recursive -L --follow-symlinks -j --jobs --files-from -0 --null -h --help" fwdesc manifest -
expect "image-one.bin image-two.bin" fwdesc report -o ima
[ "$failures" -eq 0 ] && echo "completion: all cases pass"
[ "$failures" -eq 0 ]
