# fish completion for meshgather-view: verbs, each verb's options, bundles.

set -l verbs serve report summary
complete -c meshgather-view -f
complete -c meshgather-view -n "not __fish_seen_subcommand_from $verbs" -a serve -d 'serve a bundle to kubectl'
complete -c meshgather-view -n "not __fish_seen_subcommand_from $verbs" -a report -d 'write an overview page of a bundle'
complete -c meshgather-view -n "not __fish_seen_subcommand_from $verbs" -a summary -d 'print an overview of a bundle'
complete -c meshgather-view -n "not __fish_seen_subcommand_from $verbs" -l help -s h -d 'show help'
complete -c meshgather-view -n "not __fish_seen_subcommand_from $verbs" -l version -d 'print the version'
complete -c meshgather-view -n "__fish_seen_subcommand_from serve" -l port -x -d 'port to listen on'
complete -c meshgather-view -n "__fish_seen_subcommand_from serve" -l address -x -d 'address to listen on'
complete -c meshgather-view -n "__fish_seen_subcommand_from serve" -l help -s h -d 'show help'
complete -c meshgather-view -n "__fish_seen_subcommand_from serve" -F -a '(__fish_complete_suffix .tar.gz)'
complete -c meshgather-view -n "__fish_seen_subcommand_from report" -l output -s o -r -F -d 'write the page to this file'
complete -c meshgather-view -n "__fish_seen_subcommand_from report" -l help -s h -d 'show help'
complete -c meshgather-view -n "__fish_seen_subcommand_from report" -F -a '(__fish_complete_suffix .tar.gz)'
complete -c meshgather-view -n "__fish_seen_subcommand_from summary" -l json -d 'print the facts as JSON'
complete -c meshgather-view -n "__fish_seen_subcommand_from summary" -l help -s h -d 'show help'
complete -c meshgather-view -n "__fish_seen_subcommand_from summary" -F -a '(__fish_complete_suffix .tar.gz)'
