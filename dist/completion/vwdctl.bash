# bash completion for vwdctl and voltwardd.

_vwdctl() {
  local cur prev command i
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  command=
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      -s|--server) ((i++)) ;;
      -*) ;;
      *) command=${COMP_WORDS[i]}; break ;;
    esac
  done
  case $prev in
    -s|--server|--count|--seconds|--on|--exec-timeout|--exec-max|--listen|--broker|--topic|--discovery-prefix|--interval)
      return ;;
    --exec)
      COMPREPLY=($(compgen -c -- "$cur")); return ;;
  esac
  local options
  case $command in
    "") COMPREPLY=($(compgen -W "get set watch status servers explain serve-metrics mqtt help
                                 -s --server --json --help" -- "$cur")); return ;;
    watch) options="--count --seconds --no-reconnect --on --exec-timeout --exec-max --exec" ;;
    servers) options="add remove --watch --count --seconds" ;;
    serve-metrics) options="--listen" ;;
    mqtt) options="--broker --topic --discovery-prefix --interval" ;;
    *) options="" ;;
  esac
  COMPREPLY=($(compgen -W "$options --json --help" -- "$cur"))
}
complete -F _vwdctl vwdctl

_voltwardd() {
  local cur prev
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  case $prev in
    --scenario-start) COMPREPLY=($(compgen -W "startup control" -- "$cur")); return ;;
    --request-port|--alert-port|--bind|--max-clients|--message-timeout-ms|--idle-timeout-ms|\
    --community|--link-state|--scenario|--drain-rate|--charge-rate|--delay-ms|--close-after|\
    --server-name|--discovery-port|--announce-to)
      return ;;
  esac
  COMPREPLY=($(compgen -W "--request-port --alert-port --bind --max-clients --message-timeout-ms
      --idle-timeout-ms --community --link-state --scenario --scenario-start --drain-rate
      --charge-rate --delay-ms --malformed --malformed=header --malformed=garbage --close-after
      --no-reply --server-name --no-bindery --no-discovery-answer --no-announce --discovery-port
      --announce-to --help --version" -- "$cur"))
}
complete -F _voltwardd voltwardd
