# fish completion for meshgather: asks kubectl_complete-meshgather (installed
# beside meshgather) for the candidates, one a line ("value<TAB>description"),
# then ":<directive>" with the bits 1 error, 2 no space, 4 no file names,
# 16 directories only.

function __meshgather_complete
    set -l args (commandline -opc)
    set -e args[1]
    set -l cur (commandline -ct)
    set -l out (kubectl_complete-meshgather $args "$cur" 2>/dev/null)
    or return
    set -l directive (string replace -r '^:' '' -- $out[-1])
    string match -qr '^[0-9]+$' -- $directive
    or return
    set -e out[-1]
    test (math "bitand($directive, 1)") -eq 0
    or return
    if test (math "bitand($directive, 16)") -ne 0
        __fish_complete_directories $cur ''
    else if test (count $out) -eq 0; and test (math "bitand($directive, 4)") -eq 0
        __fish_complete_path $cur
    else
        printf '%s\n' $out
    end
end

complete -c meshgather -f -a '(__meshgather_complete)'
