# shellcheck shell=bash
# Helpers for the scripts that fetch Debian source packages (sourced, not
# run): enable_deb_src adds deb-src beside the deb entries of the APT sources
# when no deb-src entry exists (run again, it finds one and does nothing).
# Needs $sudo ("" as root, else "sudo") and a fail function.

# The APT source files in effect: one-line lists and deb822 .sources files.
apt_source_files() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && echo "$f"
  done
  return 0
}
has_deb_src() {
  local files
  mapfile -t files < <(apt_source_files)
  [ ${#files[@]} -gt 0 ] && grep -qsE '^[[:space:]]*(deb-src[[:space:]]|Types:.*[[:space:]]deb-src([[:space:]]|$))' "${files[@]}"
}
enable_deb_src() {
  has_deb_src && return 0
  echo "adding deb-src beside the deb entries of the APT sources"
  local f
  while read -r f; do
    case "$f" in
      *.sources) $sudo sed -i -E 's/^([[:space:]]*Types:[[:space:]]*)deb[[:space:]]*$/\1deb deb-src/' "$f" ;;
      *) grep -E '^[[:space:]]*deb[[:space:]]' "$f" | sed -E 's/^([[:space:]]*)deb/\1deb-src/' | $sudo tee -a "$f" >/dev/null ;;
    esac
  done < <(apt_source_files)
  has_deb_src || fail "no deb-src entry could be added: no APT source has a 'deb' entry"
}
