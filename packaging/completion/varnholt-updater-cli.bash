# bash completion for varnholt-updater-cli: commands, each command's options,
# *.KVF images, recordings, and --device/--serial values from the attached
# machines (or from the recordings given with --emulate).

_varnholt_updater_cli_machines() {
  # $1: "location" or "serial"; read from `list --json`, one device per line.
  # The --emulate recordings already on the line are the machines then.
  local emulate=() i
  for ((i = 1; i < cword; i++)); do
    [[ "${words[i]}" == --emulate ]] && emulate+=(--emulate "${words[i + 1]}")
  done
  varnholt-updater-cli list --json "${emulate[@]}" 2>/dev/null |
    sed -n "s/.*\"$1\":\"\\([^\"]*\\)\".*/\\1/p" | grep -v '^$'
}

_varnholt_updater_cli() {
  local cur prev words cword
  _init_completion || return

  local commands="list info update station history udev-rule winusb-inf"
  local command="" i
  for ((i = 1; i < cword; i++)); do
    case "${words[i]}" in
      list | info | update | station | history | udev-rule | winusb-inf) command=${words[i]}; break ;;
    esac
  done

  case "$prev" in
    --device)
      mapfile -t COMPREPLY < <(compgen -W "$(_varnholt_updater_cli_machines location)" -- "$cur")
      return ;;
    --serial)
      local IFS=$'\n'
      mapfile -t COMPREPLY < <(compgen -W "$(_varnholt_updater_cli_machines serial)" -- "$cur")
      return ;;
    --timeout | --expect-sha256 | --max-parallel | --count | --since | --id | --emulate-at)
      return ;;
    --record | --emulate | --output)
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return ;;
  esac

  local options
  case "$command" in
    "") options="--help --version" ;;
    list) options="--all --device --serial --emulate --json --help" ;;
    info) options="--json --help" ;;
    update) options="--device --serial --expect-sha256 --timeout --record --emulate --json --quiet --verbose --help" ;;
    station) options="--expect-sha256 --max-parallel --again --count --timeout --json --quiet --emulate --emulate-at --help" ;;
    history) options="--serial --failed --since --json --help" ;;
    udev-rule) options="--id --install --help" ;;
    winusb-inf) options="--id --output --force --help" ;;
  esac

  if [[ "$cur" == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
  elif [[ -z "$command" ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
  elif [[ "$command" == info || "$command" == update || "$command" == station ]]; then
    _filedir '@(KVF|kvf)'
  fi
}
complete -F _varnholt_updater_cli varnholt-updater-cli
