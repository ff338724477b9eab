# bash completion for meshgather                           -*- shell-script -*-
#
# Asks kubectl_complete-meshgather (installed beside meshgather) for the
# candidates: one a line, "value<TAB>description", then ":<directive>" with
# the bits 1 error, 2 no space, 4 no file names, 16 directories only.

_meshgather()
{
    local line=${COMP_LINE:0:COMP_POINT} cur out directive candidate
    local -a words
    read -ra words <<<"$line"
    [[ $line == *[[:space:]] || ${#words[@]} -lt 2 ]] && words+=("")
    cur=${words[-1]}

    out=$(kubectl_complete-meshgather "${words[@]:1}" 2>/dev/null) || return
    directive=${out##*:}
    [[ $directive =~ ^[0-9]+$ ]] || return
    out=${out%:*}
    (( directive & 1 )) && return

    # After "-opt=", bash replaces only what follows the equals sign.
    local lead=
    [[ $cur == -*=* && $COMP_WORDBREAKS == *=* ]] && lead=${cur%%=*}=

    COMPREPLY=()
    while IFS= read -r candidate; do
        [[ -n $candidate ]] || continue
        candidate=${candidate%%$'\t'*}
        [[ $candidate == "$cur"* ]] && COMPREPLY+=("${candidate#"$lead"}")
    done <<<"$out"

    (( directive & 2 )) && compopt -o nospace
    if (( directive & 16 )); then
        compopt -o filenames
        mapfile -t COMPREPLY < <(compgen -d -- "$cur")
    elif (( ${#COMPREPLY[@]} == 0 && !(directive & 4) )); then
        compopt -o filenames
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    fi
}
complete -F _meshgather meshgather
