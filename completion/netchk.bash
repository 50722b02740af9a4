# bash completion for netchk: host names for the first argument, nothing after.
_netchk() {
  COMPREPLY=()
  [ "$COMP_CWORD" -eq 1 ] || return 0
  local IFS=$'\n'
  COMPREPLY=($(compgen -A hostname -- "${COMP_WORDS[COMP_CWORD]}"))
}
complete -F _netchk netchk
