# Sourced by the e2e scripts: where the application, its daemons, the payload and its tool lie,
# as the record of programs run (macsim.sh: exec_record, programs_as_on_macos) is asked of them.
# shellcheck disable=SC2034  # used by the scripts that source this
our_places=("/Applications/Vesprin Server.app/" "/Library/Application Support/Vesprin Server/"
  /usr/local/bin/vesprin-server)
