# fish completion for meshgather-view: verbs, each verb's options, bundles.

set -l verbs serve redact
complete -c meshgather-view -f
complete -c meshgather-view -n "not __fish_seen_subcommand_from $verbs" -a serve -d 'serve a bundle to kubectl'
complete -c meshgather-view -n "not __fish_seen_subcommand_from $verbs" -l help -s h -d 'show help'
complete -c meshgather-view -n "not __fish_seen_subcommand_from $verbs" -l version -d 'print the version'
complete -c meshgather-view -n "__fish_seen_subcommand_from serve" -l port -x -d 'port to listen on'
complete -c meshgather-view -n "__fish_seen_subcommand_from serve" -l address -x -d 'address to listen on'
complete -c meshgather-view -n "__fish_seen_subcommand_from serve" -l help -s h -d 'show help'
complete -c meshgather-view -n "__fish_seen_subcommand_from serve" -F -a '(__fish_complete_suffix .tar.gz)'
complete -c meshgather-view -n "not __fish_seen_subcommand_from $verbs" -a redact -d 'write a copy without secrets'
complete -c meshgather-view -n "__fish_seen_subcommand_from redact" -l output -s o -r -F -d 'where to write the copy'
complete -c meshgather-view -n "__fish_seen_subcommand_from redact" -l report -r -F -d 'also write the report as JSON'
complete -c meshgather-view -n "__fish_seen_subcommand_from redact" -l ip -d 'also replace IP addresses'
complete -c meshgather-view -n "__fish_seen_subcommand_from redact" -l email -d 'also replace e-mail addresses'
complete -c meshgather-view -n "__fish_seen_subcommand_from redact" -l pattern -x -d 'also replace what REGEX matches'
complete -c meshgather-view -n "__fish_seen_subcommand_from redact" -l help -s h -d 'show help'
complete -c meshgather-view -n "__fish_seen_subcommand_from redact" -F -a '(__fish_complete_suffix .tar.gz)'
