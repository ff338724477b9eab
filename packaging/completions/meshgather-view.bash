# bash completion for meshgather-view                      -*- shell-script -*-
#
# Verbs first, then each verb's options; bundles (*.tar.gz) as operands.

_meshgather_view()
{
    local cur prev verb i
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    verb=
    for (( i = 1; i < COMP_CWORD; i++ )); do
        [[ ${COMP_WORDS[i]} != -* ]] && { verb=${COMP_WORDS[i]}; break; }
    done

    if [[ -z $verb ]]; then
        COMPREPLY=($(compgen -W "serve report summary redact --help --version" -- "$cur"))
        return
    fi

    local opts
    case $verb in
        serve) opts="--port --address --help"
               case $prev in --port|--address) return ;; esac ;;
        report) opts="--output -o --help"
                case $prev in
                    --output|-o) compopt -o filenames
                                 COMPREPLY=($(compgen -f -- "$cur")); return ;;
                esac ;;
        summary) opts="--json --help" ;;
        redact) opts="--output -o --report --ip --email --pattern --help"
                case $prev in
                    --output|-o|--report) compopt -o filenames; COMPREPLY=($(compgen -f -- "$cur")); return ;;
                    --pattern) return ;;
                esac ;;
        *) return ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$opts" -- "$cur"))
    else
        compopt -o filenames
        COMPREPLY=($(compgen -f -X '!*.tar.gz' -- "$cur") $(compgen -d -- "$cur"))
    fi
}
complete -F _meshgather_view meshgather-view
